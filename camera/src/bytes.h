// Little-endian byte helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace camera {

// For example, 0x130D gives Lo 0x0D and Hi 0x13.
constexpr uint8_t Lo(uint16_t v) { return static_cast<uint8_t>(v & 0xFF); }
constexpr uint8_t Hi(uint16_t v) { return static_cast<uint8_t>(v >> 8); }

// Writes the low byte first; p needs room for two bytes.
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = Lo(v);
  p[1] = Hi(v);
}
// Byte i takes bits 8i to 8i+7, so 0x12345678 is stored as 78 56 34 12.
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// These overwrite in place and never grow the vector, so at+2 or at+4 must not exceed its size.
inline void Put16(std::vector<uint8_t>& d, size_t at, uint16_t v) { Put16(d.data() + at, v); }
inline void Put32(std::vector<uint8_t>& d, size_t at, uint32_t v) { Put32(d.data() + at, v); }

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Appends bytes one by one (GCC 12 at -O3 misreads inserts of short initializer lists).
inline void Append(std::vector<uint8_t>& d, std::initializer_list<uint8_t> bytes) {
  d.reserve(d.size() + bytes.size());
  for (uint8_t b : bytes) d.push_back(b);
}
// Reserves once, then copies n bytes from the pointer one by one.
inline void Append(std::vector<uint8_t>& d, const uint8_t* bytes, size_t n) {
  d.reserve(d.size() + n);
  for (size_t i = 0; i < n; ++i) d.push_back(bytes[i]);
}

inline void Append16(std::vector<uint8_t>& d, uint16_t v) {
  d.push_back(Lo(v));
  d.push_back(Hi(v));
}
// Keeps only the low three bytes; v's top byte is dropped.
inline void Append24(std::vector<uint8_t>& d, uint32_t v) {
  for (int i = 0; i < 3; ++i) d.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void Append32(std::vector<uint8_t>& d, uint32_t v) {
  for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace camera
