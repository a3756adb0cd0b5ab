// The registry as .reg text: "Windows Registry Editor Version 5.00", one [HIVE\path] section
// per key, and one line per value. REG_DWORD of 4 bytes is written as dword:, REG_SZ holding
// exactly one zero-terminated string as "text", anything else as hex: (REG_BINARY) or
// hex(type):, so every value's type and bytes come back unchanged. Text is written in UTF-8;
// it is read in UTF-8, or in UTF-16 with its byte-order mark (as the registry editor exports).
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "registry_store.h"
#include "text.h"
#include "utf_text.h"

namespace ntk::registry {
namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";

struct HiveName {
  std::u16string_view kernel;  // the hive's key path
  std::string_view text;
};
constexpr HiveName kHiveNames[] = {{u"\\Registry\\Machine", "HKEY_LOCAL_MACHINE"}, {u"\\Registry\\User", "HKEY_USERS"}};

// --- Export -------------------------------------------------------------------------------------

std::string Quote(std::u16string_view text) {
  std::string out = "\"";
  for (char c : harness::nt::Utf8(text)) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + '"';
}

// The string of a REG_SZ whose bytes are exactly one zero-terminated string that survives
// the trip through UTF-8 text; false otherwise.
bool PlainString(const Value& value, std::u16string* out) {
  const auto& data = value.data;
  if (value.type != REG_SZ || data.size() < 2 || data.size() % 2 != 0) return false;
  std::u16string text(data.size() / 2 - 1, u'\0');
  std::memcpy(text.data(), data.data(), text.size() * 2);
  if (data[data.size() - 1] != 0 || data[data.size() - 2] != 0) return false;
  for (char16_t c : text) {
    if (c < 0x20) return false;
  }
  if (harness::nt::Utf16(harness::nt::Utf8(text)) != text) return false;
  *out = std::move(text);
  return true;
}

std::string Hex(const std::vector<uint8_t>& data) {
  std::string out;
  char byte[4];
  for (size_t i = 0; i < data.size(); ++i) {
    std::snprintf(byte, sizeof(byte), i == 0 ? "%02x" : ",%02x", data[i]);
    out += byte;
  }
  return out;
}

std::string ValueText(const Value& value) {
  char prefix[32];
  std::u16string text;
  if (value.type == REG_DWORD && value.data.size() == 4) {
    ULONG dword;
    std::memcpy(&dword, value.data.data(), 4);
    std::snprintf(prefix, sizeof(prefix), "dword:%08x", unsigned(dword));
    return prefix;
  }
  if (PlainString(value, &text)) return Quote(text);
  if (value.type == REG_BINARY) return "hex:" + Hex(value.data);
  std::snprintf(prefix, sizeof(prefix), "hex(%x):", unsigned(value.type));
  return prefix + Hex(value.data);
}

void ExportKey(const Key& key, const std::string& path, bool section, std::string& out) {
  if (section) {
    out += "[" + path + "]\n";
    for (const auto& [name, value] : key.values) {
      out += (name.empty() ? std::string("@") : Quote(name)) + "=" + ValueText(value) + "\n";
    }
    out += "\n";
  }
  for (const auto& [name, child] : key.subkeys) ExportKey(*child, path + "\\" + harness::nt::Utf8(name), true, out);
}

// --- Import -------------------------------------------------------------------------------------

// UTF-16 text (little- or big-endian, told by its byte-order mark) made UTF-8 in `utf8`, and
// `text` made to view it; other text is left as it is. False with a message for UTF-16 that
// ends in half a character.
bool DecodeText(std::string_view* view, std::string* utf8, std::string* error) {
  std::string_view text = *view;
  const bool little = text.substr(0, 2) == "\xFF\xFE", big = text.substr(0, 2) == "\xFE\xFF";
  if (!little && !big) return true;
  text.remove_prefix(2);
  std::u16string wide(text.size() / 2, u'\0');
  for (size_t i = 0; i < wide.size(); ++i) {
    const auto first = UCHAR(text[2 * i]), second = UCHAR(text[2 * i + 1]);
    wide[i] = char16_t(little ? first | (second << 8) : (first << 8) | second);
  }
  *utf8 = harness::nt::Utf8(wide);
  *view = *utf8;
  if (text.size() % 2 == 0) return true;
  const size_t lines = size_t(std::count(utf8->begin(), utf8->end(), '\n'));
  *error = "line " + std::to_string(lines + 1) + ": UTF-16 text (" + (little ? "little" : "big") +
           "-endian, by its byte-order mark) ends in half a character";
  return false;
}

class Parser {
 public:
  Parser(std::string_view text, Tree* tree) : text_(text), tree_(tree) {}

