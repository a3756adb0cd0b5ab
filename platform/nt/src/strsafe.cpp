// Bounded string routines: copy, append, measure and format into a fixed destination.
#include <ntstrsafe.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "nt_internal.h"
#include "text.h"

namespace {

// A count of zero leaves no room for the terminating zero, so every routine here rejects it, as it
// does any count above the library's NTSTRSAFE_MAX_CCH.
bool ValidCount(size_t cch) {
  return cch != 0 && cch <= NTSTRSAFE_MAX_CCH;
}

// Copies as much of `text` as fits before the zero that always ends `dest`.
template <typename Char>
NTSTATUS CopyBounded(Char* dest, size_t cch, std::basic_string_view<Char> text) {
  if (!ValidCount(cch)) return STATUS_INVALID_PARAMETER;
  // One slot is kept for the zero. With cch 4 and text "hello", "hel" is copied, dest[3] becomes 0
  // and the result is STATUS_BUFFER_OVERFLOW, so a truncated result is still a terminated string.
  const size_t n = std::min(text.size(), cch - 1);
  std::copy_n(text.begin(), n, dest);
  dest[n] = 0;
  return n == text.size() ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

std::u16string_view WideText(PCWSTR text) {
  // A null source reads as empty text, so copying it into a valid buffer leaves an empty string
  // and returns STATUS_SUCCESS.
  return text != nullptr ? std::u16string_view(text, ntk::WideLength(text)) : std::u16string_view();
}

// The text is the call's own: a per-thread scratch would be gone when a print comes from
// another per-thread object's destructor at thread exit (a driver unloaded as a host ends).
template <typename Char>
NTSTATUS Print(Char* dest, size_t cch, const Char* format, va_list args) {
  // The whole text is formatted into a growable string first, so a long result is cut by
  // CopyBounded's rules and reports STATUS_BUFFER_OVERFLOW.
  std::basic_string<Char> text;
  ntk::FormatV(text, format, args);
  return CopyBounded<Char>(dest, cch, text);
}

NTSTATUS PrintWide(PWSTR dest, size_t cch, PCWSTR format, va_list args) { return Print<WCHAR>(dest, cch, format, args); }

NTSTATUS PrintNarrow(PSTR dest, size_t cch, PCSTR format, va_list args) { return Print<CHAR>(dest, cch, format, args); }

}  // namespace

NTSTATUS RtlStringCchPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  const NTSTATUS status = PrintWide(pszDest, cchDest, pszFormat, args);
  va_end(args);
  return status;
}

NTSTATUS RtlStringCbPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  // Bytes become characters by division, which drops an odd trailing byte: a cbDest of 9 gives 4
  // WCHARs.
  const NTSTATUS status = PrintWide(pszDest, cbDest / sizeof(WCHAR), pszFormat, args);
  va_end(args);
  return status;
}

NTSTATUS RtlStringCchPrintfA(PSTR pszDest, size_t cchDest, PCSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  const NTSTATUS status = PrintNarrow(pszDest, cchDest, pszFormat, args);
  va_end(args);
  return status;
}

NTSTATUS RtlStringCbPrintfA(PSTR pszDest, size_t cbDest, PCSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  // A narrow character is one byte, so the byte count is already the character count.
  const NTSTATUS status = PrintNarrow(pszDest, cbDest, pszFormat, args);
  va_end(args);
  return status;
}

NTSTATUS RtlStringCchCopyW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc) {
  return CopyBounded<WCHAR>(pszDest, cchDest, WideText(pszSrc));
}

NTSTATUS RtlStringCbCopyW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc) {
  return RtlStringCchCopyW(pszDest, cbDest / sizeof(WCHAR), pszSrc);
}

NTSTATUS RtlStringCbCatW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc) {
  const size_t cch = cbDest / sizeof(WCHAR);
  if (!ValidCount(cch)) return STATUS_INVALID_PARAMETER;
  // The existing text is measured only inside the buffer; finding no zero within cch means the
  // destination is not a terminated string, and it is refused.
  const size_t used = ntk::WideLength(pszDest, cch);
  if (used == cch) return STATUS_INVALID_PARAMETER;
  // The append starts at the old zero and gets the remaining slots: cbDest 20 (10 characters)
  // holding "abc" leaves 7 slots, so at most 6 characters are appended.
  return CopyBounded<WCHAR>(pszDest + used, cch - used, WideText(pszSrc));
}

NTSTATUS RtlStringCbLengthW(PCWSTR psz, size_t cbMax, size_t* pcbLength) {
  const size_t cch = cbMax / sizeof(WCHAR);
  // A null string or an invalid count sets n to cch, which makes found false below.
  const size_t n = psz != nullptr && ValidCount(cch) ? ntk::WideLength(psz, cch) : cch;
  const bool found = psz != nullptr && n < cch;
  // On failure the reported length is 0. With cbMax 10 (5 characters) and "ab", n is 2 and the
  // length is 4 bytes.
  if (pcbLength != nullptr) *pcbLength = found ? n * sizeof(WCHAR) : 0;
  return found ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}
