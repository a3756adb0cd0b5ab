/*
 * Reads values out of a parsed JSON document while carrying a place string for each one, so every
 * refusal becomes a std::runtime_error that names the place, what was expected and what was found.
 * JsonNode holds a non-owning pointer to a value inside the document, together with its place.
 * operator[], Elements and Members derive child nodes whose places extend the parent's. A missing
 * member points at the shared null kNothing, so it can still be asked for and then refused.
 * ParseUniqueKeys parses text with a KeyChecker callback that tracks the same kind of place for
 * each open object and array and throws on a repeated key. The document must outlive every node
 * taken from it.
 */
#include "json_node.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <stdexcept>

#include "utf_text.h"

namespace camera {
namespace {

constexpr size_t kShownValue = 40;  // characters of a bad value told in a message

// "0x1209", "-5", "12" as a whole; nothing else (no blanks, no trailing characters).
std::optional<int64_t> NumberText(const std::string& text) {
  // Works on a view, so the sign and the 0x prefix are cut off without copying. The sign is taken
  // before the prefix, so "-0x10" reads as -16 while "0x-10" is refused.
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits[0] == '-';
  if (negative) digits.remove_prefix(1);
  int base = 10;
  // Requiring a size above 2 leaves a bare "0x" in base 10, where from_chars stops at the x and
  // the text is refused.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  uint64_t magnitude = 0;
  // Refuses an empty remainder, as in "" or "-", and a second sign, as in "--5" or "0x+1".
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return std::nullopt;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // A value beyond 64 bits gives an error code. Stopping short of the end means a stray character,
  // as in "12a" or a trailing blank.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // A negative magnitude may reach 2^63, so "-9223372036854775808" reads as INT64_MIN. A positive
  // one stops at INT64_MAX.
  if (magnitude > (negative ? uint64_t{INT64_MAX} + 1 : uint64_t{INT64_MAX})) return std::nullopt;
  // The negation is done in unsigned arithmetic and then converted, which avoids negating a signed
  // value.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// Words a range for Fail's message. The full int64 range is told as "a whole number"; otherwise,
// for example, Range(0, 255) gives "a number in 0..255".
std::string Range(int64_t min, int64_t max) {
  if (min == INT64_MIN && max == INT64_MAX) return "a whole number";
  return "a number in " + std::to_string(min) + ".." + std::to_string(max);
}

}  // namespace

// The one null that missing members point at. Because it is a single object, Fail can tell
// "nothing" apart from a null written in the document by comparing addresses.
const nlohmann::json JsonNode::kNothing;

JsonNode JsonNode::operator[](const char* key) const {
  const std::string shown = Shown(key, kShownValue);  // a key from the document may hold any character
  // Places join with '.', and a key of the document root stands alone: "identity" and then
  // "identity.vid".
  const std::string place = place_.empty() ? shown : place_ + "." + shown;
  // at() runs only after Has has confirmed an object that holds the key, so it cannot throw here.
  return Has(key) ? JsonNode(&value_->at(key), place) : JsonNode(&kNothing, place);
}

std::vector<JsonNode> JsonNode::Elements() const {
  if (!value_->is_array()) Fail("an array");
  std::vector<JsonNode> elements;
  // Each element's place is its parent's place plus its index, for example "formats[2]".
  for (size_t i = 0; i < value_->size(); ++i) elements.push_back(JsonNode(&(*value_)[i], place_ + "[" + std::to_string(i) + "]"));
  return elements;
}

std::vector<JsonNode> JsonNode::ElementsAtLeastOne(const std::string& what) const {
  // A missing member and an empty array are both refused as "at least one WHAT". Any other
  // non-array falls through to Elements, which refuses it as "an array".
  if (value_ == &kNothing || (value_->is_array() && value_->empty())) Fail("at least one " + what);
  return Elements();
}

std::vector<std::pair<std::string, JsonNode>> JsonNode::Members() const {
  if (!value_->is_object()) Fail("an object");
  std::vector<std::pair<std::string, JsonNode>> members;
  // Each member is fetched again through operator[] so that its place carries the shown form of
  // its key.
  for (const auto& [key, value] : value_->items()) members.emplace_back(key, (*this)[key.c_str()]);
  return members;
}

void JsonNode::CheckKeys(std::initializer_list<const char*> known) const {
  if (!value_->is_object()) Fail("an object");
  for (const auto& [key, value] : value_->items()) {
    if (std::find_if(known.begin(), known.end(), [&key = key](const char* k) { return key == k; }) == known.end()) {
      std::string names;
      // The list of known keys is built only once an unknown key has been found.
      for (const char* k : known) names += (names.empty() ? "" : ", ") + std::string(k);
      throw std::runtime_error((place_.empty() ? "profile" : place_) + ": unknown key \"" +
                               Shown(key, kShownValue) + "\" (known: " + names + ")");
    }
  }
}

int64_t JsonNode::Number(int64_t min, int64_t max) const {
  std::optional<int64_t> number;
  // The library stores a non-negative parsed integer as unsigned. One above INT64_MAX leaves
  // number empty and is refused.
  if (value_->is_number_integer() && value_->is_number_unsigned()) {
    const uint64_t v = value_->get<uint64_t>();
    if (v <= uint64_t{INT64_MAX}) number = static_cast<int64_t>(v);
  } else if (value_->is_number_integer()) {
    number = value_->get<int64_t>();
  } else if (value_->is_string()) {
    number = NumberText(value_->get<std::string>());
  }
  // Example: 300 read with Number(0, 255) fails as "expected a number in 0..255, got 300".
  if (!number || *number < min || *number > max) Fail(Range(min, max));
  return *number;
}

bool JsonNode::Bool() const {
  if (!value_->is_boolean()) Fail("true or false");
  return value_->get<bool>();
}

void JsonNode::CheckCount(size_t most, const std::string& what, const std::string& why) const {
  const size_t count = Elements().size();
  if (count <= most) return;
  throw std::runtime_error((place_.empty() ? "profile" : place_) + ": expected at most " + std::to_string(most) + " " +
                           what + " (" + why + "), got " + std::to_string(count));
}

std::string JsonNode::String() const {
  if (!value_->is_string()) Fail("a string");
  return value_->get<std::string>();
}

std::string JsonNode::OneOf(std::initializer_list<const char*> choices) const {
  // The names are built first because every path that finds no match ends in Fail, and Fail needs
  // them. A value that is not a string is refused the same way.
  std::string names;
  for (const char* c : choices) names += (names.empty() ? "" : ", ") + std::string(c);
  if (value_->is_string()) {
    const std::string text = value_->get<std::string>();
    for (const char* c : choices) {
      if (text == c) return text;
    }
  }
  Fail("one of " + names);
}

void JsonNode::Fail(const std::string& expected) const {
  std::string got;
  // Compared by address: a missing member is kNothing itself, while a null in the document is a
  // different object and is shown as null.
  if (value_ == &kNothing) {
    got = "nothing";
  } else if (value_->is_array() && value_->empty()) {
    got = "[]";
  } else if (value_->is_object() || value_->is_array()) {
    got = value_->type_name();
  } else {
    // Scalars are dumped compactly, and replace substitutes invalid UTF-8 rather than throwing.
    // Shown then cuts the text to kShownValue characters.
    got = Shown(value_->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), kShownValue);
  }
  throw std::runtime_error((place_.empty() ? "profile" : place_) + ": expected " + expected + ", got " + got);
}

namespace {

// The place of each object and array open while the document is read, and the keys each
// object has shown so far.
class KeyChecker {
 public:
  // Called by the library for every parse event. Returning true keeps every value, so the checker
  // only watches and throws.
  bool operator()(int, nlohmann::json::parse_event_t event, const nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
      case Event::object_start:
      // The new container's place is worked out from its parent before it is pushed, so its own
      // entry cannot affect ChildPlace.
      case Event::array_start: open_.push_back({event == Event::array_start, 0, ChildPlace(), {}, {}}); break;
      case Event::key: Key(parsed.get<std::string>()); break;
      case Event::value: Next(); break;
      case Event::object_end:
      case Event::array_end:
        // Closing pops the container and then counts it as one element of an enclosing array, just
        // as a scalar is counted.
        open_.pop_back();
        Next();
        break;
    }
    return true;
  }

