// Resource identifiers of the module.
#pragma once

#define IDS_PROJNAME 100
#define IDR_QELMFT0 106
#define IDR_QELMFT0MODULE 107
#define IDR_TYPELIB 1
#define IDR_MANIFEST 2
