// Variable store: creation, element access, compound assignment, resizing,
// the definition commands, LET, the definitions file and the JSON dump.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "common/engine_state.h"
#include "tokens.h"
#include "vm/evaluator.h"
#include "vm/system_variables.h"
#include "vm/variable_commands.h"
#include "vm/variables.h"

using namespace kavro::vm;
using namespace tok;

namespace {

class VariablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetEvaluatorState();
    ASSERT_EQ(CreateVariableTable(1100), 0);
  }
  void TearDown() override {
    // The definition tests pass in bytes from local vectors that no longer exist at this point, so
    // the setting is cleared for the tests that follow.
    SetVariableDefinitions(nullptr, 0);
    DestroyVariableTable();
    ResetEvaluatorState();
    kavro::StopRequested = 0;
  }
  // INT_VAR / FLOAT_VAR / STRING_VAR with a target stream and a value stream.
  static int Define(int8_t type, const Bytes& name, const Bytes& value, uint8_t selector = 1) {
    // Both arguments point into the caller's streams, which live until the command has returned.
    return DefineVariable(type, Arg(name), Arg(value, selector));
  }
  static int Let(const Bytes& target, const Bytes& value, uint8_t op = 0, uint8_t value_selector = 1) {
    // The operator belongs to the target argument and the selector to the value, just as LET
    // receives them from a script.
    return ExecuteLet(Arg(target, 1, op), Arg(value, value_selector));
  }
  static std::string Text(uint32_t v, int64_t e) {
    const char* t = ReadTextElement(v, e);
    // An absent element reads as a null pointer, from which a std::string must not be built.
    return t ? std::string(t) : std::string("<absent>");
  }
  ReportCapture reports;
};

TEST_F(VariablesTest, DefinitionCreatesDimensionsAndValues) {
  ASSERT_EQ(Define(kVarInt, Elem(1000, {I(3), I(4)}), I(7)), 0);
  const VariableRecord* r = FindVariable(1000);
  EXPECT_EQ(r->type, kVarInt);
  EXPECT_EQ(r->dim_count, 2);
  EXPECT_EQ(r->dims[0], 3u);
  EXPECT_EQ(r->dims[1], 4u);
  // Sizes beyond the dimension count are set to 0.
  EXPECT_EQ(r->dims[2], 0u);
  EXPECT_EQ(r->element_count, 12);
  for (int e = 0; e < 12; ++e) EXPECT_EQ(ReadIntElement(1000, e), 7);
  // An absent element reads as 0, the same as a stored 0. Only the element count, or the result of
  // a store, tells them apart.
  EXPECT_EQ(ReadIntElement(1000, 12), 0);  // absent

  // a[2][3] is element 11.
  ASSERT_EQ(Let(Elem(1000, {I(2), I(3)}), I(99)), 0);
  // 2 * 4 + 3 = 11; the neighbour at 10 shows that nothing else was written.
  EXPECT_EQ(ReadIntElement(1000, 11), 99);
  EXPECT_EQ(ReadIntElement(1000, 10), 7);

  ASSERT_EQ(Define(kVarDouble, H(1001), I(7) + I(2) + Op('/'), 2), 0);
  r = FindVariable(1001);
  // A name without indices has no dimensions but still owns one element.
  EXPECT_EQ(r->dim_count, 0);
  EXPECT_EQ(r->element_count, 1);
  EXPECT_DOUBLE_EQ(ReadDoubleElement(1001, 0), 3.5);

  ASSERT_EQ(Define(kVarText, Elem(1002, {I(2)}), M("ab") + M("c") + Op('+')), 0);
  EXPECT_EQ(Text(1002, 0), "abc");
  EXPECT_EQ(Text(1002, 1), "abc");
  // The capacity counts the terminator: "abc" needs 4 bytes.
  EXPECT_EQ(FindVariable(1002)->text_caps[1], 4);
  EXPECT_TRUE(reports.numbers.empty());

  // Re-defining with another type replaces the elements.
  ASSERT_EQ(Define(kVarText, H(1000), M("z")), 0);
  // The new definition has no indices, so the twelve integers of the earlier one shrink to a
  // single text.
  EXPECT_EQ(FindVariable(1000)->element_count, 1);
  EXPECT_EQ(Text(1000, 0), "z");
}

TEST_F(VariablesTest, ElementCountLimits) {
  struct Case {
    const char* what;
    Bytes dims;
    int32_t error;
  };
  // The limit of 4,000,000 applies to the product: 2000 * 2001 = 4,002,000 is refused although
  // each size is small. Three sizes of -1, read as unsigned 32-bit numbers, multiply to about
  // 2^96, more than 64 bits can hold. A size of 0 anywhere has an error of its own.
  const Case kCases[] = {
      {"one above the limit", I(4000001), 101100},
      {"product above the limit", I(2000) + I(2001), 101100},
      {"product overflowing 64 bits", I(-1) + I(-1) + I(-1), 101100},
      {"size 0", I(0), 101110},
      {"a zero dimension", I(5) + I(0), 101110},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    reports.Clear();
    // The dimension streams sit between V and the closing token, so a row can hold any number of
    // them.
    EXPECT_EQ(Define(kVarInt, V(1000) + c.dims + Close(), I(1)), -1);
    EXPECT_EQ(reports.Last(), c.error);
    // The failed variable has no elements: every access is absent.
    EXPECT_EQ(FindVariable(1000)->element_count, 0);
    EXPECT_EQ(ReadIntElement(1000, 0), 0);
    EXPECT_EQ(StoreIntElement(1000, 0, 5), -1);
  }
  reports.Clear();
  // Exactly the limit is accepted, and a variable left empty by failed definitions can be defined
  // again.
  EXPECT_EQ(Define(kVarDouble, Elem(1000, {I(4000000)}), I(1)), 0);
  EXPECT_EQ(FindVariable(1000)->element_count, 4000000);
  EXPECT_TRUE(reports.numbers.empty());
}

