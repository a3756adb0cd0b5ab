// The registry's harness face: .reg text form, persistence to a file, inspection.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <string>

#include "com_harness.h"
#include "host_file.h"
#include "registry_store.h"

namespace comharness {
namespace {

using registry::Key;
using registry::Value;

// Wraps text in double quotes and puts a backslash before each backslash and quote, the escapes
// Unquote undoes: a\b becomes "a\\b".
std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Reads the bytes as little-endian UTF-16 units. It stops at the first zero unit or when fewer
// than two bytes remain, so an odd trailing byte is dropped. For example, bytes 41 00 42 00 00 00
// give "AB".
std::string StringData(const Value& value) {
  std::u16string text;
  for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  return Utf8(text);
}

// Builds a REG_SZ value whose data is the text as little-endian UTF-16 followed by a two-byte
// terminator, the form StringData reads. For example, "AB" becomes 41 00 42 00 00 00.
Value StringValue(std::string_view name, std::string_view text) {
  std::u16string wide = Utf16(text);
  std::vector<BYTE> bytes;
  for (char16_t c : wide) {
    bytes.push_back(static_cast<BYTE>(c & 0xFF));
    bytes.push_back(static_cast<BYTE>(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return Value{Utf16(name), REG_SZ, bytes};
}

// Whether a string value is written back as "text": only when that text reads back as the
// same bytes and stays on its line; any other is written as hex(1) bytes.
bool WritesAsText(const Value& value) {
  const std::string text = StringData(value);
  // Rebuilding the bytes and comparing them catches data that a text line would lose: no
  // terminator, bytes after the first zero unit, or an odd length.
  return text.find_first_of("\r\n") == std::string::npos && StringValue("", text).data == value.data;
}

// Formats one value as a .reg line, using @ for the unnamed value. Strings that survive the round
// trip are written as "text", four-byte DWORDs as dword:XXXXXXXX, and all other values as
// hex(type): with comma-separated bytes. ParseData reads each form back to the same type and
// bytes.
std::string ValueLine(const Value& value) {
  std::string line = value.name.empty() ? "@" : Quote(Utf8(value.name));
  line += "=";
  if (value.type == REG_SZ && WritesAsText(value)) return line + Quote(StringData(value));
  if (value.type == REG_DWORD && value.data.size() == 4) {
    char text[16];
    // The DWORD is assembled little-endian, and byte 3 is widened before the shift by 24 so a high
    // bit does not land in a signed int. For example, bytes 01 00 00 80 give dword:80000001.
    DWORD v = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) | (DWORD(value.data[3]) << 24);
    std::snprintf(text, sizeof text, "dword:%08x", v);
    return line + text;
  }
  // This buffer also takes each ",xx" piece of the loop below.
  char text[24];  // "hex(ffffffff):"
  std::snprintf(text, sizeof text, "hex(%x):", value.type);
  line += text;
  for (size_t i = 0; i < value.data.size(); ++i) {
    std::snprintf(text, sizeof text, "%s%02x", i ? "," : "", value.data[i]);
    line += text;
  }
  return line;
}

// Writes the key's [path] header, its values and a blank line, then recurses into each subkey in
// map order, that is, by folded name. Each child's path is this path, a backslash and the child's
// stored name, so recursion depth follows the tree's nesting.
void DumpKey(const Key& key, const std::string& path, std::string& out) {
  out += "[" + path + "]\n";
  for (const auto& [folded, value] : key.values) out += ValueLine(value) + "\n";
  out += "\n";
  for (const auto& [folded, sub] : key.subkeys) DumpKey(*sub, path + "\\" + Utf8(sub->name), out);
}

std::shared_ptr<Key> ClassesRoot() { return registry::Root(HKEY_CLASSES_ROOT); }

// Walks the path below HKEY_CLASSES_ROOT one part at a time, looking up each part by its folded
// name. A missing key is created under the spelling given, and an existing key keeps its stored
// name. A path with no parts returns the root itself.
std::shared_ptr<Key> Create(std::string_view path) {
  auto node = ClassesRoot();
  for (const auto& part : registry::SplitPath(Utf16(path))) {
    auto& slot = node->subkeys[registry::Fold(part)];
    if (!slot) slot = std::make_shared<Key>(Key{part});
    node = slot;
  }
  return node;
}

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr std::string_view kRootName = "HKEY_CLASSES_ROOT";
// The platform's bound on nesting; it also bounds the recursion of the dump.
constexpr size_t kMaxDepth = 512;

// A "..." string with \\ and \" escapes at text[pos]; pos ends past it. False when unterminated.
bool Unquote(std::string_view text, size_t& pos, std::string* out) {
  // On entry, pos must sit on the opening quote. A backslash takes the next character literally,
  // so \x gives x, and a backslash as the last character counts as unterminated.
  if (pos >= text.size() || text[pos] != '"') return false;
  for (++pos; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c == '\\') {
      if (++pos == text.size()) return false;
      c = text[pos];
    }
    out->push_back(c);
  }
  return false;
}

// Accepts 1 to max_digits hex digits of either case. With 8 digits the result always fits a DWORD.
// For example, "ff" gives 255, while "" or "g1" fail and leave *out unchanged.
bool HexNumber(std::string_view digits, size_t max_digits, DWORD* out) {
  if (digits.empty() || digits.size() > max_digits) return false;
  DWORD value = 0;
  for (char c : digits) {
    const size_t d = std::string_view("0123456789abcdef").find(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (d == std::string_view::npos) return false;
    value = value * 16 + static_cast<DWORD>(d);
  }
  *out = value;
  return true;
}

// The data after '=': "text", dword:XXXXXXXX, hex:bytes or hex(type):bytes.
bool ParseData(const std::string& name, std::string_view data, Value* value, std::string* error) {
  // Quoted data must be one string with nothing after its closing quote.
  if (!data.empty() && data[0] == '"') {
    size_t pos = 0;
    std::string text;
    if (!Unquote(data, pos, &text) || pos != data.size()) return (*error = "bad string", false);
    *value = StringValue(name, text);
    return true;
  }
  *value = Value{Utf16(name), REG_BINARY, {}};
  if (data.rfind("dword:", 0) == 0) {
    DWORD v;
    if (!HexNumber(data.substr(6), 8, &v)) return (*error = "bad dword", false);
    value->type = REG_DWORD;
    value->data = {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)};
    return true;
  }
  if (data.rfind("hex(", 0) == 0) {
    const size_t close = data.find("):");
    // The type is parsed straight into value->type. For example, hex(7):41,00 gives type 7 with
    // bytes 41 00.
    if (close == std::string_view::npos || !HexNumber(data.substr(4, close - 4), 8, &value->type)) {
      return (*error = "bad value type", false);
    }
    data.remove_prefix(close + 2);
  } else if (data.rfind("hex:", 0) == 0) {
    data.remove_prefix(4);
  } else {
    return (*error = "unknown value data", false);
  }
  // Each piece between commas must be one or two hex digits. A single trailing comma is accepted
  // because removing it leaves nothing, but an empty piece such as ",," fails. A bare "hex:" gives
  // empty data.
  while (!data.empty()) {
    const size_t comma = std::min(data.find(','), data.size());
    DWORD byte;
    if (!HexNumber(data.substr(0, comma), 2, &byte)) return (*error = "bad hex byte", false);
    value->data.push_back(static_cast<BYTE>(byte));
    data.remove_prefix(std::min(comma + 1, data.size()));
  }
  return true;
}

// One parsed line. A key line has no value, and a value line repeats its key's path, so
// LoadRegistry can apply the entries in order.
struct Entry {
  std::string path;  // below HKEY_CLASSES_ROOT
  std::optional<Value> value;
};

// One line of the file into `entries`; false with a message.
bool ParseLine(std::string_view line, std::vector<Entry>* entries, bool* in_key, std::string* error) {
  // The line is never empty here, because ParseFile drops empty lines first. The name must be
  // HKEY_CLASSES_ROOT followed by its end or a backslash, so HKEY_CLASSES_ROOTX is rejected.
  if (line[0] == '[') {
    if (line.back() != ']') return (*error = "unterminated key name", false);
    std::string_view path = line.substr(1, line.size() - 2);
    if (path.substr(0, kRootName.size()) != kRootName ||
        (path.size() > kRootName.size() && path[kRootName.size()] != '\\')) {
      return (*error = "key outside HKEY_CLASSES_ROOT", false);
    }
    // The remainder is what is stored, e.g. [HKEY_CLASSES_ROOT\CLSID] keeps "\CLSID", and a bare
    // root keeps an empty path.
    path.remove_prefix(kRootName.size());
    if (registry::SplitPath(Utf16(path)).size() > kMaxDepth) return (*error = "key nested too deep", false);
    entries->push_back({std::string(path), std::nullopt});
    *in_key = true;
    return true;
  }
  // in_key is only set by a key line, which guarantees that back() below exists and carries a
  // key's path.
  if (!*in_key) return (*error = "value outside a key", false);
  std::string name;
  size_t pos = 0;
  if (line[0] == '@') {
    pos = 1;
  } else if (!Unquote(line, pos, &name)) {
    return (*error = "bad value name", false);
  }
  // The '=' must follow the name directly, with no spaces.
  if (pos >= line.size() || line[pos] != '=') return (*error = "'=' expected", false);
  Value value;
  if (!ParseData(name, line.substr(pos + 1), &value, error)) return false;
  // The last entry is either the latest key line or a value line that already copied that key's
  // path.
  entries->push_back({entries->back().path, std::move(value)});
  return true;
}

bool ParseFile(std::string_view text, std::vector<Entry>* entries, std::string* error) {
  bool header = false, in_key = false;
  for (size_t number = 1; !text.empty(); ++number) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == ';') continue;
    std::string message;
    const bool ok = header ? ParseLine(line, entries, &in_key, &message) : (header = line == kHeader);
    if (!ok) {
      *error = "line " + std::to_string(number) + ": " + (header ? message : "missing header");
      return false;
    }
  }
  // Text made only of blank and comment lines never sets header and fails here.
  return header || (*error = "missing header", false);
}

// error may be null, in which case the caller learns only of the failure.
void SetError(std::string* error, std::string message) {
  if (error) *error = std::move(message);
}

}  // namespace

