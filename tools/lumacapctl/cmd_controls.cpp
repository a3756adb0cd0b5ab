// lumacapctl controls / get / set: the camera's standard controls by readable name, through
// the property requests an application makes (so each shows in --trace as the UVC request it
// becomes). Every name and value is checked before anything is sent.
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "arguments.h"
#include "property_client.h"
#include "session.h"
#include "verbs.h"

namespace lumacapctl {
namespace {

// A started camera with its filter open, for one verb.
class ControlSession {
 public:
  ControlSession(const char* verb, const GlobalOptions& options) : verb_(verb), session_(options) {}
  ~ControlSession() {
    if (filter_) harness::ks::CloseFilter(filter_);
  }
  bool Open() {
    std::string error;
    if (!session_.Start(&error)) return Fail(error);
    NTSTATUS status = harness::ks::OpenFilter(session_.Device().top, u"GLOBAL", &filter_);
    if (!NT_SUCCESS(status)) return Fail("cannot open the camera's filter: " + StatusText(status));
    return true;
  }
  bool Fail(const std::string& message) {
    std::fprintf(stderr, "lumacapctl %s: %s\n", verb_, message.c_str());
    return false;
  }
  harness::ks::FilterHandle Filter() { return filter_; }
  // Closes the filter and ends the run (Session::Finish): false when the registry was not saved.
  bool Finish(std::string* save_error) {
    if (filter_) harness::ks::CloseFilter(filter_);
    filter_ = nullptr;
    return session_.Finish(save_error);
  }

