// The legacy image's export directory and version resource. The image exports the C-runtime
// routines through which the JPEG library and the image primitives get kernel memory (calloc
// and realloc are one routine that never allocates) under the export name "lumacap.sys"; the
// Windows 10 image exports nothing and carries no version resource.
#include <ntimage.h>

#include "crt_shim.h"

namespace {

const IMAGE_EXPORT_FUNCTION kExports[] = {
    {"malloc", reinterpret_cast<PVOID>(&DrvMalloc)},
    {"free", reinterpret_cast<PVOID>(&DrvFree)},
    {"exit", reinterpret_cast<PVOID>(&DrvExit)},
    {"calloc", reinterpret_cast<PVOID>(&DrvCallocRealloc)},
    {"realloc", reinterpret_cast<PVOID>(&DrvCallocRealloc)},
};

}  // namespace

extern "C" const IMAGE_EXPORT_DIRECTORY ImageExportDirectory = {
    "lumacap.sys", sizeof(kExports) / sizeof(kExports[0]), kExports};

extern "C" const IMAGE_VERSION_RESOURCE ImageVersionResource = {
    u"UVC Camera Streaming Driver", u"1.0.0.1", u"1.0.0.1", u"Lumacap USB Camera", u"Kelvor"};
