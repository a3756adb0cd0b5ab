// The framework loader: records the one binding a driver image makes.
#include <mutex>

#include "wdf_harness.h"

namespace {

// A single instance is shared by the loader calls and the harness functions, and every access
// takes the mutex. The address of globals_token is the globals value that bind hands out.
struct LoaderState {
  std::mutex mutex;
  harness::wdf::Binding binding;
  NTSTATUS fail_next = STATUS_SUCCESS;
  int globals_token = 0;
};

LoaderState& State() {
  // The state is allocated once and never deleted, so it is not destroyed at process exit.
  static LoaderState* state = new LoaderState;
  return *state;
}

std::u16string Text(PCUNICODE_STRING s) {
  // UNICODE_STRING Length is in bytes and is divided by the WCHAR size. A null string or a null
  // buffer gives empty text.
  return s && s->Buffer ? std::u16string(s->Buffer, s->Length / sizeof(WCHAR)) : std::u16string();
}

}  // namespace

NTSTATUS WdfVersionBind(PDRIVER_OBJECT, PUNICODE_STRING RegistryPath, PWDF_BIND_INFO BindInfo,
                        PWDF_COMPONENT_GLOBALS ComponentGlobals) {
  LoaderState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Every call is counted, including failed and rejected ones.
  s.binding.bind_calls++;
  // An injected failure is returned exactly once and cleared, before any parameter check.
  if (s.fail_next != STATUS_SUCCESS) {
    NTSTATUS status = s.fail_next;
    s.fail_next = STATUS_SUCCESS;
    return status;
  }
  // A rejected bind leaves the binding and the globals untouched.
  if (!BindInfo || !ComponentGlobals || BindInfo->Version.Major != 1) return STATUS_INVALID_PARAMETER;
  s.binding.bound = true;
  s.binding.version = BindInfo->Version;
  s.binding.registry_path = Text(RegistryPath);
  *ComponentGlobals = &s.globals_token;
  return STATUS_SUCCESS;
}

NTSTATUS WdfVersionUnbind(PUNICODE_STRING, PWDF_BIND_INFO, WDF_COMPONENT_GLOBALS ComponentGlobals) {
  LoaderState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.binding.unbind_calls++;
  // Unbind succeeds only while bound and only with the token address that bind returned.
  if (!s.binding.bound || ComponentGlobals != &s.globals_token) return STATUS_INVALID_PARAMETER;
  s.binding.bound = false;
  return STATUS_SUCCESS;
}

// Class binding always succeeds and records nothing.
NTSTATUS WdfVersionBindClass(PWDF_BIND_INFO, WDF_COMPONENT_GLOBALS, PWDF_CLASS_BIND_INFO) { return STATUS_SUCCESS; }

void WdfVersionUnbindClass(PWDF_BIND_INFO, WDF_COMPONENT_GLOBALS, PWDF_CLASS_BIND_INFO) {}

namespace harness::wdf {

Binding CurrentBinding() {
  std::lock_guard<std::mutex> lock(State().mutex);
  // The binding is returned as a copy taken under the lock.
  return State().binding;
}

void FailNextBind(NTSTATUS status) {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().fail_next = status;
}

void Reset() {
  std::lock_guard<std::mutex> lock(State().mutex);
  // Both counters and the recorded binding are cleared, and so is any pending failure.
  State().binding = Binding{};
  State().fail_next = STATUS_SUCCESS;
}

}  // namespace harness::wdf
