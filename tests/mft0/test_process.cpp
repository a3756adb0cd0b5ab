// CQELThumb: messages, the NeedInput/HaveOutput protocol, input, output, drain, flush,
// shutdown and the thumbnail attributes.
#include "mfidl.h"
#include "plugin_fixture.h"

namespace {

using mft0test::DrainEvents;
using mft0test::Ref;
using Events = std::vector<MediaEventType>;

// Tests drive the transform returned by Connect directly, one message or call at a time, rather
// than running the whole pipeline.
class Process : public mft0test::PluginTest {
 protected:
  // A transform with a negotiated YUY2 type of w x h, started with the given ratio.
  IMFTransform* Ready(ULONG ratio, UINT32 w = 320, UINT32 h = 240, REFGUID subtype = MFVideoFormat_YUY2) {
    // Order matters here. The device format and ratio are set before Connect and Negotiate, and
    // START_OF_STREAM comes last. UnreadableRatioKeepsThePreviousValue shows that start is when
    // the ratio is read.
    MakeDevice({subtype}, w, h);
    device_->SetThumbnailRatio(ratio);
    IMFTransform* t = Connect();
    EXPECT_EQ(S_OK, pipeline_.Negotiate(subtype));
    EXPECT_EQ(S_OK, t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0));
    return t;
  }
  // Time 1000 and duration 333 are the values the output must carry. The default 320 x 240 matches
  // Ready's default size.
  IMFSample* Photo(UINT32 w = 320, UINT32 h = 240) {
    return mftpipeline::MakeSample(mftpipeline::TestPictureYuy2(w, h), 1000, 333);
  }
  // The start's NeedInput is drained first. Then one photo must come out byte-identical with no
  // thumbnail attached.
  void ExpectPlainPassThrough(IMFTransform* t) {
    DrainEvents(t);
    Ref<IMFSample> photo(Photo()), out;
    ASSERT_EQ(S_OK, t->ProcessInput(0, photo.get(), 0));
    ASSERT_EQ(S_OK, Output(t, &out));
    mftpipeline::Thumbnail thumb;
    EXPECT_FALSE(mftpipeline::ReadThumbnail(out.get(), &thumb));
    EXPECT_EQ(mftpipeline::SampleBytes(photo.get()), mftpipeline::SampleBytes(out.get()));
  }
  // No sample is supplied, so the transform provides one. out takes ownership of element.pSample,
  // which stays null when the call fails, leaving out empty.
  HRESULT Output(IMFTransform* t, Ref<IMFSample>* out, DWORD flags = 0) {
    MFT_OUTPUT_DATA_BUFFER element{0, nullptr, 0, nullptr};
    DWORD status = 9;
    HRESULT hr = t->ProcessOutput(flags, 1, &element, &status);
    out->reset(element.pSample);
    return hr;
  }
};

// START queues exactly one NeedInput, and ids records its stream id, 0.
TEST_F(Process, StartOfStreamRequestsOneInputOnStreamZero) {
  IMFTransform* t = Ready(0);
  std::vector<UINT32> ids;
  EXPECT_EQ(Events{METransformNeedInput}, DrainEvents(t, &ids));
  EXPECT_EQ(std::vector<UINT32>{0}, ids);
}

// Without START no input has been requested. ProcessInput is therefore refused and queues nothing,
// and ProcessOutput fails because no HaveOutput was announced.
TEST_F(Process, InputBeforeStartIsRefusedWithoutEvents) {
  MakeDevice({MFVideoFormat_YUY2}, 320, 240);
  IMFTransform* t = Connect();
  ASSERT_EQ(S_OK, pipeline_.Negotiate(MFVideoFormat_YUY2));
  Ref<IMFSample> photo(Photo());
  EXPECT_EQ(MF_E_NOTACCEPTING, t->ProcessInput(0, photo.get(), 0));
  EXPECT_TRUE(DrainEvents(t).empty());
  Ref<IMFSample> out;
  EXPECT_EQ(E_UNEXPECTED, Output(t, &out)) << "no output announced";
}

