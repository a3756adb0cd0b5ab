#include "json_node.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <stdexcept>

namespace camera {
namespace {

constexpr size_t kShownValue = 40;  // characters of a bad value told in a message

// "0x1209", "-5", "12" as a whole; nothing else (no blanks, no trailing characters).
std::optional<int64_t> NumberText(const std::string& text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits[0] == '-';
  if (negative) digits.remove_prefix(1);
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  uint64_t magnitude = 0;
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return std::nullopt;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (magnitude > (negative ? uint64_t{INT64_MAX} + 1 : uint64_t{INT64_MAX})) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

std::string Range(int64_t min, int64_t max) {
  if (min == INT64_MIN && max == INT64_MAX) return "a whole number";
  return "a number in " + std::to_string(min) + ".." + std::to_string(max);
}

}  // namespace

const nlohmann::json JsonNode::kNothing;

JsonNode JsonNode::operator[](const char* key) const {
  const std::string place = place_.empty() ? key : place_ + "." + key;
  return Has(key) ? JsonNode(&value_->at(key), place) : JsonNode(&kNothing, place);
}

std::vector<JsonNode> JsonNode::Elements() const {
  if (!value_->is_array()) Fail("an array");
  std::vector<JsonNode> elements;
  for (size_t i = 0; i < value_->size(); ++i) elements.push_back(JsonNode(&(*value_)[i], place_ + "[" + std::to_string(i) + "]"));
  return elements;
}

std::vector<JsonNode> JsonNode::ElementsAtLeastOne(const std::string& what) const {
  if (value_ == &kNothing || (value_->is_array() && value_->empty())) Fail("at least one " + what);
  return Elements();
}

std::vector<std::pair<std::string, JsonNode>> JsonNode::Members() const {
  if (!value_->is_object()) Fail("an object");
  std::vector<std::pair<std::string, JsonNode>> members;
  for (const auto& [key, value] : value_->items()) members.emplace_back(key, (*this)[key.c_str()]);
  return members;
}

void JsonNode::CheckKeys(std::initializer_list<const char*> known) const {
  if (!value_->is_object()) Fail("an object");
  for (const auto& [key, value] : value_->items()) {
    if (std::find_if(known.begin(), known.end(), [&key = key](const char* k) { return key == k; }) == known.end()) {
      std::string names;
      for (const char* k : known) names += (names.empty() ? "" : ", ") + std::string(k);
      throw std::runtime_error((place_.empty() ? "profile" : place_) + ": unknown key \"" +
                               key.substr(0, kShownValue) + "\" (known: " + names + ")");
    }
  }
}

int64_t JsonNode::Number(int64_t min, int64_t max) const {
  std::optional<int64_t> number;
  if (value_->is_number_integer() && value_->is_number_unsigned()) {
    const uint64_t v = value_->get<uint64_t>();
    if (v <= uint64_t{INT64_MAX}) number = static_cast<int64_t>(v);
  } else if (value_->is_number_integer()) {
    number = value_->get<int64_t>();
  } else if (value_->is_string()) {
    number = NumberText(value_->get<std::string>());
  } else if (value_->is_boolean()) {
    number = value_->get<bool>() ? 1 : 0;
  }
  if (!number || *number < min || *number > max) Fail(Range(min, max));
  return *number;
}

std::string JsonNode::String() const {
  if (!value_->is_string()) Fail("a string");
  return value_->get<std::string>();
}

std::string JsonNode::OneOf(std::initializer_list<const char*> choices) const {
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
  if (value_ == &kNothing) {
    got = "nothing";
  } else if (value_->is_array() && value_->empty()) {
    got = "[]";
  } else if (value_->is_object() || value_->is_array()) {
    got = value_->type_name();
  } else {
    got = value_->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (got.size() > kShownValue) got = got.substr(0, kShownValue) + "...";
  }
  throw std::runtime_error((place_.empty() ? "profile" : place_) + ": expected " + expected + ", got " + got);
}

}  // namespace camera
