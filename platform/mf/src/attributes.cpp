// The attribute store and IMFAttributes over it.
#include <cstring>

#include "mf_objects.h"

namespace mfimpl {

// Items of different types never compare equal. Otherwise only the field for that type is
// compared, and interfaces are compared by pointer identity, not by object content.
bool Item::operator==(const Item& o) const {
  if (type != o.type) return false;
  switch (type) {
    case MF_ATTRIBUTE_UINT32:
    case MF_ATTRIBUTE_UINT64:
      return number == o.number;
    case MF_ATTRIBUTE_DOUBLE:
      return real == o.real;
    case MF_ATTRIBUTE_GUID:
      return guid == o.guid;
    case MF_ATTRIBUTE_STRING:
      return text == o.text;
    case MF_ATTRIBUTE_BLOB:
      return blob == o.blob;
    case MF_ATTRIBUTE_IUNKNOWN:
      return unknown == o.unknown;
  }
  return false;
}

// The shared pointer owns one COM reference. Copies of an Item share it, and Release runs when the
// last copy goes; null gives an empty pointer.
std::shared_ptr<IUnknown> HoldUnknown(IUnknown* unknown) {
  if (!unknown) return nullptr;
  unknown->AddRef();
  return std::shared_ptr<IUnknown>(unknown, [](IUnknown* p) { p->Release(); });
}

// Linear search. The item is copied out, so the caller can use it after the lock is dropped.
HRESULT Store::Get(REFGUID key, Item* item) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& [k, v] : items_) {
    if (k == key) {
      *item = v;
      return S_OK;
    }
  }
  return MF_E_ATTRIBUTENOTFOUND;
}

// Keys stay unique. An existing key is overwritten in place, keeping its position whatever its old
// type; new keys are appended, so index order is insertion order.
void Store::Set(REFGUID key, Item item) {
  std::shared_ptr<IUnknown> replaced;  // released outside the lock
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& [k, v] : items_) {
    if (k == key) {
      replaced = std::move(v.unknown);
      v = std::move(item);
      return;
    }
  }
  items_.emplace_back(key, std::move(item));
}

// Stops at the first match, which is the only one since Set keeps keys unique, and returns whether
// a key was removed.
bool Store::Erase(REFGUID key) {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->first == key) {
      items_.erase(it);
      return true;
    }
  }
  return false;
}

void Store::Clear() {
  // old is declared before the guard, so the items and their interface references are destroyed
  // after the lock is released.
  std::vector<std::pair<GUID, Item>> old;
  std::lock_guard<std::mutex> guard(lock_);
  old.swap(items_);
}

// Returns a snapshot copy, so callers can walk it while the store changes.
std::vector<std::pair<GUID, Item>> Store::Items() const {
  std::lock_guard<std::mutex> guard(lock_);
  return items_;
}

namespace {

// A copy of the text with its terminating zero in task memory; NULL when none is left.
LPWSTR TaskMemText(const std::u16string& text) {
  // Allocates size plus one WCHAR, so the terminating zero is copied too.
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
  if (copy) std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return copy;
}

}  // namespace

