// ARRAY: conversions, character ranges, width and case conversion, array
// resize / insert / delete and the group reset, on hand-filled argument records.
#include <gtest/gtest.h>

#include <string>

#include "common/cp932.h"
#include "common/engine_state.h"
#include "array_args.h"
#include "tokens.h"
#include "vm/command_contract.h"
#include "vm/evaluator.h"
#include "vm/variable_commands.h"
#include "vm/variables.h"

using namespace kavro::vm;
using tok::operator+;

namespace {

// All numbers lie below the table size of 1100 used in SetUp, as do 1050 and 1051 in the group
// test.
constexpr uint32_t kText = 1000, kText2 = 1001, kInt = 1002, kDouble = 1003, kInts = 1004, kGrid = 1005,
                   kTexts = 1006, kDoubles = 1007;

// Every test starts from a new variable table with the same contents, so a test may resize or
// overwrite variables freely.
class ArrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetEvaluatorState();
    ASSERT_EQ(CreateVariableTable(1100), 0);
    ASSERT_EQ(CreateTextVariable(kText, "", 0), 0);
    ASSERT_EQ(CreateTextVariable(kText2, "", 0), 0);
    ASSERT_EQ(CreateIntVariable(kInt, 0), 0);
    ASSERT_EQ(CreateDoubleVariable(kDouble, 0.0), 0);
    MakeArray(kInts, 3);
    ASSERT_EQ(CreateIntVariable(kInts, 0), 0);
    // Fills the array with 10, 20, 30, values distinct enough to show which element moved or
    // dropped out.
    for (int k = 0; k < 3; ++k) StoreIntElement(kInts, k, 10 * (k + 1));
    // A 2 by 2 array, used to show that the array operations refuse more than one dimension.
    VariableRecord* g = FindVariable(kGrid);
    g->dim_count = 2;
    g->dims[0] = 2;
    g->dims[1] = 2;
    ASSERT_EQ(CreateIntVariable(kGrid, 0), 0);
    MakeArray(kTexts, 3);
    ASSERT_EQ(CreateTextVariable(kTexts, "", 0), 0);
    // The elements become "a", "b" and "c".
    for (int k = 0; k < 3; ++k) StoreTextElement(kTexts, k, std::string(1, static_cast<char>('a' + k)).c_str());
    MakeArray(kDoubles, 2);
    ASSERT_EQ(CreateDoubleVariable(kDoubles, 1.5), 0);
  }
  void TearDown() override {
    DestroyVariableTable();
    ResetEvaluatorState();
    // This flag is global and not part of the table, so it is cleared separately to keep a stop
    // request from reaching the next test.
    kavro::StopRequested = 0;
  }
  static void MakeArray(uint32_t v, uint32_t n) {
    VariableRecord* r = FindVariable(v);
    r->dim_count = 1;
    r->dims[0] = n;
  }
  static std::string Text(uint32_t v, int64_t e = 0) {
    const char* t = ReadTextElement(v, e);
    // A null pointer must not reach std::string, and the marker keeps a missing text apart from an
    // empty one.
    return t ? t : "<absent>";
  }
  static std::vector<int64_t> Ints(uint32_t v) {
    std::vector<int64_t> out;
    // The length is read from the record, so the result also shows the size after a resize.
    for (int64_t e = 0; e < FindVariable(v)->element_count; ++e) out.push_back(ReadIntElement(v, e));
    return out;
  }
  // Reports pile up during a test, so loops that check for one error or for none call Clear first.
  ReportCapture reports;
};

