// Flicker detection and the automatic anti-flicker controller. While the camera's power-line
// frequency is automatic, the controller sets the camera to 50 Hz, lets the detector vote on
// the frames of a window and at the window's end switches between 50 and 60 Hz when the
// votes saw moving bands. The detector's functions (CShell_FlickerDetection,
// CShell_FlickerVote) are declared with the processing object.
#pragma once

#include "device_records.h"

struct CShell;

// The armed flag of the controller, kept in the CCaptureDevice.
typedef struct _AAF_PARAMETERS {
  UCHAR bRunAutoAntiFlicker;
} AAF_PARAMETERS;

#define AAF_PREV_FRAME_SIZE (1280 * 720 * 2)  // the detector's previous-frame buffer
#define AAF_WINDOW_FRAMES 30
#define AAF_PLF_50HZ 1
#define AAF_PLF_60HZ 2

void AAF_Initialize(CShell* shell, AAF_PARAMETERS* parameters);
void AAF_Restart(PDEVICE_EXTENSION pDevExt, CShell* shell, int start);
void AAF_ControlFlickerDetection(CShell* shell, BOOLEAN armed);
void AAF_Process(PDEVICE_EXTENSION pDevExt, CShell* shell);
void AAF_Uninitialize(CShell* shell);
