// Attribute stores and media types: comparison by IsEqual flags and the VideoInfo
// representation.
#include <new>

#include "amvideo.h"
#include "mf_objects.h"

namespace mfimpl {
namespace {

class Attributes final : public AttributesImpl<IMFAttributes>, Counted {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // The requested interface is tried first; IUnknown is answered with the IMFAttributes pointer.
    if (Answer<IMFAttributes>(this, riid, ppv) || (riid == IID_IUnknown && Answer<IMFAttributes>(this, IID_IMFAttributes, ppv)))
      return S_OK;
    return E_NOINTERFACE;
  }
  MFIMPL_IUNKNOWN(Attributes)
};

// Items of a, apart from the user data, found with equal values in b.
bool SubsetOf(const std::vector<std::pair<GUID, Item>>& a, const std::vector<std::pair<GUID, Item>>& b) {
  // An empty a is a subset of anything. For each key, only the first entry with that key in b is
  // compared.
  for (const auto& [key, item] : a) {
    if (key == MF_MT_USER_DATA) continue;
    bool found = false;
    for (const auto& [k, v] : b) {
      if (k == key) {
        found = v == item;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

const Item* Find(const std::vector<std::pair<GUID, Item>>& items, REFGUID key) {
  for (const auto& [k, v] : items) {
    if (k == key) return &v;
  }
  return nullptr;
}

bool SameItem(const std::vector<std::pair<GUID, Item>>& a, const std::vector<std::pair<GUID, Item>>& b, REFGUID key,
              bool bothAbsentIsSame) {
  const Item* x = Find(a, key);
  const Item* y = Find(b, key);
  // When either item is missing, they count as the same only if both are missing and
  // bothAbsentIsSame is set. Major type and subtype pass false, so two types that both lack a
  // subtype do not share format types.
  if (!x || !y) return bothAbsentIsSame && !x && !y;
  return *x == *y;
}

struct BitmapFormat {
  DWORD format;
  WORD bitCount;
  bool rgb;
};

constexpr BitmapFormat kBitmapFormats[] = {
    {0x32595559, 16, false},       // YUY2
    {0x59565955, 16, false},       // UYVY
    {0x3231564E, 12, false},       // NV12
    {0x30323449, 12, false},       // I420
    {0x32315659, 12, false},       // YV12
    {D3DFMT_R8G8B8, 24, true},     // RGB24
    {D3DFMT_A8R8G8B8, 32, true},   // ARGB32
    {D3DFMT_X8R8G8B8, 32, true},   // RGB32
};

// Matches on Data1 of a subtype GUID and returns nullptr for codes not in the table.
const BitmapFormat* BitmapFormatOf(DWORD format) {
  for (const auto& f : kBitmapFormats) {
    if (f.format == format) return &f;
  }
  return nullptr;
}

}  // namespace

class MediaType final : public AttributesImpl<IMFMediaType>, Counted {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IMFAttributes) return Answer<IMFMediaType>(this, IID_IMFMediaType, ppv) ? S_OK : E_NOINTERFACE;
    return Answer<IMFMediaType>(this, riid, ppv) ? S_OK : E_NOINTERFACE;
  }
  MFIMPL_IUNKNOWN(MediaType)

  STDMETHODIMP GetMajorType(GUID* major) override { return GetGUID(MF_MT_MAJOR_TYPE, major); }

  STDMETHODIMP IsCompressedFormat(BOOL* compressed) override {
    if (!compressed) return E_POINTER;
    GUID subtype = GUID_NULL;
    HRESULT hr = GetGUID(MF_MT_SUBTYPE, &subtype);
    if (FAILED(hr)) return hr;
    *compressed = BitmapFormatOf(subtype.Data1) == nullptr;
    return S_OK;
  }

  // Major types, subtypes, the other items (apart from the user data; one type's items
  // a subset of the other's) and the user data compared; S_OK only when all agree.
  STDMETHODIMP IsEqual(IMFMediaType* other, DWORD* flags) override {
    if (!other || !flags) return E_POINTER;
    *flags = 0;
    // Only MediaType objects can be compared; any other implementation gets E_INVALIDARG.
    auto* peer = dynamic_cast<MediaType*>(other);
    if (!peer) return E_INVALIDARG;
    // Copies of both stores are compared, so neither store's lock is held during the comparison.
    auto mine = store_.Items();
    auto theirs = peer->store_.Items();
    if (SameItem(mine, theirs, MF_MT_MAJOR_TYPE, false)) *flags |= MF_MEDIATYPE_EQUAL_MAJOR_TYPES;
    if (SameItem(mine, theirs, MF_MT_SUBTYPE, false)) *flags |= MF_MEDIATYPE_EQUAL_FORMAT_TYPES;
    // With mine holding major, subtype and frame size and theirs holding major and subtype, theirs
    // is a subset of mine, so the flag is set.
    if (SubsetOf(mine, theirs) || SubsetOf(theirs, mine)) *flags |= MF_MEDIATYPE_EQUAL_FORMAT_DATA;
    if (SameItem(mine, theirs, MF_MT_USER_DATA, true)) *flags |= MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA;
    // The four equality flags together make 0xF; if any one is missing the result is S_FALSE.
    return *flags == 0xF ? S_OK : S_FALSE;
  }

  STDMETHODIMP GetRepresentation(GUID representation, LPVOID* out) override;
  STDMETHODIMP FreeRepresentation(GUID representation, LPVOID data) override {
    if (representation != FORMAT_VideoInfo) return MF_E_UNSUPPORTED_REPRESENTATION;
    auto* type = static_cast<AM_MEDIA_TYPE*>(data);
    // Frees the format block before the structure; null data is accepted.
    if (type) CoTaskMemFree(type->pbFormat);
    CoTaskMemFree(type);
    return S_OK;
  }
};

// AM_MEDIA_TYPE with a VIDEOINFOHEADER, both from task memory.
STDMETHODIMP MediaType::GetRepresentation(GUID representation, LPVOID* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (representation != FORMAT_VideoInfo) return MF_E_UNSUPPORTED_REPRESENTATION;
  GUID major = GUID_NULL, subtype = GUID_NULL;
  if (FAILED(GetGUID(MF_MT_MAJOR_TYPE, &major)) || major != MFMediaType_Video) return MF_E_INVALIDMEDIATYPE;
  if (FAILED(GetGUID(MF_MT_SUBTYPE, &subtype))) return MF_E_INVALIDMEDIATYPE;
  UINT32 width = 0, height = 0, numerator = 0, denominator = 0;
  // Results are not checked, so a missing frame size or rate leaves the zero starting values.
  MFGetAttributeSize(this, MF_MT_FRAME_SIZE, &width, &height);
  MFGetAttributeRatio(this, MF_MT_FRAME_RATE, &numerator, &denominator);
  // Both blocks come from task memory; FreeRepresentation releases pbFormat and then the
  // AM_MEDIA_TYPE.
  auto* type = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  auto* info = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
  if (!type || !info) {
    CoTaskMemFree(type);
    CoTaskMemFree(info);
    return E_OUTOFMEMORY;
  }
  *info = VIDEOINFOHEADER{};
  const BitmapFormat* bitmap = BitmapFormatOf(subtype.Data1);
  info->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info->bmiHeader.biWidth = static_cast<LONG>(width);
  info->bmiHeader.biHeight = static_cast<LONG>(height);
  info->bmiHeader.biPlanes = 1;
  info->bmiHeader.biBitCount = bitmap ? bitmap->bitCount : 0;
  // RGB entries use BI_RGB. Other subtypes, listed or not, put their Data1 code in biCompression,
  // and unlisted ones get a bit count of 0.
  info->bmiHeader.biCompression = bitmap && bitmap->rgb ? BI_RGB : subtype.Data1;
  info->bmiHeader.biSizeImage = MFGetAttributeUINT32(this, MF_MT_SAMPLE_SIZE, 0);
  // AvgTimePerFrame is in 100-nanosecond units: 30/1 gives 10000000 * 1 / 30 = 333333, and
  // 30000/1001 gives 333666. A zero numerator leaves it 0.
  if (numerator) info->AvgTimePerFrame = static_cast<REFERENCE_TIME>(10000000ull * denominator / numerator);
  *type = AM_MEDIA_TYPE{major, subtype, TRUE, FALSE, info->bmiHeader.biSizeImage, FORMAT_VideoInfo, nullptr,
                        sizeof(VIDEOINFOHEADER), reinterpret_cast<BYTE*>(info)};
  *out = type;
  return S_OK;
}

}  // namespace mfimpl

using namespace mfimpl;

extern "C" {

// The initial-size argument is ignored.
HRESULT MFCreateAttributes(IMFAttributes** ppMFAttributes, UINT32) {
  if (!ppMFAttributes) return E_POINTER;
  *ppMFAttributes = nullptr;
  if (HRESULT hr = TakeFault(mfharness::MfFault::CreateAttributes); FAILED(hr)) return hr;
  *ppMFAttributes = new (std::nothrow) Attributes;
  return *ppMFAttributes ? S_OK : E_OUTOFMEMORY;
}

HRESULT MFCreateMediaType(IMFMediaType** ppMFType) {
  if (!ppMFType) return E_POINTER;
  *ppMFType = nullptr;
  if (HRESULT hr = TakeFault(mfharness::MfFault::CreateMediaType); FAILED(hr)) return hr;
  *ppMFType = new (std::nothrow) MediaType;
  return *ppMFType ? S_OK : E_OUTOFMEMORY;
}

}  // extern "C"
