// Shared set-up of the plug-in tests: a fresh registry with the plug-in registered,
// and a camera whose photo stream offers the given types.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com_harness.h"
#include "device_source.h"
#include "kspin_names.h"
#include "mf_harness.h"
#include "mferror.h"
#include "photo_files.h"
#include "photo_pipeline.h"

namespace mft0test {

inline const std::string kModulePath = QELMFT0_PATH;

// Owns one reference.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  ~Ref() { SafeRelease(p_); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** put() {
    SafeRelease(p_);
    return &p_;
  }
  void reset(T* p = nullptr) {
    SafeRelease(p_);
    p_ = p;
  }

 private:
  T* p_ = nullptr;
};

// Drains the transform's queued events without waiting.
inline std::vector<MediaEventType> DrainEvents(IMFTransform* transform, std::vector<UINT32>* streamIds = nullptr) {
  Ref<IMFMediaEventGenerator> generator;
  std::vector<MediaEventType> types;
  if (FAILED(transform->QueryInterface(IID_IMFMediaEventGenerator, reinterpret_cast<void**>(generator.put()))))
    return types;
  IMFMediaEvent* event = nullptr;
  while (SUCCEEDED(generator->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event))) {
    MediaEventType type = MEUnknown;
    event->GetType(&type);
    types.push_back(type);
    UINT32 id = 0xFFFFFFFF;
    event->GetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, &id);
    if (streamIds) streamIds->push_back(id);
    event->Release();
  }
  return types;
}

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    comharness::ClearRegistry();
    ASSERT_EQ(S_OK, mftpipeline::CallServerExport(kModulePath, "DllRegisterServer"));
  }
  void TearDown() override {
    comharness::ClearFaults();
    mfharness::ClearFaults();
  }

  // A camera with a capture stream (id 0) and a stream of the given category (id 1)
  // offering types of those subtypes at width x height.
  mftpipeline::DeviceSource* MakeDevice(const std::vector<GUID>& subtypes, UINT32 width = 640, UINT32 height = 480,
                                        REFGUID category = PINNAME_IMAGE) {
    device_.reset(mftpipeline::DeviceSource::Create());
    Ref<IMFMediaType> capture(mftpipeline::MakeVideoType(MFVideoFormat_YUY2, 320, 240));
    device_->AddStream(0, PINNAME_VIDEO_CAPTURE, {capture.get()});
    std::vector<IMFMediaType*> types;
    for (const GUID& subtype : subtypes) types.push_back(mftpipeline::MakeVideoType(subtype, width, height));
    device_->AddStream(1, category, types);
    for (auto* t : types) t->Release();
    return device_.get();
  }

  // Creates the plug-in and connects it behind the device's stream of that category.
  IMFTransform* Connect(REFGUID category = PINNAME_IMAGE) {
    EXPECT_EQ(S_OK, pipeline_.Create());
    EXPECT_EQ(S_OK, pipeline_.Connect(device_.get(), category));
    return pipeline_.Transform();
  }

  Ref<mftpipeline::DeviceSource> device_;
  mftpipeline::PhotoPipeline pipeline_;
};

}  // namespace mft0test
