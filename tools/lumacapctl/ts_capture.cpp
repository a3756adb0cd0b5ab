#include "ts_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ks_harness.h"
#include "nt_harness.h"

namespace lumacapctl {
namespace {

constexpr size_t kPacket = 188;
constexpr ULONG kReadSize = 16 * kPacket;
constexpr ULONG kQueuedReads = 4;
constexpr ULONGLONG kSilence = 50000000;  // 5 s without a transport-stream byte
const GUID kMpeg2Transport = {STATIC_KSDATAFORMAT_SUBTYPE_MPEG2_TRANSPORT};

bool IsNullPacket(const std::vector<uint8_t>& read) {
  if (read.size() != kPacket || read[0] != 0x47 || read[1] != 0x1F || read[2] != 0xFF || read[3] != 0x10) return false;
  for (size_t i = 4; i < kPacket; ++i) {
    if (read[i] != 0xFF) return false;
  }
  return true;
}

bool PesStart(const uint8_t* p) {
  if (!(p[1] & 0x40)) return false;
  size_t at = 4;
  if (p[3] & 0x20) at += 1 + p[4];
  return at + 3 <= kPacket && p[at] == 0 && p[at + 1] == 0 && p[at + 2] == 1;
}

bool SectionStart(const uint8_t* p) { return (p[1] & 0x40) && !PesStart(p); }

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The filter's transport-stream pin: the one whose data range is an MPEG-2 transport stream.
bool FindTsPin(host::Device& device, ULONG* id, const KSDATARANGE** range) {
  auto factories = harness::ks::FilterFactories(harness::ks::DeviceOf(device.top));
  if (factories.empty()) return false;
  const KSFILTER_DESCRIPTOR* filter = factories[0].descriptor;
  for (ULONG i = 0; i < filter->PinDescriptorsCount; ++i) {
    const KSPIN_DESCRIPTOR& pin = filter->PinDescriptors[i].PinDescriptor;
    for (ULONG k = 0; k < pin.DataRangesCount; ++k) {
      if (IsEqualGUID(pin.DataRanges[k]->SubFormat, kMpeg2Transport)) {
        *id = i;
        *range = pin.DataRanges[k];
        return true;
      }
    }
  }
  return false;
}

void ShowProgress(int done, int total) {
  if (!isatty(STDERR_FILENO)) return;
  std::fprintf(stderr, "\rtransport stream: %d/%d frames", done < total ? done : total, total);
  if (done >= total) std::fputc('\n', stderr);
}

bool ReadFrames(harness::ks::PinHandle pin, int frames, TsFrameCutter* cutter, std::string* error) {
  for (ULONG i = 0; i < kQueuedReads; ++i) harness::ks::QueueBuffer(pin, kReadSize);
  ULONGLONG silent = 0;
  // The last frame is whole once the next one has started.
  while (cutter->StartedFrames() <= frames) {
    harness::ks::Frame read;
    NTSTATUS status = harness::ks::WaitFrame(pin, kSilence, &read);
    if (status == STATUS_TIMEOUT) {
      *error = "no transport stream came within 5 seconds";
      return false;
    }
    if (NT_SUCCESS(status)) {
      if (IsNullPacket(read.data)) {
        silent += 1000000;  // a read times out after 100 ms
        if (silent >= kSilence) {
          *error = "no transport stream came within 5 seconds";
          return false;
        }
      } else {
        silent = 0;
      }
      cutter->AddRead(read.data);
      ShowProgress(cutter->StartedFrames() > 0 ? cutter->StartedFrames() - 1 : 0, frames);
    }
    harness::ks::QueueBuffer(pin, kReadSize);
  }
  return true;
}

bool WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes, std::string* error) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  FILE* out = std::fopen(path.c_str(), "wb");
  bool ok = out && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  if (out && std::fclose(out) != 0) ok = false;
  if (!ok) *error = "cannot write " + path.string();
  return ok;
}

}  // namespace

bool IsH264Source(const std::string& source) {
  const std::string ext = Lower(std::filesystem::path(source).extension().string());
  return ext == ".h264" || ext == ".264";
}

void UseTsSource(const std::string& source, camera::Profile& profile) {
  if (!profile.descriptors.transport_stream) return;
  if (IsH264Source(source)) {
    profile.descriptors.transport_stream->payload = camera::TsPayload::H264;
    profile.source.h264_path = source;
    return;
  }
  profile.descriptors.transport_stream->payload = camera::TsPayload::Mpeg2Ts;
  profile.source.ts_path = source;
}

void SetTsMuxSwitch(const host::Device& device, bool on) {
  harness::nt::RegistrySetDword(host::Machine::DriverKeyPath(device.instance) + u"\\DefaultSettings", u"TSMuxEnable",
                                on ? 1 : 0);
}

void TsFrameCutter::AddRead(const std::vector<uint8_t>& read) {
  if (IsNullPacket(read)) return;
  bytes_.insert(bytes_.end(), read.begin(), read.end());
  for (; scanned_ + kPacket <= bytes_.size(); scanned_ += kPacket) {
    const size_t packet = scanned_ / kPacket;
    if (!PesStart(&bytes_[scanned_])) continue;
    size_t first = packet;
    const size_t floor = starts_.empty() ? 0 : starts_.back() / kPacket + 1;
    while (first > floor && SectionStart(&bytes_[(first - 1) * kPacket])) --first;
    starts_.push_back(starts_.empty() ? 0 : first * kPacket);
  }
}

std::vector<uint8_t> TsFrameCutter::FirstFrames(int frames) const {
  size_t end = frames < StartedFrames() ? starts_[static_cast<size_t>(frames)] : bytes_.size() - bytes_.size() % kPacket;
  return std::vector<uint8_t>(bytes_.begin(), bytes_.begin() + static_cast<long>(end));
}

bool CaptureTransportStream(Session& session, const TsCaptureOptions& options, std::string* error) {
  ULONG id = 0;
  const KSDATARANGE* range = nullptr;
  if (!FindTsPin(session.Device(), &id, &range)) {
    *error = "the camera offers no transport stream";
    return false;
  }
  harness::ks::FilterHandle filter = nullptr;
  NTSTATUS status = harness::ks::OpenFilter(session.Device().top, u"GLOBAL", &filter);
  if (!NT_SUCCESS(status)) {
    *error = "cannot open the capture filter: " + StatusText(status);
    return false;
  }
  harness::ks::PinHandle pin = nullptr;
  status = harness::ks::CreatePin(filter, id, reinterpret_cast<const KSDATAFORMAT*>(range), range->FormatSize, &pin);
  if (NT_SUCCESS(status)) status = harness::ks::SetPinState(pin, KSSTATE_RUN);
  bool ok = NT_SUCCESS(status);
  if (!ok) *error = "cannot run the transport-stream pin: " + StatusText(status);
  TsFrameCutter cutter;
  ok = ok && ReadFrames(pin, options.frames, &cutter, error);
  if (pin) {
    harness::ks::SetPinState(pin, KSSTATE_STOP);
    harness::ks::ClosePin(pin);
  }
  harness::ks::CloseFilter(filter);
  return ok && WriteFile(options.out, cutter.FirstFrames(options.frames), error);
}

}  // namespace lumacapctl
