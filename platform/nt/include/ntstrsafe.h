// Bounded string routines of the kernel. Each always zero-terminates a destination of non-zero
// size; truncation gives STATUS_BUFFER_OVERFLOW (the truncated text is kept), a zero or
// oversized destination STATUS_INVALID_PARAMETER. Wide formats take %s as a wide string
// (see the debug-output formats in wdm.h).
#pragma once

#include "wdm.h"

#define NTSTRSAFE_MAX_CCH 2147483647

NTSTATUS RtlStringCbPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, ...);
NTSTATUS RtlStringCchPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, ...);
NTSTATUS RtlStringCbPrintfA(PSTR pszDest, size_t cbDest, PCSTR pszFormat, ...);
NTSTATUS RtlStringCchPrintfA(PSTR pszDest, size_t cchDest, PCSTR pszFormat, ...);
NTSTATUS RtlStringCbCopyW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc);
NTSTATUS RtlStringCchCopyW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc);
NTSTATUS RtlStringCbCatW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc);
// The length in bytes without the terminating zero; STATUS_INVALID_PARAMETER (and 0) when
// there is no zero within cbMax bytes.
NTSTATUS RtlStringCbLengthW(PCWSTR psz, size_t cbMax, size_t* pcbLength);
