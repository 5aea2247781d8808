// CP932 width and case conversions used by the ARRAY command.
//
// Width: printable ASCII (32..126) and the half-width katakana (0xA1..0xDF)
// have full-width double-byte forms; a half-width kana followed by the
// half-width voiced or semi-voiced mark becomes one voiced full-width kana,
// and the reverse conversion splits it again. Case: ASCII letters, and for
// the code-page forms also the full-width Latin, Greek and Cyrillic letters.
#pragma once
#include <cstddef>
#include <string>

namespace kavro::vm {

// Both write at most `capacity` - 1 bytes plus a terminator into out (a
// character that no longer fits whole ends the output) and return the length.
size_t ToFullWidth(const char* in, size_t length, char* out, size_t capacity);
size_t ToHalfWidth(const char* in, size_t length, char* out, size_t capacity);

// In place; double-byte characters are stepped over whole.
void AsciiUpper(std::string& text);
void AsciiLower(std::string& text);
void Cp932Upper(std::string& text);
void Cp932Lower(std::string& text);

}  // namespace kavro::vm
