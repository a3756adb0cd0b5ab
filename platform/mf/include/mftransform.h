// IMFTransform and the transform attributes, flags and messages.
#pragma once

#include "mfobjects.h"

// This is only declared here; MFT_OUTPUT_DATA_BUFFER holds it through a pointer and nothing more.
struct IMFCollection;

// cbSize is the smallest input buffer the stream takes, and cbAlignment is the alignment it wants
// for buffer memory. hnsMaxLatency is in 100-nanosecond units.
struct MFT_INPUT_STREAM_INFO {
  LONGLONG hnsMaxLatency;
  DWORD dwFlags;
  DWORD cbSize;
  DWORD cbMaxLookahead;
  DWORD cbAlignment;
};

// cbSize is the buffer size the caller must supply for each output sample, unless the stream sets
// MFT_OUTPUT_STREAM_PROVIDES_SAMPLES.
struct MFT_OUTPUT_STREAM_INFO {
  DWORD dwFlags;
  DWORD cbSize;
  DWORD cbAlignment;
};

// ProcessOutput takes one of these per output stream. pSample is either the caller's sample or one
// the transform fills in, when the stream provides its own samples. dwStatus returns per-stream
// flags, and pEvents returns events that the caller must release.
struct MFT_OUTPUT_DATA_BUFFER {
  DWORD dwStreamID;
  IMFSample* pSample;
  DWORD dwStatus;
  IMFCollection* pEvents;
};

enum _MFT_INPUT_STREAM_INFO_FLAGS {
  MFT_INPUT_STREAM_WHOLE_SAMPLES = 0x1,
  MFT_INPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER = 0x2,
  MFT_INPUT_STREAM_FIXED_SAMPLE_SIZE = 0x4,
};

// These are bit flags that can be ORed together. PROVIDES_SAMPLES (0x100) means the transform
// always allocates the output sample, while CAN_PROVIDE_SAMPLES (0x200) means it may allocate one
// when pSample is null.
enum _MFT_OUTPUT_STREAM_INFO_FLAGS {
  MFT_OUTPUT_STREAM_WHOLE_SAMPLES = 0x1,
  MFT_OUTPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER = 0x2,
  MFT_OUTPUT_STREAM_FIXED_SAMPLE_SIZE = 0x4,
  MFT_OUTPUT_STREAM_DISCARDABLE = 0x8,
  MFT_OUTPUT_STREAM_OPTIONAL = 0x10,
  MFT_OUTPUT_STREAM_PROVIDES_SAMPLES = 0x100,
  MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES = 0x200,
};

// With this flag set, SetInputType and SetOutputType only test whether the type would be accepted
// and leave the current type unchanged.
enum _MFT_SET_TYPE_FLAGS { MFT_SET_TYPE_TEST_ONLY = 0x1 };
// Returned by GetInputStatus when the stream will take another input sample now.
enum _MFT_INPUT_STATUS_FLAGS { MFT_INPUT_STATUS_ACCEPT_DATA = 0x1 };
enum _MFT_OUTPUT_STATUS_FLAGS { MFT_OUTPUT_STATUS_SAMPLE_READY = 0x1 };

// Commands use small values, notifications start at 0x10000000, and the marker command is
// 0x20000000. The meaning of ulParam depends on the message.
enum MFT_MESSAGE_TYPE {
  MFT_MESSAGE_COMMAND_FLUSH = 0,
  MFT_MESSAGE_COMMAND_DRAIN = 0x1,
  MFT_MESSAGE_SET_D3D_MANAGER = 0x2,
  MFT_MESSAGE_DROP_SAMPLES = 0x3,
  MFT_MESSAGE_COMMAND_TICK = 0x4,
  MFT_MESSAGE_NOTIFY_BEGIN_STREAMING = 0x10000000,
  MFT_MESSAGE_NOTIFY_END_STREAMING = 0x10000001,
  MFT_MESSAGE_NOTIFY_END_OF_STREAM = 0x10000002,
  MFT_MESSAGE_NOTIFY_START_OF_STREAM = 0x10000003,
  MFT_MESSAGE_COMMAND_MARKER = 0x20000000,
};

