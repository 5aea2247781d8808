/*
 * Carries out three script commands: mathematical functions, a fixed position and scale formula
 * over two arrays, and queries about a variable. Each handler fetches its arguments first, notes
 * where the result goes, computes, and stores through helpers that drop the value when no target
 * was given. MATH evaluates its operands from raw expression bytes and checks for failure after
 * each one, so a failed operand leaves the target unchanged. The arithmetic sits in plain
 * functions that work on values and texts without touching script variables. The random generator
 * is the one mutable state kept here between calls.
 */
#include "vm/calc_commands.h"

#include <cmath>
#include <cstring>
#include <random>

#include "common/cp932.h"
#include "common/hash.h"
#include "common/report.h"
#include "command_ids.h"
#include "error_ids.h"
#include "vm/command_contract.h"
#include "vm/engine_tables.h"
#include "vm/evaluator.h"
#include "vm/evaluator_internal.h"
#include "vm/variables.h"

namespace kavro::vm {
namespace {

constexpr int kCodeMath = cmd::MATH;
constexpr int kCodeArrayCalc = cmd::ARRAY_CALC;
constexpr int kCodeCharInfo = cmd::CHAR_INFO;

constexpr int32_t kErrEmptyText = err::kErrEmptyText;                // 101450 (command, parameter)
constexpr int32_t kErrNotTextVariable = err::kErrTextVariableRequired;  // 108220

namespace math = arg::MATH;
namespace info = arg::CHAR_INFO;

std::mt19937& Generator() {
  // Created on first use with the standard default seed of mt19937, so the sequence repeats from
  // run to run until SeedRandom is called.
  static std::mt19937 generator(5489u);
  return generator;
}

// ---- the integer text calculator ----

// Tokens over one line of text: numbers, single characters, the end.
struct IntegerTextParser {
  // A recursive descent parser: Expression handles + and -, Term handles *, / and %, Factor
  // handles numbers and parentheses, so "2+3*4" gives 14. It reports no errors; malformed input
  // still yields a number. The text is only viewed and must outlive the parser.
  std::string_view s;
  size_t pos = 0;

  void SkipBlanks() {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
  }
  bool AtEnd() {
    SkipBlanks();
    // A newline counts as the end, so "1+2\n9" gives 3.
    return pos >= s.size() || s[pos] == '\n';
  }
  // The next single-character token without taking it ('\0' at the end or
  // before a number).
  char Peek() {
    if (AtEnd()) return '\0';
    return s[pos];
  }

  static int64_t Div(int64_t a, int64_t b) {
    // Dividing by zero returns the dividend: "5/0" is 5.
    if (b == 0) return a;
    if (b == -1) return static_cast<int64_t>(0 - static_cast<uint64_t>(a));  // INT64_MIN / -1 wraps
    return a / b;
  }
  static int64_t Mod(int64_t a, int64_t b) {
    if (b == 0) return a;
    // Handled apart because INT64_MIN % -1 is undefined in C++, although the remainder is
    // mathematically 0.
    if (b == -1) return 0;
    return a % b;
  }

  int64_t Factor() {
    if (AtEnd()) return 0;
    char c = s[pos];
    if (c >= '0' && c <= '9') {
      // Accumulates unsigned, so a number too long for 64 bits wraps instead of overflowing.
      uint64_t v = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') v = v * 10 + static_cast<uint64_t>(s[pos++] - '0');
      return static_cast<int64_t>(v);
    }
    // An unexpected character is consumed and counts as 0. A sign is not accepted here: "2*-3"
    // takes the '-' as a 0 factor, stops at the 3 and gives 0, while "2*(-3)" gives -6.
    ++pos;
    if (c != '(') return 0;
    int64_t v = Expression();
    // A missing closing parenthesis is tolerated.
    if (Peek() == ')') ++pos;
    return v;
  }

  int64_t Term() {
    // Operators of equal rank apply from left to right, so "7/2*2" is 3*2 = 6.
    int64_t v = Factor();
    for (;;) {
      char op = Peek();
      if (op != '*' && op != '/' && op != '%') return v;
      ++pos;
      int64_t rhs = Factor();
      if (op == '*') v = static_cast<int64_t>(static_cast<uint64_t>(v) * static_cast<uint64_t>(rhs));
      else if (op == '/') v = Div(v, rhs);
      else v = Mod(v, rhs);
    }
  }

