// Temporary stand-ins for the JPEG decode and the flicker detector until their own files
// provide them; the definitions there replace these weak ones at link time.
#include "shell.h"

__attribute__((weak)) void JpegDecodeThread(PVOID) {}

__attribute__((weak)) void CShell_FlickerDetection(CShell*) {}