TEST_F(VariablesTest, StoresByKind) {
  ASSERT_EQ(CreateIntVariable(1000, 0), 0);
  ASSERT_EQ(CreateDoubleVariable(1001, 0.0), 0);
  ASSERT_EQ(CreateTextVariable(1002, "", 0), 0);

  // A number store converts to the kind of the variable: 7 becomes 7.0 here, and -2.9 becomes -2
  // in the integer below.
  EXPECT_EQ(StoreIntElement(1001, 0, 7), 0);
  EXPECT_DOUBLE_EQ(ReadDoubleElement(1001, 0), 7.0);
  EXPECT_EQ(StoreNumberElement(1000, 0, -2.9L), 0);
  EXPECT_EQ(ReadIntElement(1000, 0), -2);
  EXPECT_EQ(StoreNumberElement(1001, 0, 2.5L), 0);
  EXPECT_DOUBLE_EQ(ReadDoubleElement(1001, 0), 2.5);

  EXPECT_TRUE(reports.numbers.empty());
  // Numbers and texts do not mix in either direction. The store fails with a report, while an
  // absent element, further down, fails without one.
  EXPECT_EQ(StoreIntElement(1002, 0, 1), -1);
  EXPECT_EQ(reports.Last(), 101140);
  reports.Clear();
  EXPECT_EQ(StoreTextElement(1000, 0, "a"), -1);
  EXPECT_EQ(reports.Last(), 101140);
  reports.Clear();
  // The last index, 2^40, has 32 zero low bits. If it were cut to 32 bits it would turn into 0 and
  // overwrite a real element.
  for (int64_t bad : {-1LL, 1LL, 1LL << 40}) {
    EXPECT_EQ(StoreIntElement(1000, bad, 1), -1);
    EXPECT_EQ(StoreTextElement(1002, bad, "a"), -1);
    EXPECT_EQ(ReadTextElement(1002, bad), nullptr);
  }
  EXPECT_TRUE(reports.numbers.empty());  // absent elements are not reported

  // Text buffers grow to exactly the needed size and are reused when smaller.
  EXPECT_EQ(StoreTextElement(1002, 0, "hello"), 0);
  EXPECT_EQ(FindVariable(1002)->text_caps[0], 6);
  const char* before = ReadTextElement(1002, 0);
  // Only the given two bytes are stored, so "hi!" becomes "hi" and the source needs no terminator
  // at that place.
  EXPECT_EQ(StoreTextBytes(1002, 0, "hi!", 2), 0);
  // The same pointer proves that the buffer of 6 bytes was reused and not replaced by a smaller
  // one.
  EXPECT_EQ(ReadTextElement(1002, 0), before);
  EXPECT_EQ(Text(1002, 0), "hi");
  EXPECT_EQ(FindVariable(1002)->text_caps[0], 6);
}

TEST_F(VariablesTest, CompoundAssignTable) {
  struct IntCase {
    uint8_t op;
    int64_t start, value, want;
  };
  // The rows fix the operator numbers: 0 set, 1 add, 2 subtract, 3 multiply, 4 divide, 5
  // remainder, 6 and, 7 or, 8 exclusive or. A zero divisor keeps the start value, unlike the / of
  // an expression, which gives 0. Overflow wraps, and the lowest value divided by -1 stays itself
  // instead of trapping.
  const IntCase kInt[] = {
      {0, 7, 3, 3},   {1, 7, 3, 10},  {2, 7, 3, 4},   {3, 7, 3, 21},  {4, -7, 2, -3}, {4, 7, 0, 7},
      {5, -7, 2, -1}, {5, 7, 0, 7},   {6, 12, 10, 8}, {7, 12, 3, 15}, {8, 12, 10, 6},
      {1, INT64_MAX, 1, INT64_MIN},   {3, INT64_MAX, 2, -2},         {4, INT64_MIN, -1, INT64_MIN},
      {5, INT64_MIN, -1, 0},
  };
  ASSERT_EQ(CreateIntVariable(1000, 0), 0);
  for (const auto& c : kInt) {
    SCOPED_TRACE(testing::Message() << "int op " << int(c.op) << " " << c.start << ", " << c.value);
    StoreIntElement(1000, 0, c.start);
    EXPECT_EQ(CompoundAssignInt(c.op, 1000, 0, c.value), 0);
    EXPECT_EQ(ReadIntElement(1000, 0), c.want);
  }
  struct DoubleCase {
    uint8_t op;
    double start, value, want;
  };
  // Remainder and the bit operators truncate both sides first: 7.9 and 2.9 become 7 % 2 = 1, and
  // 12.9 and 10.2 become 12 & 10 = 8. A divisor of 0.5 therefore counts as 0 for the remainder and
  // leaves 7.5 alone.
  const DoubleCase kDouble[] = {
      {0, 7.5, 2.0, 2.0},   {1, 7.5, 2.0, 9.5},   {2, 7.5, 2.0, 5.5},  {3, 7.5, 2.0, 15.0},
      {4, 7.5, 2.0, 3.75},  {4, 7.5, 0.0, 7.5},   {5, 7.9, 2.9, 1.0},  {5, -7.9, 2.0, -1.0},
      {5, 7.5, 0.0, 7.5},   {5, 7.5, 0.5, 7.5},   {6, 12.9, 10.2, 8.0}, {7, 12.9, 3.9, 15.0},
      {8, 12.9, 10.9, 6.0},
  };
  ASSERT_EQ(CreateDoubleVariable(1001, 0.0), 0);
  for (const auto& c : kDouble) {
    SCOPED_TRACE(testing::Message() << "double op " << int(c.op) << " " << c.start << ", " << c.value);
    StoreNumberElement(1001, 0, c.start);
    EXPECT_EQ(CompoundAssignDouble(c.op, 1001, 0, c.value), 0);
    EXPECT_DOUBLE_EQ(ReadDoubleElement(1001, 0), c.want);
  }
  // Unknown operators and absent elements change nothing.
  StoreIntElement(1000, 0, 5);
  // The two refusals differ in their result. An unknown operator returns -1, but an absent element
  // returns 0 and is skipped silently, where a plain store to it would return -1.
  EXPECT_EQ(CompoundAssignInt(9, 1000, 0, 1), -1);
  EXPECT_EQ(CompoundAssignInt(1, 1000, 1, 1), 0);
  EXPECT_EQ(ReadIntElement(1000, 0), 5);
  EXPECT_TRUE(reports.numbers.empty());
}

