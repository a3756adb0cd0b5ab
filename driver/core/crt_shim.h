// Kernel-memory versions of malloc, free, exit, calloc and realloc for the libraries the
// driver links (the JPEG library, the image primitives' memory hooks).
#pragma once

#include "lumacap.h"

void* DrvMalloc(ULONG size);
void DrvFree(void* pointer);
// Ends the calling system thread; never returns.
[[noreturn]] void DrvExit(int code);
// The calloc and realloc slot: NULL whatever the arguments.
void* DrvCallocRealloc(void* pointer, size_t size);
