// Power requests: an IRP_MJ_POWER IRP sent to the top of the device's stack.
#include "nt_internal.h"

namespace {

// Carries the caller's arguments from PoRequestPowerIrp to PowerRequestComplete, one heap object
// per request, deleted there.
struct PowerRequest {
  PDEVICE_OBJECT device;
  UCHAR minor;
  POWER_STATE state;
  PREQUEST_POWER_COMPLETE completion;
  PVOID context;
};

// Reports the IRP's final IoStatus to the caller's routine, if one was given, then frees the
// request and the IRP; STATUS_MORE_PROCESSING_REQUIRED stops completion from touching the freed
// IRP.
NTSTATUS PowerRequestComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* request = static_cast<PowerRequest*>(context);
  if (request->completion) {
    request->completion(request->device, request->minor, request->state, request->context, &irp->IoStatus);
  }
  delete request;
  IoFreeIrp(irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp) {
  ntk::Verify(KeGetCurrentIrql() <= DISPATCH_LEVEL, "PoRequestPowerIrp above DISPATCH_LEVEL");
  // Any other minor function returns at once, before an IRP is allocated or a reference taken.
  if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER && MinorFunction != IRP_MN_WAIT_WAKE) {
    return STATUS_INVALID_PARAMETER_2;
  }
  // The reference taken here on the stack's top device is dropped on both the failure and send
  // paths.
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (!irp) {
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  auto* request = new PowerRequest{DeviceObject, MinorFunction, PowerState, CompletionFunction, Context};
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = MinorFunction;
  next->Parameters.Power.Type = DevicePowerState;
  next->Parameters.Power.State = PowerState;
  // A stack that completes without setting a status thus reports STATUS_NOT_SUPPORTED.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  // The routine runs on success, error and cancel, so the request and IRP are freed in every case.
  IoSetCompletionRoutine(irp, PowerRequestComplete, request, TRUE, TRUE, TRUE);
  if (Irp) *Irp = irp;
  IoCallDriver(top, irp);
  ObDereferenceObject(top);
  // Whatever IoCallDriver returned, the outcome reaches the caller only through the completion
  // routine.
  return STATUS_PENDING;
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT, POWER_STATE_TYPE, POWER_STATE State) { return State; }

void PoStartNextPowerIrp(PIRP) {}

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return IoCallDriver(DeviceObject, Irp); }
