// Test face of the framework loader: what is bound, and a bind that fails on demand.
#pragma once

#include <string>

#include <wdfldr.h>

namespace harness::wdf {

struct Binding {
  bool bound = false;
  WDF_VERSION version{};
  std::u16string registry_path;
  int bind_calls = 0;
  int unbind_calls = 0;
};

Binding CurrentBinding();
void FailNextBind(NTSTATUS status);
void Reset();

}  // namespace harness::wdf
