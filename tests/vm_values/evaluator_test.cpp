// Evaluator over hand-built token streams: every opcode in both contexts,
// the conversions, literals, variable access and the refused streams.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "common/engine_state.h"
#include "tokens.h"
#include "vm/evaluator.h"
#include "vm/variables.h"

using namespace kavro::vm;
using namespace tok;

namespace {

// Every test gets a fresh table and cleared evaluator globals, so variable numbers such as 1000
// can be reused freely between tests. The capture member is built before SetUp and destroyed after
// TearDown, so reports raised during setup and teardown land in it too.
class EvaluatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetEvaluatorState();
    ASSERT_EQ(CreateVariableTable(1100), 0);
  }
  // The stop flag is a process-wide global. It is cleared here so that a test that set it does not
  // hand a stopped engine to the next one.
  void TearDown() override {
    DestroyVariableTable();
    ResetEvaluatorState();
    kavro::StopRequested = 0;
  }
  // Indexes the evaluator table directly with selector 1, the integer context: 7 2 / gives 3. The
  // selector check that EvaluateInt makes is not part of this route.
  static int64_t EvalI(const Bytes& e) { return kIntEvaluators[1](e.data(), static_cast<uint32_t>(e.size())); }
  // Selector 2 computes in double context, so the same stream 7 2 / gives 3.5.
  static double EvalD(const Bytes& e) { return kDoubleEvaluators[2](e.data(), static_cast<uint32_t>(e.size())); }
  // Text result of mode 3 (selector 3) or mode 4 (selector 4); "<none>" when
  // the destination was left unchanged.
  static std::string EvalS(const Bytes& e, uint8_t selector = 3) {
    char buf[kStringBufferSize];
    // The marker separates an untouched buffer from one into which an empty text was written; both
    // come back with length 0.
    std::strcpy(buf, "<none>");
    uint32_t n = kTextEvaluators[selector](buf, e.data(), static_cast<uint32_t>(e.size()));
    return n ? std::string(buf, n) : std::string(buf);
  }
  ReportCapture reports;
};

// The two ends of the range, where wrapping shows: kMax + 1 is kMin, and negating kMin gives kMin
// again.
constexpr int64_t kMin = INT64_MIN;
constexpr int64_t kMax = INT64_MAX;

// One stream with the result wanted from each context, so a row shows at once where the two
// differ.
struct NumCase {
  const char* what;
  Bytes expr;
  int64_t int_want;   // mode 1
  double dbl_want;    // mode 2
};

