/*
 * Checks the calculation commands at two levels. The first tests call the pure functions directly:
 * integer expressions, the random generator, the array formula and the CP932 text helpers. The
 * CalcCommandTest cases then build one command at a time with CommandRunner, run its handler
 * against a real variable table and read the result variable back. Result variables are usually
 * preset to a marker value, so a command that stores nothing can be told from one that stores a
 * wrong result. Errors are checked through the last reported number, which stays set until it is
 * cleared.
 */
#include "vm/calc_commands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>

#include "command_ids.h"
#include "common/engine_state.h"
#include "common/report.h"
#include "vm/engine_tables.h"
#include "vm/error_messages.h"
#include "vm/evaluator.h"
#include "vm/variables.h"
#include "vm_errors_support.h"

namespace kavro::vm {
namespace {

using testing::CommandRunner;
using testing::ElementTok;
using testing::FloatTok;
using testing::IntTok;
using testing::VarTok;
namespace math = arg::MATH;
namespace info = arg::CHAR_INFO;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// ---- pure functions ----

TEST(IntegerText, Evaluation) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // Division and remainder by zero hand back the left operand, so 7 / 0 is 7. Remainder takes the
  // sign of the dividend, as in C++: -5 % 3 is -2. Operators of equal rank run from left to right:
  // 100 / 7 % 4 is 14 % 4 = 2. A leading sign is accepted, but after an operator it is not, so in
  // 2 * -3 the missing factor counts as 0 and the product is 0.
  const Case cases[] = {
      {"2 + 3 * (4 - 1)", 11},
      {"7 / 0", 7},
      {"7 % 0", 7},
      {"-5 % 3", -2},
      {"-2 * 3 + 1", -5},
      {"+4*2", 8},
      {"abc", 0},
      {"", 0},
      {"(2 + 3", 5},  // the closing parenthesis is optional
      {"\t12  34", 12},  // text after the first expression is ignored
      {"1 + 2\n+ 100", 3},  // a line feed ends the input
      {"100 / 7 % 4", 2},
      {"9223372036854775807 + 1", kMin},  // 64-bit wrap-around
      {"2 * -3", 0},  // "-" is no factor
      // the one overflowing quotient wraps instead of trapping
      {"(0 - 9223372036854775807 - 1) / (0 - 1)", kMin},
      {"(0 - 9223372036854775807 - 1) % (0 - 1)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EvalIntegerText(c.text), c.want);
  }
}

TEST(Random, GeneratorIsMt19937) {
  // The 10000th output of MT19937 from the default seed 5489.
  SeedRandom(5489);
  // Each call must consume exactly one raw output; a generator that skipped or buffered
  // differently would miss the known value below.
  for (int i = 0; i < 9999; ++i) NextRandom();
  EXPECT_EQ(NextRandom(), 4123659995u);
}

TEST(Random, RangesIncludingTheWhole64BitRange) {
  SeedRandom(12345);
  std::set<int64_t> seen;
  for (int i = 0; i < 500; ++i) {
    // The bounds are passed high first on purpose: their order must not matter.
    int64_t v = RandomBetween(5, 1);
    ASSERT_GE(v, 1);
    ASSERT_LE(v, 5);
    seen.insert(v);
  }
  // All five values must turn up, which shows that both ends are inclusive. With 500 draws,
  // missing one by chance is practically impossible, and the fixed seed makes the run repeatable.
  EXPECT_EQ(seen.size(), 5u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(RandomBetween(3, 3), 3);

  // hi - lo + 1 overflows to 0: no remainder by zero; the raw output is the offset.
  std::mt19937 reference(777);
  SeedRandom(777);
  for (int i = 0; i < 20; ++i) {
    const uint64_t r = reference();
    // The sum is formed in unsigned arithmetic, where wrap-around is defined, and converted back
    // afterwards. An output r of 5 gives kMin + 5. The reference generator has the same seed, so
    // this also shows that each call takes a single output.
    EXPECT_EQ(RandomBetween(kMax, kMin), static_cast<int64_t>(static_cast<uint64_t>(kMin) + r));
  }
  // Spans beyond the signed range but not all of it.
  for (int i = 0; i < 50; ++i) {
    // This span has 2^63 + 1 values, one more than a signed 64-bit integer can count up to plus
    // one, so its size must be handled as unsigned or the results could land above 0.
    int64_t v = RandomBetween(kMin, 0);
    EXPECT_LE(v, 0);
  }
}

TEST(ArrayCalcArithmetic, Modes) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int64_t>> a;
    std::vector<std::pair<int, double>> b;
    double x, y, sx, sy;
  };
  // The pairs are index and value; x, y, sx and sy are the expected outputs. In mode 1 the numbers
  // agree with X = 100 - 50 * 100 / 100 = 50 and Y = 10 - 20 * 50 / 100 = 0, while b16 and b17
  // come back unchanged as the scales. In the zoom case the factor 2 turns b16 = 50 into 100 and
  // b17 = 100 into 200.
  const Case cases[] = {
      {"mode 1", {{7, 1}}, {{13, 100}, {18, 50}, {16, 100}, {14, 10}, {19, 20}, {17, 50}}, 50, 0, 100, 50},
      {"mode 0, all zero", {}, {}, 0, 0, 0, 0},
      // zoom one octave up (b27 = 100): both scales 2, the anchor terms scaled by them
      {"mode 0, zoom", {}, {{27, 100}, {16, 50}, {17, 100}, {18, 10}}, 10, 0, 100, 200},
      // a1 != a2 with a4 = 0 adds the parallax terms: X = (0 - 3) + 4 * 0.5 + 3 + 20 * 1
      {"mode 0, parallax", {{1, 1}, {5, 4}}, {{9, 3}, {13, 20}, {20, 100}, {16, 100}, {17, 100}}, 22, 0, 100, 100},
      // a1 != a2 and a4 != 0: S2 comes from b24 (2 here), b22/b23 and b25/b26 join in
      {"mode 0, a4 set",
       {{1, 1}, {4, 1}},
       {{6, 10}, {9, 4}, {7, 3}, {10, 1}, {13, 5}, {22, 1}, {18, 2}, {25, 1}, {16, 50}, {14, 4}, {19, 1},
        {26, 1}, {17, 100}, {20, 100}, {21, 100}, {24, -100}},
       18, 7, 100, 200},
      // the same with a4 = 0: S2 comes from b15
      {"mode 0, a4 clear",
       {{1, 1}},
       {{6, 10}, {9, 4}, {7, 3}, {10, 1}, {13, 5}, {22, 1}, {18, 2}, {25, 1}, {16, 50}, {14, 4}, {19, 1},
        {26, 1}, {17, 100}, {20, 100}, {21, 100}, {15, -100}},
       18, 9, 100, 200},
      // a1 = a2: neither b9/b10 nor the layer terms are added
      {"mode 0, a1 equal to a2",
       {},
       {{6, 10}, {9, 4}, {7, 3}, {10, 1}, {13, 5}, {18, 2}, {16, 50}, {14, 4}, {17, 100}, {20, 100}, {21, 100}},
       7, 2, 50, 100},
      // d = b5 + b30 against b8 (S1 = 1, S2 = 2), the b3/b28 and b4/b29 offsets, b11/b12 and a5/a6
      {"mode 0, offsets",
       {{5, 2}, {6, 4}},
       {{5, 50}, {30, 50}, {8, 100}, {3, 1}, {28, 1}, {11, 3}, {12, 1}, {4, 1}, {16, 10}, {20, 100}, {21, 200}},
       2, 2, 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both arrays start at zero, so a case lists only the inputs that differ from it. Indexes in
    // the table must stay below 8 for a and below 35 for b.
    int64_t a[8] = {};
    double b[35] = {};
    for (auto [k, v] : c.a) a[k] = v;
    for (auto [k, v] : c.b) b[k] = v;
    // The outputs arrive in the order X, Y, horizontal scale, vertical scale; the ARRAY_CALC
    // command puts the same four into elements 31 to 34 of B.
    double out[4];
    ArrayCalc(a, b, out);
    EXPECT_DOUBLE_EQ(out[0], c.x);
    EXPECT_DOUBLE_EQ(out[1], c.y);
    EXPECT_DOUBLE_EQ(out[2], c.sx);
    EXPECT_DOUBLE_EQ(out[3], c.sy);
  }
}

TEST(CharInfoText, CountsAndCodes) {
  // The literal is split because the b would otherwise be read as another digit of the hex escape
  // before it. The two bytes 82 A0 form one character, so the text counts 3 characters in 4 bytes.
  EXPECT_EQ(Cp932CharCount("a\x82\xA0" "b"), 3);
  EXPECT_EQ(Cp932CharCount(""), 0);
  // A two-byte character yields lead * 256 + trail: 0x82 * 256 + 0xA0 = 33280 + 160 = 33440.
  EXPECT_EQ(FirstCharCode("\x82\xA0x"), 33440);
  EXPECT_EQ(FirstCharCode("A"), 65);
  EXPECT_EQ(FirstCharCode(""), 0);
  EXPECT_EQ(FirstCharCode("\x82"), 0x82);  // a lead byte without its pair
}

// ---- the handlers on an in-memory script ----

class CalcCommandTest : public ::testing::Test {
 protected:
  // Puts the process-wide engine state into a known condition, since the platform, report
  // handlers, variables and stop flag are shared by all tests in the program. The variable numbers
  // used below run from 1000 to 1006 and so stay under the 1100 passed to the table.
  void SetUp() override {
    platform::Install(&platform_);
    ResetErrorState();
    InstallErrorReporter();
    ResetEvaluatorState();
    ASSERT_EQ(CreateVariableTable(1100), 0);
    ClearLastReportedError();
    StopRequested.store(0);
  }
  // Undoes SetUp. The platform pointer has to be withdrawn here because it refers to platform_, a
  // member that dies with the fixture.
  void TearDown() override {
    DestroyVariableTable();
    SetReportHandlers({});
    ResetErrorState();
    platform::Install(nullptr);
    StopRequested.store(0);
  }
  // Collects the dialogs that error reports open, so a test can look at them without any user
  // interface.
  testing::RecordingPlatform platform_;
};

// Each number stands for one shape of variable, singular names for a single value and plural names
// for an array. No variable exists until a test creates it, and TearDown discards them all.
constexpr uint16_t kInt = 1000, kDouble = 1001, kText = 1002, kInts = 1003, kDoubles = 1004, kTexts = 1005;

TEST_F(CalcCommandTest, MathFunctions) {
  CreateIntVariable(kInt, 0);
  CreateDoubleVariable(kDouble, 0.0);

  {  // CRC-32 of the nine digits, stored as a non-negative integer.
    CommandRunner r(cmd::MATH);
    r.Num(math::var, VarTok(kInt)).Text(math::text, "123456789").Flag(math::crc32);
    EXPECT_EQ(r.Run(Cmd_MATH), 0);
    // The value lies above 2^31, so a checksum that was sign-extended from 32 bits would show up
    // as a negative number here.
    EXPECT_EQ(ReadIntElement(kInt, 0), 0xCBF43926);
  }
  {
    CommandRunner r(cmd::MATH);
    r.Num(math::var, VarTok(kInt)).Text(math::text, "2 + 3 * (4 - 1)").Flag(math::calc);
    EXPECT_EQ(r.Run(Cmd_MATH), 0);
    EXPECT_EQ(ReadIntElement(kInt, 0), 11);
  }
  {
    CommandRunner r(cmd::MATH);
    // The second argument of Raw is the selector, which decides how the handler evaluates the
    // expression.
    r.Num(math::var, VarTok(kDouble)).Raw(math::p, 1, IntTok(2)).Raw(math::q, 1, IntTok(10)).Flag(math::pow);
    EXPECT_EQ(r.Run(Cmd_MATH), 0);
    EXPECT_DOUBLE_EQ(ReadDoubleElement(kDouble, 0), 1024.0);
  }
  {  // absolute value with selector 0: integer evaluation, integer store
    CommandRunner r(cmd::MATH);
    r.Num(math::var, VarTok(kInt)).Raw(math::p, 0, IntTok(-7)).Flag(math::abs);
    EXPECT_EQ(r.Run(Cmd_MATH), 0);
    EXPECT_EQ(ReadIntElement(kInt, 0), 7);
  }
  {  // sin before cos: the first given in the fixed order decides, double context
    CommandRunner r(cmd::MATH);
    r.Num(math::var, VarTok(kDouble)).Raw(math::p, 1, FloatTok(0.5)).Flag(math::cos).Flag(math::sin);
    EXPECT_EQ(r.Run(Cmd_MATH), 0);
    EXPECT_DOUBLE_EQ(ReadDoubleElement(kDouble, 0), std::sin(0.5));
  }
  {  // a double result into an integer element is truncated
    CommandRunner r(cmd::MATH);
    // Truncation goes toward zero: -2.9 becomes -2, where rounding down would give -3.
    r.Num(math::var, VarTok(kInt)).Raw(math::p, 2, FloatTok(-2.9)).Flag(math::value);
    EXPECT_EQ(r.Run(Cmd_MATH), 0);
    EXPECT_EQ(ReadIntElement(kInt, 0), -2);
  }
  {  // random with both bounds equal
    CommandRunner r(cmd::MATH);
    // With equal bounds the span is 1 and any remainder by it is 0, so the result is 3 whatever
    // the generator's state.
    r.Num(math::var, VarTok(kInt)).Raw(math::p, 1, IntTok(3)).Raw(math::q, 1, IntTok(3)).Flag(math::random);
    EXPECT_EQ(r.Run(Cmd_MATH), 0);
    EXPECT_EQ(ReadIntElement(kInt, 0), 3);
  }
  {  // a value that is not given reads 0: cos(0)
    CommandRunner r(cmd::MATH);
    r.Num(math::var, VarTok(kDouble)).Flag(math::cos);
    EXPECT_EQ(r.Run(Cmd_MATH), 0);
    EXPECT_DOUBLE_EQ(ReadDoubleElement(kDouble, 0), 1.0);
  }
  {  // no function: nothing stored
    // The 99 is a marker: it can only survive if the command, though ending normally, writes
    // nothing.
    StoreIntElement(kInt, 0, 99);
    CommandRunner r(cmd::MATH);
    r.Num(math::var, VarTok(kInt)).Raw(math::p, 1, IntTok(3));
    EXPECT_EQ(r.Run(Cmd_MATH), 0);
    EXPECT_EQ(ReadIntElement(kInt, 0), 99);
  }
  // One check at the end covers all the blocks above, because nothing has cleared the error number
  // since SetUp.
  EXPECT_EQ(LastReportedError(), 0);
}

// Every MATH function by its parameter number, p = 0.3 and q = 0.7 written
// with the double selector 2. Each case also gives every function later in
// the deciding order, so the earlier one must decide.
TEST_F(CalcCommandTest, MathEveryFunctionInItsDecidingOrder) {
  CreateDoubleVariable(kDouble, 0.0);
  const double p = 0.3, q = 0.7;
  // None of the functions yields this value for the inputs used, so reading it back means that
  // nothing was stored.
  constexpr double kUntouched = -99.0;
  struct Case {
    const char* what;
    int param;
    double want;
  };
  // The rows must stay in the deciding order, because the loop below adds every later row to each
  // case. The absolute value row shows that a function can win the choice and still store nothing:
  // the functions after it do not step in. For random, 0.3 and 0.7 both become 0 as integers,
  // which leaves 0 as the only possible result.
  const Case order[] = {
      {"sin", 4, std::sin(p)},
      {"cos", 7, std::cos(p)},
      {"tan", 10, std::tan(p)},
      {"asin", 5, std::asin(p)},
      {"acos", 8, std::acos(p)},
      {"sinh", 6, std::sinh(p)},
      {"cosh", 9, std::cosh(p)},
      {"tanh", 13, std::tanh(p)},
      {"atan", 11, std::atan(p)},
      {"atan2, p the ordinate", 12, std::atan2(p, q)},
      {"the value itself", 14, p},
      {"absolute value with selector 2 stores nothing", 15, kUntouched},
      {"exp", 16, std::exp(p)},
      {"natural logarithm", 17, std::log(p)},
      {"decimal logarithm", 18, std::log10(p)},
      {"pow(p, q)", 19, std::pow(p, q)},
      {"random between the integer values 0 and 0", 20, 0.0},
      {"CRC-32 of the text", 21, 3421780262.0},
      {"the text as an integer expression", 22, 123456789.0},
  };
  const size_t n = sizeof order / sizeof order[0];
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(order[i].what);
    // The marker is written anew in each round, or the result of the previous function could pass
    // for this one's.
    StoreNumberElement(kDouble, 0, kUntouched);
    CommandRunner r(cmd::MATH);
    r.Num(math::var, VarTok(kDouble)).Raw(math::p, 2, FloatTok(p)).Raw(math::q, 2, FloatTok(q));
    r.Text(math::text, "123456789");
    // The comparison happens before the decrement, so j runs from n - 1 down to i and the unsigned
    // index never has to go below zero. For i = 17 the flags of rows 18 and 17 are added, in that
    // order.
    for (size_t j = n; j-- > i;) r.Flag(order[j].param);  // later ones first in the argument list
    EXPECT_EQ(r.Run(Cmd_MATH), 0);
    EXPECT_DOUBLE_EQ(ReadDoubleElement(kDouble, 0), order[i].want);
  }
  EXPECT_EQ(LastReportedError(), 0);
}

// sin and cos compute p in doubles whatever its selector; the other
// functions use the double entry of p's own selector (1: integer context).
TEST_F(CalcCommandTest, MathSineAndCosineAlwaysEvaluateInDoubleContext) {
  CreateDoubleVariable(kDouble, 0.0);
  // The expression is in postfix order: 7, 2, divide. It tells the two contexts apart, since
  // integer division gives 3 and double division gives 3.5.
  const Bytes seven_halves = testing::Concat({IntTok(7), IntTok(2), testing::Token(kTokDiv, {})});
  struct Case {
    const char* what;
    int param;
    uint8_t selector;
    double want;
  };
  // Selector 1 reaches tan, exp, atan2 and the plain value as 3, but sin still sees 3.5. The atan2
  // case gives no q, which therefore reads 0.
  const Case cases[] = {
      {"sin, selector 1", 4, 1, std::sin(3.5)},  {"cos, selector 1", 7, 1, std::cos(3.5)},
      {"sin, selector 3", 4, 3, std::sin(3.5)},  {"tan, selector 1", 10, 1, std::tan(3.0)},
      {"value, selector 1", 14, 1, 3.0},         {"value, selector 2", 14, 2, 3.5},
      {"exp, selector 1", 16, 1, std::exp(3.0)}, {"atan2, selector 1", 12, 1, std::atan2(3.0, 0.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CommandRunner r(cmd::MATH);
    r.Num(math::var, VarTok(kDouble)).Raw(math::p, c.selector, seven_halves).Flag(c.param);
    EXPECT_EQ(r.Run(Cmd_MATH), 0);
    EXPECT_DOUBLE_EQ(ReadDoubleElement(kDouble, 0), c.want);
  }
}

TEST_F(CalcCommandTest, MathAbsoluteValueFollowsTheSelectorOfItsValue) {
  CreateIntVariable(kInt, 0);
  CreateDoubleVariable(kDouble, 0.0);
  struct Case {
    const char* what;
    uint16_t var;
    uint8_t selector;
    Bytes value;
    double want;  // read back from the result variable
  };
  // Only selectors 0 and 1 store a result. For the other two, the expected value is the -99
  // written before the run, in the type of the result variable.
  const Case cases[] = {
      {"selector 0: integer -7", kInt, 0, IntTok(-7), 7},
      {"selector 0: integer into a double", kDouble, 0, IntTok(-12), 12.0},
      {"selector 0: a positive value stays", kInt, 0, IntTok(5), 5},
      {"selector 1: double evaluator", kDouble, 1, IntTok(-3), 3.0},
      {"selector 2: nothing stored", kInt, 2, FloatTok(-4.5), -99},
      {"selector 3: nothing stored", kDouble, 3, IntTok(-4), -99.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Works for both kinds of variable, so the integer one holds -99 and the double one -99.0
    // before the command runs.
    StoreNumberElement(c.var, 0, -99.0);
    CommandRunner r(cmd::MATH);
    r.Num(math::var, VarTok(c.var)).Raw(math::p, c.selector, c.value).Flag(15);
    EXPECT_EQ(r.Run(Cmd_MATH), 0);
    if (c.var == kInt) EXPECT_EQ(ReadIntElement(kInt, 0), static_cast<int64_t>(c.want));
    else EXPECT_DOUBLE_EQ(ReadDoubleElement(kDouble, 0), c.want);
  }
  {  // the most negative integer wraps instead of overflowing
    // The positive counterpart of kMin is 2^63, which does not fit in 64 signed bits, so negating
    // it gives kMin again.
    CommandRunner r(cmd::MATH);
    r.Num(math::var, VarTok(kInt)).Raw(math::p, 0, IntTok(kMin)).Flag(15);
    EXPECT_EQ(r.Run(Cmd_MATH), 0);
    EXPECT_EQ(ReadIntElement(kInt, 0), kMin);
  }
}

// Each random number takes the next output of the generator: lo + r % span.
TEST_F(CalcCommandTest, MathRandomTakesTheNextGeneratorOutput) {
  CreateIntVariable(kInt, 0);
  // The engine and the reference get the same seed and must then advance in step, one output per
  // command.
  SeedRandom(20261218);
  std::mt19937 reference(20261218);
  struct Bounds {
    int64_t a, b;
  };
  // The bounds cover reversed order, negative values and a single value. The pair 7 and 7 also
  // takes an output from the generator; if it did not, every later comparison would be shifted by
  // one.
  const Bounds bounds[] = {{100, 1}, {-3, 3}, {7, 7}, {0, 1}, {-1000000, -999990}};
  for (int round = 0; round < 4; ++round) {
    for (const Bounds& bd : bounds) {
      SCOPED_TRACE(bd.a);
      CommandRunner r(cmd::MATH);
      r.Num(math::var, VarTok(kInt)).Raw(math::p, 1, IntTok(bd.a)).Raw(math::q, 1, IntTok(bd.b)).Flag(20);
      EXPECT_EQ(r.Run(Cmd_MATH), 0);
      // The expected value is rebuilt independently of the handler. For -3 and 3 the span is 7, so
      // an output of 10 would give -3 + 10 % 7 = 0.
      const int64_t lo = std::min(bd.a, bd.b), hi = std::max(bd.a, bd.b);
      const uint64_t out = reference();
      EXPECT_EQ(ReadIntElement(kInt, 0), lo + static_cast<int64_t>(out % static_cast<uint64_t>(hi - lo + 1)));
    }
  }
}

TEST_F(CalcCommandTest, ArrayCalcStoresIntoTheElementsBHas) {
  std::vector<int64_t> a(8, 0);
  a[7] = 1;  // mode 1
  testing::MakeIntArray(kInts, a);
  std::vector<double> b(35, 0.0);
  // With these inputs X is 100 - 50 * 100 / 100 = 50 and Y is 8 - 10 * 40 / 100 = 4; the scales
  // are b16 and b17 themselves.
  b[13] = 100;
  b[18] = 50;
  b[16] = 100;
  b[17] = 40;
  b[14] = 8;
  b[19] = 10;
  testing::MakeDoubleArray(kDoubles, b);
  CommandRunner r(cmd::ARRAY_CALC);
  r.Num(arg::ARRAY_CALC::ints, VarTok(kInts)).Num(arg::ARRAY_CALC::doubles, VarTok(kDoubles));
  EXPECT_EQ(r.Run(Cmd_ARRAY_CALC), 0);
  EXPECT_DOUBLE_EQ(ReadDoubleElement(kDoubles, 31), 50.0);
  EXPECT_DOUBLE_EQ(ReadDoubleElement(kDoubles, 32), 4.0);
  EXPECT_DOUBLE_EQ(ReadDoubleElement(kDoubles, 33), 100.0);
  EXPECT_DOUBLE_EQ(ReadDoubleElement(kDoubles, 34), 40.0);

  // Mode 0 with everything zero on a B of 33 elements: X and Y are stored,
  // the scales have no element to go to.
  std::vector<double> short_b(33, 9.0);
  // The array is made again under the same number, now with 32 as its last index. The runner r
  // refers to its arrays by variable number, so it can be run again unchanged.
  testing::MakeDoubleArray(kDoubles, short_b);
  testing::MakeIntArray(kInts, std::vector<int64_t>(8, 0));
  // Only the inputs are zeroed. Elements 31 and 32 keep their 9, so the zeros expected there must
  // have been written by the command.
  for (int k = 3; k <= 30; ++k) StoreNumberElement(kDoubles, k, 0.0);
  EXPECT_EQ(r.Run(Cmd_ARRAY_CALC), 0);
  EXPECT_DOUBLE_EQ(ReadDoubleElement(kDoubles, 31), 0.0);
  EXPECT_DOUBLE_EQ(ReadDoubleElement(kDoubles, 32), 0.0);
  EXPECT_EQ(LastReportedError(), 0);

  // B of text: every result reports 101140 and the command still ends normally.
  testing::MakeTextArray(kTexts, std::vector<std::string>(35, "t"));
  CommandRunner into_text(cmd::ARRAY_CALC);
  into_text.Num(arg::ARRAY_CALC::ints, VarTok(kInts)).Num(arg::ARRAY_CALC::doubles, VarTok(kTexts));
  EXPECT_EQ(into_text.Run(Cmd_ARRAY_CALC), 0);
  EXPECT_EQ(LastReportedError(), 101140);
  EXPECT_STREQ(ReadTextElement(kTexts, 31), "t");
  // The error number and the stop flag outlast the command that raised them, so they are reset
  // before the next one runs.
  ClearLastReportedError();
  StopRequested.store(0);

  // Without B nothing happens.
  CommandRunner only_a(cmd::ARRAY_CALC);
  only_a.Num(arg::ARRAY_CALC::ints, VarTok(kInts));
  EXPECT_EQ(only_a.Run(Cmd_ARRAY_CALC), 0);
}

// CHAR_INFO with one query on element `element` of variable x, result into kInt.
int64_t Query(uint16_t x, int64_t element, int param, std::initializer_list<std::pair<int, Bytes>> extra = {},
              int8_t* result = nullptr) {
  // Runs a single CHAR_INFO query and returns what it left in kInt, which the calling test must
  // have created. The extra pairs are further parameters such as the value to find or the start
  // index. A caller that expects a failure passes result to receive the handler's return code as
  // well.
  CommandRunner r(cmd::CHAR_INFO);
  r.Num(info::var, ElementTok(x, element)).Num(info::result, VarTok(kInt)).Flag(param);
  for (const auto& [p, expr] : extra) {
    // The text to look for has to be passed as a string argument; the other extras are numeric
    // expressions.
    if (p == info::find_text) r.Arg(p, kKindString, 3, expr);
    else r.Num(p, expr);
  }
  // Since -1 is a regular answer for not found, the marker is a number that no query here is
  // expected to give.
  StoreIntElement(kInt, 0, -12345);
  int8_t rc = r.Run(Cmd_CHAR_INFO);
  if (result) *result = rc;
  return ReadIntElement(kInt, 0);
}

TEST_F(CalcCommandTest, CharInfoSearch) {
  CreateIntVariable(kInt, 0);
  testing::MakeIntArray(kInts, {5, 7, 5});
  testing::MakeDoubleArray(kDoubles, {1.0, 2.0, 3.0});
  testing::MakeTextArray(kTexts, {"b", "a", "c", "a"});
  struct Case {
    const char* what;
    uint16_t var;
    std::initializer_list<std::pair<int, Bytes>> extra;
    int64_t want;
  };
  // A start equal to the size finds nothing and gives -1, but a start beyond it comes back as the
  // result itself: 9 in, 9 out. A negative start also gives -1, and the check after the loop shows
  // that none of these cases reports an error. In the double case the integer 3 matches 3.0 at
  // index 2.
  const Case cases[] = {
      {"5 from start 1", kInts, {{info::find_int, IntTok(5)}, {info::start, IntTok(1)}}, 2},
      {"5 from the start", kInts, {{info::find_int, IntTok(5)}}, 0},
      {"not found", kInts, {{info::find_int, IntTok(6)}}, -1},
      {"start equal to the size", kInts, {{info::find_int, IntTok(5)}, {info::start, IntTok(3)}}, -1},
      {"start above the size", kInts, {{info::find_int, IntTok(5)}, {info::start, IntTok(9)}}, 9},
      {"negative start is refused", kInts, {{info::find_int, IntTok(5)}, {info::start, IntTok(-4)}}, -1},
      {"double", kDoubles, {{info::find_dbl, IntTok(3)}}, 2},
      {"text", kTexts, {{info::find_text, testing::TextTok("a")}}, 1},
      {"text from 2", kTexts, {{info::find_text, testing::TextTok("a")}, {info::start, IntTok(2)}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Query(c.var, 0, info::find, c.extra), c.want);
  }
  EXPECT_EQ(LastReportedError(), 0);
}

TEST_F(CalcCommandTest, CharInfoSmallestText) {
  CreateIntVariable(kInt, 0);
  testing::MakeTextArray(kTexts, {"b", "\x82\xA0", "a", "ab", "a"});
  struct Case {
    const char* what;
    std::initializer_list<std::pair<int, Bytes>> extra;
    int64_t want;
  };
  // Comparison is by unsigned byte, so 0x82 ranks above b, which is 0x62; as signed bytes it would
  // be negative and come first. From index 3 the candidates are ab and a, and the shorter one wins
  // because it is a prefix of the other. Over the whole array the equal texts at 2 and 4 give 2.
  const Case cases[] = {
      {"whole array: the first of equal texts; bytes unsigned", {}, 2},
      {"from 3", {{info::start, IntTok(3)}}, 4},
      {"from 0 to 1: 0x82 sorts after b", {{info::start, IntTok(0)}, {info::end, IntTok(1)}}, 0},
      {"end beyond the last element", {{info::start, IntTok(3)}, {info::end, IntTok(50)}}, 4},
      {"negative start is refused", {{info::start, IntTok(-1)}}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Query(kTexts, 0, info::find_min, c.extra), c.want);
  }
}

TEST_F(CalcCommandTest, CharInfoCharactersAndShape) {
  CreateIntVariable(kInt, 0);
  // The first text is 5 bytes long but has 4 characters, which separates a character count from a
  // byte count. The empty one is there for the edge cases.
  testing::MakeTextArray(kTexts, {"\x82\xA0xyz", "", "Q"});
  testing::MakeIntArray(kInts, {1, 2, 3});
  EXPECT_EQ(Query(kTexts, 0, info::char_code), 33440);
  EXPECT_EQ(Query(kTexts, 1, info::char_code), 0);
  EXPECT_EQ(Query(kTexts, 2, info::char_code), 'Q');
  EXPECT_EQ(Query(kTexts, 0, info::char_class), 2);
  EXPECT_EQ(Query(kTexts, 2, info::char_class), 1);
  EXPECT_EQ(Query(kTexts, 0, info::length), 4);
  EXPECT_EQ(Query(kTexts, 0, info::type), 3);
  EXPECT_EQ(Query(kInts, 0, info::dims), 1);
  EXPECT_EQ(Query(kInts, 0, info::dim1), 3);
  // A dimension that the array does not have reads as 0 and raises no error.
  EXPECT_EQ(Query(kInts, 0, info::dim2), 0);
  EXPECT_EQ(LastReportedError(), 0);

  int8_t rc = 0;
  // An empty text has no first byte to classify, so this query fails, although the character code
  // of the same text was simply 0 above.
  Query(kTexts, 1, info::char_class, {}, &rc);  // empty text
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(LastReportedError(), 101450);
  // Without this reset, the error of the first failing query could hide that the second one
  // reported nothing.
  ClearLastReportedError();
  StopRequested.store(0);
  Query(kInts, 0, info::length, {}, &rc);  // not a text variable
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(LastReportedError(), 108220);
}

// The first given of 2 to 13 decides alone; without one of them each given
// one of 14, 15 and 16 runs in that order (the last store is what remains).
TEST_F(CalcCommandTest, CharInfoWhichQueryDecides) {
  CreateIntVariable(kInt, 0);
  testing::MakeTextArray(kTexts, {"\x82\xA0x", "b"});
  struct Case {
    const char* what;
    std::vector<int> flags;
    int64_t want;
  };
  // The flags in each row are listed from high to low, so a handler that followed the argument
  // order would pick the wrong query. The competing queries also have different answers for this
  // array, which makes the winner visible: dimension count 1 against first size 2, for example.
  // Where two searches run, the first stores 0 and the second overwrites it, with 0x82A0 for the
  // character code or index 1 for the smallest text.
  const Case cases[] = {
      {"type before dimensions", {4, 2}, 3},
      {"type before length", {13, 2}, 3},
      {"character class before dimensions", {4, 3}, 2},
      {"dimension count before dimension sizes", {5, 4}, 1},
      {"first dimension before the second", {6, 5}, 2},
      {"second dimension before length", {13, 6}, 0},
      {"length ends the command before the searches", {16, 14, 13}, 2},
      {"size of dimension 8 before the searches", {16, 12}, 0},
      {"search, then the character code", {16, 14}, 0x82A0},
      {"search, then the smallest text", {15, 14}, 1},
      {"search alone", {14}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CommandRunner r(cmd::CHAR_INFO);
    r.Num(info::var, ElementTok(kTexts, 0)).Num(info::result, VarTok(kInt));
    // Added to every case, since a search can only run with something to look for; the other
    // queries are expected to ignore it.
    r.Arg(19, kKindString, 3, testing::TextTok("\x82\xA0x"));  // what 14 looks for: element 0
    for (int f : c.flags) r.Flag(f);
    StoreIntElement(kInt, 0, -12345);
    EXPECT_EQ(r.Run(Cmd_CHAR_INFO), 0);
    EXPECT_EQ(ReadIntElement(kInt, 0), c.want);
  }
  EXPECT_EQ(LastReportedError(), 0);
}

TEST_F(CalcCommandTest, CharInfoClassIntoEachKindOfResult) {
  testing::MakeTextArray(kTexts, {"\x82\xA0", "z"});
  CreateDoubleVariable(kDouble, 0.0);
  testing::MakeIntArray(kInts, {0, 0});
  // A separate number is needed for the text result because kTexts is already the variable being
  // examined.
  testing::MakeTextArray(1006, {"keep"});
  struct Case {
    const char* what;
    int64_t x_element;
    Bytes result;
    // A plain function pointer is enough because the lambdas capture nothing. Each converts what
    // it reads to double, so one comparison serves both result types.
    double (*read)();
    double want;
  };
  const Case cases[] = {
      {"lead byte into a double", 0, VarTok(kDouble), [] { return ReadDoubleElement(kDouble, 0); }, 2.0},
      {"single byte into a double", 1, VarTok(kDouble), [] { return ReadDoubleElement(kDouble, 0); }, 1.0},
      {"lead byte into an integer element", 0, ElementTok(kInts, 1),
       [] { return static_cast<double>(ReadIntElement(kInts, 1)); }, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CommandRunner r(cmd::CHAR_INFO);
    r.Num(info::var, ElementTok(kTexts, c.x_element)).Num(info::result, c.result).Flag(3);
    EXPECT_EQ(r.Run(Cmd_CHAR_INFO), 0);
    EXPECT_EQ(c.read(), c.want);
  }
  // The neighbouring element is still 0, which shows that the result went to element 1 as the
  // index asked and not to the start of the array.
  EXPECT_EQ(ReadIntElement(kInts, 0), 0);
  EXPECT_EQ(LastReportedError(), 0);

  CommandRunner into_text(cmd::CHAR_INFO);
  into_text.Num(info::var, ElementTok(kTexts, 0)).Num(info::result, VarTok(1006)).Flag(3);
  into_text.Run(Cmd_CHAR_INFO);
  EXPECT_EQ(LastReportedError(), 101140);
  // The failed store must leave the old text in place.
  EXPECT_STREQ(ReadTextElement(1006, 0), "keep");
}

// A handler's report names the executing script's source file and line.
TEST_F(CalcCommandTest, HandlerReportsCarryTheScriptLocation) {
  const std::string name = "scenario\\start.txt";
  // Builds a script list in memory with one entry, so that script number 0 has a source name to
  // report. The integers are little-endian, and the name is stored by its byte length with no
  // terminator.
  Bytes list(8, 0);
  AppendLE32(list, 1);
  AppendLE32(list, 0);  // script number
  AppendLE32(list, static_cast<uint32_t>(name.size()));
  list.insert(list.end(), name.begin(), name.end());
  list.insert(list.end(), 16, 0);
  AppendLE32(list, 0);
  ASSERT_EQ(LoadScriptListImage(list.data(), list.size()), 0);

  Executor().debug_mode = 1;
  CreateIntVariable(kInt, 0);
  testing::MakeTextArray(kTexts, {""});
  CommandRunner r(cmd::CHAR_INFO);
  // An empty text makes the character class query fail, which is an easy way to get a report from
  // inside a handler. The line number 57 is what the report has to repeat.
  r.Line(57).Num(info::var, ElementTok(kTexts, 0)).Num(info::result, VarTok(kInt)).Flag(info::char_class);
  EXPECT_EQ(r.Run(Cmd_CHAR_INFO), -1);
  EXPECT_EQ(LastReportedError(), 101450);
  // The expected header is written in UTF-8 here and converted, because the composed message is
  // held in CP932.
  const std::string header = Utf8ToCp932("[対象ファイル]\nscenario\\start.txt\n\n[場所]\n57 行目\n\n[内容]\n\n");
  // Only the leading part is compared, so the wording of the error itself can change without
  // breaking this test.
  EXPECT_EQ(std::string(LastErrorMessage()).substr(0, header.size()), header);
  EXPECT_STREQ(ErrorLocationFile(), "scenario\\start.txt");
  EXPECT_EQ(ErrorLocationLine(), 57);
  // This has to be an ASSERT, since the next check reads the first dialog and must not run on an
  // empty list.
  ASSERT_EQ(platform_.dialogs.size(), 1u);
  EXPECT_EQ(platform_.dialogs[0].default_button, platform::DialogChoice::kEdit);
  // The executor and the script list are shared state that TearDown does not touch, so debug mode
  // is switched off here and the list is replaced below by one with no entries.
  Executor().debug_mode = 0;

  Bytes empty(8, 0);
  AppendLE32(empty, 0);
  LoadScriptListImage(empty.data(), empty.size());
}

}  // namespace
}  // namespace kavro::vm