TEST_F(VariablesTest, LetOnElements) {
  ASSERT_EQ(CreateIntVariable(1000, 9), 0);
  ASSERT_EQ(CreateDoubleVariable(1001, 9.5), 0);
  // Both targets are non-zero, so a result of 0 written by mistake would be seen.
  for (uint8_t op : {4, 5}) {  // x /= 0 and x %= 0 leave the target
    SCOPED_TRACE(int(op));
    EXPECT_EQ(Let(H(1000), I(0), op), 0);
    EXPECT_EQ(ReadIntElement(1000, 0), 9);
    EXPECT_EQ(Let(H(1001), I(0), op), 0);
    EXPECT_DOUBLE_EQ(ReadDoubleElement(1001, 0), 9.5);
  }
  // A double target computes in double context even with an integer selector.
  EXPECT_EQ(Let(H(1001), I(7) + I(2) + Op('/'), 0, 1), 0);
  EXPECT_DOUBLE_EQ(ReadDoubleElement(1001, 0), 3.5);
  EXPECT_EQ(Let(H(1001), I(1), 1, 2), 0);
  EXPECT_DOUBLE_EQ(ReadDoubleElement(1001, 0), 4.5);
  // An integer target follows its selector.
  EXPECT_EQ(Let(H(1000), I(7) + I(2) + Op('/'), 0, 1), 0);
  EXPECT_EQ(ReadIntElement(1000, 0), 3);
  // Selector 2 adds as doubles and truncates the sum: 2.5 + 2.5 is 5. In integer context it would
  // have been 2 + 2 = 4.
  EXPECT_EQ(Let(H(1000), F(2.5) + F(2.5) + Op('+'), 0, 2), 0);
  EXPECT_EQ(ReadIntElement(1000, 0), 5);
  EXPECT_EQ(Let(H(1000), I(3), 3), 0);
  EXPECT_EQ(ReadIntElement(1000, 0), 15);
  EXPECT_TRUE(reports.numbers.empty());
}

TEST_F(VariablesTest, LetOnTexts) {
  ASSERT_EQ(CreateTextVariable(1002, "a", 1), 0);
  // Operator 1 joins texts, and operator 0 replaces the content.
  EXPECT_EQ(Let(H(1002), M("b"), 1), 0);
  EXPECT_EQ(Text(1002, 0), "ab");
  EXPECT_EQ(Let(H(1002), M("xyz"), 0), 0);
  EXPECT_EQ(Text(1002, 0), "xyz");

  // 4090 + 10 is above the 4095 characters a text may have, so the target keeps its old content
  // and LET still returns 0. 4090 + 5 fits exactly.
  const std::string base(4090, 'q');
  StoreTextElement(1002, 0, base.c_str());
  EXPECT_EQ(Let(H(1002), M(std::string(10, 'r')), 1), 0);  // 4100: unchanged
  EXPECT_EQ(Text(1002, 0), base);
  EXPECT_EQ(Let(H(1002), M(std::string(5, 'r')), 1), 0);   // 4095: joined
  EXPECT_EQ(Text(1002, 0), base + "rrrrr");
  EXPECT_TRUE(reports.numbers.empty());

  // Texts know only set and join; operator 2 is refused with the same error as a wrong type.
  EXPECT_EQ(Let(H(1002), M("b"), 2), -1);
  EXPECT_EQ(reports.Last(), 101140);
  reports.Clear();
  EXPECT_EQ(Let(H(1003), I(1)), -1);  // never created
  EXPECT_EQ(reports.Last(), 101140);
}

