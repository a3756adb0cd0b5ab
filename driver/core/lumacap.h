// Common definitions of the camera driver: platform headers, pool types and tags.
#pragma once

#include <ntddk.h>
#include <ntstrsafe.h>
#include <ks.h>
#include <ksmedia.h>
#include <usb.h>
#include <usbdi.h>
#include <usbdlib.h>
#include <usbioctl.h>

// The legacy (plain WDM) build allocates executable non-paged pool; the Windows 10 build
// allocates no-execute non-paged pool. Everything else about allocations is the same.
#if defined(LUMACAP_LEGACY_BUILD)
#define LUMACAP_NONPAGED_POOL NonPagedPool
#else
#define LUMACAP_NONPAGED_POOL NonPagedPoolNx
#endif

// Pool tags (read backwards in a pool dump).
#define LUMACAP_TAG_DEVICE 'vDcL'  // device and filter records
#define LUMACAP_TAG_USB 'bUcL'     // URBs, descriptors, interface records
#define LUMACAP_TAG_CRT 'rCcL'     // the C-runtime shim used by the JPEG library and IPP
