// IRPs: allocation, sending down a stack, completion up the stack, cancellation.
#include "nt_internal.h"

namespace {

// Models the IRP life cycle on pool memory: an IRP is a header followed by its stack locations.
// CurrentLocation counts down as IofCallDriver hands the IRP to each lower driver, and counts back
// up as IofCompleteRequest runs completion routines. A routine returning
// STATUS_MORE_PROCESSING_REQUIRED halts that walk; otherwise only IRPs flagged by
// IoBuildDeviceIoControlRequest may pass the top, where the issuer's status block and event are
// filled. Cancellation swaps out the cancel routine atomically, under one global cancel spin lock.
constexpr CSHORT kIoTypeIrp = 6;
constexpr ULONG kIrpTag = ' prI';
constexpr ULONG kIrpThreaded = 0x80000000;  // built by IoBuildDeviceIoControlRequest

KSPIN_LOCK g_cancel_lock = 0;

// The cancel flag takes precedence; otherwise the status chooses the flag, so STATUS_SUCCESS with
// only SL_INVOKE_ON_ERROR set runs nothing.
bool ShouldInvoke(const IO_STACK_LOCATION& location, NTSTATUS status, BOOLEAN cancelled) {
  if (!location.CompletionRoutine) return false;
  if (cancelled && (location.Control & SL_INVOKE_ON_CANCEL)) return true;
  return NT_SUCCESS(status) ? (location.Control & SL_INVOKE_ON_SUCCESS) != 0
                            : (location.Control & SL_INVOKE_ON_ERROR) != 0;
}

// The last step of completion: what the I/O manager does for the IRP's issuer.
void FinishAtTop(PIRP irp) {
  if (!(irp->Flags & kIrpThreaded)) {
    ntk::Verify(false, "an IRP from IoAllocateIrp completed past its top without STATUS_MORE_PROCESSING_REQUIRED");
    return;
  }
  // UserEvent is read before IoFreeIrp returns the memory. The event is set last, so a waiter it
  // wakes finds the status block filled and the IRP gone.
  if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
  PKEVENT event = irp->UserEvent;
  IoFreeIrp(irp);
  if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

}  // namespace

USHORT IoSizeOfIrp(CCHAR StackSize) {
  // Header plus one IO_STACK_LOCATION per level: StackSize 2 gives sizeof(IRP) + 2 *
  // sizeof(IO_STACK_LOCATION).
  return static_cast<USHORT>(sizeof(IRP) + static_cast<size_t>(StackSize) * sizeof(IO_STACK_LOCATION));
}

void IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
  std::memset(Irp, 0, PacketSize);
  Irp->Type = kIoTypeIrp;
  Irp->Size = PacketSize;
  Irp->StackCount = StackSize;
  // Both positions start one past the last location, because IofCallDriver steps down before
  // dispatching. With StackSize 3, CurrentLocation starts at 4 and the first driver gets location
  // 3.
  Irp->CurrentLocation = static_cast<CHAR>(StackSize + 1);
  Irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + StackSize;
}

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN) {
  ntk::Verify(StackSize > 0, "IoAllocateIrp with no stack locations");
  USHORT size = IoSizeOfIrp(StackSize);
  auto* irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kIrpTag));
  if (irp) IoInitializeIrp(irp, size, StackSize);
  return irp;
}

void IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
  // Read before IoInitializeIrp zeroes the whole packet.
  CCHAR stack = Irp->StackCount;
  USHORT size = Irp->Size;
  IoInitializeIrp(Irp, size, stack);
  Irp->IoStatus.Status = Iostatus;
}

