// CQELThumb: discovery of the photo stream, the type list and negotiation.
#include "plugin_fixture.h"
#include "qelmft0_property.h"

namespace {

using mft0test::Ref;

// This fixture adds nothing. The tests use MakeDevice, Connect, device_ and pipeline_ from
// PluginTest.
class Types : public mft0test::PluginTest {};

// SubtypeOf reads MF_MT_SUBTYPE and ignores the HRESULT, because the callers compare only the
// GUID.
GUID SubtypeOf(IMFMediaType* type) {
  GUID subtype = GUID_NULL;
  type->GetGUID(MF_MT_SUBTYPE, &subtype);
  return subtype;
}

// On the capture, preview and still pins, every type query answers E_UNEXPECTED and no KS request
// reaches the device. The output query is repeated after the input one, so the refusal is not a
// one-time failure.
TEST_F(Types, OnlyTheImageStreamIsServed) {
  for (const GUID* category : {&PINNAME_VIDEO_CAPTURE, &PINNAME_VIDEO_PREVIEW, &PINNAME_VIDEO_STILL}) {
    MakeDevice({MFVideoFormat_YUY2}, 640, 480, *category);
    mftpipeline::PhotoPipeline pipeline;
    ASSERT_EQ(S_OK, pipeline.Create());
    ASSERT_EQ(S_OK, pipeline.Connect(device_.get(), *category));
    Ref<IMFMediaType> type;
    EXPECT_EQ(E_UNEXPECTED, pipeline.Transform()->GetOutputAvailableType(0, 0, type.put()));
    EXPECT_EQ(E_UNEXPECTED, pipeline.Transform()->GetInputAvailableType(0, 0, type.put()));
    EXPECT_EQ(E_UNEXPECTED, pipeline.Transform()->GetOutputAvailableType(0, 0, type.put()));
    EXPECT_TRUE(device_->KsRequests().empty());
  }
}

// The device offers four formats but the list holds three: YUY2, MJPG and JPEG at indices 0, 1 and
// 2. NV12 is left out and the device order is kept. Input and output share the list, which is why
// index 2 is read through the input getter.
TEST_F(Types, TheListKeepsTheSupportedTypesInDeviceOrder) {
  MakeDevice({MFVideoFormat_YUY2, MFVideoFormat_NV12, MFVideoFormat_MJPG, MFImageFormat_JPEG});
  IMFTransform* t = Connect();
  Ref<IMFMediaType> type;
  ASSERT_EQ(S_OK, t->GetOutputAvailableType(0, 0, type.put()));
  EXPECT_EQ(MFVideoFormat_YUY2, SubtypeOf(type.get()));
  ASSERT_EQ(S_OK, t->GetOutputAvailableType(0, 1, type.put()));
  EXPECT_EQ(MFVideoFormat_MJPG, SubtypeOf(type.get()));
  ASSERT_EQ(S_OK, t->GetInputAvailableType(0, 2, type.put()));
  EXPECT_EQ(MFImageFormat_JPEG, SubtypeOf(type.get()));
  EXPECT_EQ(MF_E_NO_MORE_TYPES, t->GetOutputAvailableType(0, 3, type.put()));
  // A wrong stream number gives E_FAIL here, not MF_E_INVALIDSTREAMNUMBER as in the current-type
  // getters.
  EXPECT_EQ(E_FAIL, t->GetOutputAvailableType(1, 0, type.put()));
  EXPECT_EQ(E_FAIL, t->GetInputAvailableType(1, 0, type.put()));
  EXPECT_EQ(E_INVALIDARG, t->GetOutputAvailableType(0, 0, nullptr));
  // Output-side discovery sent the one size query of the property set.
  auto requests = device_->KsRequests();
  // The list is read four times but only one request is sent. It is a GET with a data length of 0.
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(PROPSETID_PhotoThumbnail, requests[0].property.Set);
  EXPECT_EQ(0u, requests[0].property.Id);
  EXPECT_EQ(static_cast<ULONG>(KSPROPERTY_TYPE_GET), requests[0].property.Flags);
  EXPECT_EQ(0u, requests[0].dataLength);
}

// Without reported ids, a stream's index stands in for its id. The MJPG type therefore comes from
// index 1.
TEST_F(Types, StreamIdsDefaultToTheirIndexWhenTheDeviceDoesNotReportThem) {
  MakeDevice({MFVideoFormat_MJPG});
  device_->SetReportsStreamIds(false);
  IMFTransform* t = Connect();
  Ref<IMFMediaType> type;
  ASSERT_EQ(S_OK, t->GetOutputAvailableType(0, 0, type.put()));
  EXPECT_EQ(MFVideoFormat_MJPG, SubtypeOf(type.get())) << "the photo stream (1), not the capture stream (0)";
}

// Before Connect, both sides report an empty list (MF_E_NO_MORE_TYPES) rather than an error. That
// empty answer is not kept, because the list is filled once the image pin is connected.
TEST_F(Types, NoDiscoveryBeforeTheInputStreamAttributesExist) {
  MakeDevice({MFVideoFormat_YUY2});
  ASSERT_EQ(S_OK, pipeline_.Create());
  Ref<IMFMediaType> type;
  EXPECT_EQ(MF_E_NO_MORE_TYPES, pipeline_.Transform()->GetOutputAvailableType(0, 0, type.put()));
  EXPECT_EQ(MF_E_NO_MORE_TYPES, pipeline_.Transform()->GetInputAvailableType(0, 0, type.put()));
  ASSERT_EQ(S_OK, pipeline_.Connect(device_.get(), PINNAME_IMAGE));
  EXPECT_EQ(S_OK, pipeline_.Transform()->GetOutputAvailableType(0, 0, type.put())) << "discovery runs once connected";
}

// When discovery starts from the input side, no request is sent even though a thumbnail ratio is
// set, and still none after SetOutputType and Start. The output side then returns the same object,
// so the list was built only once.
TEST_F(Types, InputSideDiscoveryTakesNoControlInterface) {
  MakeDevice({MFVideoFormat_YUY2});
  device_->SetThumbnailRatio(4);
  IMFTransform* t = Connect();
  Ref<IMFMediaType> first, again;
  ASSERT_EQ(S_OK, t->GetInputAvailableType(0, 0, first.put()));
  ASSERT_EQ(S_OK, t->GetOutputAvailableType(0, 0, again.put()));
  EXPECT_EQ(first.get(), again.get());
  EXPECT_TRUE(device_->KsRequests().empty()) << "no IKsControl, so no requests and no thumbnails";
  ASSERT_EQ(S_OK, t->SetOutputType(0, first.get(), 0));
  ASSERT_EQ(S_OK, pipeline_.Start());
  EXPECT_TRUE(device_->KsRequests().empty());
}

TEST_F(Types, SetOutputTypeSetsBothToTheListEntry) {
  MakeDevice({MFVideoFormat_YUY2, MFVideoFormat_MJPG});
  IMFTransform* t = Connect();
  // mine is built apart from the list with the same subtype and size, so the identity checks below
  // can tell the caller's object from the list entry.
  Ref<IMFMediaType> listed, mine(mftpipeline::MakeVideoType(MFVideoFormat_MJPG, 640, 480)), in, out;
  ASSERT_EQ(S_OK, t->GetOutputAvailableType(0, 1, listed.put()));
  // Setting the output type sets the input type too, and both hold the listed object for index 1.
  ASSERT_EQ(S_OK, t->SetOutputType(0, mine.get(), 0));
  ASSERT_EQ(S_OK, t->GetInputCurrentType(0, in.put()));
  ASSERT_EQ(S_OK, t->GetOutputCurrentType(0, out.put()));
  EXPECT_EQ(listed.get(), in.get()) << "the list entry, not the caller's object";
  EXPECT_EQ(in.get(), out.get());
}

// A type matches a list entry even when its MF_MT_USER_DATA differs. A different frame size fails
// with MF_E_INVALIDMEDIATYPE. MFT_SET_TYPE_TEST_ONLY leaves the input unset, and the failed
// SetOutputType does not clear the input type set just before it.
TEST_F(Types, MatchingIgnoresOnlyUserData) {
  MakeDevice({MFVideoFormat_YUY2});
  IMFTransform* t = Connect();
  Ref<IMFMediaType> listed, withUserData(mftpipeline::MakeVideoType(MFVideoFormat_YUY2, 640, 480)),
      otherSize(mftpipeline::MakeVideoType(MFVideoFormat_YUY2, 320, 240)), current;
  ASSERT_EQ(S_OK, t->GetOutputAvailableType(0, 0, listed.put()));
  const UINT8 blob[3] = {1, 2, 3};
  withUserData->SetBlob(MF_MT_USER_DATA, blob, 3);
  EXPECT_EQ(S_OK, t->SetInputType(0, withUserData.get(), MFT_SET_TYPE_TEST_ONLY));
  EXPECT_EQ(MF_E_TRANSFORM_TYPE_NOT_SET, t->GetInputCurrentType(0, current.put())) << "test only changes nothing";
  EXPECT_EQ(MF_E_INVALIDMEDIATYPE, t->SetInputType(0, otherSize.get(), 0));
  ASSERT_EQ(S_OK, t->SetInputType(0, withUserData.get(), 0));
  EXPECT_EQ(MF_E_INVALIDMEDIATYPE, t->SetOutputType(0, otherSize.get(), 0));
  ASSERT_EQ(S_OK, t->GetInputCurrentType(0, current.put())) << "a failed set keeps the previous type";
  EXPECT_EQ(listed.get(), current.get());
}

// The setters report stream 1 as MF_E_INVALIDINDEX, even with MFT_SET_TYPE_TEST_ONLY, while the
// current-type getters report MF_E_INVALIDSTREAMNUMBER. A null out-pointer gets E_OUTOFMEMORY.
TEST_F(Types, ErrorCodesOfTheTypeMethods) {
  MakeDevice({MFVideoFormat_YUY2});
  IMFTransform* t = Connect();
  Ref<IMFMediaType> type(mftpipeline::MakeVideoType(MFVideoFormat_YUY2, 640, 480)), current;
  EXPECT_EQ(MF_E_INVALIDINDEX, t->SetInputType(1, type.get(), 0));
  EXPECT_EQ(MF_E_INVALIDINDEX, t->SetOutputType(1, type.get(), MFT_SET_TYPE_TEST_ONLY));
  EXPECT_EQ(E_INVALIDARG, t->SetInputType(0, nullptr, 0));
  EXPECT_EQ(MF_E_INVALIDSTREAMNUMBER, t->GetInputCurrentType(1, current.put()));
  EXPECT_EQ(MF_E_INVALIDSTREAMNUMBER, t->GetOutputCurrentType(1, current.put()));
  EXPECT_EQ(E_OUTOFMEMORY, t->GetInputCurrentType(0, nullptr));
  EXPECT_EQ(E_OUTOFMEMORY, t->GetOutputCurrentType(0, nullptr));
  EXPECT_EQ(MF_E_TRANSFORM_TYPE_NOT_SET, t->GetOutputCurrentType(0, current.put()));
}

TEST_F(Types, StreamInfoOnceATypeIsSet) {
  MakeDevice({MFVideoFormat_YUY2});
  IMFTransform* t = Connect();
  // Stream info needs a negotiated type, and Negotiate provides it here.
  ASSERT_EQ(S_OK, pipeline_.Negotiate(MFVideoFormat_YUY2));
  MFT_INPUT_STREAM_INFO in{};
  MFT_OUTPUT_STREAM_INFO out{};
  ASSERT_EQ(S_OK, t->GetInputStreamInfo(0, &in));
  // The flag words are compared as whole values, so adding or removing any flag breaks these
  // checks.
  EXPECT_EQ(3u, in.dwFlags);
  EXPECT_EQ(0u, in.cbSize);
  ASSERT_EQ(S_OK, t->GetOutputStreamInfo(0, &out));
  EXPECT_EQ(0x107u, out.dwFlags);
}

}  // namespace
