// Power requests on the FDO: device power changes reach the minidriver's SetPower in the
// order ks.h describes; query requests reach QueryPower; the rest goes down.
#include "ks_internal.h"

namespace ksk {
namespace {

void RecordDeviceState(Device* device, DEVICE_POWER_STATE state) {
  device->object.ks.DevicePowerState = state;
  POWER_STATE power;
  power.DeviceState = state;
  PoSetPowerState(device->object.ks.FunctionalDeviceObject, DevicePowerState, power);
}

NTSTATUS PassPowerDown(Device* device, PIRP irp) {
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(device->object.ks.NextDeviceObject, irp);
}

NTSTATUS CompletePower(PIRP irp, NTSTATUS status) {
  PoStartNextPowerIrp(irp);
  return Complete(irp, status);
}

// Lower power: the minidriver saves its state while the hardware is still powered.
NTSTATUS PowerDown(Device* device, PIRP irp, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from) {
  if (DispatchOf(device)->SetPower) DispatchOf(device)->SetPower(&device->object.ks, irp, to, from);
  RecordDeviceState(device, to);
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassPowerDown(device, irp);
}

// Higher power: the lower device powers up first.
NTSTATUS PowerUp(Device* device, PIRP irp, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from) {
  NTSTATUS status = ForwardAndWait(device, irp);
  if (NT_SUCCESS(status)) {
    RecordDeviceState(device, to);
    if (DispatchOf(device)->SetPower) DispatchOf(device)->SetPower(&device->object.ks, irp, to, from);
  }
  return CompletePower(irp, status);
}

// Under the device lock, as every power callback is: two requests for one device (two
// callers asking for D0 at once) change the state one after the other.
NTSTATUS SetDevicePower(Device* device, PIRP irp, DEVICE_POWER_STATE to) {
  KsAcquireDevice(&device->object.ks);
  DEVICE_POWER_STATE from = device->object.ks.DevicePowerState;
  NTSTATUS status;
  if (to == from) {
    status = PassPowerDown(device, irp);
  } else {
    status = to > from ? PowerDown(device, irp, to, from) : PowerUp(device, irp, to, from);
  }
  KsReleaseDevice(&device->object.ks);
  return status;
}

NTSTATUS SetSystemPower(Device* device, PIRP irp, SYSTEM_POWER_STATE to) {
  device->object.ks.SystemPowerState = to;
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassPowerDown(device, irp);
}

NTSTATUS QueryPower(Device* device, PIRP irp) {
  PFNKSDEVICEQUERYPOWER query = DispatchOf(device)->QueryPower;
  const auto& power = IoGetCurrentIrpStackLocation(irp)->Parameters.Power;
  KSDEVICE& ks = device->object.ks;
  NTSTATUS status = STATUS_SUCCESS;
  if (query && power.Type == DevicePowerState) {
    status = query(&ks, irp, power.State.DeviceState, ks.DevicePowerState, ks.SystemPowerState, ks.SystemPowerState,
                   static_cast<POWER_ACTION>(power.ShutdownType));
  } else if (query) {
    status = query(&ks, irp, ks.DevicePowerState, ks.DevicePowerState, power.State.SystemState, ks.SystemPowerState,
                   static_cast<POWER_ACTION>(power.ShutdownType));
  }
  if (!NT_SUCCESS(status)) return CompletePower(irp, status);
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassPowerDown(device, irp);
}

}  // namespace

NTSTATUS DispatchPower(PDEVICE_OBJECT fdo, PIRP irp) {
  Device* device = DeviceFromFdo(fdo);
  if (!device) return CompletePower(irp, STATUS_NO_SUCH_DEVICE);
  const IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
      return stack->Parameters.Power.Type == DevicePowerState
                 ? SetDevicePower(device, irp, stack->Parameters.Power.State.DeviceState)
                 : SetSystemPower(device, irp, stack->Parameters.Power.State.SystemState);
    case IRP_MN_QUERY_POWER: return QueryPower(device, irp);
    default: return PassPowerDown(device, irp);
  }
}

}  // namespace ksk
