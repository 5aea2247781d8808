// Calculation and variable information commands: MATH, ARRAY_CALC and
// CHAR_INFO, plus the pure functions they are built on.
#pragma once
#include <cstdint>
#include <string_view>

namespace kavro::vm {

// Command handlers (no arguments; 0 continue, -1 end the turn after a report).
int8_t Cmd_MATH();
int8_t Cmd_ARRAY_CALC();
int8_t Cmd_CHAR_INFO();

// The random generator of MATH: MT19937, seeded once at start-up with the
// clock. SeedRandom is also for tests.
void SeedRandom(uint32_t seed);
uint32_t NextRandom();

// A random integer between a and b inclusive (either order). A range that
// covers every 64-bit value takes the raw 32-bit output instead of a
// remainder by the overflowed span of 0.
int64_t RandomBetween(int64_t a, int64_t b);

// The integer calculator over a text: + - * / % and parentheses, signed
// 64-bit, a divisor of 0 leaves the left value; anything else reads 0.
int64_t EvalIntegerText(std::string_view text);

// ARRAY_CALC arithmetic: a holds A[0..7], b holds B[0..34] (inputs at 3..30);
// writes X, Y, sx, sy into out.
void ArrayCalc(const int64_t a[8], const double b[35], double out[4]);

// CHAR_INFO helpers over CP932 texts.
int64_t Cp932CharCount(std::string_view text);      // a pair counts once
int64_t FirstCharCode(std::string_view text);       // 0 empty, lead*256+trail, else the byte

}  // namespace kavro::vm