  int64_t Expression() {
    bool negate = false;
    char sign = Peek();
    if (sign == '+' || sign == '-') {
      negate = sign == '-';
      ++pos;
    }
    // The leading sign covers the whole first term and nothing after it: "-2*3+10" is -6 + 10 = 4.
    int64_t v = Term();
    if (negate) v = static_cast<int64_t>(0 - static_cast<uint64_t>(v));
    for (;;) {
      char op = Peek();
      // Anything that is not + or - ends the expression, so at the top level the rest of the text
      // is ignored: "7 8" gives 7.
      if (op != '+' && op != '-') return v;
      ++pos;
      uint64_t rhs = static_cast<uint64_t>(Term());
      v = static_cast<int64_t>(op == '+' ? static_cast<uint64_t>(v) + rhs : static_cast<uint64_t>(v) - rhs);
    }
  }
};

// ---- evaluation of raw MATH values ----

// A raw value parameter; one that is not given reads 0 (its default)
// without an evaluation.
struct RawValue {
  bool given = false;
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  uint8_t selector = 0;
};

RawValue Raw(int param) {
  RawExpr r = ArgRaw(param);
  return {ArgGiven(param), r.bytes, r.length, r.selector};
}

double EvalDouble(const RawValue& v) { return v.given ? EvaluateDouble(v.selector, v.bytes, v.length) : 0.0; }

// Always double context: the double family's entry selector + 5 (as LET
// reads a double target), mode 2 when that entry does not exist.
double EvalDoubleContext(const RawValue& v) {
  if (!v.given) return 0.0;
  // Held as an int so that the sum cannot wrap before the range test, which has to come before the
  // table lookup.
  int entry = v.selector + 5;
  if (entry < kSelectorCount && kDoubleEvaluators[entry]) return EvaluateDouble(static_cast<uint8_t>(entry), v.bytes, v.length);
  return EvaluateDouble(2, v.bytes, v.length);
}

int64_t EvalInt(const RawValue& v) { return v.given ? EvaluateInt(v.selector, v.bytes, v.length) : 0; }

// The variable element a result goes to, read before any evaluation that
// could move the evaluator's last reference.
struct Target {
  bool given = false;
  uint32_t number = 0;
  int64_t element = 0;
};
Target TargetOf(int param) {
  const FetchedArg* a = Arg(param);
  // A missing parameter gives a target with given = false, and the two store helpers then do
  // nothing.
  if (!a) return {};
  return {true, static_cast<uint32_t>(a->ref.number), a->ref.element};
}

void StoreNumber(const Target& t, long double value) {
  if (t.given) StoreNumberElement(t.number, t.element, value);
}
void StoreInt(const Target& t, int64_t value) {
  if (t.given) StoreIntElement(t.number, t.element, value);
}

// Reads element k of a variable as the arithmetic of ARRAY_CALC expects;
// an element the variable does not have (or a text) counts as 0.
int64_t ElementAsInt(uint32_t number, int64_t k) {
  const VariableRecord* rec = FindVariable(number);
  if (!rec) return 0;
  if (rec->type == kVarInt) return ReadIntElement(number, k);
  if (rec->type == kVarDouble) return TruncateToInt64(ReadDoubleElement(number, k));
  return 0;
}
double ElementAsDouble(uint32_t number, int64_t k) {
  const VariableRecord* rec = FindVariable(number);
  if (!rec) return 0.0;
  if (rec->type == kVarDouble) return ReadDoubleElement(number, k);
  if (rec->type == kVarInt) return static_cast<double>(ReadIntElement(number, k));
  return 0.0;
}

std::string_view ElementText(uint32_t number, int64_t element) {
  // The view borrows the pointer from ReadTextElement, so use it before the variable is written or
  // resized.
  const char* text = ReadTextElement(number, element);
  if (!text) return {};
  return std::string_view(text, TextElementLength(number, element));
}

}  // namespace

// ---- pure functions ----

void SeedRandom(uint32_t seed) { Generator().seed(seed); }

uint32_t NextRandom() { return static_cast<uint32_t>(Generator()()); }

int64_t RandomBetween(int64_t a, int64_t b) {
  // The bounds may come in either order and both can be drawn. For 3 and 1, lo is 1 and span is 3;
  // a draw of 7 gives offset 1 and the result 2. The full 64-bit range makes span wrap to 0, which
  // must not reach the modulo.
  int64_t lo = a < b ? a : b;
  int64_t hi = a < b ? b : a;
  uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) + 1;  // 0: every 64-bit value
  uint64_t r = NextRandom();
  uint64_t offset = span == 0 ? r : r % span;
  return static_cast<int64_t>(static_cast<uint64_t>(lo) + offset);
}

int64_t EvalIntegerText(std::string_view text) {
  IntegerTextParser p{text};
  return p.Expression();
}