// Each top-level subkey goes through registry::MarkDeleted before the root drops it, then the
// root's values go too. The root key object itself stays in place.
void ClearRegistry() {
  std::lock_guard<std::recursive_mutex> guard(registry::Lock());
  auto root = ClassesRoot();
  for (auto& [name, sub] : root->subkeys) registry::MarkDeleted(*sub);
  root->subkeys.clear();
  root->values.clear();
}

// Find appends each stored name it meets to full, so the [..] headers use the stored spelling. A
// path that is not found gives an empty string.
std::string DumpRegistry(std::string_view path) {
  std::lock_guard<std::recursive_mutex> guard(registry::Lock());
  std::u16string full = u"HKEY_CLASSES_ROOT";
  auto node = registry::Find(ClassesRoot(), Utf16(path), &full);
  std::string out;
  if (node) DumpKey(*node, Utf8(full), out);
  return out;
}

bool SaveRegistry(const std::string& file, std::string* error) {
  std::string message;
  // The file is the header, a blank line and the dump of the whole tree. ReplaceWhole writes it
  // through a temporary, so a failed save leaves the old file in place.
  if (hostfile::ReplaceWhole(file, std::string(kHeader) + "\n\n" + DumpRegistry(), &message)) return true;
  SetError(error, std::move(message));
  return false;
}

