// The single path of every UVC class control request, with its retry rule.
#include "usb_camera.h"

namespace {

// Allows up to 8 transfers, with a 50 ms pause after each retried failure, the last one included.
// A device that keeps failing therefore holds the caller for about 400 ms.
constexpr int kUvcTries = 8;
constexpr LONGLONG kUvcRetryDelay = -500000;  // 50 ms, relative, in 100 ns

// Only these two statuses are retried. Any other failure ends the request at once.
bool IsRetried(NTSTATUS status) { return status == STATUS_UNSUCCESSFUL || status == STATUS_POWER_STATE_INVALID; }

}  // namespace

NTSTATUS CUsbCamera::UvcControlRequest(UCHAR bRequest, USHORT wValue, USHORT wIndex, PVOID buffer, ULONG length,
                                       BOOLEAN deviceToHost) {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  for (int attempt = 0; attempt < kUvcTries; ++attempt) {
    status = ControlTransfer(URB_FUNCTION_CLASS_INTERFACE, deviceToHost, bRequest, wValue, wIndex, buffer, length);
    if (NT_SUCCESS(status)) return status;
    if (!IsRetried(status)) {
      // On a failure that is not retried, the caller's buffer is zeroed, so a failed read gives
      // zeros. When the tries run out, the buffer keeps whatever the last transfer left in it.
      if (buffer && length) RtlZeroMemory(buffer, length);
      return status;
    }
    LARGE_INTEGER delay;
    delay.QuadPart = kUvcRetryDelay;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
  }
  return status;
}