 private:
  const char* verb_;
  Session session_;
  harness::ks::FilterHandle filter_ = nullptr;
};

std::string KnownNames() {
  std::string names;
  for (const ControlName& c : ControlNames()) names += (names.empty() ? "" : ", ") + std::string(c.name);
  return names;
}

std::string UnknownControl(const std::string& name) {
  return "unknown control '" + name + "' (known: " + KnownNames() + ")";
}

// The global options, then the verb's own words, among which only its `flags` may look like
// options; false with a message on a bad option.
bool TakeOptions(const char* verb, const std::vector<std::string>& arguments, std::initializer_list<std::string_view> flags,
                 GlobalOptions* options, std::vector<std::string>* words) {
  *words = arguments;
  options->fast = true;
  std::string error;
  if (!ParseGlobalOptions(*words, options, &error)) {
    std::fprintf(stderr, "lumacapctl %s: %s\n", verb, error.c_str());
    return false;
  }
  for (const std::string& w : *words) {
    if (w.rfind("-", 0) == 0 && std::find(flags.begin(), flags.end(), w) == flags.end()) {
      std::fprintf(stderr, "lumacapctl %s: %s\n", verb, NotAnOption(verb, w).c_str());
      return false;
    }
  }
  return true;
}

struct Listed {
  const ControlName* control;
  ControlRange range;
  ControlValue value;
};

constexpr const char* kAntiFlicker = "the driver's automatic anti-flicker";

// Why no manual value of the control takes, or empty when one does.
std::string Refusal(const Listed& l) {
  if (!KeptAutomatic(*l.control, l.value)) return {};
  return std::string("the camera keeps ") + l.control->name + " automatic and this control cannot turn that off";
}

nlohmann::json AsJson(const Listed& l) {
  nlohmann::json j = {{"name", l.control->name}, {"set", SetName(l.control->set)}, {"set_guid", GuidString(l.control->set)},
                      {"id", l.control->id},     {"min", l.range.min},             {"max", l.range.max},
                      {"step", l.range.step},    {"default", l.range.def},         {"value", l.value.value}};
  j["auto"] = HasAutoMode(*l.control, l.value) ? nlohmann::json(AutoModeOn(*l.control, l.value)) : nlohmann::json(nullptr);
  if (l.control->auto_kind == AutoKind::ZeroValue) j["anti_flicker"] = DriverAntiFlicker(*l.control, l.value);
  const std::string refusal = Refusal(l);
  j["settable"] = refusal.empty();
  if (!refusal.empty()) j["refusal"] = refusal;
  if (!NT_SUCCESS(l.value.status)) j["status"] = StatusText(l.value.status);
  return j;
}

std::string AsLine(const Listed& l) {
  char head[64];
  std::snprintf(head, sizeof(head), "%-22s %s %u", l.control->name, SetName(l.control->set).c_str(),
                static_cast<unsigned>(l.control->id));
  char line[256];
  if (KeptAutomatic(*l.control, l.value)) {
    // No range to offer: a value from it would not take.
    std::snprintf(line, sizeof(line), "%-40s: automatic, kept by the camera (no manual value) value=%d", head,
                  l.value.value);
  } else {
    std::snprintf(line, sizeof(line), "%-40s: min=%d max=%d step=%d default=%d value=%d", head, l.range.min,
                  l.range.max, l.range.step, l.range.def, l.value.value);
  }
  std::string text = line;
  if (HasAutoMode(*l.control, l.value) && !KeptAutomatic(*l.control, l.value)) {
    text += AutoModeOn(*l.control, l.value) ? " auto=on" : " auto=off";
  }
  if (l.control->auto_kind == AutoKind::ZeroValue) text += std::string(" (0: ") + kAntiFlicker + ")";
  if (!NT_SUCCESS(l.value.status)) text += " (" + StatusText(l.value.status) + ")";
  return text + "\n";
}

// NAME=VALUE as get and set print it, with what the value means when a mode sets it.
std::string Shown(const ControlName& control, const ControlValue& value) {
  std::string text = std::string(control.name) + "=" + std::to_string(value.value);
  if (AutoModeOn(control, value)) text += " (auto)";
  if (DriverAntiFlicker(control, value)) text += std::string(" (") + kAntiFlicker + ")";
  return text;
}

int Controls(const std::vector<std::string>& arguments) {
  GlobalOptions options;
  std::vector<std::string> words;
  if (!TakeOptions("controls", arguments, {"--json"}, &options, &words)) return 2;
  bool json_output = false;
  for (const std::string& w : words) {
    if (w != "--json") {
      std::fprintf(stderr, "lumacapctl controls: %s\n", NotAnOption("controls", w).c_str());
      return 2;
    }
    json_output = true;
  }
  ControlSession session("controls", options);
  if (!session.Open()) return 1;
  nlohmann::json list = nlohmann::json::array();
  std::string text;
  for (const ControlName& control : ControlNames()) {
    Listed l{&control, DescribeControl(session.Filter(), control), {}};
    if (!l.range.present) continue;
    l.value = GetControl(session.Filter(), control);
    list.push_back(AsJson(l));
    text += AsLine(l);
  }
  std::fputs(json_output ? (list.dump(2) + "\n").c_str() : text.c_str(), stdout);
  return 0;
}

// A name the filter offers; false with the message.
bool Resolve(ControlSession& session, const std::string& name, const ControlName** control, ControlRange* range) {
  *control = FindControl(name);
  if (!*control) return session.Fail(UnknownControl(name));
  *range = DescribeControl(session.Filter(), **control);
  if (!range->present) return session.Fail(name + ": the camera has no such control (" + StatusText(range->status) + ")");
  return true;
}

int GetVerb(const std::vector<std::string>& arguments) {
  GlobalOptions options;
  std::vector<std::string> names;
  if (!TakeOptions("get", arguments, {}, &options, &names)) return 2;
  if (names.empty()) {
    std::fprintf(stderr, "lumacapctl get: name at least one control (%s)\n", KnownNames().c_str());
    return 2;
  }
  for (const std::string& name : names) {
    if (FindControl(name)) continue;
    std::fprintf(stderr, "lumacapctl get: %s\n", UnknownControl(name).c_str());
    return 2;
  }
  ControlSession session("get", options);
  if (!session.Open()) return 1;
  std::vector<const ControlName*> controls;
  for (const std::string& name : names) {
    const ControlName* control = nullptr;
    ControlRange range;
    if (!Resolve(session, name, &control, &range)) return 1;
    controls.push_back(control);
  }
  for (const ControlName* control : controls) {
    ControlValue value = GetControl(session.Filter(), *control);
    if (!NT_SUCCESS(value.status)) return session.Fail(std::string(control->name) + ": " + StatusText(value.status)), 1;
    std::printf("%s\n", Shown(*control, value).c_str());
  }
  return 0;
}

struct Assignment {
  std::string word;  // NAME=VALUE as given
  const ControlName* control;
  bool automatic;
  int32_t value;
};

// The form of NAME=VALUE or NAME=auto, before the camera is started: a known name and a
// decimal whole number or "auto". A word without its form is a usage error.
bool CheckAssignmentForm(const std::string& word, std::string* error) {
  const size_t eq = word.find('=');
  if (eq == std::string::npos) return *error = "expected NAME=VALUE, not '" + word + "'", false;
  const std::string name = word.substr(0, eq), text = word.substr(eq + 1);
  if (!FindControl(name)) return *error = UnknownControl(name), false;
  int64_t value = 0;
  if (text != "auto" && !ParseInteger(text, INT32_MIN, INT32_MAX, &value)) {
    return *error = BadValue(name, text, "a whole number or auto"), false;
  }
  return true;
}

// NAME=VALUE or NAME=auto (of the form CheckAssignmentForm took), checked against the control's
// range and step and against an automatic mode the camera keeps.
bool ParseAssignment(ControlSession& session, const std::string& word, Assignment* a) {
  const size_t eq = word.find('=');
  a->word = word;
  const std::string name = word.substr(0, eq), text = word.substr(eq + 1);
  ControlRange range;
  if (!Resolve(session, name, &a->control, &range)) return false;
  a->automatic = text == "auto";
  if (a->automatic) {
    if (!a->control->auto_settable) return session.Fail(name + ": no automatic mode can be set through this control");
    a->value = 0;
    return true;
  }
  int64_t value = 0;
  if (!ParseInteger(text, INT32_MIN, INT32_MAX, &value)) {
    return session.Fail(BadValue(name, text, "a whole number or auto"));
  }
  if (value < range.min || value > range.max) {
    return session.Fail(name + "=" + text + " is out of range (" + std::to_string(range.min) + " to " +
                        std::to_string(range.max) + ")");
  }
  int64_t below = 0, above = 0;
  if (!OnStep(range, value, &below, &above)) {
    std::string nearest = std::to_string(below) + (above <= range.max ? " or " + std::to_string(above) : "");
    return session.Fail(name + "=" + text + " is off the control's step of " + std::to_string(range.step) + " from " +
                        std::to_string(range.min) + " (nearest: " + nearest + ")");
  }
  const Listed now{a->control, range, GetControl(session.Filter(), *a->control)};
  const std::string refusal = Refusal(now);
  if (!refusal.empty()) return session.Fail(name + ": " + refusal + ", so a manual value would not take");
  a->value = static_cast<int32_t>(value);
  return true;
}

NTSTATUS Apply(ControlSession& session, const Assignment& a) {
  if (!a.automatic) return SetControl(session.Filter(), *a.control, a.value, false);
  if (a.control->auto_kind == AutoKind::ZeroValue) return SetControl(session.Filter(), *a.control, 0, false);
  ControlValue now = GetControl(session.Filter(), *a.control);  // the manual value stays as it is
  return SetControl(session.Filter(), *a.control, now.value, true);
}

// Sends one assignment and reads the control back: the line that tells it was set, or false
// with why it was not.
bool SetOne(ControlSession& session, const Assignment& a, std::string* line, std::string* error) {
  NTSTATUS status = Apply(session, a);
  if (!NT_SUCCESS(status)) {
    *error = std::string(a.control->name) + ": " + StatusText(status);
    return false;
  }
  ControlValue now = GetControl(session.Filter(), *a.control);
  if (!a.automatic && now.value != a.value) {
    // Accepted but not held: never reported as set.
    *error = a.word + " did not take: the camera reads " + std::to_string(now.value);
    return false;
  }
  if (a.automatic && AutoModeOn(*a.control, now)) {
    // The camera sets the value from now on: what it reads now is not kept for the next run.
    *line = std::string(a.control->name) + "=auto (the camera sets the value; it reads " + std::to_string(now.value) +
            " now)";
  } else {
    *line = Shown(*a.control, now);
  }
  return true;
}

// "a=1, b=2": the assignments' words from `first` up to `last`.
std::string Words(const std::vector<Assignment>& assignments, size_t first, size_t last) {
  std::string words;
  for (size_t i = first; i < last; ++i) words += (words.empty() ? "" : ", ") + assignments[i].word;
  return words;
}

// Every assignment is checked before any is sent, so that a refused one leaves the camera and
// the saved settings as they were. The camera may still refuse one the checks let through:
// the ones before it stay set and the rest are not sent. A value's line is printed only once
// the registry holding it is saved.
int SetVerb(const std::vector<std::string>& arguments) {
  GlobalOptions options;
  std::vector<std::string> words;
  if (!TakeOptions("set", arguments, {}, &options, &words)) return 2;
  if (words.empty()) {
    std::fprintf(stderr, "lumacapctl set: give at least one NAME=VALUE\n");
    return 2;
  }
  for (const std::string& word : words) {
    std::string error;
    if (!CheckAssignmentForm(word, &error)) return std::fprintf(stderr, "lumacapctl set: %s\n", error.c_str()), 2;
  }
  ControlSession session("set", options);
  if (!session.Open()) return 1;
  std::vector<Assignment> assignments;
  for (const std::string& word : words) {
    Assignment a{};
    if (!ParseAssignment(session, word, &a)) return 1;
    assignments.push_back(a);
  }
  std::vector<std::string> lines;
  std::string error;
  size_t set = 0;
  for (std::string line; set < assignments.size() && SetOne(session, assignments[set], &line, &error); ++set) {
    lines.push_back(line);
  }
  std::string save_error;
  const bool saved = session.Finish(&save_error);
  const bool all = set == assignments.size();
  if (!all) session.Fail(error);
  if (!all && assignments.size() > 1) {
    session.Fail("not set: " + Words(assignments, set, assignments.size()) +
                 (set && saved ? "; set and saved: " + Words(assignments, 0, set) : std::string()));
  }
  if (!saved) return session.Fail(save_error + (set ? "; not saved: " + Words(assignments, 0, set) : std::string())), 1;
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  return all ? 0 : 1;
}

LUMACAP_VERB("controls", "[--json] [global options]",
             "list the camera's controls: property set and id, range, default, value and automatic mode", Controls);
LUMACAP_VERB("get", "NAME... [global options]", "show controls by name (brightness, exposure, pan, ...)", GetVerb);
LUMACAP_VERB("set", "NAME=VALUE|NAME=auto... [global options]",
             "set controls by name; a value off the control's range or step, or for a control the camera "
             "keeps automatic, is refused before anything is sent",
             SetVerb);

}  // namespace
}  // namespace lumacapctl
