// Resources carried by a module file, in place of a resource section: the module
// defines the directory below under the exported name "LumacapResourceDirectory",
// ended by an entry whose type is NULL.
#pragma once

#include "windef.h"

struct IMAGE_RESOURCE_ITEM {
  const char* Type;  // "REGISTRY", "TYPELIB", "STRING", "MANIFEST"
  WORD Id;
  LANGID Language;
  const void* Data;
  DWORD Size;
};

#define LUMACAP_RESOURCE_DIRECTORY_SYMBOL "LumacapResourceDirectory"
#define LUMACAP_DLL_ENTRY_SYMBOL "_DllMainCRTStartup"
