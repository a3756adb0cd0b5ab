// Shared by the client face's own files: sending requests as the I/O manager does.
#pragma once

#include "ks_client.h"

namespace harness::ks::detail {

struct Sent {
  NTSTATUS status;
  ULONG_PTR information;
};

// The device at the top of `device`'s stack.
PDEVICE_OBJECT TopOf(PDEVICE_OBJECT device);
// A completion routine that sets the KEVENT `context` and keeps the IRP for its sender.
NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP, PVOID context);
// Sends a request whose first stack location is `location` and waits for its completion.
Sent Send(PDEVICE_OBJECT device, const IO_STACK_LOCATION& location, PVOID user_buffer, NTSTATUS initial);
IO_STACK_LOCATION Location(UCHAR major, UCHAR minor, PFILE_OBJECT file = nullptr);
// IRP_MJ_CLEANUP or IRP_MJ_CLOSE (or any request without parameters) on an open file.
NTSTATUS SendFileRequest(PFILE_OBJECT file, UCHAR major);

}  // namespace harness::ks::detail