// The PROPVARIANT is initialised first, so it stays empty on every failure. GUIDs and strings are
// copied into task memory and interfaces gain a reference, all of which PropVariantClear frees.
HRESULT ItemToVariant(const Item& item, PROPVARIANT* value) {
  PropVariantInit(value);
  switch (item.type) {
    case MF_ATTRIBUTE_UINT32:
      value->vt = VT_UI4;
      // UINT32 items keep their value in the 64-bit number field; only the low 32 bits are handed
      // out.
      value->ulVal = static_cast<ULONG>(item.number);
      return S_OK;
    case MF_ATTRIBUTE_UINT64:
      value->vt = VT_UI8;
      value->uhVal = item.number;
      return S_OK;
    case MF_ATTRIBUTE_DOUBLE:
      value->vt = VT_R8;
      value->dblVal = item.real;
      return S_OK;
    case MF_ATTRIBUTE_GUID: {
      auto* copy = static_cast<CLSID*>(CoTaskMemAlloc(sizeof(CLSID)));
      if (!copy) return E_OUTOFMEMORY;
      *copy = item.guid;
      value->vt = VT_CLSID;
      value->puuid = copy;
      return S_OK;
    }
    case MF_ATTRIBUTE_STRING: {
      LPWSTR copy = TaskMemText(item.text);
      if (!copy) return E_OUTOFMEMORY;
      value->vt = VT_LPWSTR;
      value->pwszVal = copy;
      return S_OK;
    }
    case MF_ATTRIBUTE_IUNKNOWN:
      value->vt = VT_UNKNOWN;
      value->punkVal = item.unknown.get();
      if (value->punkVal) value->punkVal->AddRef();
      return S_OK;
    case MF_ATTRIBUTE_BLOB:
      return MF_E_INVALIDTYPE;  // blobs are read with GetBlob
  }
  return MF_E_INVALIDTYPE;
}

// A key holding another type fails with MF_E_INVALIDTYPE rather than converting; a UINT64 key read
// with GetUINT32 fails.
template <class B>
HRESULT AttributesImpl<B>::Typed(REFGUID key, MF_ATTRIBUTE_TYPE type, Item* item) const {
  HRESULT hr = store_.Get(key, item);
  if (SUCCEEDED(hr) && item->type != type) hr = MF_E_INVALIDTYPE;
  return hr;
}

// take extracts the field only on success, so *out is untouched on any failure. A null out fails
// before the lookup.
template <class B>
template <class T, class Take>
HRESULT AttributesImpl<B>::Read(REFGUID key, MF_ATTRIBUTE_TYPE type, T* out, Take take) const {
  if (!out) return E_POINTER;
  Item item{};
  HRESULT hr = Typed(key, type, &item);
  if (SUCCEEDED(hr)) *out = take(item);
  return hr;
}

template <class B>
STDMETHODIMP AttributesImpl<B>::GetItem(REFGUID key, PROPVARIANT* value) {
  Item item{};
  HRESULT hr = store_.Get(key, &item);
  // With a null value, the call only reports whether the key exists.
  if (FAILED(hr) || !value) return hr;
  return ItemToVariant(item, value);
}

template <class B>
STDMETHODIMP AttributesImpl<B>::GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type) {
  if (!type) return E_POINTER;
  Item item{};
  HRESULT hr = store_.Get(key, &item);
  if (SUCCEEDED(hr)) *type = item.type;
  return hr;
}

template <class B>
STDMETHODIMP AttributesImpl<B>::GetUINT32(REFGUID key, UINT32* value) {
  return Read(key, MF_ATTRIBUTE_UINT32, value, [](const Item& item) { return static_cast<UINT32>(item.number); });
}

template <class B>
STDMETHODIMP AttributesImpl<B>::GetUINT64(REFGUID key, UINT64* value) {
  return Read(key, MF_ATTRIBUTE_UINT64, value, [](const Item& item) { return item.number; });
}

template <class B>
STDMETHODIMP AttributesImpl<B>::GetDouble(REFGUID key, double* value) {
  return Read(key, MF_ATTRIBUTE_DOUBLE, value, [](const Item& item) { return item.real; });
}

template <class B>
STDMETHODIMP AttributesImpl<B>::GetGUID(REFGUID key, GUID* value) {
  return Read(key, MF_ATTRIBUTE_GUID, value, [](const Item& item) { return item.guid; });
}

template <class B>
STDMETHODIMP AttributesImpl<B>::GetStringLength(REFGUID key, UINT32* length) {
  // The length counts characters without the terminating zero.
  return Read(key, MF_ATTRIBUTE_STRING, length, [](const Item& item) { return static_cast<UINT32>(item.text.size()); });
}