// Parameter 0 is the source, 1 the target and 6 the conversion; the types of the two variables
// decide the direction.
TEST_F(ArrayTest, NumberTextConversions) {
  struct Case {
    const char* text;
    uint32_t target;
    int64_t want_int;
    double want_double;
  };
  // Only the expected value that matches the target counts; the other is 0. Going to an integer
  // drops the fraction, so "12.5" gives 12, and the 0x prefix is read as hexadecimal, so "0x10"
  // gives 16.
  const Case kCases[] = {
      {"12.5", kInt, 12, 0}, {"0x10", kInt, 16, 0}, {"-42", kInt, -42, 0},
      {"12.5", kDouble, 0, 12.5}, {"0x10", kDouble, 0, 16.0}, {"7", kDouble, 0, 7.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    StoreTextElement(kText, 0, c.text);
    ASSERT_EQ(ArrayArgs().Ref(0, kText).Ref(1, c.target).Value(6, 1).Run(), 0);
    if (c.target == kInt) EXPECT_EQ(ReadIntElement(kInt, 0), c.want_int);
    else EXPECT_DOUBLE_EQ(ReadDoubleElement(kDouble, 0), c.want_double);
  }
  StoreIntElement(kInt, 0, -9);
  ASSERT_EQ(ArrayArgs().Ref(0, kInt).Ref(1, kText).Value(6, 1).Run(), 0);
  EXPECT_EQ(Text(kText), "-9");
  StoreNumberElement(kDouble, 0, 2.5L);
  ASSERT_EQ(ArrayArgs().Ref(0, kDouble).Ref(1, kText).Value(6, 1).Run(), 0);
  // A floating-point number is written with six decimals.
  EXPECT_EQ(Text(kText), "2.500000");
  EXPECT_TRUE(reports.numbers.empty());

  // Exponent notation is refused with a numbered report, while the malformed hexadecimal text
  // below fails without one.
  StoreTextElement(kText, 0, "1e5");
  EXPECT_EQ(ArrayArgs().Ref(0, kText).Ref(1, kInt).Value(6, 1).Run(), -1);
  EXPECT_EQ(reports.Last(), 108210);
  reports.Clear();
  StoreTextElement(kText, 0, "0xZZ");
  EXPECT_EQ(ArrayArgs().Ref(0, kText).Ref(1, kInt).Value(6, 1).Run(), -1);
  EXPECT_TRUE(reports.numbers.empty());
  // The conversion needs one text and one number, so number to number and text to text are both
  // refused, the integer array included.
  for (auto [a, b] : {std::pair{kInt, kDouble}, std::pair{kText, kText2}, std::pair{kInt, kInts}}) {
    reports.Clear();
    EXPECT_EQ(ArrayArgs().Ref(0, a).Ref(1, b).Value(6, 1).Run(), -1);
    EXPECT_EQ(reports.Last(), 108200);
  }
}

TEST_F(ArrayTest, CharacterRangesStepOverPairs) {
  // The literal is split because "c" is also a hexadecimal digit and would otherwise be taken into
  // the escape before it.
  const std::string abc = std::string("a") + "\x82\xa0" + "c";  // three characters, four bytes
  struct Case {
    const char* what;
    int op;  // 3 copy, 2 remove
    int64_t start, count;
    std::string want;
    int32_t error;
  };
  // Start and count are in characters, not bytes. With three characters, start 3 is already past
  // the end, even for a count of 0 when removing, and start 2 with count 2 would need a fourth.
  const Case kCases[] = {
      {"copy the last two", 3, 1, 2, "\x82\xa0" "c", 0},
      {"copy the pair", 3, 1, 1, "\x82\xa0", 0},
      {"copy nothing", 3, 0, 0, "", 0},
      {"negative start counts as 0", 3, -4, 1, "a", 0},
      {"copy start past the end", 3, 3, 1, "", 120010},
      {"copy count past the end", 3, 2, 2, "", 120020},
      {"remove the pair", 2, 1, 1, "ac", 0},
      {"remove the tail", 2, 1, 2, "a", 0},
      {"remove start past the end", 2, 3, 0, "", 120110},
      {"remove count past the end", 2, 0, 4, "", 120120},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    reports.Clear();
    StoreTextElement(kText, 0, abc.c_str());
    // A known text in the target shows that a failed call leaves it untouched.
    StoreTextElement(kText2, 0, "unchanged");
    int r = ArrayArgs().Ref(0, kText).Ref(1, kText2).Value(c.op, 1).Value(4, c.start).Value(5, c.count).Run();
    if (c.error) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(reports.Last(), c.error);
      EXPECT_EQ(Text(kText2), "unchanged");
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(Text(kText2), c.want);
      EXPECT_EQ(Text(kText), abc);
      EXPECT_TRUE(reports.numbers.empty());
    }
  }
  // Without B the result goes back into A.
  StoreTextElement(kText, 0, abc.c_str());
  // Removing one character at position 0 drops the "a" and leaves the pair and "c".
  ASSERT_EQ(ArrayArgs().Ref(0, kText).Value(2, 1).Value(4, 0).Value(5, 1).Run(), 0);
  EXPECT_EQ(Text(kText), "\x82\xa0" "c");
  // Text operations on a number variable.
  EXPECT_EQ(ArrayArgs().Ref(0, kInt).Value(3, 1).Run(), -1);
  EXPECT_EQ(reports.Last(), 108220);
  reports.Clear();
  // Here the source is text but the target is a number, which gives the same error as a number
  // source.
  EXPECT_EQ(ArrayArgs().Ref(0, kText).Ref(1, kInt).Value(7, 1).Run(), -1);
  EXPECT_EQ(reports.Last(), 108220);
}