// An accepted photo queues NeedInput for the next one, then HaveOutput. LockedBuffers at zero
// shows every buffer locked during the copy was unlocked. No Discontinuity is set on the first
// sample after a start.
TEST_F(Process, PhotoPassesThroughWithThumbnailTimeAndDuration) {
  IMFTransform* t = Ready(4);
  DrainEvents(t);
  Ref<IMFSample> photo(Photo());
  std::vector<BYTE> bytes = mftpipeline::SampleBytes(photo.get());
  ASSERT_EQ(S_OK, t->ProcessInput(0, photo.get(), 0));
  EXPECT_EQ((Events{METransformNeedInput, METransformHaveOutput}), DrainEvents(t));
  DWORD status = 0;
  t->GetOutputStatus(&status);
  EXPECT_EQ(static_cast<DWORD>(MFT_OUTPUT_STATUS_SAMPLE_READY), status);
  Ref<IMFSample> out;
  ASSERT_EQ(S_OK, Output(t, &out));
  EXPECT_EQ(bytes, mftpipeline::SampleBytes(out.get()));
  LONGLONG time = 0, duration = 0;
  EXPECT_EQ(S_OK, out->GetSampleTime(&time));
  EXPECT_EQ(1000, time);
  EXPECT_EQ(S_OK, out->GetSampleDuration(&duration));
  EXPECT_EQ(333, duration);
  mftpipeline::Thumbnail thumb;
  ASSERT_TRUE(mftpipeline::ReadThumbnail(out.get(), &thumb));
  EXPECT_EQ(160u, thumb.width);  // 320 / 4 = 80, raised to 160
  EXPECT_EQ(120u, thumb.height);
  EXPECT_EQ(MFVideoFormat_ARGB32, thumb.subtype);
  EXPECT_EQ(160u * 120 * 4, thumb.sampleSize);
  EXPECT_EQ(0, mfharness::LockedBuffers());
  UINT32 discontinuity = 0;
  EXPECT_EQ(MF_E_ATTRIBUTENOTFOUND, out->GetUINT32(MFSampleExtension_Discontinuity, &discontinuity));
}

// Ratio 0 disables thumbnails.
TEST_F(Process, RatioZeroGivesNoThumbnail) {
  IMFTransform* t = Ready(0);
  ExpectPlainPassThrough(t);
}

// Ratio 4 on 1280 gives a width of 320. The second start fails to read ratio 8, which would give
// 160, and keeps 4 instead of falling back to zero.
TEST_F(Process, UnreadableRatioKeepsThePreviousValue) {
  IMFTransform* t = Ready(4, 1280, 960);
  device_->SetThumbnailRatio(8, HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  ASSERT_EQ(S_OK, t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0));
  Ref<IMFSample> photo(Photo(1280, 960)), out;
  ASSERT_EQ(S_OK, t->ProcessInput(0, photo.get(), 0));
  ASSERT_EQ(S_OK, Output(t, &out));
  mftpipeline::Thumbnail thumb;
  ASSERT_TRUE(mftpipeline::ReadThumbnail(out.get(), &thumb));
  EXPECT_EQ(320u, thumb.width) << "ratio 4 from the first start";
}