TEST_F(EvaluatorTest, NumericOpcodesInBothContexts) {
  // Each row is postfix: operands first, then the opcode. In double context the integer-only
  // opcodes %, A, O and ^ leave the left operand, so 12 A 10 is 8 as integers but 12.0 as doubles.
  // In integer context operands are truncated before the operation: 0.5 + 0.75 is 0 + 0, and 2.5 =
  // 2.7 compares 2 with 2. Division by zero gives 0 in both.
  const NumCase kCases[] = {
      {"B signed", B(-5), -5, -5.0},
      {"W signed", W(-300), -300, -300.0},
      {"I signed", I(-70000), -70000, -70000.0},
      {"L 64-bit", L(kMax), kMax, static_cast<double>(kMax)},
      {"F 2.9 truncated", F(2.9), 2, 2.9},
      {"F -2.9 truncated", F(-2.9), -2, -2.9},
      {"7/2", I(7) + I(2) + Op('/'), 3, 3.5},
      {"7/0", I(7) + I(0) + Op('/'), 0, 0.0},
      {"-7/2 toward zero", I(-7) + I(2) + Op('/'), -3, -3.5},
      {"min/-1 wraps", L(kMin) + I(-1) + Op('/'), kMin, 9223372036854775808.0},
      {"-7%2", I(-7) + I(2) + Op('%'), -1, -7.0},
      {"7%0", I(7) + I(0) + Op('%'), 0, 7.0},
      {"min%-1", L(kMin) + I(-1) + Op('%'), 0, static_cast<double>(kMin)},
      {"add", I(2) + I(3) + Op('+'), 5, 5.0},
      {"add wraps", L(kMax) + I(1) + Op('+'), kMin, 9223372036854775808.0},
      {"add fractions", F(0.5) + F(0.75) + Op('+'), 0, 1.25},
      {"sub", I(5) + I(7) + Op('-'), -2, -2.0},
      {"mul", I(-6) + I(7) + Op('*'), -42, -42.0},
      {"mul wraps", L(kMax) + I(2) + Op('*'), -2, 2.0 * static_cast<double>(kMax)},
      {"and", I(12) + I(10) + Op('A'), 8, 12.0},
      {"or", I(12) + I(3) + Op('O'), 15, 12.0},
      {"xor", I(12) + I(10) + Op('^'), 6, 12.0},
      {"logical and", I(2) + I(3) + Op('&'), 1, 1.0},
      {"logical and zero", I(2) + I(0) + Op('&'), 0, 0.0},
      {"logical and of fractions", F(0.5) + F(0.25) + Op('&'), 0, 1.0},
      {"logical or", I(0) + I(0) + Op('|'), 0, 0.0},
      {"logical or fraction", F(0.5) + I(0) + Op('|'), 0, 1.0},
      {"equal truncated", F(2.5) + F(2.7) + Op('='), 1, 0.0},
      {"not equal", I(1) + I(2) + Op('!'), 1, 1.0},
      {"greater", I(3) + I(2) + Op('>'), 1, 1.0},
      {"greater signed", I(-3) + I(2) + Op('>'), 0, 0.0},
      {"less", F(1.2) + F(1.7) + Op('<'), 0, 1.0},
      {"greater or equal", I(2) + I(2) + Op('Z'), 1, 1.0},
      {"less or equal", I(3) + I(2) + Op('S'), 0, 0.0},
      {"negate", I(5) + Op('R'), -5, -5.0},
      {"negate min wraps", L(kMin) + Op('R'), kMin, 9223372036854775808.0},
      {"separator", I(5) + Op(','), 5, 5.0},
      {"precedence as written", I(1) + I(2) + I(3) + Op('*') + Op('+'), 7, 7.0},
      {"empty stream", Bytes{}, 0, 0.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(EvalI(c.expr), c.int_want);
    EXPECT_DOUBLE_EQ(EvalD(c.expr), c.dbl_want);
    EXPECT_FALSE(LastEvaluationFailed());
  }
  // Division by zero, wrapping and the empty stream are ordinary results: they neither set the
  // failure flag nor raise a report.
  EXPECT_TRUE(reports.numbers.empty());
}

// The selector decides the context of the computation and the function decides the type returned.
// EvaluateDouble with selector 1 divides as integers and widens 3 to 3.0, while EvaluateInt with
// selector 2 divides as doubles and cuts 3.5 to 3.
TEST_F(EvaluatorTest, FamiliesFollowTheirSelectors) {
  const Bytes e = I(7) + I(2) + Op('/');
  EXPECT_EQ(EvaluateInt(1, e.data(), e.size()), 3);
  EXPECT_EQ(EvaluateInt(2, e.data(), e.size()), 3);  // 3.5 truncated
  EXPECT_EQ(EvaluateInt(3, e.data(), e.size()), 3);
  EXPECT_DOUBLE_EQ(EvaluateDouble(1, e.data(), e.size()), 3.0);
  EXPECT_DOUBLE_EQ(EvaluateDouble(2, e.data(), e.size()), 3.5);
  EXPECT_DOUBLE_EQ(EvaluateDouble(4, e.data(), e.size()), 3.5);
  for (uint8_t s = 6; s <= 9; ++s) EXPECT_DOUBLE_EQ(EvaluateDouble(s, e.data(), e.size()), 3.5);
  const Bytes f = F(-2.9);
  // Truncation goes toward zero; rounding down would give -3.
  EXPECT_EQ(EvaluateInt(2, f.data(), f.size()), -2);
  EXPECT_TRUE(reports.numbers.empty());

  // Selectors without an entry are refused.
  for (uint8_t s : {0, 5, 6, 9, 200}) {
    // Without the clear, Last() could still show the same number from the previous selector and
    // hide a missing report.
    reports.Clear();
    EXPECT_EQ(EvaluateInt(s, e.data(), e.size()), 0);
    EXPECT_TRUE(LastEvaluationFailed());
    EXPECT_EQ(reports.Last(), 900030);
  }
  reports.Clear();
  // The buffer starts with known text to prove that a refused selector writes nothing, not even a
  // terminator.
  char buf[kStringBufferSize] = "keep";
  EXPECT_EQ(EvaluateText(6, buf, e.data(), e.size()), 0u);
  EXPECT_EQ(reports.Last(), 900030);
  EXPECT_STREQ(buf, "keep");
}

TEST_F(EvaluatorTest, TextsLiteralsAndConversions) {
  struct Case {
    const char* what;
    Bytes expr;
    uint8_t selector;
    std::string want;
  };
  const std::string so = "\x83\x5C";  // a double-byte character whose trail byte is a backslash
  // The C++ literals double their backslashes, so "a\\nb" reaches the evaluator as the four
  // characters a, backslash, n, b. In the pair case the second byte equals a backslash; a scan by
  // single bytes would take it and the x as an escape and drop it. Selector 3 converts numbers in
  // integer context, hence "2" for 2.75, and selector 4 in double context, hence "2.750000".
  const Case kCases[] = {
      {"plain", M("abc"), 3, "abc"},
      {"line feed escape", M("a\\nb"), 3, "a\nb"},
      {"tab escape", M("a\\tb"), 3, "a\tb"},
      {"backslash escape", M("a\\\\b"), 3, "a\\b"},
      {"other escape drops the backslash", M("a\\qb"), 3, "aqb"},
      {"backslash before the delimiter still ends it", M("a\\'b"), 3, "a"},
      {"delimiter inside ends the literal", M("ab'cd"), 3, "ab"},
      {"other delimiter", M("it's", '"'), 3, "it's"},
      {"pair kept whole", M(so + "x"), 3, so + "x"},
      {"join", M("ab") + M("cd") + Op('+'), 3, "abcd"},
      {"s in integer context", I(-42) + Op('s'), 3, "-42"},
      {"s of a truncated double", F(2.75) + Op('s'), 3, "2"},
      {"s in double context", F(2.75) + Op('s'), 4, "2.750000"},
      {"s then join", I(7) + Op('s') + M("x") + Op('+'), 3, "7x"},
      {"number result leaves the buffer", I(5), 3, "<none>"},
      {"text comparison leaves no text", M("ab") + M("ab") + Op('='), 3, "<none>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(EvalS(c.expr, c.selector), c.want);
  }
  EXPECT_TRUE(reports.numbers.empty());

  // A comparison of texts leaves a number on the stack, so its result is read through the integer
  // evaluator. It compares the full length and respects case.
  EXPECT_EQ(EvalI(M("ab") + M("ab") + Op('=')), 1);
  EXPECT_EQ(EvalI(M("ab") + M("abc") + Op('=')), 0);
  EXPECT_EQ(EvalI(M("ab") + M("aB") + Op('!')), 1);
}

// The longest joined text is 4095 characters. 4000 + 96 = 4096 is one too many, and the result is
// then the left operand alone, not a shortened join; 4000 + 95 is joined in full.
TEST_F(EvaluatorTest, JoinStopsBelowTheTextLimit) {
  const std::string left(4000, 'a');
  EXPECT_EQ(EvalS(M(left) + M(std::string(96, 'b')) + Op('+')), left);  // 4096: unchanged
  EXPECT_EQ(EvalS(M(left) + M(std::string(95, 'b')) + Op('+')).size(), 4095u);
}

TEST_F(EvaluatorTest, TextToNumber) {
  struct Case {
    const char* what;
    std::string text;
    int64_t int_want;
    double dbl_want;
  };
  // The i opcode reads decimal text up to a point or an inner minus sign, so "1-2" is 1. Sixteen
  // hexadecimal digits fill all 64 bits and are taken as signed, which makes sixteen Fs -1 in both
  // contexts.
  const Case kCases[] = {
      {"decimal point truncated", "12.7", 12, 12.7},
      {"negative", "-5", -5, -5.0},
      {"hexadecimal", "0x1F", 31, 31.0},
      {"sixteen hex digits", "0xFFFFFFFFFFFFFFFF", -1, -1.0},
      {"integer reading stops", "1-2", 1, 1.0},
      {"empty text", "", 0, 0.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(EvalI(M(c.text) + Op('i')), c.int_want);
    EXPECT_DOUBLE_EQ(EvalD(M(c.text) + Op('i')), c.dbl_want);
    EXPECT_FALSE(LastEvaluationFailed());
  }
  EXPECT_TRUE(reports.numbers.empty());

  // Malformed hexadecimal: fails silently.
  for (const char* bad : {"0xZZ", "0x", "0x12345678901234567", "0x1G"}) {
    // The bad forms are a non-digit, no digits at all, seventeen digits where 64 bits hold
    // sixteen, and a non-digit after a good one. The numeric result is not checked, only the flag
    // and the silence.
    SCOPED_TRACE(bad);
    EvalI(M(bad) + Op('i'));
    EXPECT_TRUE(LastEvaluationFailed());
    EXPECT_TRUE(reports.numbers.empty());
  }
  // Other characters (a double-byte one included) are reported.
  for (const std::string& bad : {std::string("12a"), std::string("1e5"), std::string("\x82\x50")}) {
    // Exponent notation is among the refused forms: in "1e5" the letter is just another foreign
    // character.
    reports.Clear();
    EvalI(M(bad) + Op('i'));
    EXPECT_TRUE(LastEvaluationFailed());
    EXPECT_EQ(reports.Last(), 108210);
  }
}

TEST_F(EvaluatorTest, MixingTextAndNumberIsReported) {
  for (const Bytes& e : {M("a") + I(1) + Op('+'), I(1) + M("a") + Op('='), M("a") + I(1) + Op('!')}) {
    // A text and a number may not meet in +, = or !, whichever side the text is on. Clearing per
    // stream makes each one prove its own report.
    reports.Clear();
    EvalI(e);
    EXPECT_TRUE(LastEvaluationFailed());
    EXPECT_EQ(reports.Last(), 160010);
  }
}

TEST_F(EvaluatorTest, MalformedStreamsAreRefused) {
  Bytes deep_stack;
  // One push more than the value stack has slots, with no operator to take any off.
  for (int k = 0; k < kValueStackSlots + 1; ++k) deep_stack = deep_stack + B(1);
  Bytes many_texts;
  // Each round loads two literals and leaves one number, so literals are used up twice as fast as
  // stack slots. The refusal expected below shows that a comparison does not give the string
  // numbers of its operands back.
  for (int k = 0; k < (kMaxStringBuffers + 1) / 2; ++k) many_texts = many_texts + M("x") + M("x") + Op('=');
  Bytes deep_access;
  // Accesses are opened and never closed, so each V nests one level deeper until the limit is
  // passed.
  for (int k = 0; k < kMaxArrayDepth + 1; ++k) deep_access = deep_access + V(1000);
  Bytes nine_indices = V(1000);
  // One index more than an access may hold, inside an otherwise well-formed and closed access.
  for (int k = 0; k < kMaxIndices + 1; ++k) nine_indices = nine_indices + I(0);
  nine_indices = nine_indices + Close();
  Bytes cut_payload = I(5);
  // The header still announces four payload bytes while only three remain, so a reader that
  // trusted it would run past the end.
  cut_payload.pop_back();
  Bytes long_literal = M(std::string(5000, 'a'));

  struct Case {
    const char* what;
    Bytes expr;
  };
  // Two kinds of length error are kept apart. Either the stream ends early, as in the two bytes
  // 'I', 4 where a header takes three, or the token is complete but too small for its opcode, as
  // in an L with three bytes instead of eight or an H with two instead of three.
  const Case kCases[] = {
      {"unknown opcode", I(1) + Op('Q')},
      {"stack overflow", deep_stack},
      {"string numbers used up", many_texts},
      {"array access too deep", deep_access},
      {"too many indices", nine_indices},
      {"payload past the end", cut_payload},
      {"header past the end", Bytes{'I', 4}},
      {"payload too short for the opcode", T('L', Bytes{1, 2, 3})},
      {"variable payload too short", T('H', Bytes{'$', 1})},
      {"operator without operands", I(1) + Op('+')},
      {"negate on an empty stack", Op('R')},
      {"close without open", I(1) + Close()},
      {"literal longer than a text", long_literal},
  };
  // Variable 1000 has to exist so that the streams using V(1000) fail for their nesting or index
  // count and not for a missing variable, which has another number, 108010.
  CreateDoubleVariable(1000, 0.0);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    reports.Clear();
    // All three evaluator families must refuse the stream. Reports are cleared once per case and
    // not per family, so the number checked afterwards is that of the last family to report.
    for (auto fam : {0, 1, 2}) {
      char buf[kStringBufferSize];
      if (fam == 0) EvalI(c.expr);
      if (fam == 1) EvalD(c.expr);
      if (fam == 2) kTextEvaluators[4](buf, c.expr.data(), static_cast<uint32_t>(c.expr.size()));
      EXPECT_TRUE(LastEvaluationFailed());
    }
    ASSERT_FALSE(reports.numbers.empty());
    EXPECT_EQ(reports.Last(), 900030);
  }
}

// Adds a fixed set of variables to the base fixture: 1000 is a[3], 1001 the double b, 1002 the
// text s, 1003 is m[3][4] and 1004 the index i. The expected values in the tests below depend on
// these contents.
class EvaluatorVariables : public EvaluatorTest {
 protected:
  void SetUp() override {
    // The base creates the table, so it has to run before FindVariable is used.
    EvaluatorTest::SetUp();
    VariableRecord* r = FindVariable(1000);  // int a[3]: 10, 20, 30
    // The sizes are written into the record before the variable is created, because creation makes
    // the elements from them. Set afterwards, they would describe elements that do not exist.
    r->dim_count = 1;
    r->dims[0] = 3;
    ASSERT_EQ(CreateIntVariable(1000, 0), 0);
    for (int k = 0; k < 3; ++k) StoreIntElement(1000, k, 10 * (k + 1));
    r = FindVariable(1001);  // double b = 2.75
    ASSERT_EQ(CreateDoubleVariable(1001, 2.75), 0);
    ASSERT_EQ(CreateTextVariable(1002, "x", 1), 0);  // text s = 'x'
    r = FindVariable(1003);  // int m[3][4], m[i][j] = 10 i + j
    r->dim_count = 2;
    r->dims[0] = 3;
    r->dims[1] = 4;
    ASSERT_EQ(CreateIntVariable(1003, 0), 0);
    // Elements lie row by row, so m[i][j] is element i * 4 + j: m[2][3] is element 11 and holds
    // 23.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j) StoreIntElement(1003, i * 4 + j, 10 * i + j);
    ASSERT_EQ(CreateIntVariable(1004, 1), 0);  // int i = 1
  }
};

TEST_F(EvaluatorVariables, ReadsByTypeAndContext) {
  EXPECT_EQ(EvalI(H(1001)), 2);
  EXPECT_DOUBLE_EQ(EvalD(H(1001)), 2.75);
  EXPECT_EQ(EvalS(H(1002)), "x");
  EXPECT_EQ(EvalI(H(1000)), 10);  // element 0 of an array
  EXPECT_EQ(EvalI(Elem(1000, {I(2)})), 30);
  // Besides the value, an evaluation leaves the variable number and the flat element it touched in
  // LastVariableRef.
  EXPECT_EQ(LastVariableRef.number, 1000u);
  EXPECT_EQ(LastVariableRef.element, 2);
  EXPECT_EQ(EvalI(Elem(1003, {I(2), I(3)})), 23);
  EXPECT_EQ(LastVariableRef.element, 11);
  // The index is itself a variable read: i is 1, so this is a[1] + 3 = 20 + 3.
  EXPECT_EQ(EvalI(Elem(1000, {H(1004)}) + I(3) + Op('+')), 23);
  EXPECT_TRUE(reports.numbers.empty());
}

TEST_F(EvaluatorVariables, IndicesAreIntegerContext) {
  // In double context the index 7/2 is still 3 -> a[1] via 3-2; F 1.7 is index 1.
  EXPECT_DOUBLE_EQ(EvalD(Elem(1000, {I(7) + I(2) + Op('/') + I(2) + Op('-')})), 20.0);
  EXPECT_DOUBLE_EQ(EvalD(Elem(1000, {F(1.7)})), 20.0);
  // Outside the access the context is double again.
  EXPECT_DOUBLE_EQ(EvalD(Elem(1000, {F(1.7)}) + I(8) + Op('/')), 2.5);
  EXPECT_TRUE(reports.numbers.empty());
}

TEST_F(EvaluatorVariables, TypicalCondition) {
  // a[i] + 3 > b && s == 'x'
  const Bytes cond = Elem(1000, {H(1004)}) + I(3) + Op('+') + H(1001) + Op('>') + H(1002) + M("x") + Op('=') + Op('&');
  // With i = 1 the left side is 20 + 3 = 23, above b, which reads as 2 in integer context. The
  // text comparison gives the second 1, and & joins them. Changing s below turns only that second
  // part to 0.
  EXPECT_EQ(EvalI(cond), 1);
  StoreTextElement(1002, 0, "y");
  EXPECT_EQ(EvalI(cond), 0);
}

TEST_F(EvaluatorVariables, AccessErrors) {
  struct Case {
    const char* what;
    Bytes expr;
    int32_t error;
  };
  // Each index is checked against its own dimension. m[0][4] is refused although element 4 exists,
  // since it would silently address m[1][0]. A wrong number of indices has its own error, 107020,
  // apart from an index out of range, 107010.
  const Case kCases[] = {
      {"index at the dimension size", Elem(1000, {I(3)}), 107010},
      {"negative index", Elem(1000, {I(-1)}), 107010},
      {"second index out of range", Elem(1003, {I(0), I(4)}), 107010},
      {"too few indices", Elem(1003, {I(1)}), 107020},
      {"too many indices", Elem(1000, {I(1), I(1)}), 107020},
      {"text index", Elem(1000, {M("1")}), 160010},
      {"missing variable read", H(1500), 108010},
      {"missing array", Elem(1500, {I(0)}), 108010},
      {"missing whole variable", Whole(1500), 108010},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    reports.Clear();
    EvalI(c.expr);
    EXPECT_TRUE(LastEvaluationFailed());
    EXPECT_EQ(reports.Last(), c.error);
  }
  EXPECT_EQ(EvalI(Elem(1000, {I(2)})), 30);  // the last element reads fine
}

TEST_F(EvaluatorVariables, ReferencesAndWholeVariable) {
  // The kinds ` and # yield a reference that packs variable and element into one number, not the
  // content 2.75.
  EXPECT_EQ(EvalI(H(1001, '`')), MakeReference(1001, 0));
  EXPECT_EQ(LastVariableRef.kind, kRefBacktick);
  EXPECT_EQ(EvalI(Elem(1003, {I(1), I(2)}) ), 12);
  // Spelled out because Elem always writes the kind '$'. m[1][2] is element 1 * 4 + 2 = 6.
  EXPECT_EQ(EvalI(V(1003, '#') + I(1) + I(2) + Close()), MakeReference(1003, 6));
  EXPECT_EQ(LastVariableRef.kind, kRefHash);
  EXPECT_DOUBLE_EQ(EvalD(H(1000, '#')), static_cast<double>(MakeReference(1000, 0)));
  EXPECT_EQ(ReferenceVariable(MakeReference(1003, 6)), 1003u);
  EXPECT_EQ(ReferenceElement(MakeReference(1003, 6)), 6u);
  EXPECT_EQ(EvalI(H(12, '`')), 0);  // system variables give no reference

  EvalI(Whole(1000));
  EXPECT_EQ(LastVariableRef.whole, 1);
  EXPECT_EQ(LastVariableRef.number, 1000u);
  EvalI(H(1000));
  EXPECT_EQ(LastVariableRef.whole, 0);  // reset by the next evaluation
}

TEST_F(EvaluatorVariables, CaptureModeRecordsWithoutReading) {
  // In this mode the outermost variable is only recorded, with its indices unflattened. 1050 was
  // never created, so an actual read would fail and report 108010.
  CaptureRefMode = 1;
  EvalI(Elem(1050, {I(3), I(4)}));  // no such dimensions: nothing is read
  EXPECT_FALSE(LastEvaluationFailed());
  EXPECT_EQ(LastVariableRef.number, 1050u);
  ASSERT_EQ(LastVariableRef.index_count, 2);
  EXPECT_EQ(LastVariableRef.indices[0], 3);
  EXPECT_EQ(LastVariableRef.indices[1], 4);
  // Variables inside an index are read; the target stays the outer one.
  EvalI(Elem(1051, {Elem(1000, {I(1)})}));
  EXPECT_EQ(LastVariableRef.number, 1051u);
  EXPECT_EQ(LastVariableRef.indices[0], 20);
  EvalI(H(1052));
  EXPECT_EQ(LastVariableRef.number, 1052u);
  EXPECT_EQ(LastVariableRef.index_count, 0);
  // The mode is a global and is put back at once, so that later evaluations read their variables
  // again.
  CaptureRefMode = 0;
  EXPECT_TRUE(reports.numbers.empty());
}

TEST_F(EvaluatorVariables, LoadTimeModeFailsQuietly) {
  SetEvaluatorMode(0);
  for (const Bytes& e : {M("a") + H(1002) + Op('+'), Elem(1000, {I(0)}), Whole(1000)}) {
    // The flag is cleared by hand before each stream, so that a failure left by the previous one
    // cannot pass for this one.
    EvaluationFailed = 0;
    char buf[kStringBufferSize];
    EXPECT_EQ(EvaluatePlainText(buf, e.data(), static_cast<uint32_t>(e.size())), 0u);
    EXPECT_EQ(EvaluationFailed, 1);
  }
  EvaluationFailed = 0;
  char buf[kStringBufferSize];
  // A pure literal needs no variable, so it still evaluates in this mode and leaves the flag
  // alone.
  const Bytes label = M("START");
  EXPECT_EQ(EvaluatePlainText(buf, label.data(), static_cast<uint32_t>(label.size())), 5u);
  EXPECT_EQ(EvaluationFailed, 0);
  SetEvaluatorMode(1);
  EXPECT_TRUE(reports.numbers.empty());
}

TEST_F(EvaluatorVariables, IndirectSystemVariables) {
  // 50: indirect integer, 70: type of the referenced variable.
  ASSERT_EQ(CreateIntVariable(50, 0), 0);
  ASSERT_EQ(CreateIntVariable(70, 0), 0);
  // The index of the indirect variable is a reference, sent as a 64-bit token. It already names
  // element 2, so a[2] = 30 is read.
  EXPECT_EQ(EvalI(Elem(50, {L(MakeReference(1000, 2))})), 30);
  // Two indices: the reference names the variable, the next index the element.
  EXPECT_EQ(EvalI(Elem(50, {H(1000, '`'), I(1)})), 20);
  // After the reference come as many indices as the target has dimensions: m[2][1] is 21.
  EXPECT_EQ(EvalI(V(50) + H(1003, '`') + I(2) + I(1) + Close()), 21);
  EXPECT_EQ(EvalI(Elem(70, {H(1001, '`')})), kVarDouble);
  EXPECT_TRUE(reports.numbers.empty());
  // The indices after a reference obey the target's own rules: 3 is past the end of a[3], and a
  // single index is too few for m[3][4].
  EvalI(Elem(50, {H(1000, '`'), I(3)}));
  EXPECT_EQ(reports.Last(), 107010);
  EvalI(Elem(50, {H(1003, '`'), I(1)}));
  EXPECT_EQ(reports.Last(), 107020);
}

}  // namespace
