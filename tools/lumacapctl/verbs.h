// The command line's verbs. Each cmd_*.cpp registers its verbs with LUMACAP_VERB.
#pragma once

#include <string>
#include <vector>

namespace lumacapctl {

using VerbMain = int (*)(const std::vector<std::string>& args);

// The global options, a bit each: which of them a verb takes.
enum GlobalOption : unsigned {
  kStateOption = 1u << 0,
  kBuildOption = 1u << 1,
  kCameraOption = 1u << 2,
  kTraceOption = 1u << 3,
  kFastOption = 1u << 4,
  kAllGlobalOptions = kStateOption | kBuildOption | kCameraOption | kTraceOption | kFastOption,
};

struct Verb {
  const char* name;
  const char* usage;    // one line: arguments and options
  const char* summary;  // one line: what it does
  VerbMain run;
  unsigned globals = kAllGlobalOptions;  // the global options it takes (its help shows those only)
};

bool RegisterVerb(const Verb& verb);
const std::vector<Verb>& Verbs();

}  // namespace lumacapctl

#define LUMACAP_VERB_CAT2(a, b) a##b
#define LUMACAP_VERB_CAT(a, b) LUMACAP_VERB_CAT2(a, b)
#define LUMACAP_VERB(name, usage, summary, fn)                                      \
  static const bool LUMACAP_VERB_CAT(lumacap_verb_registered_, __LINE__) =          \
      ::lumacapctl::RegisterVerb(::lumacapctl::Verb{name, usage, summary, fn})
// A verb that takes only some of the global options (`globals`, GlobalOption bits).
#define LUMACAP_VERB_TAKING(name, usage, summary, globals, fn)                      \
  static const bool LUMACAP_VERB_CAT(lumacap_verb_registered_, __LINE__) =          \
      ::lumacapctl::RegisterVerb(::lumacapctl::Verb{name, usage, summary, fn, globals})
