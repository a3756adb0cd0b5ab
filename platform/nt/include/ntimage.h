// What a driver image carries beside its code, as the loader and the tools read it: the
// export directory (the name the image exports under and the routines it exports by name)
// and the version resource. An image without them has neither symbol.
#pragma once

#include "ntdef.h"

typedef struct _IMAGE_EXPORT_FUNCTION {
  const char* Name;
  PVOID Address;
} IMAGE_EXPORT_FUNCTION, *PIMAGE_EXPORT_FUNCTION;

typedef struct _IMAGE_EXPORT_DIRECTORY {
  const char* Name;  // the image's export name, "x.sys"
  ULONG NumberOfFunctions;
  const IMAGE_EXPORT_FUNCTION* Functions;
} IMAGE_EXPORT_DIRECTORY, *PIMAGE_EXPORT_DIRECTORY;

typedef struct _IMAGE_VERSION_RESOURCE {
  PCWSTR FileDescription;
  PCWSTR FileVersion;
  PCWSTR ProductVersion;
  PCWSTR ProductName;
  PCWSTR CompanyName;
} IMAGE_VERSION_RESOURCE, *PIMAGE_VERSION_RESOURCE;

// The symbols under which an image publishes them.
#define IMAGE_EXPORT_DIRECTORY_SYMBOL "ImageExportDirectory"
#define IMAGE_VERSION_RESOURCE_SYMBOL "ImageVersionResource"
