// The extension-unit readers and writers whose full versions are being built; each weak
// definition here gives way to the real one. Until then the unit's controls read nothing and
// take no value.
#include "extension_unit.h"

__attribute__((weak)) NTSTATUS Get_Cur_AUXLED_Value(CCaptureDevice*, PLONG) { return STATUS_NOT_SUPPORTED; }
__attribute__((weak)) NTSTATUS Get_Cur_Privacy_Value(CCaptureDevice*, PLONG) { return STATUS_NOT_SUPPORTED; }
__attribute__((weak)) NTSTATUS Get_Cur_WBC_Auto_Value(CCaptureDevice*, PLONG) { return STATUS_NOT_SUPPORTED; }
__attribute__((weak)) NTSTATUS Get_Cur_WBC_Green_Value(CCaptureDevice*, PLONG) { return STATUS_NOT_SUPPORTED; }
__attribute__((weak)) NTSTATUS Get_Cur_WBC_Value(CCaptureDevice*, PLONG) { return STATUS_NOT_SUPPORTED; }
__attribute__((weak)) NTSTATUS Set_Cur_AUXLED_Value(CCaptureDevice*, LONG) { return STATUS_NOT_SUPPORTED; }
__attribute__((weak)) NTSTATUS Set_Cur_WBC_Auto_Value(CCaptureDevice*, LONG) { return STATUS_NOT_SUPPORTED; }
__attribute__((weak)) NTSTATUS Set_Cur_WBC_Green_Value(CCaptureDevice*, LONG) { return STATUS_NOT_SUPPORTED; }
__attribute__((weak)) NTSTATUS Set_Cur_WBC_Value(CCaptureDevice*, LONG) { return STATUS_NOT_SUPPORTED; }
