// Tokens of one source line. The language is line-oriented: one statement per
// line, ';' starts a comment that runs to the end of the line.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kavro::kavroc {

struct Token {
  enum Kind { kEnd, kIdent, kInt, kDouble, kString, kPunct } kind = kEnd;
  std::string text;  // identifier, punctuation, or the string's UTF-8 value (escapes resolved)
  int64_t int_value = 0;
  double double_value = 0;
  int col = 0;       // 1-based byte column of the first character
};

struct LexError {
  int col;
  std::string message;
};

// Splits one line into tokens, ending with a kEnd token. Returns false and
// fills `error` on a malformed token. A '\' after the last token (only blanks
// or a comment follow) sets `continues`: the statement goes on in the next line.
bool LexLine(const std::string& line, std::vector<Token>* out, LexError* error, bool* continues = nullptr);

}  // namespace kavro::kavroc
