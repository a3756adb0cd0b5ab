// lumacapctl property list|get|set: the raw property surface of the camera's filter. Every set
// by name or GUID (the extension units' sets by their GUID), an item id, and a value or the
// data buffer's bytes in hex; the private sets and the extension-unit pass-through included.
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "arguments.h"
#include "camera/profile.h"
#include "device_records.h"
#include "ks_harness.h"
#include "property_client.h"
#include "session.h"
#include "verbs.h"

namespace lumacapctl {
namespace {

constexpr size_t kValueOffset = 24;  // Value of the standard, private and zoom records
// An item counts as a record when its MinData reaches kFlagsOffset. The four --flags bytes go at
// this offset, so a buffer must hold at least 32 bytes to carry them.
constexpr size_t kFlagsOffset = 28;
// Caps both --size and the length a size query reports.
constexpr ULONG kMaxData = 65536;

// Returns 2, the usage-error exit status, so callers can return its result directly.
int Usage(const char* message) {
  std::fprintf(stderr, "lumacapctl property: %s\n", message);
  return 2;
}

// Reads the driver's device extension by casting the KS device's Context to a PDEVICE_CONTEXT.
// Listing and item lookup walk its filter automation table directly rather than querying the
// filter.
PDEVICE_EXTENSION DevExtOf(host::Device& device) {
  PKSDEVICE ks_device = harness::ks::DeviceOf(device.top);
  return &static_cast<PDEVICE_CONTEXT>(ks_device->Context)->DevExt;
}

// Searches every set whose GUID matches and returns the first item with the id, or nullptr.
// has_set lets the caller tell "no such set" apart from "no such item", since both end in nullptr.
const KSPROPERTY_ITEM* FindItem(PDEVICE_EXTENSION pDevExt, const GUID& set, ULONG id, bool* has_set) {
  const KSAUTOMATION_TABLE& table = pDevExt->m_FilterAutomation;
  *has_set = false;
  for (ULONG i = 0; i < table.PropertySetsCount; ++i) {
    const KSPROPERTY_SET& s = table.PropertySets[i];
    if (!IsEqualGUID(*s.Set, set)) continue;
    *has_set = true;
    for (ULONG k = 0; k < s.PropertiesCount; ++k) {
      if (s.PropertyItem[k].PropertyId == id) return &s.PropertyItem[k];
    }
  }
  return nullptr;
}

// Gives "get", "set", "get,set", or an empty string when the item has neither handler.
std::string Access(const KSPROPERTY_ITEM& item) {
  return std::string(item.GetPropertyHandler ? "get" : "") + (item.GetPropertyHandler && item.SetPropertyHandler ? "," : "") +
         (item.SetPropertyHandler ? "set" : "");
}

// Lists the automation table as declared: each set with its items' access and their minimum
// property and data sizes. No request is sent. Text and JSON are built in the same pass, and the
// set at index PROPERTY_SET_COUNT is labelled "(also node 0)".
int List(Session& session, bool json_output) {
  PDEVICE_EXTENSION pDevExt = DevExtOf(session.Device());
  const KSAUTOMATION_TABLE& table = pDevExt->m_FilterAutomation;
  nlohmann::json sets = nlohmann::json::array();
  std::string text;
  for (ULONG i = 0; i < table.PropertySetsCount; ++i) {
    const KSPROPERTY_SET& s = table.PropertySets[i];
    nlohmann::json items = nlohmann::json::array();
    text += SetName(*s.Set) + " " + GuidString(*s.Set) + (i == PROPERTY_SET_COUNT ? " (also node 0)" : "") + "\n";
    for (ULONG k = 0; k < s.PropertiesCount; ++k) {
      const KSPROPERTY_ITEM& item = s.PropertyItem[k];
      items.push_back({{"id", item.PropertyId}, {"access", Access(item)}, {"property_size", item.MinProperty},
                       {"data_size", item.MinData}});
      char line[96];
      std::snprintf(line, sizeof(line), "  id %-3u %-8s property %u bytes, data %u bytes\n", static_cast<unsigned>(item.PropertyId),
                    Access(item).c_str(), static_cast<unsigned>(item.MinProperty), static_cast<unsigned>(item.MinData));
      text += line;
    }
    sets.push_back({{"name", SetName(*s.Set)}, {"guid", GuidString(*s.Set)}, {"items", items}});
  }
  std::fputs(json_output ? (sets.dump(2) + "\n").c_str() : text.c_str(), stdout);
  return 0;
}

// Each has_ flag records whether its option was given, because a zero value, flags or size is
// valid input. `set` is true for the set action and false for get.
struct Request {
  bool set = false;
  GUID guid{};
  ULONG id = 0;
  bool node = false;
  bool has_value = false;
  int32_t value = 0;
  bool has_flags = false;
  uint32_t flags = 0;
  bool has_hex = false;
  std::vector<uint8_t> hex;
  bool has_size = false;
  uint32_t size = 0;
  bool json = false;
};

// w[0] is get or set, w[1] the set's name or GUID, and w[2] the item id. The words after these may
// come in any order.
bool ParseRequest(const std::vector<std::string>& w, Request* r, std::string* error) {
  if (w.size() < 3) return *error = "usage: property get|set SET ID [VALUE|--hex BYTES] [--size N] [--flags F] [--node]", false;
  r->set = w[0] == "set";
  if (!ParseSet(w[1], &r->guid)) return *error = "unknown property set '" + w[1] + "' (a name or {GUID}; see property list)", false;
  uint32_t id = 0;
  if (!ParseUnsigned(w[2], 0, 0xFFFFFFFF, &id)) return *error = BadValue("ID", w[2], "a number"), false;
  r->id = id;
  for (size_t i = 3; i < w.size(); ++i) {
    const std::string& a = w[i];
    // An option placed last without its value fails its own branch and the VALUE branch, since it
    // starts with "--". It then reaches the "needs a value" error below.
    bool has_next = i + 1 < w.size();
    if (a == "--node") {
      r->node = true;
    } else if (a == "--json") {
      r->json = true;
    } else if (a == "--hex" && has_next) {
      try {
        r->hex = camera::ParseHexBytes(w[++i]);
      } catch (const std::exception& e) {
        return *error = std::string("--hex: ") + e.what(), false;
      }
      r->has_hex = true;
    } else if (a == "--size" && has_next) {
      if (!ParseUnsigned(w[++i], 0, kMaxData, &r->size)) return *error = BadValue("--size", w[i], "0 to 65536"), false;
      r->has_size = true;
    } else if (a == "--flags" && has_next) {
      if (!ParseUnsigned(w[++i], 0, 0xFFFFFFFF, &r->flags)) return *error = BadValue("--flags", w[i], "a number"), false;
      r->has_flags = true;
    } else if (!r->has_value && !a.starts_with("--")) {
      int64_t v = 0;
      if (!ParseInteger(a, INT32_MIN, UINT32_MAX, &v)) return *error = BadValue("VALUE", a, "a 32-bit number"), false;
      r->value = static_cast<int32_t>(v);
      r->has_value = true;
    } else if ((a == "--hex" || a == "--size" || a == "--flags") && !has_next) {
      return *error = "option " + a + " needs a value", false;
    } else {
      return *error = NotAnOption("property", a), false;
    }
  }
  // --hex is the item's whole data: a VALUE besides would be written over part of it.
  if (r->has_value && r->has_hex) {
    return *error = "property " + w[0] + " " + w[1] + " " + w[2] + ": give the VALUE or --hex BYTES, not both", false;
  }
  // A set with no data would send the item's bytes as zeros: say so rather than set 0.
  if (r->set && !r->has_value && !r->has_hex && !(r->has_size && r->size == 0)) {
    // Only an explicit --size 0, which asks for an empty data buffer, lets a set go through
    // without VALUE or --hex.
    return *error = "property set " + w[1] + " " + w[2] + ": give the VALUE or --hex BYTES to set", false;
  }
  return true;
}

// Lowercase two-digit bytes separated by spaces, e.g. {0x0a, 0xff} gives "0a ff". An empty input
// gives an empty string.
std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char b[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(b, sizeof(b), "%02x", bytes[i]);
    text += (i ? " " : "") + std::string(b);
  }
  return text;
}

// The item's data length: its own, or what a size query answers; 0 when neither tells.
size_t ItemDataSize(harness::ks::FilterHandle filter, const KSPROPERTY_ITEM& item, const Request& r,
                    const std::vector<uint8_t>& property, ULONG flags) {
  // Otherwise it sends a get with an empty data buffer. Only STATUS_BUFFER_OVERFLOW is read as an
  // answer, and its byte count is capped at kMaxData; any other status gives 0.
  if (item.MinData) return item.MinData;
  std::vector<uint8_t> none;
  harness::ks::PropertyResult query = harness::ks::GetProperty(filter, r.guid, r.id, flags, property, none);
  return query.status == STATUS_BUFFER_OVERFLOW ? std::min<size_t>(query.bytes, kMaxData) : 0;
}

// The data buffer's length: --size, else the item's own; the --hex bytes for an item whose
// length nothing tells.
size_t DataSize(harness::ks::FilterHandle filter, const KSPROPERTY_ITEM& item, const Request& r,
                const std::vector<uint8_t>& property, ULONG flags) {
  // Example: an item with MinData 0 whose size query gives nothing, sent with three --hex bytes,
  // gets size 3. Exchange's length check then passes.
  if (r.has_size) return r.size;
  const size_t own = ItemDataSize(filter, item, r, property, flags);
  return own ? own : r.hex.size();
}

// The data's bytes: --hex first, then VALUE (at offset 24 of a record; little-endian at 0
// of a raw buffer) and --flags (offset 28).
std::vector<uint8_t> DataBytes(const KSPROPERTY_ITEM& item, const Request& r, size_t size) {
  // Builds the buffer in layers: zeros first, then the --hex bytes, then VALUE over them, then
  // --flags. VALUE is written only when the buffer reaches past its offset, and at most the four
  // bytes that fit. A 2-byte raw buffer keeps only the first two bytes of the value. Whether VALUE
  // goes at 24 depends on the item's MinData, not on --size.
  std::vector<uint8_t> data(size, 0);
  if (size && !r.hex.empty()) std::memcpy(data.data(), r.hex.data(), std::min(size, r.hex.size()));
  const bool record = item.MinData >= kFlagsOffset;
  size_t at = record ? kValueOffset : 0;
  if (r.has_value && size > at) std::memcpy(data.data() + at, &r.value, std::min<size_t>(4, size - at));
  if (r.has_flags && size >= kFlagsOffset + 4) std::memcpy(data.data() + kFlagsOffset, &r.flags, 4);
  return data;
}

// What an exchange tells: its lines for stdout and stderr, held until the run is saved.
struct Answer {
  std::string what;  // the set's name and the item id
  // out and err are printed by Property only after Session::Finish, so a set's line can be held
  // back when saving fails.
  std::string out;
  std::string err;
};

// Refusals before anything is sent are told at once; the exchange's own answer goes to `answer`.
int Exchange(Session& session, harness::ks::FilterHandle filter, const Request& r, Answer* answer) {
  PDEVICE_EXTENSION pDevExt = DevExtOf(session.Device());
  bool has_set = false;
  const KSPROPERTY_ITEM* item = FindItem(pDevExt, r.guid, r.id, &has_set);
  const std::string what = SetName(r.guid) + " " + std::to_string(r.id);
  answer->what = what;
  if (!has_set) return std::fprintf(stderr, "lumacapctl property: the camera offers no set %s\n", GuidString(r.guid).c_str()), 1;
  if (!item) return std::fprintf(stderr, "lumacapctl property: %s: no such item\n", what.c_str()), 1;
  if (!(r.set ? item->SetPropertyHandler : item->GetPropertyHandler)) {
    return std::fprintf(stderr, "lumacapctl property: %s cannot be %s\n", what.c_str(), r.set ? "set" : "read"), 1;
  }
  // The zero-filled property buffer is the larger of the item's MinProperty and a KSPROPERTY
  // header, or a KSP_NODE header with --node.
  const ULONG flags = r.node ? KSPROPERTY_TYPE_TOPOLOGY : 0;
  std::vector<uint8_t> property(std::max<size_t>(item->MinProperty, r.node ? sizeof(KSP_NODE) : sizeof(KSPROPERTY)), 0);
  const size_t size = DataSize(filter, *item, r, property, flags);
  // Example: an item of 8 data bytes given --hex "01 02" is refused with "give them all, or a
  // VALUE". Ten bytes are refused with "the data is never cut".
  if (r.has_hex && r.hex.size() != size) {
    // Never padded with zeros nor cut: the bytes given are the data, all of it.
    const char* hint = r.has_size ? " (--size)" : r.hex.size() < size ? ": give them all, or a VALUE" : ": the data is never cut";
    return std::fprintf(stderr, "lumacapctl property: --hex gives %zu byte%s but %s takes %zu%s\n", r.hex.size(),
                        r.hex.size() == 1 ? "" : "s", what.c_str(), size, hint),
           2;
  }
  std::vector<uint8_t> data = DataBytes(*item, r, size);
  harness::ks::PropertyResult result = r.set ? harness::ks::SetProperty(filter, r.guid, r.id, flags, property, data)
                                             : harness::ks::GetProperty(filter, r.guid, r.id, flags, property, data);
  // Clamped so the copy below never reads past the data buffer, whatever byte count the request
  // reports.
  const size_t returned = std::min<size_t>(result.bytes, data.size());
  nlohmann::json j = {{"set", SetName(r.guid)}, {"guid", GuidString(r.guid)}, {"id", r.id},
                      {"status", StatusText(result.status)}, {"bytes", result.bytes}};
  std::string text = what + ": " + StatusText(result.status) + ", " + std::to_string(result.bytes) + " bytes\n";
  if (!r.set && NT_SUCCESS(result.status)) {
    std::vector<uint8_t> answer(data.begin(), data.begin() + static_cast<long>(returned));
    j["data"] = Hex(answer);
    text += "data: " + Hex(answer) + "\n";
    // The value is decoded only for a record, and only when at least 28 bytes came back. It is
    // read as an int32 at offset 24.
    if (item->MinData >= kFlagsOffset && returned >= kFlagsOffset) {
      int32_t value = 0;
      std::memcpy(&value, data.data() + kValueOffset, 4);
      j["value"] = value;
      text += "value: " + std::to_string(value) + "\n";
    }
  }
  // A failure is told once: in the JSON answer, or as the error line.
  if (r.json) {
    answer->out = j.dump(2) + "\n";
  } else if (NT_SUCCESS(result.status)) {
    answer->out = text;
  } else {
    answer->err = "lumacapctl property: " + text;
  }
  return NT_SUCCESS(result.status) ? 0 : 1;
}

// Every word is checked before the camera starts, so a usage error (exit 2) never starts it. list
// accepts only --json. get and set pass all the words to ParseRequest, which reads the action from
// w[0].
int Property(const std::vector<std::string>& arguments) {
  std::vector<std::string> words = arguments;
  GlobalOptions options;
  options.fast = true;
  std::string error;
  if (!ParseGlobalOptions(words, &options, &error)) return Usage(error.c_str());
  if (words.empty()) return Usage("list, get or set");
  Request request;
  bool list = words[0] == "list";
  if (list) {
    for (size_t i = 1; i < words.size(); ++i) {
      if (words[i] != "--json") return Usage(NotAnOption("property", words[i]).c_str());
      request.json = true;
    }
  } else if (words[0] == "get" || words[0] == "set") {
    if (!ParseRequest(words, &request, &error)) return Usage(error.c_str());
  } else {
    return Usage(("unknown action '" + words[0] + "' (list, get or set)").c_str());
  }
  Session session(options);
  if (!session.Start(&error)) return std::fprintf(stderr, "lumacapctl property: %s\n", error.c_str()), 1;
  if (list) return List(session, request.json);
  harness::ks::FilterHandle filter = nullptr;
  NTSTATUS status = harness::ks::OpenFilter(session.Device().top, u"GLOBAL", &filter);
  if (!NT_SUCCESS(status)) {
    return std::fprintf(stderr, "lumacapctl property: cannot open the filter: %s\n", StatusText(status).c_str()), 1;
  }
  Answer answer;
  const int result = Exchange(session, filter, request, &answer);
  // The filter is closed before Session::Finish.
  harness::ks::CloseFilter(filter);
  // A value set is reported only once the registry holding it is saved.
  std::string save_error;
  const bool saved = session.Finish(&save_error);
  // A set that succeeded but whose registry was not saved has its stdout line withheld and is
  // named as not saved. A get's output is still printed, though the exit status is 1.
  const bool unsaved_set = !saved && request.set && result == 0;
  if (!unsaved_set) std::fputs(answer.out.c_str(), stdout);
  std::fputs(answer.err.c_str(), stderr);
  if (saved) return result;
  std::fprintf(stderr, "lumacapctl property: %s%s\n", save_error.c_str(),
               unsaved_set ? ("; not saved: " + answer.what).c_str() : "");
  return 1;
}

// Registers the verb with its usage line and help text.
LUMACAP_VERB("property", "list [--json] | get|set SET ID [VALUE] [--hex BYTES] [--size N] [--flags F] [--node] [global options]",
             "raw property requests: every set by name or GUID, an item id, a value or the data's bytes (a set "
             "needs VALUE or --hex; --hex gives the item's whole data, never padded nor cut)",
             Property);

}  // namespace
}  // namespace lumacapctl
