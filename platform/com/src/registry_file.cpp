// The registry's harness face: .reg text form, persistence to a file, inspection.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "com_harness.h"
#include "registry_store.h"

namespace comharness {
namespace {

using registry::Key;
using registry::Value;

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string StringData(const Value& value) {
  std::u16string text;
  for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  return Utf8(text);
}

std::string ValueLine(const Value& value) {
  std::string line = value.name.empty() ? "@" : Quote(Utf8(value.name));
  line += "=";
  if (value.type == REG_SZ) return line + Quote(StringData(value));
  if (value.type == REG_DWORD && value.data.size() == 4) {
    char text[16];
    DWORD v = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) | (DWORD(value.data[3]) << 24);
    std::snprintf(text, sizeof text, "dword:%08x", v);
    return line + text;
  }
  char text[8];
  std::snprintf(text, sizeof text, "hex(%x):", value.type);
  line += text;
  for (size_t i = 0; i < value.data.size(); ++i) {
    std::snprintf(text, sizeof text, "%s%02x", i ? "," : "", value.data[i]);
    line += text;
  }
  return line;
}

void DumpKey(const Key& key, const std::string& path, std::string& out) {
  out += "[" + path + "]\n";
  for (const auto& [folded, value] : key.values) out += ValueLine(value) + "\n";
  out += "\n";
  for (const auto& [folded, sub] : key.subkeys) DumpKey(*sub, path + "\\" + Utf8(sub->name), out);
}

std::shared_ptr<Key> ClassesRoot() { return registry::Root(HKEY_CLASSES_ROOT); }

std::shared_ptr<Key> Create(std::string_view path) {
  auto node = ClassesRoot();
  for (const auto& part : registry::SplitPath(Utf16(path))) {
    auto& slot = node->subkeys[registry::Fold(part)];
    if (!slot) slot = std::make_shared<Key>(Key{part});
    node = slot;
  }
  return node;
}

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

// Reads a quoted string starting at text[pos] (the opening quote); pos ends past it.
std::string Unquote(const std::string& text, size_t& pos) {
  std::string out;
  for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
    if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
    out.push_back(text[pos]);
  }
  ++pos;
  return out;
}

Value ParseData(const std::string& name, const std::string& data) {
  if (!data.empty() && data[0] == '"') {
    size_t pos = 0;
    return StringValue(name, Unquote(data, pos));
  }
  if (data.rfind("dword:", 0) == 0) {
    DWORD v = static_cast<DWORD>(std::stoul(data.substr(6), nullptr, 16));
    return Value{Utf16(name), REG_DWORD, {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}};
  }
  Value value{Utf16(name), REG_BINARY, {}};
  size_t colon = data.find(':');
  if (data.rfind("hex(", 0) == 0) value.type = static_cast<DWORD>(std::stoul(data.substr(4), nullptr, 16));
  std::stringstream bytes(colon == std::string::npos ? "" : data.substr(colon + 1));
  std::string byte;
  while (std::getline(bytes, byte, ',')) {
    if (!byte.empty()) value.data.push_back(static_cast<BYTE>(std::stoul(byte, nullptr, 16)));
  }
  return value;
}

void ParseValueLine(Key& key, const std::string& line) {
  std::string name;
  size_t pos = 0;
  if (line[0] == '@') {
    pos = 1;
  } else {
    name = Unquote(line, pos);
  }
  if (pos >= line.size() || line[pos] != '=') return;
  Value value = ParseData(name, line.substr(pos + 1));
  key.values[registry::Fold(value.name)] = value;
}

}  // namespace

void ClearRegistry() {
  std::lock_guard<std::recursive_mutex> guard(registry::Lock());
  auto root = ClassesRoot();
  for (auto& [name, sub] : root->subkeys) registry::MarkDeleted(*sub);
  root->subkeys.clear();
  root->values.clear();
}

std::string DumpRegistry(std::string_view path) {
  std::lock_guard<std::recursive_mutex> guard(registry::Lock());
  std::u16string full = u"HKEY_CLASSES_ROOT";
  auto node = registry::Find(ClassesRoot(), Utf16(path), &full);
  std::string out;
  if (node) DumpKey(*node, Utf8(full), out);
  return out;
}

bool SaveRegistry(const std::string& file) {
  std::ofstream out(file, std::ios::trunc);
  if (!out) return false;
  out << "Windows Registry Editor Version 5.00\n\n" << DumpRegistry();
  return static_cast<bool>(out);
}

bool LoadRegistry(const std::string& file) {
  ClearRegistry();
  std::ifstream in(file);
  if (!in) return true;
  std::lock_guard<std::recursive_mutex> guard(registry::Lock());
  const std::string rootName = "HKEY_CLASSES_ROOT";
  std::shared_ptr<Key> current;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line[0] == '[' && line.back() == ']') {
      std::string path = line.substr(1, line.size() - 2);
      current = path.rfind(rootName, 0) == 0 ? Create(path.substr(rootName.size())) : nullptr;
    } else if (current && (line[0] == '"' || line[0] == '@')) {
      ParseValueLine(*current, line);
    }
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
  auto it = node->values.find(registry::Fold(Utf16(name)));
  if (it == node->values.end() || it->second.type != REG_SZ) return std::nullopt;
  return StringData(it->second);
}

void WriteString(std::string_view path, std::string_view name, std::string_view value) {
  std::lock_guard<std::recursive_mutex> guard(registry::Lock());
  Value v = StringValue(name, value);
  Create(path)->values[registry::Fold(v.name)] = v;
}

std::vector<std::string> SubKeys(std::string_view path) {
  std::lock_guard<std::recursive_mutex> guard(registry::Lock());
  std::vector<std::string> names;
  if (auto node = registry::Find(ClassesRoot(), Utf16(path))) {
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
