// lumacapctl: runs the camera system on this machine.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <new>

#include "arguments.h"
#include "output_lock.h"
#include "session.h"
#include "state_lock.h"
#include "verbs.h"

namespace lumacapctl {

// The vector is a function-local static, constructed on first use, so a RegisterVerb call made
// from any static initializer finds it ready.
static std::vector<Verb>& Table() {
  static std::vector<Verb> verbs;
  return verbs;
}

// Returns true so that it can initialize a static. A name registered twice is listed twice, and
// FindVerb returns the first.
bool RegisterVerb(const Verb& verb) {
  Table().push_back(verb);
  return true;
}

const std::vector<Verb>& Verbs() { return Table(); }

static const Verb* FindVerb(const std::string& name) {
  for (const Verb& v : Verbs()) {
    if (name == v.name) return &v;
  }
  return nullptr;
}

static void PrintUsage(FILE* out) {
  std::fprintf(out, "usage: lumacapctl [global options] VERB [options]\n       lumacapctl help [VERB]\n\nverbs:\n");
  // Sorts a copy, so listing the verbs by name leaves the registration order that FindVerb
  // searches untouched.
  std::vector<Verb> verbs = Verbs();
  std::sort(verbs.begin(), verbs.end(), [](const Verb& a, const Verb& b) { return std::strcmp(a.name, b.name) < 0; });
  for (const Verb& v : verbs) std::fprintf(out, "  %-10s %s\n", v.name, v.summary);
  std::fprintf(out, "\n%s", GlobalOptionsHelp().c_str());
  // The verbs that take fewer, grouped by what they take: "(register and thumbnail take --state only)".
  std::map<unsigned, std::vector<std::string>> fewer;
  for (const Verb& v : verbs) {
    // Verbs are keyed by their globals mask, so verbs that accept the same subset share one line.
    // The map prints these lines in ascending mask order.
    if (v.globals != kAllGlobalOptions) fewer[v.globals].push_back(v.name);
  }
  for (const auto& [globals, names] : fewer) {
    std::string list;
    // Joins the names with commas and a final "and", so a, b, c give "a, b and c". A single name
    // stands alone and takes the verb "takes".
    for (size_t i = 0; i < names.size(); ++i) list += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    std::fprintf(out, "  (%s take%s %s only)\n", list.c_str(), names.size() == 1 ? "s" : "",
                 GlobalOptionNames(globals).c_str());
  }
}

static int Help(const std::vector<std::string>& args) {
  if (args.empty()) {
    PrintUsage(stdout);
    return 0;
  }
  const Verb* verb = FindVerb(args[0]);
  if (!verb) {
    std::fprintf(stderr, "lumacapctl help: unknown verb '%s'\n", args[0].c_str());
    return 2;
  }
  if (args.size() > 1) {
    std::fprintf(stderr, "lumacapctl help: '%s' is not an option of help (usage: lumacapctl help [VERB])\n",
                 args[1].c_str());
    return 2;
  }
  // Only the global options the verb takes: it refuses the others.
  const std::string globals = GlobalOptionsHelp(verb->globals);
  // The blank line before the globals block is printed only when the verb accepts some global
  // options.
  std::printf("usage: lumacapctl %s %s\n\n%s\n%s%s", verb->name, verb->usage, verb->summary, globals.empty() ? "" : "\n",
              globals.c_str());
  return 0;
}

}  // namespace lumacapctl

int main(int argc, char** argv) {
  using namespace lumacapctl;
  // `--out=a.y4m` reads as `--out a.y4m` for every verb and global option.
  std::vector<std::string> args = SplitOptionValues({argv + 1, argv + argc});
  // "-h" or "--help" as the first word reads as the help verb, before the global options are
  // moved.
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) args[0] = "help";
  std::string error;
  if (!MoveLeadingGlobalOptions(args, &error)) {
    std::fprintf(stderr, "lumacapctl: %s\n\n", error.c_str());
    PrintUsage(stderr);
    return 2;
  }
  // Once the leading global options are moved, a first word that still starts with "-" is an
  // option with no verb.
  if (args.empty() || args[0].rfind("-", 0) == 0) {
    PrintUsage(stderr);
    return 2;
  }
  const std::string name = args[0];
  args.erase(args.begin());
  if (name == "help") return Help(args);
  const Verb* verb = FindVerb(name);
  if (!verb) {
    std::fprintf(stderr, "lumacapctl: unknown verb '%s'\n\n", name.c_str());
    PrintUsage(stderr);
    return 2;
  }
  // A verb reports its own errors; anything that escapes one still ends in a line, not an abort.
  SetRunVerb(name);
  try {
    const int status = verb->run(args);
    // A verb that failed after a state folder or output was refused exits with the busy status, so
    // a caller can tell contention apart from other failures.
    if (status != 0 && (StateBusy() || OutputBusy())) return kStateBusyExitStatus;
    // A verb that returns 0 still exits with 1 when LateFailure reports a failure after it.
    return status == 0 && LateFailure() ? 1 : status;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "lumacapctl %s: out of memory\n", name.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lumacapctl %s: %s\n", name.c_str(), e.what());
  }
  // This is reached only after an exception has been caught and reported.
  return 1;
}
