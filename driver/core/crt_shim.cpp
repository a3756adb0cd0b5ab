// The C-runtime allocation routines through which the JPEG library and the image
// primitives get kernel memory inside the driver. They carry driver-scoped names so they
// never stand in for the host's own C library.
#include "crt_shim.h"

void* DrvMalloc(ULONG size) { return ExAllocatePoolWithTag(PagedPool, size, LUMACAP_TAG_CRT); }

void DrvFree(void* pointer) {
  if (pointer) ExFreePoolWithTag(pointer, LUMACAP_TAG_CRT);
}

void DrvExit(int) { PsTerminateSystemThread(STATUS_UNSUCCESSFUL); }

// calloc and realloc share one slot that never allocates.
void* DrvCallocRealloc(void*, size_t) { return NULL; }