void ArrayCalc(const int64_t a[8], const double b[35], double out[4]) {
  // The indices are those of the script arrays, which is why slot 0 is not read. A nonzero mode
  // takes x, y and the scales straight from b, with no power-of-two factor.
  const int64_t a1 = a[1], a2 = a[2], a4 = a[4], a5 = a[5], a6 = a[6], mode = a[7];
  const double kx = b[20] / 100.0, ky = b[21] / 100.0;
  double x, y, sx, sy;
  if (mode != 0) {
    // b[16] and b[17] act as percentages: with b[13] = 200, b[18] = 50 and b[16] = 100, x is 150.
    x = b[13] - b[18] * b[16] / 100.0;
    y = b[14] - b[19] * b[17] / 100.0;
    sx = b[16];
    sy = b[17];
  } else {
    const double d = b[5] + b[30];
    // A rise of 100 in the exponent's numerator doubles the factor, a fall of 100 halves it, and 0
    // gives 1. The term d goes into every such exponent.
    const double s1 = std::pow(2.0, (b[27] - b[8] + d) / 100.0);
    double s2 = std::pow(2.0, (b[27] - b[15] + d) / 100.0);
    x = ((b[6] - b[9]) - (b[3] + b[28]) * kx) * s1 + b[11] * kx + static_cast<double>(a5) * 0.5;
    y = b[12] * ky + static_cast<double>(a6) * 0.5 + ((b[7] - b[10]) - (b[4] + b[29]) * ky) * s1;
    // When a1 equals a2 these terms are skipped, but the scale terms after the block still apply.
    if (a1 != a2) {
      x += b[9] * s1;
      y += b[10] * s1;
      if (a4 == 0) {
        x += (b[13] * kx - b[18]) * s2;
        y += (b[14] * ky - b[19]) * s2;
      } else {
        // Replaces s2 before the lines below use it, so this branch also changes the scale
        // correction and the two output scales.
        s2 = std::pow(2.0, (b[27] - b[24] + d) / 100.0);
        x += ((b[13] + b[22]) * kx - b[18] - b[25]) * s2;
        y += ((b[14] + b[23]) * ky - b[19] - b[26]) * s2;
      }
    }
    // Zero at a scale of 100. With b[18] = 40, b[16] = 50 and s2 = 1 it adds 20 to x.
    x += b[18] * (100.0 - b[16]) * s2 / 100.0;
    y += b[19] * (100.0 - b[17]) * s2 / 100.0;
    sx = b[16] * s2;
    sy = b[17] * s2;
  }
  out[0] = x;
  out[1] = y;
  out[2] = sx;
  out[3] = sy;
}

int64_t Cp932CharCount(std::string_view text) {
  int64_t n = 0;
  // Advances by whole characters, so one ASCII letter and one double-byte character (3 bytes)
  // count as 2. A lead byte at the very end still counts as one.
  for (size_t i = 0; i < text.size(); i += Cp932CharLength(text, i)) ++n;
  return n;
}

int64_t FirstCharCode(std::string_view text) {
  if (text.empty()) return 0;
  // The casts to uint8_t keep bytes above 127 from turning negative. The bytes 0x82 0xA0 give 130
  // * 256 + 160 = 33440, and "A" gives 65.
  uint8_t lead = static_cast<uint8_t>(text[0]);
  if (Cp932CharLength(text, 0) == 2) return lead * 256 + static_cast<uint8_t>(text[1]);
  return lead;
}

// ---- MATH ----

