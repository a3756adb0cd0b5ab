// The Win32 user-mode API, as far as this system uses it.
#pragma once

#include "guiddef.h"
#include "winbase.h"
#include "windef.h"
#include "winerror.h"
#include "winreg.h"
