// The plug-in used from several threads: class object and lock count, lazy attribute
// stores, and a photo stream driven by event callbacks on the work-queue thread.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "QelMFT0_i.h"
#include "plugin_fixture.h"

namespace {

using mft0test::Ref;

class Concurrency : public mft0test::PluginTest {};

// Eight threads each create and release 25 objects, 200 in all, so the class object and the module
// lock count are hit at the same time; any failed CoCreateInstance is counted rather than asserted
// inside the thread.
TEST_F(Concurrency, ObjectsMadeAndReleasedOnManyThreadsLeaveNoLock) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 25; ++k) {
        IMFTransform* t = nullptr;
        if (FAILED(CoCreateInstance(CLSID_QELMFT0, nullptr, CLSCTX_INPROC_SERVER, IID_IMFTransform,
                                    reinterpret_cast<void**>(&t))))
          ++failures;
        else
          t->Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  // Modules whose lock count is back to zero can be unloaded here, so a module still listed as
  // active means some object or class object kept its lock after its last release.
  CoFreeUnusedLibraries();
  EXPECT_TRUE(comharness::ActivatedModules().empty()) << "every object released its module lock";
}

// Eight threads race the first call to each getter; if a store were made by more than one of them,
// the pointers they get back would differ.
TEST_F(Concurrency, LazyAttributeStoresAreMadeOnce) {
  ASSERT_EQ(S_OK, pipeline_.Create());
  IMFTransform* t = pipeline_.Transform();
  IMFAttributes* seen[8] = {};
  IMFAttributes* transformSeen[8] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      t->GetInputStreamAttributes(0, &seen[i]);
      t->GetAttributes(&transformSeen[i]);
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(seen[0], seen[i]);
    EXPECT_EQ(transformSeen[0], transformSeen[i]);
  }
  // Each getter handed out a reference, so each slot is released once.
  for (int i = 0; i < 8; ++i) {
    seen[i]->Release();
    transformSeen[i]->Release();
  }
}

// Answers the transform's events from the work-queue thread, as a pipeline does.
class Driver : public IMFAsyncCallback {
 public:
  // t_ is borrowed and not counted, while the generator reference from QueryInterface is released
  // in the destructor.
  Driver(IMFTransform* t, int photos) : t_(t), photosLeft_(photos) {
    t_->QueryInterface(IID_IMFMediaEventGenerator, reinterpret_cast<void**>(&generator_));
  }
  ~Driver() { generator_->Release(); }
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid != IID_IUnknown && riid != IID_IMFAsyncCallback) return E_NOINTERFACE;
    *ppv = static_cast<IMFAsyncCallback*>(this);
    return S_OK;
  }
  // Counted for real: the test must not destroy the driver while the work queue still holds it.
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  // Release never deletes: the driver lives on the test's stack, and refs_ starts at 1 for that
  // owner.
  STDMETHODIMP_(ULONG) Release() override { return --refs_; }
  // Waits until only the test's own reference is left.
  void WaitUntilReleased() {
    while (refs_.load() > 1) std::this_thread::yield();
  }
  STDMETHODIMP GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
  // Only one BeginGetEvent is pending at a time and it is armed again at the end of Invoke, so
  // calls never overlap and requests_ and photosLeft_ need no lock; a failed EndGetEvent, as after
  // Shutdown, or a failed re-arm ends the stream through Finish.
  STDMETHODIMP Invoke(IMFAsyncResult* result) override {
    IMFMediaEvent* event = nullptr;
    if (FAILED(generator_->EndGetEvent(result, &event))) return Finish();
    MediaEventType type = MEUnknown;
    event->GetType(&type);
    event->Release();
    // Requests are only counted here, because one may arrive before the transform accepts data.
    if (type == METransformNeedInput) {
      ++requests_;
    } else if (type == METransformHaveOutput) {
      TakeOutput();
    }
    // Feed runs after every event, not only after NeedInput, so a request held back earlier is fed
    // once input is accepted.
    Feed();
    if (generator_->BeginGetEvent(this, nullptr) != S_OK) return Finish();
    return S_OK;
  }
  void Start() { generator_->BeginGetEvent(this, nullptr); }

  // A requested input is fed once the transform accepts data.
  void Feed() {
    // One pending request and one remaining photo are used up per sample, only while the input
    // stream reports ACCEPT_DATA.
    DWORD flags = 0;
    if (requests_ == 0 || photosLeft_ == 0 || FAILED(t_->GetInputStatus(0, &flags)) ||
        !(flags & MFT_INPUT_STATUS_ACCEPT_DATA))
      return;
    --requests_;
    --photosLeft_;
    // Each photo is a new 320x240 YUY2 sample matching the negotiated type; Ref drops the test's
    // reference after ProcessInput.
    Ref<IMFSample> photo(mftpipeline::MakeSample(mftpipeline::TestPictureYuy2(320, 240)));
    if (FAILED(t_->ProcessInput(0, photo.get(), 0))) ++errors_;
  }

  void TakeOutput() {
    // No sample is passed in, so the transform must supply the output sample, which is released
    // below.
    MFT_OUTPUT_DATA_BUFFER element{0, nullptr, 0, nullptr};
    DWORD status = 0;
    if (FAILED(t_->ProcessOutput(0, 1, &element, &status))) {
      ++errors_;
      return;
    }
    mftpipeline::Thumbnail thumb;
    if (mftpipeline::ReadThumbnail(element.pSample, &thumb)) ++thumbnails_;
    element.pSample->Release();
    // outputs_ and finished_ are read by WaitFor on the test thread, so they change only under
    // lock_.
    std::lock_guard<std::mutex> guard(lock_);
    ++outputs_;
    done_.notify_all();
  }
  // Waits until n outputs arrived or the stream ended.
  int WaitFor(int n) {
    std::unique_lock<std::mutex> guard(lock_);
    // The predicate covers a notification sent before the wait began and spurious wake-ups.
    done_.wait(guard, [&] { return outputs_ >= n || finished_; });
    return outputs_;
  }
  std::atomic<int> errors_{0};
  std::atomic<int> thumbnails_{0};

 private:
  HRESULT Finish() {
    std::lock_guard<std::mutex> guard(lock_);
    finished_ = true;
    done_.notify_all();
    return S_OK;
  }
  std::atomic<ULONG> refs_{1};
  IMFTransform* t_;
  IMFMediaEventGenerator* generator_ = nullptr;
  int photosLeft_;
  int requests_ = 0;
  std::mutex lock_;
  std::condition_variable done_;
  int outputs_ = 0;
  bool finished_ = false;
};

