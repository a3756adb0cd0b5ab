// Basic types of the Windows kernel, with the Windows (LLP64) data model:
// ULONG and LONG are 32 bits, WCHAR is 16 bits, pointers are 64 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#define NTAPI
#define NTSYSAPI
#define NTKERNELAPI
#define FASTCALL
#define VOID void
#define IN
#define OUT
#define OPTIONAL
// The cast to void counts as a use, which silences unused-parameter warnings and generates no
// code.
#define UNREFERENCED_PARAMETER(p) ((void)(p))

typedef void* PVOID;
typedef const void* PCVOID;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef char CHAR;
typedef uint8_t UCHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t ULONG64;
typedef uint64_t DWORD64;
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef int32_t INT;
typedef uint32_t UINT;
// BOOLEAN is one unsigned byte, while BOOL is a 32-bit int; both take TRUE as 1.
typedef uint8_t BOOLEAN;
typedef int32_t BOOL;
// char16_t lets u"..." literals serve as WCHAR strings.
typedef char16_t WCHAR;
typedef size_t SIZE_T;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef ULONG_PTR KAFFINITY;
typedef LONG NTSTATUS;
typedef ULONG ACCESS_MASK;
typedef CHAR CCHAR;
typedef SHORT CSHORT;
typedef LONG KPRIORITY;

typedef CHAR* PCHAR;
typedef CHAR* PSTR;
typedef const CHAR* PCSTR;
typedef UCHAR* PUCHAR;
typedef USHORT* PUSHORT;
typedef SHORT* PSHORT;
typedef LONG* PLONG;
typedef ULONG* PULONG;
typedef LONGLONG* PLONGLONG;
typedef ULONGLONG* PULONGLONG;
typedef BOOLEAN* PBOOLEAN;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef SIZE_T* PSIZE_T;
typedef ULONG_PTR* PULONG_PTR;
typedef BYTE* PBYTE;
typedef DWORD* PDWORD;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
#define NULL nullptr
#endif

// Success is any non-negative status, so a value with the top bit set fails. The top two bits give
// the severity, 0 to 3: 0xC0000001 >> 30 is 3 (error) and 0x80000005 >> 30 is 2 (warning), and
// neither passes NT_SUCCESS.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
#define NT_INFORMATION(Status) ((((ULONG)(Status)) >> 30) == 1)
#define NT_WARNING(Status) ((((ULONG)(Status)) >> 30) == 2)
#define NT_ERROR(Status) ((((ULONG)(Status)) >> 30) == 3)

// The unnamed struct and u name the same two halves. On a little-endian host LowPart is the low 32
// bits of QuadPart.
typedef union _LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  };
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
  struct {
    ULONG LowPart;
    ULONG HighPart;
  };
  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef struct _LIST_ENTRY {
  struct _LIST_ENTRY* Flink;
  struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _UNICODE_STRING {
  USHORT Length;         // bytes, without a terminating zero
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
} STRING, ANSI_STRING, *PSTRING, *PANSI_STRING;

typedef struct _GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
} GUID;
typedef GUID* LPGUID;
typedef const GUID* LPCGUID;
typedef const GUID& REFGUID;

// Compares all 16 bytes; GUID has no padding (4 + 2 + 2 + 8 bytes), so byte equality is field
// equality.
inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
#define IsEqualGUID(a, b) ((a) == (b))
#define IsEqualGUIDAligned(a, b) ((a) == (b))

// inline constexpr lets every translation unit that includes the header share one definition of
// each GUID.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
#define DEFINE_GUIDSTRUCT(g, n) struct n
#define DEFINE_GUIDNAMED(n) n

#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// Steps back from a member's address to its enclosing struct: with the member at offset 16, the
// address 0x1010 gives 0x1000.
#define CONTAINING_RECORD(address, type, field) \
  ((type*)((PCHAR)(address) - (ULONG_PTR)offsetof(type, field)))
// Counts only for true arrays; applied to a pointer it divides the pointer's size instead.
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#define RTL_NUMBER_OF(a) ARRAYSIZE(a)

namespace ntk {
// Zeroes a span of a megabyte or more. Inside a live pool block, its whole pages are handed
// back to the host rather than written: they read as zero and cost nothing until touched.
void ZeroLargeSpan(void* destination, size_t length);
// Spans of 1 MB and more go to ZeroLargeSpan: 1048576 bytes take that path, and 1048575 bytes are
// cleared with memset.
inline void ZeroMemory(void* destination, size_t length) {
  if (length >= (size_t{1} << 20)) {
    ZeroLargeSpan(destination, length);
  } else {
    std::memset(destination, 0, length);
  }
}
}  // namespace ntk

#define RtlZeroMemory(Destination, Length) ::ntk::ZeroMemory((Destination), (Length))
// The arguments come in (Destination, Length, Fill) order and are reordered for memset's (dest,
// value, count).
#define RtlFillMemory(Destination, Length, Fill) std::memset((Destination), (Fill), (Length))
#define RtlCopyMemory(Destination, Source, Length) std::memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) std::memmove((Destination), (Source), (Length))
// True (non-zero) when the spans are equal, the opposite of memcmp's result.
#define RtlEqualMemory(Destination, Source, Length) (!std::memcmp((Destination), (Source), (Length)))

// Mode of a wait or an access.
typedef CCHAR KPROCESSOR_MODE;
// KernelMode is 0 and UserMode is 1, stored in a KPROCESSOR_MODE char.
typedef enum _MODE { KernelMode, UserMode, MaximumMode } MODE;
