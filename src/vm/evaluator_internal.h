// Helpers shared by the evaluator, the variable store and the ARRAY command.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kavro::vm {

// Truncation toward zero; NaN and values outside the 64-bit range give
// INT64_MIN, as the processor's own conversion does, instead of undefined
// behaviour.
int64_t TruncateToInt64(double d);
int64_t TruncateToInt64(long double d);

// Signed quotient and remainder with the evaluator's rules: a divisor of 0
// gives 0; INT64_MIN / -1 wraps to INT64_MIN (remainder 0) instead of trapping.
inline int64_t IntDivide(int64_t l, int64_t r) {
  if (r == 0) return 0;
  if (r == -1) return static_cast<int64_t>(0ull - static_cast<uint64_t>(l));
  return l / r;
}
inline int64_t IntRemainder(int64_t l, int64_t r) {
  if (r == 0 || r == -1) return 0;
  return l % r;
}

enum class NumberParse { kOk, kBadHex, kBadCharacter };

// Text to number. "0x" + 1..16 hexadecimal digits: that value (anything else
// after "0x" is kBadHex). Otherwise only digits, "." and "-" are allowed
// (kBadCharacter); with a "." the text is read as a double (truncated in
// integer context), without one as a 64-bit integer. `text` must be
// zero-terminated at `len`. Both *i and *d are set on success.
NumberParse ParseNumberText(const char* text, size_t len, bool int_context, int64_t* i, double* d);
// Whether the text contains "." (the ARRAY conversion stores it as a double);
// only meaningful after ParseNumberText returned kOk for a non-hex text.
bool NumberTextHasPoint(const char* text, size_t len);

// Lets a reader called during an evaluation (a system-variable reader that
// reported an error) end that evaluation.
void MarkEvaluationFailed();

// True while the most recent evaluation stopped at a failing token
// (LastEvaluationFailed); code that computes an expression's result without
// the evaluator clears it, as a successful evaluation would.
extern bool EvaluationAborted;

// Assignment of a system variable (number below 1000) by LET, value already
// evaluated by the record's type; 0, or -1 after a report. The one place the
// store hands assignments to engine state (variables.cpp).
int AssignSystemValueInt(uint32_t number, int64_t element, uint8_t op, int64_t value);
int AssignSystemValueDouble(uint32_t number, int64_t element, uint8_t op, double value);
int AssignSystemValueText(uint32_t number, int64_t element, const char* text, size_t length);

}  // namespace kavro::vm