 private:
  struct Open {
    bool array;
    size_t index;
    std::string place;
    std::set<std::string> keys;
    std::string key;  // the member being read
  };

  // Example: for {"a":[{"b":1,"b":2}]}, the array's place is "a" and the inner object's is "a[0]",
  // so the second "b" throws "a[0]: duplicate key \"b\"".
  std::string ChildPlace() const {
    if (open_.empty()) return "";
    const Open& parent = open_.back();
    if (parent.array) return parent.place + "[" + std::to_string(parent.index) + "]";
    return parent.place.empty() ? parent.key : parent.place + "." + parent.key;
  }

  void Key(const std::string& key) {
    Open& object = open_.back();
    // insert returns false for a key already in this object's set. Keys in different objects never
    // clash.
    if (!object.keys.insert(key).second) {
      throw std::runtime_error((object.place.empty() ? "profile" : object.place) + ": duplicate key \"" +
                               Shown(key, kShownValue) + "\"");
    }
    object.key = key;
  }

  void Next() {
    // Only arrays count elements. In an object, the next key event replaces key instead.
    if (!open_.empty() && open_.back().array) ++open_.back().index;
  }

  std::vector<Open> open_;
};

}  // namespace

nlohmann::json ParseUniqueKeys(const std::string& text) {
  KeyChecker checker;
  // The checker lives for this one call, so its stack of open containers starts empty for each
  // text parsed.
  return nlohmann::json::parse(text, [&checker](int depth, nlohmann::json::parse_event_t event,
                                                nlohmann::json& parsed) { return checker(depth, event, parsed); });
}

std::string Shown(std::string_view text, size_t max_characters) { return hosttext::Printable(text, max_characters); }

}  // namespace camera
