// Library set-up, aligned memory and status texts.
#pragma once

#include "ippbase.h"

extern "C" {
// Selects the code for this processor; always ippStsNoErr here.
IppStatus ippInit();
// 64-byte aligned memory; NULL for a length <= 0 or when memory runs out.
void* ippMalloc(int length);
void ippFree(void* p);
const char* ippGetStatusString(IppStatus status);
}
