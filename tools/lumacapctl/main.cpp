// lumacapctl: runs the camera system on this machine.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "verbs.h"

namespace lumacapctl {

static std::vector<Verb>& Table() {
  static std::vector<Verb> verbs;
  return verbs;
}

bool RegisterVerb(const Verb& verb) {
  Table().push_back(verb);
  return true;
}

const std::vector<Verb>& Verbs() { return Table(); }

static void PrintUsage(FILE* out) {
  std::fprintf(out, "usage: lumacapctl VERB [options]\n\nverbs:\n");
  std::vector<Verb> verbs = Verbs();
  std::sort(verbs.begin(), verbs.end(), [](const Verb& a, const Verb& b) { return std::strcmp(a.name, b.name) < 0; });
  for (const Verb& v : verbs) std::fprintf(out, "  %-10s %s\n  %-10s   %s\n", v.name, v.summary, "", v.usage);
}

}  // namespace lumacapctl

int main(int argc, char** argv) {
  using namespace lumacapctl;
  if (argc < 2 || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "help")) {
    PrintUsage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  for (const Verb& v : Verbs()) {
    if (!std::strcmp(v.name, argv[1])) return v.run(std::vector<std::string>(argv + 2, argv + argc));
  }
  std::fprintf(stderr, "lumacapctl: unknown verb '%s'\n\n", argv[1]);
  PrintUsage(stderr);
  return 2;
}
