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
  for (int i = 0; i < 9999; ++i) NextRandom();
  EXPECT_EQ(NextRandom(), 4123659995u);
}

TEST(Random, RangesIncludingTheWhole64BitRange) {
  SeedRandom(12345);
  std::set<int64_t> seen;
  for (int i = 0; i < 500; ++i) {
    int64_t v = RandomBetween(5, 1);
    ASSERT_GE(v, 1);
    ASSERT_LE(v, 5);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 5u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(RandomBetween(3, 3), 3);

  // hi - lo + 1 overflows to 0: no remainder by zero; the raw output is the offset.
  std::mt19937 reference(777);
  SeedRandom(777);
  for (int i = 0; i < 20; ++i) {
    const uint64_t r = reference();
    EXPECT_EQ(RandomBetween(kMax, kMin), static_cast<int64_t>(static_cast<uint64_t>(kMin) + r));
  }
  // Spans beyond the signed range but not all of it.
  for (int i = 0; i < 50; ++i) {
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
  const Case cases[] = {
      {"mode 1", {{7, 1}}, {{13, 100}, {18, 50}, {16, 100}, {14, 10}, {19, 20}, {17, 50}}, 50, 0, 100, 50},
      {"mode 0, all zero", {}, {}, 0, 0, 0, 0},
      // zoom one octave up (b27 = 100): both scales 2, the anchor terms scaled by them
      {"mode 0, zoom", {}, {{27, 100}, {16, 50}, {17, 100}, {18, 10}}, 10, 0, 100, 200},
      // a1 != a2 with a4 = 0 adds the parallax terms: X = (0 - 3) + 4 * 0.5 + 3 + 20 * 1
      {"mode 0, parallax", {{1, 1}, {5, 4}}, {{9, 3}, {13, 20}, {20, 100}, {16, 100}, {17, 100}}, 22, 0, 100, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t a[8] = {};
    double b[35] = {};
    for (auto [k, v] : c.a) a[k] = v;
    for (auto [k, v] : c.b) b[k] = v;
    double out[4];
    ArrayCalc(a, b, out);
    EXPECT_DOUBLE_EQ(out[0], c.x);
    EXPECT_DOUBLE_EQ(out[1], c.y);
    EXPECT_DOUBLE_EQ(out[2], c.sx);
    EXPECT_DOUBLE_EQ(out[3], c.sy);
  }
}

TEST(CharInfoText, CountsAndCodes) {
  EXPECT_EQ(Cp932CharCount("a\x82\xA0" "b"), 3);
  EXPECT_EQ(Cp932CharCount(""), 0);
  EXPECT_EQ(FirstCharCode("\x82\xA0x"), 33440);
  EXPECT_EQ(FirstCharCode("A"), 65);
  EXPECT_EQ(FirstCharCode(""), 0);
  EXPECT_EQ(FirstCharCode("\x82"), 0x82);  // a lead byte without its pair
}

// ---- the handlers on an in-memory script ----

class CalcCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Install(&platform_);
    ResetErrorState();
    InstallErrorReporter();
    ResetEvaluatorState();
    ASSERT_EQ(CreateVariableTable(1100), 0);
    ClearLastReportedError();
    StopRequested.store(0);
  }
  void TearDown() override {
    DestroyVariableTable();
    SetReportHandlers({});
    ResetErrorState();
    platform::Install(nullptr);
    StopRequested.store(0);
  }
  testing::RecordingPlatform platform_;
};

constexpr uint16_t kInt = 1000, kDouble = 1001, kText = 1002, kInts = 1003, kDoubles = 1004, kTexts = 1005;

TEST_F(CalcCommandTest, MathFunctions) {
  CreateIntVariable(kInt, 0);
  CreateDoubleVariable(kDouble, 0.0);

  {  // CRC-32 of the nine digits, stored as a non-negative integer.
    CommandRunner r(cmd::MATH);
    r.Num(math::var, VarTok(kInt)).Text(math::text, "123456789").Flag(math::crc32);
    EXPECT_EQ(r.Run(Cmd_MATH), 0);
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
    r.Num(math::var, VarTok(kInt)).Raw(math::p, 2, FloatTok(-2.9)).Flag(math::value);
    EXPECT_EQ(r.Run(Cmd_MATH), 0);
    EXPECT_EQ(ReadIntElement(kInt, 0), -2);
  }
  {  // random with both bounds equal
    CommandRunner r(cmd::MATH);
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
    StoreIntElement(kInt, 0, 99);
    CommandRunner r(cmd::MATH);
    r.Num(math::var, VarTok(kInt)).Raw(math::p, 1, IntTok(3));
    EXPECT_EQ(r.Run(Cmd_MATH), 0);
    EXPECT_EQ(ReadIntElement(kInt, 0), 99);
  }
  EXPECT_EQ(LastReportedError(), 0);
}

TEST_F(CalcCommandTest, ArrayCalcStoresIntoTheElementsBHas) {
  std::vector<int64_t> a(8, 0);
  a[7] = 1;  // mode 1
  testing::MakeIntArray(kInts, a);
  std::vector<double> b(35, 0.0);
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
  testing::MakeDoubleArray(kDoubles, short_b);
  testing::MakeIntArray(kInts, std::vector<int64_t>(8, 0));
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
  CommandRunner r(cmd::CHAR_INFO);
  r.Num(info::var, ElementTok(x, element)).Num(info::result, VarTok(kInt)).Flag(param);
  for (const auto& [p, expr] : extra) {
    if (p == info::find_text) r.Arg(p, kKindString, 3, expr);
    else r.Num(p, expr);
  }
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
  EXPECT_EQ(Query(kInts, 0, info::dim2), 0);
  EXPECT_EQ(LastReportedError(), 0);

  int8_t rc = 0;
  Query(kTexts, 1, info::char_class, {}, &rc);  // empty text
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(LastReportedError(), 101450);
  ClearLastReportedError();
  StopRequested.store(0);
  Query(kInts, 0, info::length, {}, &rc);  // not a text variable
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(LastReportedError(), 108220);
}

// A handler's report names the executing script's source file and line.
TEST_F(CalcCommandTest, HandlerReportsCarryTheScriptLocation) {
  const std::string name = "scenario\\start.txt";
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
  r.Line(57).Num(info::var, ElementTok(kTexts, 0)).Num(info::result, VarTok(kInt)).Flag(info::char_class);
  EXPECT_EQ(r.Run(Cmd_CHAR_INFO), -1);
  EXPECT_EQ(LastReportedError(), 101450);
  const std::string header = Utf8ToCp932("[対象ファイル]\nscenario\\start.txt\n\n[場所]\n57 行目\n\n[内容]\n\n");
  EXPECT_EQ(std::string(LastErrorMessage()).substr(0, header.size()), header);
  EXPECT_STREQ(ErrorLocationFile(), "scenario\\start.txt");
  EXPECT_EQ(ErrorLocationLine(), 57);
  ASSERT_EQ(platform_.dialogs.size(), 1u);
  EXPECT_EQ(platform_.dialogs[0].default_button, platform::DialogChoice::kEdit);
  Executor().debug_mode = 0;

  Bytes empty(8, 0);
  AppendLE32(empty, 0);
  LoadScriptListImage(empty.data(), empty.size());
}

}  // namespace
}  // namespace kavro::vm