void IoFreeIrp(PIRP Irp) {
  ntk::Verify(Irp->Type == kIoTypeIrp, "IoFreeIrp of something that is not an IRP");
  ntk::Verify(Irp->CancelRoutine == nullptr, "IoFreeIrp of an IRP with a cancel routine set");
  // Clearing Type makes the Type checks in IoFreeIrp and IofCallDriver fail on this block until
  // the memory is reused.
  Irp->Type = 0;
  ExFreePoolWithTag(Irp, kIrpTag);
}

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
  ntk::Verify(KeGetCurrentIrql() == PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest above PASSIVE_LEVEL");
  PIRP irp = IoAllocateIrp(DeviceObject->StackSize, FALSE);
  if (!irp) return nullptr;
  irp->Flags |= kIrpThreaded;
  irp->UserEvent = Event;
  irp->UserIosb = IoStatusBlock;
  irp->UserBuffer = OutputBuffer;
  irp->AssociatedIrp.SystemBuffer = InputBuffer;
  // The first driver's parameters go into the next location, which becomes current once
  // IofCallDriver steps down.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
  next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
  next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
  return irp;
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  ntk::Verify(Irp->Type == kIoTypeIrp, "IoCallDriver with something that is not an IRP");
  ntk::Verify(KeGetCurrentIrql() <= DISPATCH_LEVEL, "IoCallDriver above DISPATCH_LEVEL");
  // Reaching 0 means more calls than stack locations: for example, a second nested call on an IRP
  // with StackCount 1.
  IoSetNextIrpStackLocation(Irp);
  ntk::Verify(Irp->CurrentLocation > 0, "IoCallDriver: the IRP has no stack location left");
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
  location->DeviceObject = DeviceObject;
  PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[location->MajorFunction];
  // With no dispatch routine, the IRP is still completed, so the completion routines above it run
  // and the issuer is finished.
  if (!dispatch) {
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  return dispatch(DeviceObject, Irp);
}

void IofCompleteRequest(PIRP Irp, CCHAR) {
  ntk::Verify(Irp->IoStatus.Status != STATUS_PENDING, "IRP completed with STATUS_PENDING");
  // CurrentLocation one past the stack: a routine that kept the IRP now lets it finish.
  ntk::Verify(Irp->CurrentLocation <= Irp->StackCount + 1, "IRP completed twice");
  ntk::Verify(__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST) == nullptr,
              "IRP completed with its cancel routine still set");
  while (Irp->CurrentLocation <= Irp->StackCount) {
    // Copied before skipping, because the routine receives the IRP with the location already
    // popped.
    IO_STACK_LOCATION done = *IoGetCurrentIrpStackLocation(Irp);
    Irp->PendingReturned = (done.Control & SL_PENDING_RETURNED) != 0;
    IoSkipCurrentIrpStackLocation(Irp);
    // At the top there is no caller location, so the routine gets a null device.
    bool above = Irp->CurrentLocation <= Irp->StackCount;
    // Cancel may be set by IoCancelIrp on another processor while the IRP completes.
    if (ShouldInvoke(done, Irp->IoStatus.Status, __atomic_load_n(&Irp->Cancel, __ATOMIC_SEQ_CST))) {
      PDEVICE_OBJECT caller = above ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
      // The routine now owns the IRP; a later IoCompleteRequest resumes the walk from where it
      // stopped.
      if (done.CompletionRoutine(caller, Irp, done.Context) == STATUS_MORE_PROCESSING_REQUIRED) return;
    } else if (Irp->PendingReturned && above) {
      // With no routine run, pending is passed up to the caller's location.
      IoMarkIrpPending(Irp);
    }
  }
  FinishAtTop(Irp);
}

void IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&g_cancel_lock, Irql); }

void IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&g_cancel_lock, Irql); }

PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
  // The exchange hands the old routine to exactly one of the racing callers; the others get null.
  return __atomic_exchange_n(&Irp->CancelRoutine, CancelRoutine, __ATOMIC_SEQ_CST);
}

BOOLEAN IoCancelIrp(PIRP Irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Cancel is set before the routine is taken, so a driver that sets its routine and then tests
  // Cancel cannot miss the cancellation.
  __atomic_store_n(&Irp->Cancel, TRUE, __ATOMIC_SEQ_CST);
  PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
  if (!routine) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  // Saved so that the cancel routine can pass it to IoReleaseCancelSpinLock.
  Irp->CancelIrql = irql;
  PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
  routine(device, Irp);  // releases the cancel spin lock
  return TRUE;
}