TEST_F(VariablesTest, LetOnWholeVariables) {
  ASSERT_EQ(Define(kVarInt, Elem(1000, {I(4)}), I(1)), 0);
  // With the operator honoured the elements would be 1 + 5 = 6.
  EXPECT_EQ(Let(Whole(1000), I(5), 1), 0);  // the operator is ignored
  for (int e = 0; e < 4; ++e) EXPECT_EQ(ReadIntElement(1000, e), 5);
  EXPECT_EQ(FindVariable(1000)->element_count, 4);

  ASSERT_EQ(Define(kVarDouble, Elem(1001, {I(2), I(2)}), I(0)), 0);
  // The assignment fills every element whatever the number of dimensions: all four of the 2 by 2
  // array.
  EXPECT_EQ(Let(Whole(1001), I(7) + I(2) + Op('/'), 0, 2), 0);
  for (int e = 0; e < 4; ++e) EXPECT_DOUBLE_EQ(ReadDoubleElement(1001, e), 3.5);

  ASSERT_EQ(Define(kVarText, Elem(1002, {I(3)}), M("")), 0);
  EXPECT_EQ(Let(Whole(1002), M("all")), 0);
  for (int e = 0; e < 3; ++e) EXPECT_EQ(Text(1002, e), "all");
  EXPECT_TRUE(reports.numbers.empty());

  // As with a single element, a variable without a type cannot be assigned as a whole.
  EXPECT_EQ(Let(Whole(1003), I(1)), -1);
  EXPECT_EQ(reports.Last(), 101140);
}

TEST_F(VariablesTest, LetRefusesAFailedEvaluation) {
  ASSERT_EQ(CreateIntVariable(1000, 4), 0);
  // The value is evaluated before anything is stored, so a malformed stream leaves the 4 in place.
  EXPECT_EQ(Let(H(1000), I(1) + Op('Q')), -1);
  EXPECT_EQ(reports.Last(), 900030);
  EXPECT_EQ(ReadIntElement(1000, 0), 4);
  // Variable 1000 has no dimensions, so even one index is one too many.
  EXPECT_EQ(Let(Elem(1000, {I(1)}), I(1)), -1);
  EXPECT_EQ(reports.Last(), 107020);
}