template <class B>
STDMETHODIMP AttributesImpl<B>::GetString(REFGUID key, LPWSTR value, UINT32 size, UINT32* length) {
  if (!value) return E_POINTER;
  Item item{};
  HRESULT hr = Typed(key, MF_ATTRIBUTE_STRING, &item);
  if (FAILED(hr)) return hr;
  // size counts WCHARs including the terminator, so "abc" needs at least 4.
  if (item.text.size() + 1 > size) return E_NOT_SUFFICIENT_BUFFER;
  std::memcpy(value, item.text.c_str(), (item.text.size() + 1) * sizeof(WCHAR));
  if (length) *length = static_cast<UINT32>(item.text.size());
  return S_OK;
}

// The caller frees *value with CoTaskMemFree; length excludes the terminator.
template <class B>
STDMETHODIMP AttributesImpl<B>::GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length) {
  if (!value || !length) return E_POINTER;
  *value = nullptr;
  Item item{};
  HRESULT hr = Typed(key, MF_ATTRIBUTE_STRING, &item);
  if (FAILED(hr)) return hr;
  LPWSTR copy = TaskMemText(item.text);
  if (!copy) return E_OUTOFMEMORY;
  *value = copy;
  *length = static_cast<UINT32>(item.text.size());
  return S_OK;
}

template <class B>
STDMETHODIMP AttributesImpl<B>::GetBlobSize(REFGUID key, UINT32* size) {
  return Read(key, MF_ATTRIBUTE_BLOB, size, [](const Item& item) { return static_cast<UINT32>(item.blob.size()); });
}

template <class B>
STDMETHODIMP AttributesImpl<B>::GetBlob(REFGUID key, UINT8* buffer, UINT32 size, UINT32* blobSize) {
  if (!buffer) return E_POINTER;
  Item item{};
  HRESULT hr = Typed(key, MF_ATTRIBUTE_BLOB, &item);
  if (FAILED(hr)) return hr;
  // An empty blob succeeds and copies nothing.
  if (item.blob.size() > size) return E_NOT_SUFFICIENT_BUFFER;
  if (!item.blob.empty()) std::memcpy(buffer, item.blob.data(), item.blob.size());
  if (blobSize) *blobSize = static_cast<UINT32>(item.blob.size());
  return S_OK;
}

template <class B>
STDMETHODIMP AttributesImpl<B>::GetUnknown(REFGUID key, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  Item item{};
  HRESULT hr = Typed(key, MF_ATTRIBUTE_IUNKNOWN, &item);
  if (FAILED(hr)) return hr;
  // The stored object is asked for riid, so the result is whatever its QueryInterface gives. A key
  // set with a null interface gives E_NOINTERFACE.
  return item.unknown ? item.unknown->QueryInterface(riid, ppv) : E_NOINTERFACE;
}

template <class B>
STDMETHODIMP AttributesImpl<B>::DeleteItem(REFGUID key) {
  // Succeeds whether or not the key was present.
  store_.Erase(key);
  return S_OK;
}

template <class B>
STDMETHODIMP AttributesImpl<B>::DeleteAllItems() {
  store_.Clear();
  return S_OK;
}

template <class B>
STDMETHODIMP AttributesImpl<B>::SetUINT32(REFGUID key, UINT32 value) {
  // Aggregate initialisation sets only the type; the value goes into number afterwards.
  Item item{MF_ATTRIBUTE_UINT32};
  item.number = value;
  store_.Set(key, std::move(item));
  return S_OK;
}

template <class B>
STDMETHODIMP AttributesImpl<B>::SetUINT64(REFGUID key, UINT64 value) {
  Item item{MF_ATTRIBUTE_UINT64};
  item.number = value;
  store_.Set(key, std::move(item));
  return S_OK;
}

template <class B>
STDMETHODIMP AttributesImpl<B>::SetDouble(REFGUID key, double value) {
  Item item{MF_ATTRIBUTE_DOUBLE};
  item.real = value;
  store_.Set(key, std::move(item));
  return S_OK;
}