  bool Run(std::string* error) {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") text_.remove_prefix(3);
    if (!AllLinesUtf8(error)) return false;
    bool header = false;
    for (std::string line; NextLine(&line);) {
      if (line.empty() || line[0] == ';') continue;
      const bool ok = !header ? (header = line == kHeader) : line[0] == '[' ? Section(line) : ValueLine(line);
      if (!ok) return Fail(error, header ? message_ : MissingHeader(line));
    }
    return header || Fail(error, "missing header");
  }

  // Every line is UTF-8 (UTF-16 text is UTF-8 by now): a line in another encoding, such as a
  // name edited in Latin-1, would come back changed at the next save.
  bool AllLinesUtf8(std::string* error) const {
    size_t number = 1;
    for (std::string_view rest = text_; !rest.empty(); ++number) {
      const size_t end = std::min(rest.find('\n'), rest.size());
      const std::string_view line = Trim(rest.substr(0, end));
      if (hosttext::FirstNonUtf8(line) != std::string_view::npos) {
        if (error != nullptr) {
          *error = "line " + std::to_string(number) + ": " + hosttext::NotUtf8Line(line) +
                   " (a registry file is read as UTF-8, or as UTF-16 with its byte-order mark)";
        }
        return false;
      }
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return true;
  }

  static std::string MissingHeader(const std::string& line) {
    // UTF-16 without its byte-order mark reads as text with a NUL byte after each character.
    return line.find('\0') == std::string::npos ? "missing header"
                                                 : "missing header (NUL bytes: UTF-16 text without its byte-order mark?)";
  }

 private:
  // The next logical line, trimmed; a line ending in a backslash continues on the next one.
  bool NextLine(std::string* line) {
    if (text_.empty()) return false;
    line->clear();
    start_line_ = line_ + 1;
    while (!text_.empty()) {
      const size_t end = std::min(text_.find('\n'), text_.size());
      const std::string_view part = Trim(text_.substr(0, end));
      text_.remove_prefix(std::min(end + 1, text_.size()));
      ++line_;
      const bool continued = !part.empty() && part.back() == '\\';
      *line += continued ? part.substr(0, part.size() - 1) : part;
      if (!continued) break;
    }
    return true;
  }

  static std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
  }

  bool Fail(std::string* error, const std::string& message) const {
    if (error != nullptr) *error = "line " + std::to_string(start_line_) + ": " + message;
    return false;
  }

  bool Error(std::string message) {
    message_ = std::move(message);
    return false;
  }

  // A name as a message shows it: NUL bytes as \0, cut short past 80 characters.
  static std::string Shown(const std::string& name) {
    std::string shown;
    for (char c : name.substr(0, 80)) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    return name.size() > 80 ? shown + "..." : shown;
  }

  bool Section(std::string_view line) {
    if (line.back() != ']') return Error("unterminated key name");
    const std::string_view name = line.substr(1, line.size() - 2);
    if (name.find('\0') != std::string::npos) return Error("a key name holds a NUL byte");
    const size_t split = std::min(name.find('\\'), name.size());
    const HiveName* hive = nullptr;
    for (const auto& h : kHiveNames) {
      if (name.substr(0, split) == h.text) hive = &h;
    }
    // A key name in a message is cut short: the line may be any length.
    const auto shown = [&] { return name.size() > 80 ? std::string(name.substr(0, 77)) + "..." : std::string(name); };
    if (hive == nullptr) return Error("unknown hive in [" + shown() + "]");
    wide_.assign(hive->kernel);
    hosttext::AppendWide(&wide_, name.substr(split));
    if (!ValidPath(wide_)) return Error("bad key name [" + shown() + "] (an empty name, or more than 512 levels)");
    key_ = tree_->Create(wide_);
    return true;
  }