TEST_F(ArrayTest, WidthAndCaseConversions) {
  struct Case {
    const char* what;
    int op;
    std::string in_utf8, want_utf8;
  };
  // A half-width kana and its following mark join into one character where a voiced form exists,
  // so ｶﾞ becomes ガ; ｱﾞ has none and keeps a separate ゛. Operations 7 and 9 change ASCII letters
  // only, while 8 and 10 also change full-width Latin, Greek and Cyrillic.
  const Case kCases[] = {
      {"ASCII to full width", 11, "Ab1 ~\\?", "Ａｂ１　￣￥？"},
      {"kana to full width with marks", 11, "ｶﾞﾊﾟｳﾞｱﾞｰ｡", "ガパヴア゛ー。"},
      {"full width passes pairs through", 11, "漢ｱ", "漢ア"},
      {"full width back to half", 12, "Ａｂ１　ガパヴア゛ー。漢", "Ab1 ｶﾞﾊﾟｳﾞｱﾞｰ｡漢"},
      {"ASCII upper", 7, "abZ ａβ", "ABZ ａβ"},
      {"code page upper", 8, "abz ａｚβωдяё", "ABZ ＡＺΒΩДЯЁ"},
      {"ASCII lower", 9, "ABz ＡΒ", "abz ＡΒ"},
      {"code page lower", 10, "ABZ ＡＺΒΩДЯЁ", "abz ａｚβωдяё"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The table is written in UTF-8 for reading, but the variables hold CP932, so both input and
    // result are converted.
    StoreTextElement(kText, 0, kavro::Utf8ToCp932(c.in_utf8).c_str());
    ASSERT_EQ(ArrayArgs().Ref(0, kText).Ref(1, kText2).Value(c.op, 1).Run(), 0);
    EXPECT_EQ(kavro::Cp932ToUtf8(Text(kText2)), c.want_utf8);
  }
  EXPECT_TRUE(reports.numbers.empty());
  // A trail byte that looks like a letter is not cased.
  StoreTextElement(kText, 0, "\x82\x61");  // a full-width letter whose trail byte is 'a'
  // Changing 0x61 to 0x41 would turn the pair into a different character, so the scan has to step
  // over both bytes.
  ASSERT_EQ(ArrayArgs().Ref(0, kText).Value(7, 1).Run(), 0);
  EXPECT_EQ(Text(kText), "\x82\x61");
  // Full-width results are cut at the text buffer, never overrun.
  StoreTextElement(kText, 0, std::string(3000, 'x').c_str());
  ASSERT_EQ(ArrayArgs().Ref(0, kText).Ref(1, kText2).Value(11, 1).Run(), 0);
  // 3000 letters would need 6000 bytes. The result stops at 4094, which is 2047 whole pairs, so no
  // pair is split.
  EXPECT_EQ(Text(kText2).size(), 4094u);
}

TEST_F(ArrayTest, ResizeInsertDelete) {
  // The value of parameter 13 is combined with the current size by its operator: 0 sets it, 2
  // subtracts, 3 multiplies and 4 divides. Growing from 3 to 5 keeps the old elements and adds
  // zeros.
  ASSERT_EQ(ArrayArgs().Ref(0, kInts).Value(13, 5).Run(), 0);
  EXPECT_EQ(Ints(kInts), (std::vector<int64_t>{10, 20, 30, 0, 0}));
  ASSERT_EQ(ArrayArgs().Ref(0, kInts).Value(13, 2, 2).Run(), 0);  // subtract 2
  EXPECT_EQ(Ints(kInts), (std::vector<int64_t>{10, 20, 30}));
  ASSERT_EQ(ArrayArgs().Ref(0, kInts).Value(13, 0, 4).Run(), 0);  // divide by 0 keeps the size
  EXPECT_EQ(Ints(kInts).size(), 3u);

  // Insertion keeps the size: a zero goes in at index 1, 20 moves up and 30 falls off the end.
  ASSERT_EQ(ArrayArgs().Ref(0, kInts).Value(14, 1).Run(), 0);
  EXPECT_EQ(Ints(kInts), (std::vector<int64_t>{10, 0, 20}));
  // The insertion lost the 30, so the original values are restored before deletion is tested.
  for (int k = 0; k < 3; ++k) StoreIntElement(kInts, k, 10 * (k + 1));
  // Deletion keeps the size too: later elements move down and a zero fills the last place.
  ASSERT_EQ(ArrayArgs().Ref(0, kInts).Value(15, 0).Run(), 0);
  EXPECT_EQ(Ints(kInts), (std::vector<int64_t>{20, 30, 0}));
  ASSERT_EQ(ArrayArgs().Ref(0, kInts).Value(15, 3).Run(), 0);  // outside: nothing
  // An index outside the array, such as 3 for three elements or -1, changes nothing and still
  // returns 0.
  ASSERT_EQ(ArrayArgs().Ref(0, kInts).Value(14, -1).Run(), 0);
  EXPECT_EQ(Ints(kInts), (std::vector<int64_t>{20, 30, 0}));

  // Text elements shift the same way, with an empty text in the freed place, and "c" is dropped.
  ASSERT_EQ(ArrayArgs().Ref(0, kTexts).Value(14, 0).Run(), 0);
  EXPECT_EQ(Text(kTexts, 0) + "," + Text(kTexts, 1) + "," + Text(kTexts, 2), ",a,b");
  ASSERT_EQ(ArrayArgs().Ref(0, kTexts).Value(15, 1).Run(), 0);
  EXPECT_EQ(Text(kTexts, 0) + "," + Text(kTexts, 1) + "," + Text(kTexts, 2), ",b,");
  ASSERT_EQ(ArrayArgs().Ref(0, kTexts).Value(13, 1).Run(), 0);
  EXPECT_EQ(FindVariable(kTexts)->element_count, 1);

  ASSERT_EQ(ArrayArgs().Ref(0, kDoubles).Value(13, 2, 3).Run(), 0);  // multiply by 2
  EXPECT_EQ(FindVariable(kDoubles)->element_count, 4);
  EXPECT_DOUBLE_EQ(ReadDoubleElement(kDoubles, 1), 1.5);
  // Elements added by growth are 0.0, not the 1.5 the array was created with.
  EXPECT_DOUBLE_EQ(ReadDoubleElement(kDoubles, 2), 0.0);
  ASSERT_EQ(ArrayArgs().Ref(0, kDoubles).Value(14, 0).Run(), 0);
  EXPECT_DOUBLE_EQ(ReadDoubleElement(kDoubles, 0), 0.0);
  EXPECT_DOUBLE_EQ(ReadDoubleElement(kDoubles, 1), 1.5);
  EXPECT_TRUE(reports.boxes.empty());
  EXPECT_TRUE(reports.numbers.empty());
}

TEST_F(ArrayTest, ArrayOperationsNeedOneDimension) {
  struct Case {
    const char* what;
    uint32_t v;
    int param;
    int64_t value;
    const char* message;
  };
  // These failures show a message box rather than a numbered report. A single variable is refused
  // just like a grid, and a size of 0 is refused even on a proper array.
  const Case kCases[] = {
      {"resize a grid", kGrid, 13, 5, "配列サイズを変更しようとしましたが、この変数は１次元配列ではありません。"},
      {"insert into a grid", kGrid, 14, 0, "配列挿入処理をしようとしましたが、この変数は１次元配列ではありません。"},
      {"delete from a single", kInt, 15, 0, "配列削除処理をしようとしましたが、この変数は１次元配列ではありません。"},
      {"size below 1", kInts, 13, 0, "変更後の配列サイズが不正です。"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    reports.Clear();
    EXPECT_EQ(ArrayArgs().Ref(0, c.v).Value(c.param, c.value).Run(), -1);
    // Exactly one box is required before its text is read, since the index below would be invalid
    // on an empty list.
    ASSERT_EQ(reports.boxes.size(), 1u);
    EXPECT_EQ(kavro::Cp932ToUtf8(reports.boxes[0]), c.message);
  }
  // The refused resize must leave both size and contents as they were.
  EXPECT_EQ(Ints(kInts), (std::vector<int64_t>{10, 20, 30}));
}

TEST_F(ArrayTest, GroupResetUsesGivenFlags) {
  // The image starts with eight zero bytes and the count 2, followed by one 16-byte record for
  // each variable.
  tok::Bytes image(8, 0);
  image = image + tok::LE(2, 2);
  for (auto [group, number] : {std::pair{1, 1050}, std::pair{3, 1051}}) {
    image = image + tok::Bytes{1, static_cast<uint8_t>(group)} + tok::LE(0, 2) + tok::LE(number, 2) +
            tok::Bytes{kVarInt, 0} + tok::LE(77, 8);
  }
  SetVariableDefinitions(image.data(), image.size());
  ASSERT_EQ(InitVariables(-1), 0);
  // Both variables are set to 1, away from their defined 77, so that a reset becomes visible.
  StoreIntElement(1050, 0, 1);
  StoreIntElement(1051, 0, 1);
  ASSERT_EQ(ArrayArgs().Ref(0, kInt).Value(16, 1).Value(19, 0).Run(), 0);  // integers of group 3
  EXPECT_EQ(ReadIntElement(1050, 0), 1);
  // Variable 1051 in group 3 returns to its defined value, while 1050 in group 1 keeps the 1
  // stored above.
  EXPECT_EQ(ReadIntElement(1051, 0), 77);
  // The definitions are withdrawn before the local image is destroyed, so later tests do not start
  // from them.
  SetVariableDefinitions(nullptr, 0);
}

}  // namespace
