// Media Foundation object interfaces: attributes, media types, buffers, samples,
// events, event queues and asynchronous results.
#pragma once

#include "objbase.h"
#include "propidl.h"
#include "unknwn.h"

// A signed 64-bit time; Media Foundation counts it in 100-nanosecond units.
typedef LONGLONG MFTIME;

// The type codes are PROPVARIANT variant tags, so the answer from GetItemType can be compared with
// the vt of the value that GetItem returns.
enum MF_ATTRIBUTE_TYPE {
  MF_ATTRIBUTE_UINT32 = VT_UI4,
  MF_ATTRIBUTE_UINT64 = VT_UI8,
  MF_ATTRIBUTE_DOUBLE = VT_R8,
  MF_ATTRIBUTE_GUID = VT_CLSID,
  MF_ATTRIBUTE_STRING = VT_LPWSTR,
  MF_ATTRIBUTE_BLOB = 0x1011,
  MF_ATTRIBUTE_IUNKNOWN = VT_UNKNOWN,
};

// A store keyed by GUID in which each key holds one value of one type. A typed getter fails when
// the key is missing or holds another type. GetString and GetBlob copy the value into a buffer the
// caller sizes, first asking GetStringLength or GetBlobSize. GetCount together with GetItemByIndex
// walks every item.
interface IMFAttributes : public IUnknown {
  STDMETHOD(GetItem)(REFGUID guidKey, PROPVARIANT* pValue) PURE;
  STDMETHOD(GetItemType)(REFGUID guidKey, MF_ATTRIBUTE_TYPE* pType) PURE;
  STDMETHOD(GetUINT32)(REFGUID guidKey, UINT32* punValue) PURE;
  STDMETHOD(GetUINT64)(REFGUID guidKey, UINT64* punValue) PURE;
  STDMETHOD(GetDouble)(REFGUID guidKey, double* pfValue) PURE;
  STDMETHOD(GetGUID)(REFGUID guidKey, GUID* pguidValue) PURE;
  STDMETHOD(GetStringLength)(REFGUID guidKey, UINT32* pcchLength) PURE;
  STDMETHOD(GetString)(REFGUID guidKey, LPWSTR pwszValue, UINT32 cchBufSize, UINT32* pcchLength) PURE;
  STDMETHOD(GetAllocatedString)(REFGUID guidKey, LPWSTR* ppwszValue, UINT32* pcchLength) PURE;
  STDMETHOD(GetBlobSize)(REFGUID guidKey, UINT32* pcbBlobSize) PURE;
  STDMETHOD(GetBlob)(REFGUID guidKey, UINT8* pBuf, UINT32 cbBufSize, UINT32* pcbBlobSize) PURE;
  STDMETHOD(GetUnknown)(REFGUID guidKey, REFIID riid, LPVOID* ppv) PURE;
  STDMETHOD(DeleteItem)(REFGUID guidKey) PURE;
  STDMETHOD(DeleteAllItems)() PURE;
  STDMETHOD(SetUINT32)(REFGUID guidKey, UINT32 unValue) PURE;
  STDMETHOD(SetUINT64)(REFGUID guidKey, UINT64 unValue) PURE;
  STDMETHOD(SetDouble)(REFGUID guidKey, double fValue) PURE;
  STDMETHOD(SetGUID)(REFGUID guidKey, REFGUID guidValue) PURE;
  STDMETHOD(SetString)(REFGUID guidKey, LPCWSTR wszValue) PURE;
  STDMETHOD(SetBlob)(REFGUID guidKey, const UINT8* pBuf, UINT32 cbBufSize) PURE;
  STDMETHOD(SetUnknown)(REFGUID guidKey, IUnknown* pUnknown) PURE;
  STDMETHOD(GetCount)(UINT32* pcItems) PURE;
  STDMETHOD(GetItemByIndex)(UINT32 unIndex, GUID* pguidKey, PROPVARIANT* pValue) PURE;
  STDMETHOD(CopyAllItems)(IMFAttributes* pDest) PURE;

