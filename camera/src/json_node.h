// A value of a JSON document with its place in it ("descriptors.video.formats[0].stills[0]"),
// so that a value of the wrong kind is told where it is and what it must be: every reading
// that cannot take the value throws std::runtime_error("PLACE: expected WHAT, got VALUE").
//
//   JsonNode root(document, "");
//   root.CheckKeys({"identity"});
//   if (root.Has("identity")) id.vid = static_cast<uint16_t>(root["identity"]["vid"].Number(0, 0xFFFF));
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace camera {

class JsonNode {
 public:
  // `place` "" is the document itself.
  JsonNode(const nlohmann::json& value, std::string place) : value_(&value), place_(std::move(place)) {}

  const std::string& place() const { return place_; }
  bool IsNull() const { return value_->is_null(); }
  bool IsArray() const { return value_->is_array(); }

  // Whether an object has the member.
  bool Has(const char* key) const { return value_->is_object() && value_->contains(key); }
  // The member `key` of an object; a missing one reads as "nothing" and is refused by every
  // reading but Has.
  JsonNode operator[](const char* key) const;
  // The elements of an array.
  std::vector<JsonNode> Elements() const;
  // The elements of an array that holds at least one `what`: "PLACE: expected at least one
  // WHAT, got []" (or "got nothing" for a missing member).
  std::vector<JsonNode> ElementsAtLeastOne(const std::string& what) const;
  // An array of at most `most` elements: "PLACE: expected at most MOST WHAT (WHY), got COUNT".
  void CheckCount(size_t most, const std::string& what, const std::string& why) const;
  // The members of an object, named by their keys.
  std::vector<std::pair<std::string, JsonNode>> Members() const;
  // An object whose keys are all among `known`: a misspelt key is an error, not a silent default.
  void CheckKeys(std::initializer_list<const char*> known) const;

  // A whole number in min..max: a JSON number, or a string of one in decimal or
  // 0x-hexadecimal ("0x1209", "-5"); true and false are not numbers.
  int64_t Number(int64_t min, int64_t max) const;
  // true or false.
  bool Bool() const;
  std::string String() const;
  // A string among `choices`.
  std::string OneOf(std::initializer_list<const char*> choices) const;

  // Throws "PLACE: expected EXPECTED, got VALUE" (the value cut short; "object" or "array" for
  // one of those, "[]" for an empty array, "nothing" for a missing member).
  [[noreturn]] void Fail(const std::string& expected) const;

 private:
  JsonNode(const nlohmann::json* value, std::string place) : value_(value), place_(std::move(place)) {}
  static const nlohmann::json kNothing;
  const nlohmann::json* value_;
  std::string place_;
};

// A JSON document whose objects each hold every key once. A repeated key (which a reader
// would otherwise take the last of) throws std::runtime_error("PLACE: duplicate key \"KEY\"");
// text that is not JSON throws the library's parse error.
nlohmann::json ParseUniqueKeys(const std::string& text);

// Text of the document shown in a message: bytes that are not printable UTF-8 as \xNN, cut
// short with "..." past `max_characters`.
std::string Shown(std::string_view text, size_t max_characters);

}  // namespace camera
