// The kernel's counted-string routines.
#include <algorithm>

#include "nt_internal.h"
#include "text.h"

namespace {

// Zero-terminates a counted string when its buffer has room after the text.
void TerminateIfRoom(PUNICODE_STRING s) {
  // Length is in bytes, so the terminator index is Length / 2. With Length 6 and MaximumLength 8,
  // Buffer[3] becomes 0.
  if (s->Length + sizeof(WCHAR) <= s->MaximumLength) s->Buffer[s->Length / sizeof(WCHAR)] = 0;
}

// The sum is taken in size_t, so it cannot wrap the way a USHORT would. When the text does not
// fit, the destination is left unchanged.
NTSTATUS AppendText(PUNICODE_STRING destination, std::u16string_view text) {
  const size_t bytes = text.size() * sizeof(WCHAR);
  if (destination->Length + bytes > destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  std::copy(text.begin(), text.end(), destination->Buffer + destination->Length / sizeof(WCHAR));
  destination->Length = USHORT(destination->Length + bytes);
  TerminateIfRoom(destination);
  return STATUS_SUCCESS;
}

}  // namespace

// The cap of 32766 characters keeps Length ≤ 0xFFFC and MaximumLength ≤ 0xFFFE, both within a
// USHORT. The string points at the caller's text rather than a copy. A null source gives a null
// buffer and zero lengths.
void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  constexpr size_t kMaxCharacters = 0xFFFC / sizeof(WCHAR);
  const size_t n = SourceString != nullptr ? ntk::WideLength(SourceString, kMaxCharacters) : 0;
  DestinationString->Buffer = const_cast<PWSTR>(SourceString);
  DestinationString->Length = USHORT(n * sizeof(WCHAR));
  DestinationString->MaximumLength = SourceString != nullptr ? USHORT((n + 1) * sizeof(WCHAR)) : 0;
}

// The cap of 0xFFFE keeps n + 1 within a USHORT.
void RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
  const size_t n = SourceString != nullptr ? std::min<size_t>(std::strlen(SourceString), 0xFFFE) : 0;
  DestinationString->Buffer = const_cast<PCHAR>(SourceString);
  DestinationString->Length = USHORT(n);
  DestinationString->MaximumLength = SourceString != nullptr ? USHORT(n + 1) : 0;
}

// Text that does not fit is cut short. For example, with 10 source characters and MaximumLength
// 12, six characters are copied and no terminator is written.
void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
  const auto text = ntk::View(SourceString);
  const size_t n = std::min<size_t>(text.size(), DestinationString->MaximumLength / sizeof(WCHAR));
  std::copy_n(text.begin(), n, DestinationString->Buffer);
  DestinationString->Length = USHORT(n * sizeof(WCHAR));
  TerminateIfRoom(DestinationString);
}

// A null source succeeds without changing the destination.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
  if (Source == nullptr) return STATUS_SUCCESS;
  return AppendText(Destination, {Source, ntk::WideLength(Source)});
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
  return AppendText(Destination, ntk::View(Source));
}

// Returns the difference of the first differing code units, or else the difference in lengths.
// Case-insensitively, "abc" against "ABD" gives 'C' - 'D' = -1.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  const auto a = ntk::View(String1);
  const auto b = ntk::View(String2);
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const char16_t x = CaseInSensitive ? ntk::UpcaseChar(a[i]) : a[i];
    const char16_t y = CaseInSensitive ? ntk::UpcaseChar(b[i]) : b[i];
    if (x != y) return LONG(x) - LONG(y);
  }
  return LONG(a.size()) - LONG(b.size());
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

// The buffer is handed to ExFreePool, so it must come from that pool. The string is then zeroed.
void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
  if (UnicodeString->Buffer != nullptr) ExFreePool(UnicodeString->Buffer);
  *UnicodeString = {};
}

// Returns the number of leading bytes that match, which is Length when all of them match.
SIZE_T RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length) {
  const auto* a = static_cast<const UCHAR*>(Source1);
  const auto* b = static_cast<const UCHAR*>(Source2);
  return SIZE_T(std::mismatch(a, a + Length, b).first - a);
}

// STATUS_NO_MEMORY is returned when the pool string cannot be made.
NTSTATUS RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString) {
  return ntk::MakePoolString(ntk::GuidText(Guid, true), GuidString) ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}
