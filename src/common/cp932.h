// CP932 (Shift_JIS as Windows writes it) helpers. Every text inside the engine is
// CP932 bytes; conversion to UTF-8 happens only at the platform boundary.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavro {

// A byte 0x81..0x9F or 0xE0..0xFC starts a double-byte character.
constexpr bool IsCp932LeadByte(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// Length in bytes of the character starting at s[i] (1 or 2; 1 at a dangling lead byte).
inline size_t Cp932CharLength(std::string_view s, size_t i) {
  return (IsCp932LeadByte(static_cast<uint8_t>(s[i])) && i + 1 < s.size()) ? 2 : 1;
}

// Finds the first single-byte character c at or after pos, stepping over
// double-byte pairs whole (a trail byte equal to c is never a match).
size_t Cp932Find(std::string_view s, char c, size_t pos = 0);
// Finds the last single-byte character c, scanning pairs from the start.
size_t Cp932FindLast(std::string_view s, char c);

// Conversions. Invalid input bytes become '?' (CP932 -> UTF-8) or '?' (UTF-8 -> CP932);
// `ok`, when given, is set to false when any byte could not be converted.
std::string Cp932ToUtf8(std::string_view cp932, bool* ok = nullptr);
std::string Utf8ToCp932(std::string_view utf8, bool* ok = nullptr);

}  // namespace kavro
