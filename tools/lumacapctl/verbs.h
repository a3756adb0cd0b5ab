// The command line's verbs. Each cmd_*.cpp registers its verbs with LUMACAP_VERB.
#pragma once

#include <string>
#include <vector>

namespace lumacapctl {

using VerbMain = int (*)(const std::vector<std::string>& args);

struct Verb {
  const char* name;
  const char* usage;    // one line: arguments and options
  const char* summary;  // one line: what it does
  VerbMain run;
};

bool RegisterVerb(const Verb& verb);
const std::vector<Verb>& Verbs();

}  // namespace lumacapctl

#define LUMACAP_VERB_CAT2(a, b) a##b
#define LUMACAP_VERB_CAT(a, b) LUMACAP_VERB_CAT2(a, b)
#define LUMACAP_VERB(name, usage, summary, fn)                                      \
  static const bool LUMACAP_VERB_CAT(lumacap_verb_registered_, __LINE__) =          \
      ::lumacapctl::RegisterVerb(::lumacapctl::Verb{name, usage, summary, fn})