// The decoded LET against the general path from the same starting state:
// same variables, same LastVariableRef, same reports.
TEST_F(VariablesTest, DecodedLetMatchesTheGeneralPath) {
  struct Case {
    const char* what;
    Bytes target, value;
    uint8_t op, selector;
  };
  const Bytes t_i = Elem(1003, {H(1000) + I(4) + Op('%')});  // t[i % 4]
  // The rows start from the values in reset: i = 6, so t[i % 4] is t[2]. Several catch shortcuts a
  // decoded form might take. -7 % 4 is -3, while masking with 3 would give 1, a valid index.
  // 4294967297 is 2^32 + 1 and would become index 1 if cut to 32 bits. The lowest value divided by
  // -1 must wrap and not trap. Rows with texts, doubles, missing variables or unknown operators
  // must give the same refusal or result as the general path.
  const Case kCases[] = {
      {"add constant", H(1000), I(5), 1, 1},
      {"set byte", H(1000), B(-3), 0, 1},
      {"multiply word", H(1000), W(300), 3, 3},
      {"divide by zero", H(1000), I(0), 4, 1},
      {"remainder", H(1000), I(4), 5, 1},
      {"xor long", H(1000), L(-1), 8, 1},
      {"add a variable", H(1000), H(1001), 1, 1},
      {"double selector", H(1000), L(INT64_MAX), 0, 2},
      {"expression", H(1000), I(2) + I(3) + Op('*') + Op('R'), 2, 1},
      {"array element target", t_i, H(1000), 0, 1},
      {"array element value", H(1001), Elem(1003, {I(2)}) + I(1) + Op('+'), 0, 1},
      {"element of an element", H(1001), Elem(1003, {Elem(1003, {I(0)})}), 0, 1},
      {"comparisons", H(1001), H(1000) + I(3) + Op('>') + H(1001) + I(7) + Op('=') + Op('&'), 0, 1},
      {"two values: the first is the result", H(1001), I(4) + I(9), 0, 1},
      {"empty value", H(1001), Bytes{}, 1, 1},
      {"index out of range", Elem(1003, {I(4)}), I(1), 0, 1},
      {"value index out of range", H(1000), Elem(1003, {I(-1)}), 0, 1},
      {"wrong index count", Elem(1003, {I(1), I(1)}), I(1), 0, 1},
      {"text target", H(1004), I(1), 0, 1},
      {"double value variable", H(1000), H(1005), 0, 1},
      {"literal value", H(1000), M("x"), 0, 1},
      {"missing variable", H(1000), H(1500), 0, 1},
      // Shapes with their own decoded kernels, and the irregular cases of each.
      {"variable plus constant", H(1001), H(1000) + I(1) + Op('+'), 1, 1},
      {"variable times constant, subtracted", H(1001), H(1000) + I(-3) + Op('*'), 2, 1},
      {"remainder by a power of two of a negative value", H(1000), H(1006) + I(4) + Op('%'), 0, 1},
      {"remainder by one", H(1000), H(1006) + I(1) + Op('%'), 0, 1},
      {"remainder of the lowest value by a power of two", H(1000), H(1007) + I(8) + Op('%'), 0, 1},
      {"remainder by minus one", H(1000), H(1007) + I(-1) + Op('%'), 0, 1},
      {"quotient of the lowest value by minus one", H(1000), H(1007) + I(-1) + Op('/'), 0, 1},
      {"variable compared with a constant", H(1000), H(1001) + I(7) + Op('Z'), 0, 1},
      {"a double variable with a constant", H(1000), H(1005) + I(1) + Op('+'), 0, 1},
      {"constant index", Elem(1003, {I(1)}), H(1000) + I(2) + Op('*'), 3, 1},
      {"variable index", Elem(1003, {H(1008)}), I(9), 7, 1},
      {"variable index out of range", Elem(1003, {H(1001)}), I(9), 0, 1},
      {"index minus constant", Elem(1003, {H(1000) + I(3) + Op('-')}), H(1001), 1, 1},
      {"negative index by a power-of-two remainder", Elem(1003, {H(1006) + I(4) + Op('%')}), I(1), 0, 1},
      {"index above 32 bits", Elem(1003, {L(4294967297LL)}), I(5), 0, 1},
      {"index by an element", Elem(1003, {Elem(1003, {I(0)})}), I(2), 1, 1},
      {"index of a double variable", Elem(1003, {H(1005)}), I(2), 0, 1},
      {"index of a missing variable", Elem(1003, {H(1500) + I(4) + Op('%')}), I(2), 0, 1},
      {"element target, constant value", t_i, I(-4), 4, 1},
      {"element target, value a remainder", t_i, H(1001) + I(2) + Op('%'), 6, 1},
      {"plain token on an array: element 0", H(1003), I(8), 1, 1},
      {"operator beyond the table", H(1000), I(3), 9, 1},
      {"element target of a text variable", Elem(1004, {I(0)}), I(1), 0, 1},
      {"one index on a two-dimensional array", Elem(1009, {I(1)}), I(1), 0, 1},
      // A failed re-definition leaves new sizes and no elements.
      {"size 0 left by a failed definition", Elem(1010, {I(0)}), I(1), 0, 1},
      {"size above the elements kept", Elem(1011, {I(5)}), I(1), 0, 1},
  };
  // Rebuilds every variable the cases use, with type, sizes and values, so both paths start from
  // the same state.
  auto reset = [] {
    CreateIntVariable(1000, 6);
    CreateIntVariable(1001, 7);
    VariableRecord* r = FindVariable(1003);
    // The sizes come first because creation makes the elements from them.
    r->dim_count = 1;
    r->dims[0] = 4;
    CreateIntVariable(1003, 0);
    for (int k = 0; k < 4; ++k) StoreIntElement(1003, k, k + 1);
    CreateTextVariable(1004, "s", 1);
    CreateDoubleVariable(1005, 1.5);
    CreateIntVariable(1006, -7);
    CreateIntVariable(1007, INT64_MIN);
    CreateIntVariable(1008, 2);
    Define(kVarInt, Elem(1009, {I(2), I(2)}), I(3));
    // Both are first defined properly with eight elements, so the failing definitions that follow
    // have something to replace.
    for (uint32_t v : {1010u, 1011u}) Define(kVarInt, Elem(static_cast<uint16_t>(v), {I(8)}), I(4));
    Define(kVarInt, Elem(1010, {I(0)}), I(0));        // 101110: the size is 0 now
    Define(kVarInt, Elem(1011, {I(5000000)}), I(0));  // 101100: the size is 5,000,000 now
    // The reference is part of the compared state; a leftover from the previous case would
    // otherwise pass for a result of this one.
    LastVariableRef = VariableRef{};
  };
  // Collects what an assignment may change into one list, so that both paths are compared in a
  // single check.
  auto state = [] {
    std::vector<int64_t> v{ReadIntElement(1000, 0), ReadIntElement(1001, 0)};
    for (int k = 0; k < 4; ++k) v.push_back(ReadIntElement(1003, k));
    // Eight reads are fine for each of these variables, since absent elements read as 0.
    for (uint32_t n : {1009u, 1010u, 1011u})
      for (int k = 0; k < 8; ++k) v.push_back(ReadIntElement(n, k));
    v.push_back(LastVariableRef.number);
    v.push_back(LastVariableRef.element);
    v.push_back(LastVariableRef.index_count);
    v.push_back(LastVariableRef.indices[0]);
    v.push_back(LastVariableRef.kind);
    v.push_back(LastVariableRef.whole);
    return v;
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Round 0: the first run decodes; round 1: a decoded form runs on
    // re-created variables; round 2: three runs in a row on the same
    // variables (the later ones keep what the first looked up).
    for (int round = 0; round < 3; ++round) {
      const int runs = round == 2 ? 3 : 1;
      reset();
      // This has to follow reset, whose two failing definitions raise reports of their own.
      reports.Clear();
      int want = 0;
      // Only the last return value is kept. For three runs the operator applies three times, so
      // the expected state is cumulative.
      for (int k = 0; k < runs; ++k) want = ExecuteLet(Arg(c.target, 1, c.op), Arg(c.value, c.selector));
      const auto want_state = state();
      const auto want_reports = reports.numbers;
      // A null cache means that nothing has been decoded yet. The first cached run fills it, and
      // the same pointer has to be passed on every later run of that command.
      void* cache = nullptr;
      reset();
      // This run only fills the cache; its effect on the variables is undone by the reset that
      // follows.
      if (round == 1) ExecuteLetCached(Arg(c.target, 1, c.op), Arg(c.value, c.selector), &cache);
      reset();
      reports.Clear();
      int got = 0;
      for (int k = 0; k < runs; ++k) got = ExecuteLetCached(Arg(c.target, 1, c.op), Arg(c.value, c.selector), &cache);
      EXPECT_EQ(got, want) << "round " << round;
      EXPECT_EQ(state(), want_state) << "round " << round;
      EXPECT_EQ(reports.numbers, want_reports) << "round " << round;
      // A form is left in the cache even when the assignment was refused.
      EXPECT_NE(cache, nullptr);
      // The caller owns the form and releases it once per cache, here at the end of each round.
      ReleaseLetForm(cache);
    }
  }
  // The decoded form steps aside when the variable changed type.
  const Bytes target = H(1000), value = I(2);
  void* cache = nullptr;
  ASSERT_EQ(CreateIntVariable(1000, 1), 0);
  ASSERT_EQ(ExecuteLetCached(Arg(target, 1, 1), Arg(value), &cache), 0);
  EXPECT_EQ(ReadIntElement(1000, 0), 3);
  // Re-creating 1000 as a double makes the integer form unsuitable. The same cache must now give
  // 0.5 + 2 = 2.5, not the 2 of an integer computation.
  ASSERT_EQ(CreateDoubleVariable(1000, 0.5), 0);
  ASSERT_EQ(ExecuteLetCached(Arg(target, 1, 1), Arg(value), &cache), 0);
  EXPECT_DOUBLE_EQ(ReadDoubleElement(1000, 0), 2.5);
  ReleaseLetForm(cache);

  // An element form follows resizing between its runs: t[i] += 5 with i = 3
  // (a form belongs to one command: the same records every run).
  const Bytes element = Elem(1003, {H(1000)}), five = I(5);
  // The cache is captured by reference, so setting it to null below takes effect for these calls
  // as well.
  const auto let = [&] { return ExecuteLetCached(Arg(element, 1, 1), Arg(five), &cache); };
  // The old form was released above; the pointer has to be cleared before it is used for another
  // command.
  cache = nullptr;
  ASSERT_EQ(CreateIntVariable(1000, 3), 0);
  VariableRecord* t = FindVariable(1003);
  t->dim_count = 1;
  t->dims[0] = 4;
  ASSERT_EQ(CreateIntVariable(1003, 1), 0);
  reports.Clear();
  ASSERT_EQ(let(), 0);
  // t[3] was 1 and gets 5 added.
  EXPECT_EQ(ReadIntElement(1003, 3), 6);
  ASSERT_EQ(ResizeArray(1003, 2), 0);  // element 3 is gone: refused as the general path refuses it
  EXPECT_EQ(let(), -1);
  EXPECT_EQ(reports.Last(), 107010);
  ASSERT_EQ(ResizeArray(1003, 8), 0);  // back in range, in the new elements
  reports.Clear();
  EXPECT_EQ(let(), 0);
  EXPECT_EQ(let(), 0);
  // Shrinking dropped the old 6, and growing again brought back element 3 as 0, so two runs give
  // 10.
  EXPECT_EQ(ReadIntElement(1003, 3), 10);
  EXPECT_EQ(ReadIntElement(1003, 1), 1);
  ASSERT_EQ(CreateTextVariable(1000, "3", 1), 0);  // the index variable is a text now
  EXPECT_EQ(let(), -1);
  // The decoded path's report is kept first and the general path is run on the same state, so the
  // two numbers can be compared.
  const int32_t decoded_report = reports.Last();
  EXPECT_EQ(ExecuteLet(Arg(element, 1, 1), Arg(five)), -1);
  EXPECT_EQ(reports.Last(), decoded_report);
  // Neither of the two refused runs changed the element.
  EXPECT_EQ(ReadIntElement(1003, 3), 10);
  ReleaseLetForm(cache);
}

