// Arbitrary bytes as an MJPEG frame, through the driver's decode into the working frame.
//
// Each input sits in a pool block of exactly its own size and the decoder is told that
// length, so any read beyond it is a finding. The decode runs on a system thread of its own,
// as in the driver: a fatal library error ends that thread (after destroying the library
// object), which must leave no library memory behind.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "jpeg_codec.h"
#include "nt_harness.h"

namespace {

constexpr ULONG kTag = 'jFcL';
constexpr ULONG kWorkFrameSize = 1920 * 1088 * 3 / 2;  // bounds the images decoded

struct DecodeJob {
  const UCHAR* frame;
  int length;
  PUCHAR work;
  int width;
  int height;
  struct jpeg_error_mgr err;
};

void DecodeRoutine(PVOID context) {
  auto* job = static_cast<DecodeJob*>(context);
  JPEG_DecodeToI420(&job->width, &job->height, job->frame, job->work, kWorkFrameSize, job->length, &job->err);
}

PUCHAR WorkFrame() {
  static PUCHAR work = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, kWorkFrameSize, kTag));
  return work;
}

void RunAndWait(DecodeJob* job) {
  HANDLE handle = NULL;
  if (!NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, DecodeRoutine, job))) return;
  PVOID thread = NULL;
  NTSTATUS status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, NULL);
  ZwClose(handle);
  if (!NT_SUCCESS(status)) __builtin_trap();
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
  ObDereferenceObject(thread);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4 * 1024 * 1024) return 0;
  auto* frame = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kTag));
  if (!frame || !WorkFrame()) __builtin_trap();
  std::memcpy(frame, data, size);
  DecodeJob job = {frame, static_cast<int>(size), WorkFrame(), -1, -1, {}};
  RunAndWait(&job);
  ExFreePoolWithTag(frame, kTag);
  if (!JPEG_MessageIsFailure(job.err.msg_code) && (job.width <= 0 || job.height <= 0)) __builtin_trap();
  if (harness::nt::LiveSystemThreads() != 0) __builtin_trap();
  harness::nt::WaitForEndedSystemThreads();
  return 0;
}