// Stream ids need not run from 0; when GetStreamIDs answers E_NOTIMPL, the ids are 0 through n-1,
// with n taken from GetStreamCount.
interface IMFTransform : public IUnknown {
  STDMETHOD(GetStreamLimits)(DWORD* pdwInputMinimum, DWORD* pdwInputMaximum, DWORD* pdwOutputMinimum,
                             DWORD* pdwOutputMaximum) PURE;
  STDMETHOD(GetStreamCount)(DWORD* pcInputStreams, DWORD* pcOutputStreams) PURE;
  STDMETHOD(GetStreamIDs)(DWORD dwInputIDArraySize, DWORD* pdwInputIDs, DWORD dwOutputIDArraySize,
                          DWORD* pdwOutputIDs) PURE;
  STDMETHOD(GetInputStreamInfo)(DWORD dwInputStreamID, MFT_INPUT_STREAM_INFO* pStreamInfo) PURE;
  STDMETHOD(GetOutputStreamInfo)(DWORD dwOutputStreamID, MFT_OUTPUT_STREAM_INFO* pStreamInfo) PURE;
  STDMETHOD(GetAttributes)(IMFAttributes** pAttributes) PURE;
  STDMETHOD(GetInputStreamAttributes)(DWORD dwInputStreamID, IMFAttributes** pAttributes) PURE;
  STDMETHOD(GetOutputStreamAttributes)(DWORD dwOutputStreamID, IMFAttributes** pAttributes) PURE;
  STDMETHOD(DeleteInputStream)(DWORD dwStreamID) PURE;
  STDMETHOD(AddInputStreams)(DWORD cStreams, DWORD* adwStreamIDs) PURE;
  STDMETHOD(GetInputAvailableType)(DWORD dwInputStreamID, DWORD dwTypeIndex, IMFMediaType** ppType) PURE;
  STDMETHOD(GetOutputAvailableType)(DWORD dwOutputStreamID, DWORD dwTypeIndex, IMFMediaType** ppType) PURE;
  STDMETHOD(SetInputType)(DWORD dwInputStreamID, IMFMediaType* pType, DWORD dwFlags) PURE;
  STDMETHOD(SetOutputType)(DWORD dwOutputStreamID, IMFMediaType* pType, DWORD dwFlags) PURE;
  STDMETHOD(GetInputCurrentType)(DWORD dwInputStreamID, IMFMediaType** ppType) PURE;
  STDMETHOD(GetOutputCurrentType)(DWORD dwOutputStreamID, IMFMediaType** ppType) PURE;
  STDMETHOD(GetInputStatus)(DWORD dwInputStreamID, DWORD* pdwFlags) PURE;
  STDMETHOD(GetOutputStatus)(DWORD* pdwFlags) PURE;
  STDMETHOD(SetOutputBounds)(LONGLONG hnsLowerBound, LONGLONG hnsUpperBound) PURE;
  STDMETHOD(ProcessEvent)(DWORD dwInputStreamID, IMFMediaEvent* pEvent) PURE;
  STDMETHOD(ProcessMessage)(MFT_MESSAGE_TYPE eMessage, ULONG_PTR ulParam) PURE;
  STDMETHOD(ProcessInput)(DWORD dwInputStreamID, IMFSample* pSample, DWORD dwFlags) PURE;
  STDMETHOD(ProcessOutput)(DWORD dwFlags, DWORD cOutputBufferCount, MFT_OUTPUT_DATA_BUFFER* pOutputSamples,
                           DWORD* pdwStatus) PURE;

 protected:
  ~IMFTransform() = default;
};
DECLARE_INTERFACE_ID(IMFTransform, 0x7CF32F62, 0xB7EE, 0x4006, 0x80, 0xB7, 0x9A, 0xB2, 0x30, 0xF8, 0x62, 0x47);

// Transform attributes.
DEFINE_GUID_CONST(MF_TRANSFORM_ASYNC, 0xBC36D7BA, 0xDC0F, 0x4EAF, 0xA8, 0x3C, 0x0D, 0x03, 0x37, 0xAE, 0xCC, 0xB1);
DEFINE_GUID_CONST(MFT_ENUM_HARDWARE_URL_Attribute, 0x927C8919, 0xB388, 0x4169, 0xA9, 0xBB, 0x3D, 0x9C, 0x50, 0x74, 0x0E, 0x37);
// A UINT32 that is nonzero when the transform accepts a change of media type while it is
// streaming.
DEFINE_GUID_CONST(MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE, 0x3B1A2AD4, 0xB331, 0x47BB, 0x96, 0x34, 0x35, 0xDA, 0xE7, 0xE5, 0x3A, 0xD0);
// IUnknown (IMFAttributes): the attributes of the device stream a plug-in stands behind.
DEFINE_GUID_CONST(MFT_CONNECTED_STREAM_ATTRIBUTE, 0xA677CFE2, 0x3459, 0x4BF9, 0xA1, 0xBE, 0x66, 0xCE, 0xEB, 0x43, 0x16, 0x2A);