TEST_F(VariablesTest, LetOnSystemVariables) {
  // The system state is global and the fixture does not reset it, so this test does so both before
  // and after.
  ResetSystemState();
  ASSERT_EQ(CreateIntVariable(119, 0), 0);   // close notice: assignable
  ASSERT_EQ(CreateIntVariable(2, 0), 0);     // system version code: read only
  ASSERT_EQ(CreateDoubleVariable(10, 0), 0); // pi: read only, silently
  ASSERT_EQ(CreateTextVariable(122, "", 0), 0);  // message text: assignable
  ASSERT_EQ(CreateIntVariable(50, 0), 0);    // indirect integer
  SystemVars().close_notice = 1;
  EXPECT_EQ(Let(H(119), I(0)), 0);
  // The assignment reaches the engine's own state and not just an element in the variable table.
  EXPECT_EQ(SystemVars().close_notice, 0);
  EXPECT_EQ(Let(H(122), M("hello"), 0, 3), 0);
  EXPECT_EQ(SystemVars().message_text, "hello");
  char buf[kStringBufferSize];
  const Bytes read = H(122);
  // Reading the variable back through the evaluator gives the five characters just assigned.
  EXPECT_EQ(EvaluatePlainText(buf, read.data(), static_cast<uint32_t>(read.size())), 5u);
  // Two kinds of read-only variable are told apart: this one ignores the assignment and returns 0,
  // while variable 2 below returns -1 and reports 101150.
  EXPECT_EQ(Let(H(10), F(1.0), 0, 2), 0);
  EXPECT_TRUE(reports.numbers.empty());
  EXPECT_EQ(Let(H(2), I(1)), -1);
  EXPECT_EQ(reports.Last(), 101150);
  reports.Clear();
  EXPECT_EQ(Let(Whole(119), I(1)), 0);  // a whole system variable: nothing happens
  EXPECT_EQ(SystemVars().close_notice, 0);

  // Through the indirect integer the operator reaches the referenced element.
  ASSERT_EQ(Define(kVarInt, Elem(1000, {I(3)}), I(10)), 0);
  // Operator 1 adds to the element the reference names, so 10 + 5 = 15, and element 0 stays as it
  // was.
  EXPECT_EQ(Let(Elem(50, {L(MakeReference(1000, 1))}), I(5), 1), 0);
  EXPECT_EQ(ReadIntElement(1000, 1), 15);
  EXPECT_EQ(ReadIntElement(1000, 0), 10);
  EXPECT_TRUE(reports.numbers.empty());
  ResetSystemState();
}