template <class B>
STDMETHODIMP AttributesImpl<B>::SetGUID(REFGUID key, REFGUID value) {
  Item item{MF_ATTRIBUTE_GUID};
  item.guid = value;
  store_.Set(key, std::move(item));
  return S_OK;
}

template <class B>
STDMETHODIMP AttributesImpl<B>::SetString(REFGUID key, LPCWSTR value) {
  // Null is refused, while an empty string is stored as one.
  if (!value) return E_INVALIDARG;
  Item item{MF_ATTRIBUTE_STRING};
  item.text = value;
  store_.Set(key, std::move(item));
  return S_OK;
}

template <class B>
STDMETHODIMP AttributesImpl<B>::SetBlob(REFGUID key, const UINT8* buffer, UINT32 size) {
  // A null buffer is accepted only with size 0, which stores an empty blob.
  if (!buffer && size) return E_INVALIDARG;
  Item item{MF_ATTRIBUTE_BLOB};
  item.blob.assign(buffer, buffer + size);
  store_.Set(key, std::move(item));
  return S_OK;
}

template <class B>
STDMETHODIMP AttributesImpl<B>::SetUnknown(REFGUID key, IUnknown* unknown) {
  Item item{MF_ATTRIBUTE_IUNKNOWN};
  // A null interface is still stored, as an IUNKNOWN item with an empty pointer.
  item.unknown = HoldUnknown(unknown);
  store_.Set(key, std::move(item));
  return S_OK;
}

template <class B>
STDMETHODIMP AttributesImpl<B>::GetCount(UINT32* count) {
  // Counts a snapshot copy of every item.
  if (!count) return E_POINTER;
  *count = static_cast<UINT32>(store_.Items().size());
  return S_OK;
}

template <class B>
STDMETHODIMP AttributesImpl<B>::GetItemByIndex(UINT32 index, GUID* key, PROPVARIANT* value) {
  if (!key) return E_POINTER;
  // Index order is insertion order. The snapshot keeps key and value consistent even if the store
  // changes during the call.
  auto items = store_.Items();
  if (index >= items.size()) return E_INVALIDARG;
  *key = items[index].first;
  return value ? ItemToVariant(items[index].second, value) : S_OK;
}

template <class B>
STDMETHODIMP AttributesImpl<B>::CopyAllItems(IMFAttributes* dest) {
  if (!dest) return E_POINTER;
  // dest is emptied first, then refilled through its own setters. Interface items pass on the same
  // object, not a copy.
  dest->DeleteAllItems();
  for (const auto& [key, item] : store_.Items()) {
    switch (item.type) {
      case MF_ATTRIBUTE_UINT32:
        dest->SetUINT32(key, static_cast<UINT32>(item.number));
        break;
      case MF_ATTRIBUTE_UINT64:
        dest->SetUINT64(key, item.number);
        break;
      case MF_ATTRIBUTE_DOUBLE:
        dest->SetDouble(key, item.real);
        break;
      case MF_ATTRIBUTE_GUID:
        dest->SetGUID(key, item.guid);
        break;
      case MF_ATTRIBUTE_STRING:
        dest->SetString(key, item.text.c_str());
        break;
      case MF_ATTRIBUTE_BLOB:
        dest->SetBlob(key, item.blob.data(), static_cast<UINT32>(item.blob.size()));
        break;
      case MF_ATTRIBUTE_IUNKNOWN:
        dest->SetUnknown(key, item.unknown.get());
        break;
    }
  }
  return S_OK;
}

// The template members are defined only in this file, so explicit instantiation emits them for
// these four bases.
template class AttributesImpl<IMFAttributes>;
template class AttributesImpl<IMFMediaType>;
template class AttributesImpl<IMFSample>;
template class AttributesImpl<IMFMediaEvent>;

}  // namespace mfimpl
