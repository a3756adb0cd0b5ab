#include "ts_with_video.h"

#include <atomic>
#include <thread>

#include "nt_harness.h"

namespace lumacapctl {

// The capture pin beside the transport-stream pin: YUY2 into a .y4m file of the same name. The
// transport-stream reader pulls the cable; with no frame to go out before it does, the video
// capture pulls it too before its first frame, so that none goes out whichever comes first.
CaptureOptions VideoBesideTs(const CaptureOptions& c) {
  CaptureOptions v = c;
  v.format = "YUY2";
  v.out = std::filesystem::path(c.out).replace_extension(".y4m");
  v.unplug_after = c.unplug_after == 0 ? 0 : -1;
  return v;
}

void RunTsCaptures(Session& session, const CaptureOptions& c, TsOutcome* out) {
  const CaptureOptions v = VideoBesideTs(c);
  Cable cable;
  RunningCapture video_run;
  if (c.with_video && !StartCapture(session, v, &video_run, &out->video, &out->error)) {
    out->video_ok = StopCapture(video_run, false, &out->error);
    return;
  }
  KEVENT ts_running, video_done;
  KeInitializeEvent(&ts_running, NotificationEvent, FALSE);
  KeInitializeEvent(&video_done, NotificationEvent, FALSE);
  const TsCaptureOptions ts_options{c.frames, c.out, c.source, c.unplug_after, &ts_running,
                                    c.with_video ? &video_done : nullptr};
  std::atomic<bool> ts_done{false};
  std::thread reader = harness::nt::StartKernelThread([&] {
    out->ts = CaptureTransportStream(session, ts_options, cable);
    ts_done = true;
  });
  if (c.with_video) {
    KeWaitForSingleObject(&ts_running, Executive, KernelMode, FALSE, nullptr);
    LowLightWatch lowLight(session.Device());
    out->video_ok = Stream(session, video_run, v, cable, &out->video, lowLight, &out->error);
    KeSetEvent(&video_done, IO_NO_INCREMENT, FALSE);
  }
  // A kernel wait, so that the virtual clock moves on for the reader.
  for (LARGE_INTEGER pause{.QuadPart = -10000}; !ts_done;) KeDelayExecutionThread(KernelMode, FALSE, &pause);
  reader.join();
  if (c.with_video) out->video_ok = StopCapture(video_run, out->video_ok, &out->error);
}

}  // namespace lumacapctl