  bool ValueLine(std::string_view line) {
    if (key_ == nullptr) return Error("value outside a key");
    std::string& name = utf8_;
    name.clear();
    if (line[0] == '@') {
      line.remove_prefix(1);
    } else if (!Quoted(&line, &name)) {
      return Error("bad value name");
    }
    // A name is a zero-terminated string where it is used: a NUL byte would cut it short.
    if (name.find('\0') != std::string::npos) return Error("the value name \"" + Shown(name) + "\" holds a NUL byte");
    if (line.empty() || line[0] != '=') return Error("'=' expected");
    line.remove_prefix(1);
    wide_.clear();
    hosttext::AppendWide(&wide_, name);
    Value value;
    if (!Data(line, &value)) return false;
    key_->SetValue(wide_, value.type, std::move(value.data));
    return true;
  }

  // A "..." string with \\ and \" escapes at the start of `line`, which is advanced past it.
  static bool Quoted(std::string_view* line, std::string* out) {
    if (line->empty() || line->front() != '"') return false;
    for (size_t i = 1; i < line->size(); ++i) {
      char c = (*line)[i];
      if (c == '"') {
        line->remove_prefix(i + 1);
        return true;
      }
      if (c == '\\') {
        if (++i == line->size() || ((*line)[i] != '\\' && (*line)[i] != '"')) return false;
        c = (*line)[i];
      }
      *out += c;
    }
    return false;
  }

  bool Data(std::string_view text, Value* value) {
    if (!text.empty() && text[0] == '"') {
      std::string& utf8 = data_utf8_;
      utf8.clear();
      if (!Quoted(&text, &utf8) || !text.empty()) return Error("bad string");
      std::u16string& wide = data_wide_;
      wide.clear();
      hosttext::AppendWide(&wide, utf8);
      wide += u'\0';
      value->type = REG_SZ;
      value->data.resize(wide.size() * 2);
      std::memcpy(value->data.data(), wide.data(), value->data.size());
      return true;
    }
    if (text.substr(0, 6) == "dword:") return Dword(text.substr(6), value);
    if (text.substr(0, 4) == "hex:") {
      value->type = REG_BINARY;
      return Bytes(text.substr(4), &value->data);
    }
    if (text.substr(0, 4) == "hex(") {
      const size_t close = text.find("):");
      if (close == std::string_view::npos || !HexNumber(text.substr(4, close - 4), 8, &value->type)) {
        return Error("bad value type");
      }
      return Bytes(text.substr(close + 2), &value->data);
    }
    return Error("unknown value data");
  }

  bool Dword(std::string_view digits, Value* value) {
    ULONG dword;
    if (!HexNumber(digits, 8, &dword)) return Error("bad dword");
    value->type = REG_DWORD;
    value->data.resize(4);
    std::memcpy(value->data.data(), &dword, 4);
    return true;
  }

  bool Bytes(std::string_view text, std::vector<uint8_t>* out) {
    if (Trim(text).empty()) return true;
    for (;;) {
      const size_t comma = text.find(',');
      ULONG byte;
      if (!HexNumber(Trim(text.substr(0, comma)), 2, &byte)) return Error("bad hex byte");
      out->push_back(uint8_t(byte));
      if (comma == std::string_view::npos) return true;
      text.remove_prefix(comma + 1);
    }
  }

  static bool HexNumber(std::string_view digits, size_t max_digits, ULONG* out) {
    if (digits.empty() || digits.size() > max_digits) return false;
    ULONG value = 0;
    for (char c : digits) {
      const size_t d = std::string_view("0123456789abcdef").find(char(std::tolower(UCHAR(c))));
      if (d == std::string_view::npos) return false;
      value = value * 16 + ULONG(d);
    }
    *out = value;
    return true;
  }

  std::string_view text_;
  Tree* tree_;
  Key* key_ = nullptr;
  size_t line_ = 0;
  size_t start_line_ = 0;
  std::string message_;
  // Room for the texts of one line, kept from line to line: a key or value name, and a
  // string value.
  std::string utf8_;
  std::u16string wide_;
  std::string data_utf8_;
  std::u16string data_wide_;
};

}  // namespace

std::string ExportText(const Tree& tree) {
  std::string out = std::string(kHeader) + "\n\n";
  for (const auto& hive : kHiveNames) {
    const Key* key = tree.Find(hive.kernel);
    if (key != nullptr) ExportKey(*key, std::string(hive.text), !key->values.empty(), out);
  }
  return out;
}

bool ImportText(std::string_view text, Tree* tree, std::string* error) {
  std::string utf8;
  if (!DecodeText(&text, &utf8, error)) return false;
  return Parser(text, tree).Run(error);
}

}  // namespace ntk::registry
