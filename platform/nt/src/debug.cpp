// Debug output: DbgPrint text is gathered into complete lines that tests can read back.
// Text without a newline stays pending and is continued by the next print.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "nt_harness.h"
#include "nt_internal.h"

namespace ntk {
namespace {

struct DebugState {
  std::mutex mutex;
  std::string lines;  // the complete lines, each ended by its newline
  std::string pending;
  bool echo = false;
};

DebugState& State() {
  static DebugState state;
  return state;
}

bool EchoFromEnvironment() {
  const char* value = std::getenv("LUMACAP_DEBUG");
  return value != nullptr && std::string_view(value) == "1";
}

// Calls `visit` with each line of `text`, a run of lines each ended by its newline.
template <typename Visit>
void ForEachLine(std::string_view text, Visit visit) {
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    visit(text.substr(start, end - start));
  }
}

// Moves every complete line of the pending text into the captured lines.
void TakeCompleteLines(DebugState& state) {
  const size_t last = state.pending.rfind('\n');
  if (last == std::string::npos) return;
  const std::string_view complete = std::string_view(state.pending).substr(0, last + 1);
  if (state.echo) {
    ForEachLine(complete, [](std::string_view line) {
      std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());  // up to a NUL, as before
    });
  }
  state.lines += complete;
  state.pending.erase(0, last + 1);
}

}  // namespace

void ResetDebugState() {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  state.lines.clear();
  state.pending.clear();
  state.echo = EchoFromEnvironment();
}

}  // namespace ntk

ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, va_list arglist) {
  UNREFERENCED_PARAMETER(ComponentId);
  UNREFERENCED_PARAMETER(Level);
  auto& state = ntk::State();
  std::lock_guard lock(state.mutex);
  ntk::FormatV(state.pending, Format, arglist);
  ntk::TakeCompleteLines(state);
  return STATUS_SUCCESS;
}

ULONG DbgPrint(PCSTR Format, ...) {
  va_list args;
  va_start(args, Format);
  const ULONG status = vDbgPrintEx(0, 0, Format, args);
  va_end(args);
  return status;
}

namespace harness::nt {

std::vector<std::string> DebugLines() {
  auto& state = ntk::State();
  std::lock_guard lock(state.mutex);
  std::vector<std::string> lines;
  ntk::ForEachLine(state.lines, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

void ClearDebugLines() {
  auto& state = ntk::State();
  std::lock_guard lock(state.mutex);
  state.lines.clear();
  state.pending.clear();
}

size_t CountDebugLines(std::string_view line) {
  auto& state = ntk::State();
  std::lock_guard lock(state.mutex);
  size_t count = 0;
  ntk::ForEachLine(state.lines, [&](std::string_view kept) { count += kept == line; });
  return count;
}

bool HasDebugLine(std::string_view line) { return CountDebugLines(line) != 0; }

void SetDebugEcho(bool echo) {
  auto& state = ntk::State();
  std::lock_guard lock(state.mutex);
  state.echo = echo || ntk::EchoFromEnvironment();
}

}  // namespace harness::nt
