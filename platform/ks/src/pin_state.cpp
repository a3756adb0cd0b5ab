// Pin states: the walk through STOP, ACQUIRE, PAUSE and RUN one step at a time, and the class
// driver's KSPROPSETID_Connection items (STATE drives the walk).
#include <ksmedia.h>

#include "ks_internal.h"

namespace ksk {
namespace {

bool ProcessingState(const KSPIN_DESCRIPTOR_EX* d, KSSTATE state) {
  return state == KSSTATE_RUN || (state == KSSTATE_PAUSE && !(d->Flags & KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY));
}

NTSTATUS CallSetDeviceState(Pin* pin, KSSTATE to, KSSTATE from) {
  const KSPIN_DISPATCH* dispatch = pin->object.ks.Descriptor->Dispatch;
  if (!dispatch || !dispatch->SetDeviceState) return STATUS_SUCCESS;
  return dispatch->SetDeviceState(&pin->object.ks, to, from);
}

// One step with the processing mutex held, so no Process call sees it half done.
NTSTATUS Step(Pin* pin, KSSTATE to, bool forced) {
  KeWaitForSingleObject(&pin->processing, Executive, KernelMode, FALSE, nullptr);
  KSSTATE from = pin->object.ks.DeviceState;
  NTSTATUS status = CallSetDeviceState(pin, to, from);
  bool taken = NT_SUCCESS(status) || forced;
  if (taken) {
    pin->object.ks.DeviceState = to;
    if (to == KSSTATE_STOP) {
      FlushQueue(pin);
    } else {
      pin->state = to;
    }
  }
  KeReleaseMutex(&pin->processing, FALSE);
  if (taken && ProcessingState(pin->object.ks.Descriptor, to)) InitiateProcessing(pin);
  return forced ? STATUS_SUCCESS : status;
}

KSSTATE NextTowards(KSSTATE from, KSSTATE to) {
  return static_cast<KSSTATE>(from < to ? from + 1 : from - 1);
}


NTSTATUS GetState(PIRP irp, PKSIDENTIFIER, PVOID data) {
  *static_cast<PKSSTATE>(data) = KsGetPinFromIrp(irp)->DeviceState;
  return STATUS_SUCCESS;
}

// The caller's value is read as a number first: it may be none of the states.
NTSTATUS SetState(PIRP irp, PKSIDENTIFIER, PVOID data) {
  ULONG to = *static_cast<const ULONG*>(data);
  if (to > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
  return WalkState(PinOf(KsGetPinFromIrp(irp)), static_cast<KSSTATE>(to), false);
}

// The class driver's pin items: state here, format changes in pin_format.cpp.
const KSPROPERTY_ITEM kConnectionItems[] = {
    {KSPROPERTY_CONNECTION_STATE, {GetState}, sizeof(KSPROPERTY), sizeof(KSSTATE), {SetState}, nullptr, 0, nullptr,
     nullptr, 0},
    {KSPROPERTY_CONNECTION_DATAFORMAT, {nullptr}, sizeof(KSPROPERTY), sizeof(KSDATAFORMAT), {SetConnectionFormat},
     nullptr, 0, nullptr, nullptr, 0},
};
const KSPROPERTY_SET kPinSets[] = {{&KSPROPSETID_Connection, 2, kConnectionItems, 0, nullptr}};
const KSAUTOMATION_TABLE kPinTable = {1, sizeof(KSPROPERTY_ITEM), kPinSets, 0, 0, nullptr, 0, 0, nullptr};

}  // namespace

const KSAUTOMATION_TABLE* ClassPinTable() { return &kPinTable; }

NTSTATUS WalkState(Pin* pin, KSSTATE to, bool forced) {
  pin->object.ks.ClientState = to;
  while (pin->object.ks.DeviceState != to) {
    NTSTATUS status = Step(pin, NextTowards(pin->object.ks.DeviceState, to), forced);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

}  // namespace ksk