// A refused input still answers the outstanding request. It queues a fresh NeedInput plus a
// HaveOutput, and the next ProcessOutput finds nothing held, so it returns
// MF_E_TRANSFORM_NEED_MORE_INPUT. Each case here fails for a different check: the sample pointer,
// the flags, the stream id, or a sample with no buffer.
TEST_F(Process, InputChecksStillRequestInputAndAnnounceOutput) {
  IMFTransform* t = Ready(0);
  DrainEvents(t);
  Ref<IMFSample> two(Photo());
  Ref<IMFMediaBuffer> extra;
  MFCreateMemoryBuffer(16, extra.put());
  two->AddBuffer(extra.get());
  EXPECT_EQ(MF_E_SAMPLE_HAS_TOO_MANY_BUFFERS, t->ProcessInput(0, two.get(), 0));
  EXPECT_EQ((Events{METransformNeedInput, METransformHaveOutput}), DrainEvents(t));
  Ref<IMFSample> out;
  EXPECT_EQ(MF_E_TRANSFORM_NEED_MORE_INPUT, Output(t, &out));
  // One request outstanding again; each check below answers it and asks anew.
  Ref<IMFSample> none;
  MFCreateSample(none.put());
  Ref<IMFSample> photo(Photo());
  const struct {
    DWORD id;
    IMFSample* sample;
    DWORD flags;
    HRESULT expected;
  } cases[] = {
      {0, nullptr, 0, E_OUTOFMEMORY},
      {0, photo.get(), 1, E_FAIL},
      {1, photo.get(), 0, MF_E_INVALIDSTREAMNUMBER},
      {0, none.get(), 0, E_FAIL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, t->ProcessInput(c.id, c.sample, c.flags));
    EXPECT_EQ((Events{METransformNeedInput, METransformHaveOutput}), DrainEvents(t));
  }
  ASSERT_EQ(S_OK, t->ProcessInput(0, photo.get(), 0));
  EXPECT_EQ(MF_E_NOTACCEPTING, t->ProcessInput(0, photo.get(), 0)) << "a sample is already held";
}

// Each malformed ProcessOutput drops the held photo: nonzero flags, a null array or a zero count.
// GetOutputStatus then reads 0 and a new input is accepted. The injected 2D-buffer fault never
// fires, because ratio 0 creates no thumbnail buffer.
TEST_F(Process, OutputFailureDropsTheHeldPhoto) {
  IMFTransform* t = Ready(0);
  Ref<IMFSample> photo(Photo()), out;
  ASSERT_EQ(S_OK, t->ProcessInput(0, photo.get(), 0));
  EXPECT_EQ(E_FAIL, Output(t, &out, 1));
  DWORD status = 7;
  t->GetOutputStatus(&status);
  EXPECT_EQ(0u, status) << "the photo is gone";
  ASSERT_EQ(S_OK, t->ProcessInput(0, photo.get(), 0));
  DWORD count = 0;
  EXPECT_EQ(E_OUTOFMEMORY, t->ProcessOutput(0, 1, nullptr, &count));
  ASSERT_EQ(S_OK, t->ProcessInput(0, photo.get(), 0));
  MFT_OUTPUT_DATA_BUFFER element{};
  EXPECT_EQ(E_FAIL, t->ProcessOutput(0, 0, &element, &count));
  ASSERT_EQ(S_OK, t->ProcessInput(0, photo.get(), 0));
  mfharness::FailNext(mfharness::MfFault::Create2DBuffer, 0, E_OUTOFMEMORY);
  EXPECT_EQ(S_OK, Output(t, &out)) << "ratio 0 makes no thumbnail buffer";
}

// Ratio 2 forces a thumbnail. Failing buffer, media type or sample creation fails the whole output
// with no sample and leaves no buffer locked. Each round inputs again because the failure dropped
// the photo.
TEST_F(Process, ThumbnailCreationFailureFailsTheOutput) {
  IMFTransform* t = Ready(2);
  Ref<IMFSample> photo(Photo()), out;
  for (auto fault : {mfharness::MfFault::Create2DBuffer, mfharness::MfFault::CreateMediaType, mfharness::MfFault::CreateSample}) {
    ASSERT_EQ(S_OK, t->ProcessInput(0, photo.get(), 0));
    mfharness::FailNext(fault, 0, E_OUTOFMEMORY);
    EXPECT_EQ(E_OUTOFMEMORY, Output(t, &out));
    EXPECT_EQ(nullptr, out.get());
  }
  EXPECT_EQ(0, mfharness::LockedBuffers());
}

