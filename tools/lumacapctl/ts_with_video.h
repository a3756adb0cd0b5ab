// The transport-stream pin with the capture pin streaming beside it (YUY2 into a .y4m file of
// the .ts file's name), or alone: the reader on a kernel thread of its own, the video capture on
// the caller's.
#pragma once

#include <string>

#include "session.h"
#include "ts_capture.h"
#include "video_capture.h"

namespace lumacapctl {

// What a transport-stream capture, and the video capture beside it, came to.
struct TsOutcome {
  TsCaptureResult ts;
  CaptureResult video;
  bool video_ok = true;
  std::string error;  // what failed in the video capture
};

// The capture pin's side of `c`: YUY2 into a .y4m file of the .ts file's name.
CaptureOptions VideoBesideTs(const CaptureOptions& c);

// The transport-stream reader on its own thread, with the capture pin streaming beside it when
// `c.with_video`. `c.unplug_after` counts transport-stream frames. The capture pin runs before
// the reader starts, and streams once the transport-stream pin runs, so that neither pin's start
// meets a pulled cable; with no frame to go out before the pull, none goes out of either pin;
// the pins stop together once both are done, as a graph stops.
void RunTsCaptures(Session& session, const CaptureOptions& c, TsOutcome* out);

}  // namespace lumacapctl