TEST_F(VariablesTest, ResizeKeepsLeadingElements) {
  ASSERT_EQ(Define(kVarInt, Elem(1000, {I(3)}), I(0)), 0);
  for (int k = 0; k < 3; ++k) StoreIntElement(1000, k, k + 1);
  ASSERT_EQ(ResizeArray(1000, 5), 0);
  // The resize updates the stored dimension together with the element count; index checks rely on
  // the two agreeing.
  EXPECT_EQ(FindVariable(1000)->dims[0], 5u);
  EXPECT_EQ(FindVariable(1000)->element_count, 5);
  // The leading values are kept and the new places are 0.
  const int64_t want_up[] = {1, 2, 3, 0, 0};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(ReadIntElement(1000, k), want_up[k]);
  ASSERT_EQ(ResizeArray(1000, 2), 0);
  EXPECT_EQ(ReadIntElement(1000, 1), 2);
  EXPECT_EQ(ReadIntElement(1000, 2), 0);  // gone

  ASSERT_EQ(Define(kVarDouble, Elem(1001, {I(2)}), F(1.5), 2), 0);
  ASSERT_EQ(ResizeArray(1001, 4), 0);
  EXPECT_DOUBLE_EQ(ReadDoubleElement(1001, 1), 1.5);
  EXPECT_DOUBLE_EQ(ReadDoubleElement(1001, 3), 0.0);
  ASSERT_EQ(ResizeArray(1001, 1), 0);
  EXPECT_EQ(FindVariable(1001)->element_count, 1);

  ASSERT_EQ(Define(kVarText, Elem(1002, {I(3)}), M("t")), 0);
  // A longer text in the last element gives it a buffer of its own size, which the shrink has to
  // release.
  StoreTextElement(1002, 2, "last");
  ASSERT_EQ(ResizeArray(1002, 1), 0);  // texts 1 and 2 released (checked by ASan)
  EXPECT_EQ(Text(1002, 0), "t");
  EXPECT_EQ(Text(1002, 1), "<absent>");
  ASSERT_EQ(ResizeArray(1002, 3), 0);
  // An added text element is a real empty string with a one-byte buffer for its terminator, in
  // contrast to the absent element after the shrink.
  EXPECT_EQ(Text(1002, 2), "");
  EXPECT_EQ(FindVariable(1002)->text_caps[2], 1);
  EXPECT_TRUE(reports.numbers.empty());

  // Too large: reported, old elements kept.
  EXPECT_EQ(ResizeArray(1000, 4000001), -1);
  EXPECT_EQ(reports.Last(), 101100);
  // A refused resize keeps the two existing elements, whereas a refused definition leaves the
  // variable with none.
  EXPECT_EQ(FindVariable(1000)->element_count, 2);
  EXPECT_EQ(ReadIntElement(1000, 1), 2);
}

// ---- definitions file ---------------------------------------------------------

Bytes Def(uint8_t scope, uint8_t group, uint16_t script, uint16_t number, uint8_t type,
          std::vector<uint32_t> dims, const Bytes& value) {
  Bytes b{scope, group};
  // After scope and group come script and number as 16-bit values, the type and the dimension
  // count as one byte each, then four bytes per size. A definition without dimensions thus has
  // eight bytes before its value.
  b = b + LE(script, 2) + LE(number, 2) + Bytes{type, static_cast<uint8_t>(dims.size())};
  for (uint32_t d : dims) b = b + LE(d, 4);
  return b + value;
}
Bytes IntValue(int64_t v) { return LE(static_cast<uint64_t>(v), 8); }
Bytes DoubleValue(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return LE(bits, 8);
}
// Texts are stored as an expression stream with a 16-bit length in front, and evaluated when the
// variable is created.
Bytes TextValue(const Bytes& expr) { return LE(expr.size(), 2) + expr; }
Bytes Image(const std::vector<Bytes>& defs) {
  // Eight zero bytes stand for the start of the header; the 16-bit count follows, so the first
  // definition begins at byte 10.
  Bytes b(8, 0);
  b = b + LE(defs.size(), 2);
  for (const auto& d : defs) b = b + d;
  return b;
}

TEST_F(VariablesTest, InitVariablesFromDefinitions) {
  // The four rows cover scopes 1, 2 and 3, with two different scripts for scope 2, so each call of
  // InitVariables has something to leave out.
  const Bytes image = Image({
      Def(1, 1, 0, 1000, kVarInt, {3}, IntValue(-4)),
      Def(2, 0, 5, 1001, kVarDouble, {}, DoubleValue(1.25)),
      Def(3, 2, 0, 1002, kVarText, {2}, TextValue(M("he") + M("llo") + Op('+'))),
      Def(2, 0, 6, 1003, kVarInt, {}, IntValue(66)),
  });
  SetVariableDefinitions(image.data(), image.size());
  // With -1 the variables of scopes 1 and 3 are created and those that belong to a script are
  // skipped.
  ASSERT_EQ(InitVariables(-1), 0);
  EXPECT_EQ(FindVariable(1000)->group, 1);
  EXPECT_EQ(FindVariable(1000)->element_count, 3);
  EXPECT_EQ(ReadIntElement(1000, 2), -4);
  EXPECT_EQ(FindVariable(1001)->type, kVarNone);  // a script's own variable waits for its script
  EXPECT_EQ(Text(1002, 1), "hello");
  EXPECT_EQ(FindVariable(1003)->type, kVarNone);

  // Script 5 gets its own variable; 1003 belongs to script 6 and stays uncreated.
  ASSERT_EQ(InitVariables(5), 0);
  EXPECT_DOUBLE_EQ(ReadDoubleElement(1001, 0), 1.25);
  EXPECT_EQ(FindVariable(1003)->type, kVarNone);
  EXPECT_TRUE(reports.numbers.empty());
}