// The refused sample and the accepted photo each announced HaveOutput. Drain repeats both, then
// DrainComplete. Drain answers the announcements but keeps the photo, and only flush empties it.
// After flush, only the first output carries Discontinuity.
TEST_F(Process, DrainRepeatsAnnouncementsAndMarksTheNextSample) {
  IMFTransform* t = Ready(0);
  Ref<IMFSample> photo(Photo()), bad, out;
  MFCreateSample(bad.put());
  t->ProcessInput(0, bad.get(), 0);  // refused, still announces output
  ASSERT_EQ(S_OK, t->ProcessInput(0, photo.get(), 0));
  DrainEvents(t);
  std::vector<UINT32> ids;
  ASSERT_EQ(S_OK, t->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0));
  EXPECT_EQ((Events{METransformHaveOutput, METransformHaveOutput, METransformDrainComplete}), DrainEvents(t, &ids));
  EXPECT_EQ(0u, ids[2]) << "DrainComplete carries the input stream id";
  EXPECT_EQ(E_UNEXPECTED, Output(t, &out)) << "the drain answered the announcements";
  DWORD status = 0;
  t->GetOutputStatus(&status);
  EXPECT_EQ(static_cast<DWORD>(MFT_OUTPUT_STATUS_SAMPLE_READY), status) << "the photo stays held";
  ASSERT_EQ(S_OK, t->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0));
  t->GetOutputStatus(&status);
  EXPECT_EQ(0u, status);
  UINT32 flag = 0;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(S_OK, t->ProcessInput(0, photo.get(), 0));
    ASSERT_EQ(S_OK, Output(t, &out));
    EXPECT_EQ(i == 0 ? S_OK : MF_E_ATTRIBUTENOTFOUND, out->GetUINT32(MFSampleExtension_Discontinuity, &flag));
  }
}

// SET_D3D_MANAGER is unsupported and TICK is accepted. END_OF_STREAM withdraws the input request,
// so the next ProcessInput is refused.
TEST_F(Process, MessagesAndCounters) {
  IMFTransform* t = Ready(0);
  EXPECT_EQ(E_NOTIMPL, t->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, 0));
  EXPECT_EQ(S_OK, t->ProcessMessage(MFT_MESSAGE_COMMAND_TICK, 0));
  ASSERT_EQ(S_OK, t->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0));
  Ref<IMFSample> photo(Photo());
  EXPECT_EQ(MF_E_NOTACCEPTING, t->ProcessInput(0, photo.get(), 0)) << "end of stream cleared the request";
}

// GetShutdownStatus fails before shutdown. Shutdown succeeds once, then returns MF_E_SHUTDOWN.
// After it, getting events and draining fail, but input and output still work.
TEST_F(Process, ShutdownOnceThenEventsFail) {
  IMFTransform* t = Ready(0);
  Ref<IMFShutdown> shutdown;
  ASSERT_EQ(S_OK, t->QueryInterface(IID_IMFShutdown, reinterpret_cast<void**>(shutdown.put())));
  MFSHUTDOWN_STATUS status{};
  EXPECT_EQ(MF_E_INVALIDREQUEST, shutdown->GetShutdownStatus(&status));
  EXPECT_EQ(S_OK, shutdown->Shutdown());
  EXPECT_EQ(MF_E_SHUTDOWN, shutdown->Shutdown());
  EXPECT_EQ(E_INVALIDARG, shutdown->GetShutdownStatus(nullptr));
  ASSERT_EQ(S_OK, shutdown->GetShutdownStatus(&status));
  EXPECT_EQ(MFSHUTDOWN_COMPLETED, status);
  Ref<IMFMediaEventGenerator> generator;
  t->QueryInterface(IID_IMFMediaEventGenerator, reinterpret_cast<void**>(generator.put()));
  Ref<IMFMediaEvent> event;
  EXPECT_EQ(MF_E_SHUTDOWN, generator->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put()));
  EXPECT_EQ(MF_E_SHUTDOWN, t->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0)) << "the drain's events cannot be queued";
  Ref<IMFSample> photo(Photo()), out;
  EXPECT_EQ(S_OK, t->ProcessInput(0, photo.get(), 0)) << "processing goes on";
  EXPECT_EQ(S_OK, Output(t, &out));
}

