// Shared pieces of the Media Foundation objects: reference counting, the live-object
// count, fault injection and the attribute store every attribute-bearing object uses.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mf_harness.h"
#include "mfapi.h"
#include "mferror.h"

namespace mfimpl {

void CountObject(int delta);
void CountLock(int delta);
// HRESULT of an injected fault for this call, or S_OK.
HRESULT TakeFault(mfharness::MfFault fault);

// Counts itself among the live objects for its whole life.
struct Counted {
  Counted() { CountObject(1); }
  Counted(const Counted&) = delete;
  ~Counted() { CountObject(-1); }
};

// One attribute value.
struct Item {
  MF_ATTRIBUTE_TYPE type;
  UINT64 number = 0;
  double real = 0;
  GUID guid = GUID_NULL;
  std::u16string text;
  std::vector<UINT8> blob;
  std::shared_ptr<IUnknown> unknown;  // holds one reference
  bool operator==(const Item& other) const;
};

// A thread-safe, ordered attribute store.
class Store {
 public:
  HRESULT Get(REFGUID key, Item* item) const;
  void Set(REFGUID key, Item item);
  bool Erase(REFGUID key);
  void Clear();
  std::vector<std::pair<GUID, Item>> Items() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::pair<GUID, Item>> items_;
};

std::shared_ptr<IUnknown> HoldUnknown(IUnknown* unknown);

// IMFAttributes over a Store, for any interface derived from IMFAttributes.
template <class Base>
class AttributesImpl : public Base {
 public:
  STDMETHODIMP GetItem(REFGUID key, PROPVARIANT* value) override;
  STDMETHODIMP GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type) override;
  STDMETHODIMP GetUINT32(REFGUID key, UINT32* value) override;
  STDMETHODIMP GetUINT64(REFGUID key, UINT64* value) override;
  STDMETHODIMP GetDouble(REFGUID key, double* value) override;
  STDMETHODIMP GetGUID(REFGUID key, GUID* value) override;
  STDMETHODIMP GetStringLength(REFGUID key, UINT32* length) override;
  STDMETHODIMP GetString(REFGUID key, LPWSTR value, UINT32 size, UINT32* length) override;
  STDMETHODIMP GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length) override;
  STDMETHODIMP GetBlobSize(REFGUID key, UINT32* size) override;
  STDMETHODIMP GetBlob(REFGUID key, UINT8* buffer, UINT32 size, UINT32* blobSize) override;
  STDMETHODIMP GetUnknown(REFGUID key, REFIID riid, LPVOID* ppv) override;
  STDMETHODIMP DeleteItem(REFGUID key) override;
  STDMETHODIMP DeleteAllItems() override;
  STDMETHODIMP SetUINT32(REFGUID key, UINT32 value) override;
  STDMETHODIMP SetUINT64(REFGUID key, UINT64 value) override;
  STDMETHODIMP SetDouble(REFGUID key, double value) override;
  STDMETHODIMP SetGUID(REFGUID key, REFGUID value) override;
  STDMETHODIMP SetString(REFGUID key, LPCWSTR value) override;
  STDMETHODIMP SetBlob(REFGUID key, const UINT8* buffer, UINT32 size) override;
  STDMETHODIMP SetUnknown(REFGUID key, IUnknown* unknown) override;
  STDMETHODIMP GetCount(UINT32* count) override;
  STDMETHODIMP GetItemByIndex(UINT32 index, GUID* key, PROPVARIANT* value) override;
  STDMETHODIMP CopyAllItems(IMFAttributes* dest) override;

 protected:
  Store store_;

 private:
  HRESULT Typed(REFGUID key, MF_ATTRIBUTE_TYPE type, Item* item) const;
  // The value of an item of one type, taken from it by `take`.
  template <class T, class Take>
  HRESULT Read(REFGUID key, MF_ATTRIBUTE_TYPE type, T* out, Take take) const;
};

// Reference count and QueryInterface over a list of interfaces; the first one serves
// IUnknown.
template <class Self>
class RefCount {
 public:
  ULONG Add() { return ++refs_; }
  ULONG Drop(Self* self) {
    ULONG left = --refs_;
    if (left == 0) delete self;
    return left;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

#define MFIMPL_IUNKNOWN(Self)                                              \
  STDMETHODIMP_(ULONG) AddRef() override { return refCount_.Add(); }       \
  STDMETHODIMP_(ULONG) Release() override { return refCount_.Drop(this); } \
  mfimpl::RefCount<Self> refCount_;

// Answers riid when it is one of the listed IIDs; the cast gives the interface.
template <class I, class Self>
bool Answer(Self* self, REFIID riid, void** ppv) {
  if (riid != InterfaceId<I>::value) return false;
  I* p = static_cast<I*>(self);
  p->AddRef();
  *ppv = p;
  return true;
}

HRESULT ItemToVariant(const Item& item, PROPVARIANT* value);

}  // namespace mfimpl