// The device offers one 320x240 YUY2 photo type, the same size Driver feeds.
TEST_F(Concurrency, PhotoStreamDrivenFromTheWorkQueueWhileOtherThreadsQuery) {
  MakeDevice({MFVideoFormat_YUY2}, 320, 240);
  device_->SetThumbnailRatio(2);
  IMFTransform* t = Connect();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(S_OK, pipeline_.Negotiate(MFVideoFormat_YUY2));
  const int photos = 12;
  Driver driver(t, photos);
  // The first event read is pending before the stream starts.
  driver.Start();
  std::atomic<bool> stop{false};
  // Another thread keeps querying status, the current type and stream info while the work-queue
  // thread calls ProcessInput and ProcessOutput.
  std::thread reader([&] {
    while (!stop) {
      DWORD flags = 0;
      t->GetInputStatus(0, &flags);
      t->GetOutputStatus(&flags);
      IMFMediaType* type = nullptr;
      if (SUCCEEDED(t->GetOutputCurrentType(0, &type))) type->Release();
      MFT_OUTPUT_STREAM_INFO info{};
      t->GetOutputStreamInfo(0, &info);
    }
  });
  ASSERT_EQ(S_OK, t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0));
  // Returns at 12 outputs or when the event stream ends, so an equal count means none was lost.
  EXPECT_EQ(photos, driver.WaitFor(photos));
  // The reader stops before shutdown so its calls only race the photo stream.
  stop = true;
  reader.join();
  Ref<IMFShutdown> shutdown;
  t->QueryInterface(IID_IMFShutdown, reinterpret_cast<void**>(shutdown.put()));
  shutdown->Shutdown();  // completes the pending BeginGetEvent with MF_E_SHUTDOWN
  // Outputs cannot reach 13, so this returns only once Finish has run.
  driver.WaitFor(photos + 1);
  // Invoke may still be returning on the work queue after Finish; the stack driver must outlive
  // that.
  driver.WaitUntilReleased();
  EXPECT_EQ(0, driver.errors_.load());
  EXPECT_EQ(photos, driver.thumbnails_.load());
}

}  // namespace

namespace {

// The plug-in's registry saved from two threads at once to one file: each save writes a
// temporary file of its own, so neither fails and the file is always one whole save.
TEST_F(Concurrency, RegistrySavesAtOnceEachPutAWholeFileInPlace) {
  // The process id keeps parallel runs out of each other's folders.
  const std::filesystem::path folder =
      std::filesystem::path(::testing::TempDir()) / ("hkcr_saves_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string file = (folder / "hkcr.reg").string();
  ASSERT_TRUE(comharness::SaveRegistry(file));
  std::ifstream first_save(file, std::ios::binary);
  // The first save is the reference: nothing changes the registry between saves, so each later
  // save should write the same bytes.
  const std::string whole(std::istreambuf_iterator<char>(first_save), {});
  std::atomic<int> failed{0};
  auto saver = [&] {
    // 100 saves per thread, 200 in all.
    for (int i = 0; i < 100; ++i) failed += comharness::SaveRegistry(file) ? 0 : 1;
  };
  std::thread one(saver), two(saver);
  one.join();
  two.join();
  EXPECT_EQ(failed.load(), 0);
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), whole);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);  // no temporary file left
  std::filesystem::remove_all(folder);
}

}  // namespace
