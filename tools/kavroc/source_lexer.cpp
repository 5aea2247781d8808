/*
 * Turns one line of source text into tokens, scanning left to right by byte index. The first byte
 * of each token selects the branch: name, number, quoted text or punctuation. Each branch moves
 * the index past what it consumed and shares the final push. A malformed token stops the scan at
 * once, with its message and column in the error, so the output then holds the earlier tokens
 * without an end token.
 */
#include "source_lexer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kavro::kavroc {

namespace {

// Bytes from 0x80 up count as name characters, so a multi-byte UTF-8 name stays in one token
// without being decoded. The parameter is unsigned because a signed char would make that test
// fail.
bool IsIdentStart(unsigned char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80; }
bool IsIdentChar(unsigned char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Two-character operators first, so "+=" is not read as "+" "=".
const char* const kPunct2[] = {"==", "!=", "<=", ">=", "&&", "||", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^="};
const char kPunct1[] = "+-*/%&|^!~<>=()[],@#";

}  // namespace

bool LexLine(const std::string& s, std::vector<Token>* out, LexError* error, bool* continues) {
  out->clear();
  if (continues) *continues = false;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\t' || c == '\r') { ++i; continue; }
    if (c == ';') break;
    // When the caller passes no `continues`, or when something other than blanks or a comment
    // follows, the backslash falls through to the punctuation branch and is rejected there as an
    // unexpected character.
    if (c == '\\' && continues) {
      size_t j = i + 1;
      while (j < n && (s[j] == ' ' || s[j] == '\t' || s[j] == '\r')) ++j;
      if (j == n || s[j] == ';') {
        *continues = true;
        break;
      }
    }
    Token t;
    t.col = static_cast<int>(i) + 1;
    if (IsIdentStart(c)) {
      size_t j = i;
      while (j < n && IsIdentChar(static_cast<unsigned char>(s[j]))) ++j;
      t.kind = Token::kIdent;
      t.text = s.substr(i, j - i);
      i = j;
    } else if (IsDigit(c) || (c == '.' && i + 1 < n && IsDigit(static_cast<unsigned char>(s[i + 1])))) {
      size_t j = i;
      if (c == '0' && i + 1 < n && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        j = i + 2;
        while (j < n && IsHex(static_cast<unsigned char>(s[j]))) ++j;
        // At least one digit is needed after "0x", and 16 digits fill 64 bits, so the conversion
        // below cannot overflow. Leading zeros count towards the 16. 0xFFFFFFFFFFFFFFFF comes out
        // as -1.
        if (j == i + 2 || j - i - 2 > 16) {
          *error = {t.col, "malformed hexadecimal number"};
          return false;
        }
        t.kind = Token::kInt;
        t.int_value = static_cast<int64_t>(std::strtoull(s.substr(i + 2, j - i - 2).c_str(), nullptr, 16));
      } else {
        bool is_double = false;
        while (j < n && IsDigit(static_cast<unsigned char>(s[j]))) ++j;
        if (j < n && s[j] == '.') {
          is_double = true;
          ++j;
          while (j < n && IsDigit(static_cast<unsigned char>(s[j]))) ++j;
        }
        // The exponent is taken only if a digit follows the 'e' and its optional sign. In "1e+" j
        // stays on the 'e', which the check after the number then rejects.
        if (j < n && (s[j] == 'e' || s[j] == 'E')) {
          size_t k = j + 1;
          if (k < n && (s[k] == '+' || s[k] == '-')) ++k;
          if (k < n && IsDigit(static_cast<unsigned char>(s[k]))) {
            is_double = true;
            j = k;
            while (j < n && IsDigit(static_cast<unsigned char>(s[j]))) ++j;
          }
        }
        const std::string text = s.substr(i, j - i);
        if (is_double) {
          t.kind = Token::kDouble;
          t.double_value = std::strtod(text.c_str(), nullptr);
        } else {
          // strtoull reports overflow through errno but does not clear it on success, so an old
          // ERANGE would otherwise reject a valid number.
          errno = 0;
          unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
          if (errno == ERANGE || v > 9223372036854775808ull) {
            *error = {t.col, "integer constant too large"};
            return false;
          }
          t.kind = Token::kInt;
          t.int_value = static_cast<int64_t>(v);  // 2^63 only survives as the operand of a minus
        }
      }
      // A number may not run straight into a name: "12abc" is an error at column 3, and "0x1G" at
      // column 4.
      if (j < n && IsIdentStart(static_cast<unsigned char>(s[j]))) {
        *error = {static_cast<int>(j) + 1, "unexpected character after a number"};
        return false;
      }
      t.text = s.substr(i, j - i);
      i = j;
    } else if (c == '\'' || c == '"') {
      const char delim = static_cast<char>(c);
      size_t j = i + 1;
      std::string v;
      bool closed = false;
      while (j < n) {
        char d = s[j];
        if (d == delim) { closed = true; ++j; break; }
        // A backslash as the last byte leaves the text unclosed. Both quote characters can be
        // escaped whichever one delimits the text.
        if (d == '\\') {
          if (j + 1 >= n) break;
          char e = s[j + 1];
          switch (e) {
            case 'n': v += '\n'; break;
            case 't': v += '\t'; break;
            case '\\': v += '\\'; break;
            case '\'': v += '\''; break;
            case '"': v += '"'; break;
            // Only the backslash is consumed here, and the next byte goes through the loop as
            // usual. In 'bg\night', however, "\n" is an escape and becomes a line break.
            default:  // not an escape: the backslash stays ('bg\forest')
              v += '\\';
              ++j;
              continue;
          }
          j += 2;
          continue;
        }
        v += d;
        ++j;
      }
      if (!closed) {
        *error = {t.col, "unterminated text"};
        return false;
      }
      t.kind = Token::kString;
      t.text = std::move(v);
      i = j;
    } else {
      t.kind = Token::kPunct;
      for (const char* p : kPunct2) {
        if (i + 1 < n && s[i] == p[0] && s[i + 1] == p[1]) { t.text = p; break; }
      }
      if (t.text.empty()) {
        // strchr also matches the terminating zero of kPunct1, so a NUL byte in the line needs its
        // own test.
        if (!std::strchr(kPunct1, static_cast<char>(c)) || c == 0) {
          *error = {t.col, std::string("unexpected character '") + static_cast<char>(c) + "'"};
          return false;
        }
        t.text = std::string(1, static_cast<char>(c));
      }
      i += t.text.size();
    }
    out->push_back(std::move(t));
  }
  Token end;
  // The end token sits one past the whole line, even when a comment or a continuation stopped the
  // scan earlier.
  end.col = static_cast<int>(s.size()) + 1;
  out->push_back(end);
  return true;
}

}  // namespace kavro::kavroc