 protected:
  ~IMFAttributes() = default;
};
DECLARE_INTERFACE_ID(IMFAttributes, 0x421BF5CA, 0xC7C3, 0x471F, 0x94, 0xDE, 0x2A, 0x40, 0x7C, 0xFC, 0x5D, 0xB9);

// IsEqual flags.
#define MF_MEDIATYPE_EQUAL_MAJOR_TYPES 0x00000001
// Each flag is its own bit, so IsEqual reports every part that matches in one DWORD. When all four
// parts agree the result is 0x1|0x2|0x4|0x8 = 0xF.
#define MF_MEDIATYPE_EQUAL_FORMAT_TYPES 0x00000002
#define MF_MEDIATYPE_EQUAL_FORMAT_DATA 0x00000004
#define MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA 0x00000008

// The major type, subtype, frame size and other properties of a media type are attributes under
// the MF_MT_ keys. GetRepresentation builds another form of the type, such as an AM_MEDIA_TYPE,
// and that form goes back through FreeRepresentation with the same GUID.
interface IMFMediaType : public IMFAttributes {
  STDMETHOD(GetMajorType)(GUID* pguidMajorType) PURE;
  STDMETHOD(IsCompressedFormat)(BOOL* pfCompressed) PURE;
  STDMETHOD(IsEqual)(IMFMediaType* pIMediaType, DWORD* pdwFlags) PURE;
  STDMETHOD(GetRepresentation)(GUID guidRepresentation, LPVOID* ppvRepresentation) PURE;
  STDMETHOD(FreeRepresentation)(GUID guidRepresentation, LPVOID pvRepresentation) PURE;

 protected:
  ~IMFMediaType() = default;
};
DECLARE_INTERFACE_ID(IMFMediaType, 0xCC1071FC, 0x4E3C, 0x4DA3, 0x8E, 0x14, 0xB2, 0x00, 0x03, 0x48, 0xE6, 0xE4);

// Lock hands out the data pointer along with the maximum and current lengths, and each Lock is
// paired with an Unlock. The harness counts locks that are still open in LockedBuffers.
// SetCurrentLength marks how many bytes are valid, which cannot exceed the maximum length.
interface IMFMediaBuffer : public IUnknown {
  STDMETHOD(Lock)(BYTE** ppbBuffer, DWORD* pcbMaxLength, DWORD* pcbCurrentLength) PURE;
  STDMETHOD(Unlock)() PURE;
  STDMETHOD(GetCurrentLength)(DWORD* pcbCurrentLength) PURE;
  STDMETHOD(SetCurrentLength)(DWORD cbCurrentLength) PURE;
  STDMETHOD(GetMaxLength)(DWORD* pcbMaxLength) PURE;

 protected:
  ~IMFMediaBuffer() = default;
};
DECLARE_INTERFACE_ID(IMFMediaBuffer, 0x98E470AA, 0xD2F8, 0x406A, 0x97, 0x5D, 0xE8, 0x8B, 0xA3, 0x3A, 0xED, 0x82);

// Lock2D returns scanline 0 and the pitch, so row r starts at scanline0 + r*pitch. For a bottom-up
// buffer of 2 rows with a 12-byte stride, the pitch is -12 and scanline 0 sits at offset 12. Row 1
// then starts at offset 12 - 12 = 0. The Contiguous calls copy the rows packed together, with no
// pitch in between.
interface IMF2DBuffer : public IUnknown {
  STDMETHOD(Lock2D)(BYTE** ppbScanline0, LONG* plPitch) PURE;
  STDMETHOD(Unlock2D)() PURE;
  STDMETHOD(GetScanline0AndPitch)(BYTE** pbScanline0, LONG* plPitch) PURE;
  STDMETHOD(IsContiguousFormat)(BOOL* pfIsContiguous) PURE;
  STDMETHOD(GetContiguousLength)(DWORD* pcbLength) PURE;
  STDMETHOD(ContiguousCopyTo)(BYTE* pbDestBuffer, DWORD cbDestBuffer) PURE;
  STDMETHOD(ContiguousCopyFrom)(const BYTE* pbSrcBuffer, DWORD cbSrcBuffer) PURE;

