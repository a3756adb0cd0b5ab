// Temporary stand-in for the flicker detector until its own file provides it; the
// definition there replaces this weak one at link time.
#include "shell.h"

__attribute__((weak)) void CShell_FlickerDetection(CShell*) {}