bool LoadRegistry(const std::string& file, std::string* error) {
  struct stat info {};
  // A missing file counts as an empty registry: it is cleared and reported as success. Any other
  // lstat failure falls through to the read, which reports it.
  if (::lstat(file.c_str(), &info) != 0 && errno == ENOENT) {
    ClearRegistry();
    return true;
  }
  std::string text, message;
  std::vector<Entry> entries;
  if (!hostfile::ReadWhole(file, &text, &message)) {
    SetError(error, file + ": cannot read: " + message);
    return false;
  }
  // The whole file is parsed before anything is cleared, so a bad file leaves the current tree
  // unchanged.
  if (!ParseFile(text, &entries, &message)) {
    SetError(error, file + ": " + message);
    return false;
  }
  ClearRegistry();
  std::lock_guard<std::recursive_mutex> guard(registry::Lock());
  // Entries apply in file order. A later value with the same folded name replaces an earlier one,
  // and a repeated key header reaches the same key again.
  for (Entry& entry : entries) {
    auto key = Create(entry.path);
    if (entry.value) key->values[registry::Fold(entry.value->name)] = std::move(*entry.value);
  }
  return true;
}

bool KeyExists(std::string_view path) {
  std::lock_guard<std::recursive_mutex> guard(registry::Lock());
  return registry::Find(ClassesRoot(), Utf16(path)) != nullptr;
}

std::optional<std::string> ReadString(std::string_view path, std::string_view name) {
  std::lock_guard<std::recursive_mutex> guard(registry::Lock());
  auto node = registry::Find(ClassesRoot(), Utf16(path));
  if (!node) return std::nullopt;
  // Names are folded for lookup, as they are when stored. A missing value and a non-REG_SZ value
  // both give nullopt.
  auto it = node->values.find(registry::Fold(Utf16(name)));
  if (it == node->values.end() || it->second.type != REG_SZ) return std::nullopt;
  return StringData(it->second);
}

void WriteString(std::string_view path, std::string_view name, std::string_view value) {
  std::lock_guard<std::recursive_mutex> guard(registry::Lock());
  Value v = StringValue(name, value);
  // Creates any missing keys on the path. The new value replaces any value with the same folded
  // name, along with its spelling.
  Create(path)->values[registry::Fold(v.name)] = v;
}

std::vector<std::string> SubKeys(std::string_view path) {
  std::lock_guard<std::recursive_mutex> guard(registry::Lock());
  std::vector<std::string> names;
  if (auto node = registry::Find(ClassesRoot(), Utf16(path))) {
    // Names come out in their stored spelling, ordered by folded name.
    for (const auto& [folded, sub] : node->subkeys) names.push_back(Utf8(sub->name));
  }
  return names;
}

std::vector<RegistryWrite> RegistryJournal() {
  std::lock_guard<std::recursive_mutex> guard(registry::Lock());
  return registry::JournalCopy();
}

void ClearRegistryJournal() {
  std::lock_guard<std::recursive_mutex> guard(registry::Lock());
  registry::JournalClear();
}

}  // namespace comharness
