// Number conversions of the evaluator ("i") and of the ARRAY command.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vm/evaluator_internal.h"

namespace kavro::vm {

int64_t TruncateToInt64(double d) {
  // 2^63 is exact as a double while INT64_MAX is not, hence >= for the upper bound; -2^63 itself
  // fits and passes. Casting a value outside this range would be undefined behaviour.
  if (std::isnan(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

int64_t TruncateToInt64(long double d) {
  // NaN fails both comparisons, so the negated range test catches it without a separate check.
  if (!(d >= -9223372036854775808.0L && d < 9223372036854775808.0L)) return INT64_MIN;
  return static_cast<int64_t>(d);
}

namespace {
int HexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool NumberTextHasPoint(const char* text, size_t len) { return std::memchr(text, '.', len) != nullptr; }

NumberParse ParseNumberText(const char* text, size_t len, bool int_context, int64_t* i, double* d) {
  if (len >= 2 && text[0] == '0' && text[1] == 'x') {
    size_t digits = len - 2;
    // Sixteen digits fill 64 bits, so the shift below never pushes one out; sixteen F digits
    // become -1 after the signed cast.
    if (digits < 1 || digits > 16) return NumberParse::kBadHex;
    uint64_t v = 0;
    for (size_t k = 2; k < len; ++k) {
      int h = HexDigit(static_cast<unsigned char>(text[k]));
      if (h < 0) return NumberParse::kBadHex;
      v = (v << 4) | static_cast<uint64_t>(h);
    }
    *i = static_cast<int64_t>(v);
    *d = static_cast<double>(*i);
    return NumberParse::kOk;
  }
  bool point = false;
  for (size_t k = 0; k < len; ++k) {
    char c = text[k];
    if (c == '.') {
      point = true;
    } else if (!(c >= '0' && c <= '9') && c != '-') {
      return NumberParse::kBadCharacter;
    }
  }
  // An empty text passes the loop and reads as 0. "2.9" gives *i = 2 and *d = 2.0 in integer
  // context, otherwise *d stays 2.9. Without a point, strtoll clamps values beyond 64 bits.
  if (point) {
    double x = std::strtod(text, nullptr);
    if (int_context) {
      *i = TruncateToInt64(x);
      *d = static_cast<double>(*i);
    } else {
      *d = x;
      *i = TruncateToInt64(x);
    }
  } else {
    *i = std::strtoll(text, nullptr, 10);
    *d = static_cast<double>(*i);
  }
  return NumberParse::kOk;
}

}  // namespace kavro::vm