int8_t Cmd_MATH() {
  if (FetchCommandArgs(kCodeMath) != 0) return -1;
  // The functions are tested in a fixed order and the first one given is the only one carried out:
  // with both sin and cos, sin is stored.
  const Target result = TargetOf(math::var);
  const RawValue p = Raw(math::p), q = Raw(math::q);

  // One-argument functions of the C library, in the order that decides.
  struct Function {
    int param;
    double (*fn)(double);
    bool double_context;
  };
  static const Function kFunctions[] = {
      {math::sin, [](double v) { return std::sin(v); }, true},
      {math::cos, [](double v) { return std::cos(v); }, true},
      {math::tan, [](double v) { return std::tan(v); }, false},
      {math::asin, [](double v) { return std::asin(v); }, false},
      {math::acos, [](double v) { return std::acos(v); }, false},
      {math::sinh, [](double v) { return std::sinh(v); }, false},
      {math::cosh, [](double v) { return std::cosh(v); }, false},
      {math::tanh, [](double v) { return std::tanh(v); }, false},
      {math::atan, [](double v) { return std::atan(v); }, false},
  };
  for (const Function& f : kFunctions) {
    if (!ArgGiven(f.param)) continue;
    double v = f.double_context ? EvalDoubleContext(p) : EvalDouble(p);
    if (LastEvaluationFailed()) return -1;
    StoreNumber(result, f.fn(v));
    return 0;
  }

  if (ArgGiven(math::atan2)) {
    // p is y and q is x. Each is checked on its own, so q is not evaluated once p has failed.
    double y = EvalDouble(p);
    if (LastEvaluationFailed()) return -1;
    double x = EvalDouble(q);
    if (LastEvaluationFailed()) return -1;
    StoreNumber(result, std::atan2(y, x));
    return 0;
  }
  if (ArgGiven(math::value)) {
    double v = EvalDouble(p);
    if (LastEvaluationFailed()) return -1;
    StoreNumber(result, v);
    return 0;
  }
  if (ArgGiven(math::abs)) {
    if (!p.given) {
      StoreInt(result, 0);
    } else if (p.selector == 0) {
      int64_t v = EvaluateInt(1, p.bytes, p.length);
      if (LastEvaluationFailed()) return -1;
      StoreInt(result, v < 0 ? static_cast<int64_t>(0 - static_cast<uint64_t>(v)) : v);
    } else if (p.selector == 1) {
      double v = EvaluateDouble(1, p.bytes, p.length);
      if (LastEvaluationFailed()) return -1;
      StoreNumber(result, std::fabs(v));
    }
    return 0;
  }

  // Kept apart from the first table because atan2, value and abs take precedence over these.
  static const Function kTail[] = {
      {math::exp, [](double v) { return std::exp(v); }, false},
      {math::log, [](double v) { return std::log(v); }, false},
      {math::log10, [](double v) { return std::log10(v); }, false},
  };
  for (const Function& f : kTail) {
    if (!ArgGiven(f.param)) continue;
    double v = EvalDouble(p);
    if (LastEvaluationFailed()) return -1;
    StoreNumber(result, f.fn(v));
    return 0;
  }

  if (ArgGiven(math::pow)) {
    double base = EvalDouble(p);
    if (LastEvaluationFailed()) return -1;
    double exponent = EvalDouble(q);
    if (LastEvaluationFailed()) return -1;
    StoreNumber(result, std::pow(base, exponent));
    return 0;
  }
  if (ArgGiven(math::random)) {
    int64_t a = EvalInt(p);
    if (LastEvaluationFailed()) return -1;
    int64_t b = EvalInt(q);
    if (LastEvaluationFailed()) return -1;
    // The draw comes after both bounds are known, so a failed evaluation does not advance the
    // generator.
    StoreInt(result, RandomBetween(a, b));
    return 0;
  }
  if (ArgGiven(math::crc32)) {
    StoreInt(result, static_cast<int64_t>(Crc32(ArgText(math::text), ArgTextLength(math::text))));
    return 0;
  }
  if (ArgGiven(math::calc)) {
    StoreInt(result, EvalIntegerText(std::string_view(ArgText(math::text), ArgTextLength(math::text))));
    return 0;
  }
  // With no function given the command succeeds and stores nothing.
  return 0;
}

// ---- ARRAY_CALC ----

int8_t Cmd_ARRAY_CALC() {
  if (FetchCommandArgs(kCodeArrayCalc) != 0) return -1;
  if (!ArgGiven(arg::ARRAY_CALC::ints) || !ArgGiven(arg::ARRAY_CALC::doubles)) return 0;
  // Only the variable numbers matter; an element index written with either argument is not used.
  const uint32_t va = static_cast<uint32_t>(ArgRef(arg::ARRAY_CALC::ints).number);
  const uint32_t vb = static_cast<uint32_t>(ArgRef(arg::ARRAY_CALC::doubles).number);
  // Zeroed because the loops leave some slots unfilled. The inputs taken from B end at 30 and the
  // results go to 31 to 34, so running the command again does not feed on its own output.
  int64_t a[8] = {};
  double b[35] = {};
  for (int k = 1; k <= 7; ++k) a[k] = ElementAsInt(va, k);
  for (int k = 3; k <= 30; ++k) b[k] = ElementAsDouble(vb, k);
  double out[4];
  ArrayCalc(a, b, out);
  // Each result only where B has the element; a text variable reports and
  // the remaining results are still tried.
  for (int i = 0; i < 4; ++i) StoreNumberElement(vb, 31 + i, out[i]);
  return 0;
}

// ---- CHAR_INFO ----

