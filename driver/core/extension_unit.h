// The readers and writers of the maker's extension-unit controls (auxiliary LED, white-balance
// components and their automatic mode, privacy). A reader writes its output only on success.
#pragma once

#include "lumacap.h"

class CCaptureDevice;

NTSTATUS Get_Cur_AUXLED_Value(CCaptureDevice* device, PLONG value);
NTSTATUS Get_Cur_Privacy_Value(CCaptureDevice* device, PLONG value);
NTSTATUS Get_Cur_WBC_Auto_Value(CCaptureDevice* device, PLONG value);
NTSTATUS Get_Cur_WBC_Green_Value(CCaptureDevice* device, PLONG value);
NTSTATUS Get_Cur_WBC_Value(CCaptureDevice* device, PLONG value);

NTSTATUS Set_Cur_AUXLED_Value(CCaptureDevice* device, LONG value);
NTSTATUS Set_Cur_WBC_Auto_Value(CCaptureDevice* device, LONG value);
NTSTATUS Set_Cur_WBC_Green_Value(CCaptureDevice* device, LONG value);
NTSTATUS Set_Cur_WBC_Value(CCaptureDevice* device, LONG value);
