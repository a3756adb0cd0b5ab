// GUIDs and their comparison.
#pragma once

#include <cstring>
#include <type_traits>

#include "windef.h"

struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
// IsEqualGUID compares raw bytes, which is only valid if the four fields fill exactly 16 bytes
// with no padding.
static_assert(sizeof(GUID) == 16);

typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef GUID* LPGUID;
typedef CLSID* LPCLSID;

// Byte-for-byte equality, which is also what the IID and CLSID comparisons use.
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// Declares a GUID constant with its value; every translation unit sees the same value.
#define DEFINE_GUID_CONST(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

// The IID of an interface type, as __uuidof gives it.
template <class I>
struct InterfaceId;
#define DECLARE_INTERFACE_ID(I, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  DEFINE_GUID_CONST(IID_##I, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8);    \
  template <>                                                            \
  struct InterfaceId<I> {                                                \
    static constexpr const GUID& value = IID_##I;                        \
  }
// Given IFoo** pp, this yields IID_IFoo and pp cast to void**. If a type has no
// DECLARE_INTERFACE_ID, InterfaceId stays incomplete and the build fails.
#define IID_PPV_ARGS(pp) \
  InterfaceId<std::remove_cv_t<std::remove_reference_t<decltype(**(pp))>>>::value, reinterpret_cast<void**>(pp)