// Event queue creation fails when the transform is connected. The transform still connects and
// starts, yet every event call, and a drain that must queue events, returns E_UNEXPECTED.
TEST_F(Process, WithoutAnEventQueueEventCallsFailCleanly) {
  MakeDevice({MFVideoFormat_YUY2}, 320, 240);
  mfharness::FailNext(mfharness::MfFault::CreateEventQueue, 0, E_OUTOFMEMORY);
  IMFTransform* t = Connect();
  ASSERT_EQ(S_OK, pipeline_.Negotiate(MFVideoFormat_YUY2));
  EXPECT_EQ(S_OK, t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0));
  Ref<IMFMediaEventGenerator> generator;
  t->QueryInterface(IID_IMFMediaEventGenerator, reinterpret_cast<void**>(generator.put()));
  Ref<IMFMediaEvent> event;
  EXPECT_EQ(E_UNEXPECTED, generator->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put()));
  EXPECT_EQ(E_UNEXPECTED, generator->QueueEvent(MEUnknown, GUID_NULL, S_OK, nullptr));
  EXPECT_EQ(E_UNEXPECTED, t->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0));
}

// The photo is 320 * 240 * 2 = 153,600 bytes. A 100-byte sample fails with MF_E_BUFFERTOOSMALL,
// and the failure drops the held photo. A sample 64 bytes larger receives a copy of exactly the
// photo's length.
TEST_F(Process, CallerSuppliedOutputBufferMustHoldThePhoto) {
  IMFTransform* t = Ready(0);
  Ref<IMFSample> photo(Photo()), small(mftpipeline::MakeSample(std::vector<BYTE>(100))),
      big(mftpipeline::MakeSample(std::vector<BYTE>(320 * 240 * 2 + 64)));
  ASSERT_EQ(S_OK, t->ProcessInput(0, photo.get(), 0));
  MFT_OUTPUT_DATA_BUFFER element{0, small.get(), 0, nullptr};
  DWORD status = 0;
  EXPECT_EQ(MF_E_BUFFERTOOSMALL, t->ProcessOutput(0, 1, &element, &status));
  ASSERT_EQ(S_OK, t->ProcessInput(0, photo.get(), 0));
  element = MFT_OUTPUT_DATA_BUFFER{0, big.get(), 0, nullptr};
  ASSERT_EQ(S_OK, t->ProcessOutput(0, 1, &element, &status));
  Ref<IMFSample> out(element.pSample);
  EXPECT_EQ(mftpipeline::SampleBytes(photo.get()), mftpipeline::SampleBytes(out.get()))
      << "copied, with the photo's length";
}

TEST_F(Process, PhotoLargerThanTheWorkBufferPassesWithoutThumbnail) {
  // 4400 x 4400 YUY2 is 38,720,000 bytes: more than the 36 MiB work buffer.
  const UINT32 w = 4400, h = 4400;
  // Ratio 8 would produce a thumbnail, so its absence comes from the size limit alone.
  IMFTransform* t = Ready(8, w, h);
  Ref<IMFSample> photo(mftpipeline::MakeSample(std::vector<BYTE>(size_t(w) * h * 2, 0x80))), out;
  ASSERT_EQ(S_OK, t->ProcessInput(0, photo.get(), 0));
  ASSERT_EQ(S_OK, Output(t, &out));
  mftpipeline::Thumbnail thumb;
  EXPECT_FALSE(mftpipeline::ReadThumbnail(out.get(), &thumb));
  EXPECT_EQ(size_t(w) * h * 2, mftpipeline::SampleBytes(out.get()).size());
}

// MJPG has no row layout of its own. The negotiated input type reports MF_MT_DEFAULT_STRIDE equal
// to the width, 640.
TEST_F(Process, DefaultStrideOfACompressedTypeIsTheWidth) {
  IMFTransform* t = Ready(0, 640, 480, MFVideoFormat_MJPG);
  Ref<IMFSample> photo(mftpipeline::MakeSample(mftpipeline::TestPictureJpeg(640, 480, 80))), out;
  ASSERT_EQ(S_OK, t->ProcessInput(0, photo.get(), 0));
  ASSERT_EQ(S_OK, Output(t, &out));
  Ref<IMFMediaType> type;
  t->GetInputCurrentType(0, type.put());
  UINT32 stride = 0;
  ASSERT_EQ(S_OK, type->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride));
  EXPECT_EQ(640u, stride);
}

}  // namespace