 protected:
  ~IMF2DBuffer() = default;
};
DECLARE_INTERFACE_ID(IMF2DBuffer, 0xE0D186DD, 0xDA5F, 0x441C, 0xB0, 0xBC, 0xC5, 0x56, 0x00, 0x41, 0x48, 0xD1);

// A sample is attributes plus an ordered list of buffers, indexed 0 to GetBufferCount()-1. Times
// and durations are in 100-nanosecond units. GetTotalLength adds up the current lengths of the
// buffers, and ConvertToContiguousBuffer joins them into one buffer.
interface IMFSample : public IMFAttributes {
  STDMETHOD(GetSampleFlags)(DWORD* pdwSampleFlags) PURE;
  STDMETHOD(SetSampleFlags)(DWORD dwSampleFlags) PURE;
  STDMETHOD(GetSampleTime)(LONGLONG* phnsSampleTime) PURE;
  STDMETHOD(SetSampleTime)(LONGLONG hnsSampleTime) PURE;
  STDMETHOD(GetSampleDuration)(LONGLONG* phnsSampleDuration) PURE;
  STDMETHOD(SetSampleDuration)(LONGLONG hnsSampleDuration) PURE;
  STDMETHOD(GetBufferCount)(DWORD* pdwBufferCount) PURE;
  STDMETHOD(GetBufferByIndex)(DWORD dwIndex, IMFMediaBuffer** ppBuffer) PURE;
  STDMETHOD(ConvertToContiguousBuffer)(IMFMediaBuffer** ppBuffer) PURE;
  STDMETHOD(AddBuffer)(IMFMediaBuffer* pBuffer) PURE;
  STDMETHOD(RemoveBufferByIndex)(DWORD dwIndex) PURE;
  STDMETHOD(RemoveAllBuffers)() PURE;
  STDMETHOD(GetTotalLength)(DWORD* pcbTotalLength) PURE;
  STDMETHOD(CopyToBuffer)(IMFMediaBuffer* pBuffer) PURE;

 protected:
  ~IMFSample() = default;
};
DECLARE_INTERFACE_ID(IMFSample, 0xECBAA0D1, 0x8F3C, 0x476F, 0xB9, 0x8F, 0x61, 0x01, 0x64, 0x93, 0xF0, 0x65);

// MediaEventType is a plain DWORD, so any event number fits. The transform events sit in the 600
// to 604 band, starting at METransformUnknown.
typedef DWORD MediaEventType;
enum : MediaEventType {
  MEUnknown = 0,
  MEError = 1,
  METransformUnknown = 600,
  METransformNeedInput = 601,
  METransformHaveOutput = 602,
  METransformDrainComplete = 603,
  METransformMarker = 604,
};

// The type, extended type, status and value here are the same four items that MFCreateMediaEvent
// takes. Any extra data is carried as attributes, for example MF_EVENT_FLAG_NO_WAIT-free keys such
// as MF_EVENT_MFT_INPUT_STREAM_ID.
interface IMFMediaEvent : public IMFAttributes {
  STDMETHOD(GetType)(MediaEventType* pmet) PURE;
  STDMETHOD(GetExtendedType)(GUID* pguidExtendedType) PURE;
  STDMETHOD(GetStatus)(HRESULT* phrStatus) PURE;
  STDMETHOD(GetValue)(PROPVARIANT* pvValue) PURE;

 protected:
  ~IMFMediaEvent() = default;
};
DECLARE_INTERFACE_ID(IMFMediaEvent, 0xC892C9C8, 0xB226, 0x4F9F, 0x83, 0xBF, 0xC7, 0x05, 0x17, 0x16, 0x27, 0xC6);

