// Result codes printed by name beside their number, from a constant table of names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace lumacapctl {

struct CodeName {
  uint32_t code;
  const char* name;
};

#define LUMACAP_CODE_NAME(c) {static_cast<uint32_t>(c), #c}

// "NAME (0x%08X)" for the first entry with the code; an unknown code as its number alone.
template <size_t N>
std::string CodeText(uint32_t code, const CodeName (&names)[N]) {
  char number[16];
  std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(code));
  for (const CodeName& entry : names) {
    if (entry.code == code) return std::string(entry.name) + " (" + number + ")";
  }
  return number;
}

}  // namespace lumacapctl