int8_t Cmd_CHAR_INFO() {
  if (FetchCommandArgs(kCodeCharInfo) != 0) return -1;
  // The queries down to length return as soon as they have stored. The find, find_min and
  // char_code queries fall through, so when several are given the last one to store decides the
  // result.
  const Target x = TargetOf(info::var);
  const Target r = TargetOf(info::result);
  const VariableRecord* rec = FindVariable(x.number);
  const int8_t type = rec ? rec->type : static_cast<int8_t>(kVarNone);

  if (ArgGiven(info::type)) {
    StoreInt(r, type);
    return 0;
  }
  if (ArgGiven(info::char_class)) {
    // A variable that is not a text is treated like an empty one, so both report the same error.
    std::string_view text = type == kVarText ? ElementText(x.number, x.element) : std::string_view{};
    if (text.empty()) {
      ReportScriptError(kErrEmptyText, 1, CommandName(kCodeCharInfo), ParamName(kCodeCharInfo, info::char_class));
      return -1;
    }
    StoreInt(r, IsCp932LeadByte(static_cast<uint8_t>(text[0])) ? 2 : 1);
    return 0;
  }
  if (ArgGiven(info::dims)) {
    StoreInt(r, rec ? rec->dim_count : 0);
    return 0;
  }
  // Relies on dim1 to dim8 having consecutive numbers. A dimension the variable does not have
  // gives 0.
  for (int p = info::dim1; p <= info::dim8; ++p) {
    if (!ArgGiven(p)) continue;
    int d = p - info::dim1;
    StoreInt(r, (rec && d < rec->dim_count) ? static_cast<int64_t>(rec->dims[d]) : 0);
    return 0;
  }
  if (ArgGiven(info::length)) {
    if (type != kVarText) {
      ReportScriptError(kErrNotTextVariable, 1);
      return -1;
    }
    StoreInt(r, Cp932CharCount(ElementText(x.number, x.element)));
    return 0;
  }

  if (ArgGiven(info::find)) {
    const int64_t s = ArgInt(info::start, 0);
    // The search covers the first dimension's size. With m = 5, a start of 7 returns 7 unread,
    // while a start of 5 enters the search, finds nothing and gives -1.
    const int64_t m = rec ? static_cast<int64_t>(rec->dims[0]) : 0;
    int64_t found;
    if (type == kVarNone) {
      found = 0;
    } else if (s < 0) {
      found = -1;  // a negative start is refused: nothing is read
    } else if (s > m) {
      found = s;
    } else {
      found = -1;
      const int64_t want_int = ArgInt(info::find_int);
      // The value sought is an integer even for double arrays and the comparison is exact, so an
      // element of 2.5 is never found.
      const double want_double = static_cast<double>(ArgInt(info::find_dbl));
      const std::string_view want_text(ArgText(info::find_text), ArgTextLength(info::find_text));
      for (int64_t i = s; i < m; ++i) {
        bool equal = false;
        if (type == kVarInt) equal = ReadIntElement(x.number, i) == want_int;
        else if (type == kVarDouble) equal = ReadDoubleElement(x.number, i) == want_double;
        else if (type == kVarText) equal = ElementText(x.number, i) == want_text;
        if (equal) {
          found = i;
          break;
        }
      }
    }
    StoreInt(r, found);
  }

  if (ArgGiven(info::find_min) && type == kVarText) {
    const int64_t s = ArgInt(info::start, 0);
    // rec cannot be null here, since the type test needs a record. The end is inclusive and is cut
    // to the last element, counted over the whole variable and not just its first dimension. An
    // empty range leaves -1.
    int64_t e = ArgGiven(info::end) ? ArgInt(info::end) : rec->element_count - 1;
    if (e > rec->element_count - 1) e = rec->element_count - 1;
    int64_t best = -1;
    if (s >= 0) {  // a negative start is refused
      std::string_view best_text;
      for (int64_t i = s; i <= e; ++i) {
        std::string_view t = ElementText(x.number, i);
        // Bytes compare as unsigned values (char_traits<char> orders so).
        if (best < 0 || t.compare(best_text) < 0) {
          // Only a strictly smaller text replaces the best one, so among equal texts the lowest
          // index wins.
          best = i;
          best_text = t;
        }
      }
    }
    StoreInt(r, best);
  }

  if (ArgGiven(info::char_code)) {
    // Unlike char_class, an empty text or another type is no error here and stores 0.
    std::string_view text = type == kVarText ? ElementText(x.number, x.element) : std::string_view{};
    StoreInt(r, FirstCharCode(text));
  }
  return 0;
}

}  // namespace kavro::vm
