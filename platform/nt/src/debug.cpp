// Debug output: DbgPrint text is gathered into complete lines that tests can read back.
// Text without a newline stays pending and is continued by the next print.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "nt_harness.h"
#include "nt_internal.h"

namespace ntk {
namespace {

struct DebugState {
  std::mutex mutex;
  std::vector<std::string> lines;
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

// Moves every complete line of the pending text into the captured lines.
void TakeCompleteLines(DebugState& state) {
  size_t start = 0;
  for (size_t end; (end = state.pending.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = state.pending.substr(start, end - start);
    if (state.echo) std::fprintf(stderr, "%s\n", line.c_str());
    state.lines.push_back(std::move(line));
  }
  state.pending.erase(0, start);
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
  std::string text = ntk::FormatV(Format, arglist);
  auto& state = ntk::State();
  std::lock_guard lock(state.mutex);
  state.pending += text;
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
  return state.lines;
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
  return size_t(std::count(state.lines.begin(), state.lines.end(), line));
}

bool HasDebugLine(std::string_view line) { return CountDebugLines(line) != 0; }

void SetDebugEcho(bool echo) {
  auto& state = ntk::State();
  std::lock_guard lock(state.mutex);
  state.echo = echo || ntk::EchoFromEnvironment();
}

}  // namespace harness::nt