// GetStatus takes no argument and returns the operation's status as its own HRESULT.
// GetStateNoAddRef returns the state without adding a reference, so the caller must not Release
// it.
interface IMFAsyncResult : public IUnknown {
  STDMETHOD(GetState)(IUnknown** ppunkState) PURE;
  STDMETHOD(GetStatus)() PURE;
  STDMETHOD(SetStatus)(HRESULT hrStatus) PURE;
  STDMETHOD(GetObject)(IUnknown** ppObject) PURE;
  STDMETHOD_(IUnknown*, GetStateNoAddRef)() PURE;

 protected:
  ~IMFAsyncResult() = default;
};
DECLARE_INTERFACE_ID(IMFAsyncResult, 0x835CF5E2, 0x3264, 0x402C, 0x99, 0x66, 0x03, 0xD0, 0x26, 0x99, 0x1C, 0xC7);

// Invoke receives the IMFAsyncResult. For event generators and queues, the callback hands that
// result to EndGetEvent to collect the event.
interface IMFAsyncCallback : public IUnknown {
  STDMETHOD(GetParameters)(DWORD* pdwFlags, DWORD* pdwQueue) PURE;
  STDMETHOD(Invoke)(IMFAsyncResult* pAsyncResult) PURE;

 protected:
  ~IMFAsyncCallback() = default;
};
DECLARE_INTERFACE_ID(IMFAsyncCallback, 0xF71F8163, 0x31DB, 0x4E36, 0xAA, 0x1C, 0x57, 0x01, 0x9D, 0xD1, 0x5D, 0xD2);

// GetEvent flag: answer MF_E_NO_EVENTS_AVAILABLE at once instead of waiting.
#define MF_EVENT_FLAG_NO_WAIT 0x00000001

// GetEvent waits for an event unless MF_EVENT_FLAG_NO_WAIT is set. The asynchronous path is
// BeginGetEvent, then Invoke on the callback, then EndGetEvent.
interface IMFMediaEventGenerator : public IUnknown {
  STDMETHOD(GetEvent)(DWORD dwFlags, IMFMediaEvent** ppEvent) PURE;
  STDMETHOD(BeginGetEvent)(IMFAsyncCallback* pCallback, IUnknown* punkState) PURE;
  STDMETHOD(EndGetEvent)(IMFAsyncResult* pResult, IMFMediaEvent** ppEvent) PURE;
  STDMETHOD(QueueEvent)(MediaEventType met, REFGUID guidExtendedType, HRESULT hrStatus,
                        const PROPVARIANT* pvValue) PURE;

 protected:
  ~IMFMediaEventGenerator() = default;
};
DECLARE_INTERFACE_ID(IMFMediaEventGenerator, 0x01A40E1D, 0xC9E7, 0x4D11, 0x84, 0xCF, 0x52, 0x1F, 0xCB, 0x42, 0x1E, 0xB8);

// The queue that stands behind an event generator. QueueEventParamVar and QueueEventParamUnk build
// an event from its parts and queue it, while QueueEvent queues an event that already exists.
interface IMFMediaEventQueue : public IUnknown {
  STDMETHOD(GetEvent)(DWORD dwFlags, IMFMediaEvent** ppEvent) PURE;
  STDMETHOD(BeginGetEvent)(IMFAsyncCallback* pCallback, IUnknown* punkState) PURE;
  STDMETHOD(EndGetEvent)(IMFAsyncResult* pResult, IMFMediaEvent** ppEvent) PURE;
  STDMETHOD(QueueEvent)(IMFMediaEvent* pEvent) PURE;
  STDMETHOD(QueueEventParamVar)(MediaEventType met, REFGUID guidExtendedType, HRESULT hrStatus,
                                const PROPVARIANT* pvValue) PURE;
  STDMETHOD(QueueEventParamUnk)(MediaEventType met, REFGUID guidExtendedType, HRESULT hrStatus,
                                IUnknown* pUnk) PURE;
  STDMETHOD(Shutdown)() PURE;

 protected:
  ~IMFMediaEventQueue() = default;
};
DECLARE_INTERFACE_ID(IMFMediaEventQueue, 0x684AFD64, 0x1EFE, 0x43D5, 0x9E, 0xBB, 0x9C, 0x34, 0x3F, 0x98, 0x06, 0x8B);