TEST_F(VariablesTest, ResetGlobalVariablesHonoursGroupMasks) {
  // Numbers, groups and scopes differ just enough that each rule for a reset has one variable that
  // shows it.
  const Bytes image = Image({
      Def(1, 1, 0, 1000, kVarInt, {}, IntValue(1)),
      Def(1, 2, 0, 1001, kVarInt, {}, IntValue(2)),
      Def(1, 9, 0, 1002, kVarInt, {}, IntValue(3)),  // group outside 1..4: always reset
      Def(3, 1, 0, 1003, kVarInt, {}, IntValue(4)),  // scope 3: never reset
      Def(1, 1, 0, 1004, kVarText, {}, TextValue(M("t"))),
  });
  SetVariableDefinitions(image.data(), image.size());
  ASSERT_EQ(InitVariables(-1), 0);
  // All values are changed first, so a variable that was reset can be told from one left alone.
  for (uint32_t v = 1000; v <= 1003; ++v) StoreIntElement(v, 0, 100);
  StoreTextElement(1004, 0, "changed");
  // Bit g - 1 of a mask selects group g, so 0x2 is group 2 and leaves the integer of group 1 at
  // 100.
  ASSERT_EQ(ResetGlobalVariables(0x2, 0, 0), 0);  // integers of group 2 only
  EXPECT_EQ(ReadIntElement(1000, 0), 100);
  EXPECT_EQ(ReadIntElement(1001, 0), 2);
  EXPECT_EQ(ReadIntElement(1002, 0), 3);
  EXPECT_EQ(ReadIntElement(1003, 0), 100);
  EXPECT_EQ(Text(1004, 0), "changed");
  // The third mask covers texts: 0x1 resets the text of group 1, which the integer mask before did
  // not touch.
  ASSERT_EQ(ResetGlobalVariables(0, 0, 0x1), 0);
  EXPECT_EQ(Text(1004, 0), "t");
}

TEST_F(VariablesTest, DamagedDefinitionsAreRefused) {
  // A number beyond the table ends the walk; definitions before it are made.
  Bytes image = Image({Def(1, 0, 0, 1000, kVarInt, {}, IntValue(8)), Def(1, 0, 0, 5000, kVarInt, {}, IntValue(1)),
                       Def(1, 0, 0, 1001, kVarInt, {}, IntValue(9))});
  SetVariableDefinitions(image.data(), image.size());
  // The table has 1100 entries, so number 5000 is out of range. The 8 of the definition before it
  // stays, and the one after it is not reached.
  EXPECT_EQ(InitVariables(-1), -1);
  EXPECT_EQ(reports.Last(), 900070);
  EXPECT_EQ(ReadIntElement(1000, 0), 8);
  EXPECT_EQ(FindVariable(1001)->type, kVarNone);

  // A file that ends inside a definition.
  for (size_t cut : {11u, 14u, 20u}) {
    reports.Clear();
    // The whole image has 30 bytes: 10 of header, 8 of fixed fields, 4 for the size and 8 for the
    // value. The cuts at 11 and 14 end in the fixed fields, the one at 20 in the middle of the
    // size.
    image = Image({Def(1, 0, 0, 1000, kVarInt, {2}, IntValue(8))});
    image.resize(cut);
    // The image was assigned anew and its storage may have moved, so the pointer and the shorter
    // length are set again for each cut.
    SetVariableDefinitions(image.data(), image.size());
    EXPECT_EQ(InitVariables(-1), -1);
    EXPECT_EQ(reports.Last(), 900070);
  }
}

TEST_F(VariablesTest, DumpWritesOneJsonLinePerVariable) {
  ASSERT_EQ(Define(kVarInt, Elem(1000, {I(2), I(2)}), I(-3)), 0);
  ASSERT_EQ(CreateDoubleVariable(1001, 0.5), 0);
  // The length of 4 counts bytes: one letter, the quote and the two bytes of the Shift JIS
  // character. In the dump the quote is escaped and the character appears as the three UTF-8 bytes
  // e3 81 82.
  ASSERT_EQ(CreateTextVariable(1002, "a\"\x82\xa0", 4), 0);  // a, quote, hiragana a
  const std::string path = std::string(KAVRO_BINARY_DIR) + "/vm_values_dump.jsonl";
  ASSERT_EQ(DumpVariablesJson(path.c_str()), 0);
  std::ifstream in(path);
  std::string l1, l2, l3, extra;
  std::getline(in, l1);
  std::getline(in, l2);
  std::getline(in, l3);
  // No fourth line may follow, so variables that were never created are left out of the dump.
  EXPECT_FALSE(std::getline(in, extra));
  EXPECT_EQ(l1, "{\"n\": 1000, \"type\": 1, \"dims\": [2, 2], \"values\": [-3, -3, -3, -3]}");
  // A variable without dimensions has an empty size list but still one value.
  EXPECT_EQ(l2, "{\"n\": 1001, \"type\": 2, \"dims\": [], \"values\": [0.5]}");
  EXPECT_EQ(l3, "{\"n\": 1002, \"type\": 3, \"dims\": [], \"values\": [\"a\\\"\xe3\x81\x82\"]}");
  std::remove(path.c_str());
  // A file that cannot be opened is returned as -1.
  EXPECT_EQ(DumpVariablesJson("/nonexistent-dir/x.jsonl"), -1);
}

}  // namespace
