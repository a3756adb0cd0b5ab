#include "rate_text.h"

#include <cstdio>

namespace lumacapctl {

std::string RateText(double rate) {
  // Two decimals, or two past the first figure below 1; no trailing zeros, never an exponent.
  int decimals = 2;
  for (double r = rate; r > 0 && r < 1 && decimals < 9; r *= 10) ++decimals;
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, rate);
  std::string out = text;
  out.erase(out.find_last_not_of('0') + 1);
  if (out.back() == '.') out.pop_back();
  return out;
}

}  // namespace lumacapctl
