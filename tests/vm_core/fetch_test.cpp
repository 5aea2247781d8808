// The argument fetch: range codes and their errors, no-op and
// argument-checking codes, repeated parameters.
#include "common/engine_state.h"
#include "vm/command_contract.h"
#include "vm/executor.h"
#include "vm/variables.h"
#include "vm_fixture.h"

namespace kavro::test {
namespace {

// Because the command has no effect of its own, a test can tell that it passed only by the
// PROBE_END behind it being reached.
constexpr uint8_t kReserved = 15;  // fetches and checks, no effect
constexpr uint8_t kNop = 9;        // does nothing, no fetch

class FetchTest : public VmTest {
 protected:
  // Runs RESERVED_15 with parameter 0 ("volume", range code `range`) = value.
  // Returns true when the command passed and the next one ran.
  bool RunReserved(uint8_t range, int64_t value) {
    // Tests call this many times in a loop, so the fixture is torn down and set up again for each
    // run. The result counts hits from zero and the callers search the error list, so neither may
    // hold entries of an earlier run.
    TearDown();
    SetUp();
    // Set after SetUp and before Start, so that nothing done while setting up can replace this
    // hook before the range check asks for the size.
    if (window_640x480)
      vm::Hooks().main_window_size = [](int32_t* w, int32_t* h) {
        *w = 640;
        *h = 480;
      };
    game = GameBuilder{};
    // Gives parameter 0 the range code under test. The name "volume" comes back in the error text
    // that the callers look for.
    game.param_overrides.push_back({kReserved, 0, "volume", 0, range});
    ScriptBuilder s;
    s.Label("SYSTEM_START");
    // The value goes in as a 64-bit token. Cut to 32 bits, 2^32 + 5 would already be 5 before the
    // check sees it, and -(2^40) would be 0.
    s.Add(kReserved, {Num(0, tok::L(value))});
    s.Add(kProbeEnd, {Num(0, tok::I(1))});
    game.AddScript(s);
    // EXPECT and not ASSERT, since the ASSERT macros can only be used in functions that return
    // void.
    EXPECT_EQ(Start(), 0) << ErrorList();
    Frames(1);
    // A refused value stops the task before PROBE_END and leaves no hit; an accepted one leaves
    // exactly one.
    return hits.size() == 1;
  }
  // Read on each call of RunReserved, so it must be set before the first call and then holds for
  // the rest of that test.
  bool window_640x480 = false;
};

struct RangeCase {
  uint8_t range;
  int64_t value;
  int32_t error;      // 0: accepted
  const char* bounds; // fragment of the message naming the bound(s)
};

// Codes 1 and 2 compare all 64 bits and have a lower bound only. Code 12 looks at the low 32 bits,
// so 2^32 + 5 counts as 5 and passes. Code 24 takes -1 besides 0 to 0xFFFFFF, while code 25
// refuses -1. Code 28 reports a negative value and one above 3 under different error numbers.
const RangeCase kRangeCases[] = {
    {0, INT64_MIN, 0, ""},
    {1, 0, 0, ""},
    {1, -1, 101010, "0 以上"},
    {2, 1, 0, ""},
    {2, 0, 101010, "1 以上"},
    {2, -(int64_t{1} << 40), 101010, "1 以上"},  // a 64-bit comparison
    {3, 1, 0, ""},
    {3, 2, 101000, "0 から 1"},
    {12, 256, 0, ""},
    {12, (int64_t{1} << 32) + 5, 0, ""},        // only the low 32 bits count
    {12, 257, 101000, "0 から 256"},
    {13, 0, 101000, "1 から 256"},
    {17, 127, 101000, "128 から 1024"},
    {22, 16, 0, ""},
    {22, 8192, 0, ""},
    {22, 15, 101000, "16 から 8192"},
    {22, 8193, 101000, "16 から 8192"},
    {22, -1, 101000, "16 から 8192"},
    {24, -1, 0, ""},
    {24, 0xFFFFFF, 0, ""},
    {24, 0x1000000, 101020, "-1 か"},
    {25, 0, 0, ""},
    {25, -1, 101030, "0x000000 から"},
    {28, 3, 0, ""},
    {28, -1, 101220, "負の値"},
    {28, 4, 101210, "3 以下"},
};

TEST_F(FetchTest, RangeCodesAcceptAndRefuseByTheirBounds) {
  for (const RangeCase& c : kRangeCases) {
    SCOPED_TRACE(testing::Message() << "range " << int(c.range) << " value " << c.value);
    bool ran = RunReserved(c.range, c.value);
    if (c.error == 0) {
      EXPECT_TRUE(ran) << ErrorList();
      EXPECT_TRUE(errors.empty()) << ErrorList();
      continue;
    }
    EXPECT_FALSE(ran);
    const Reported* r = FindError(c.error);
    // The report is dereferenced below, so a missing one has to end the test here, including the
    // cases still to come.
    ASSERT_NE(r, nullptr) << ErrorList();
    // The message names the command, the parameter, the value and the bounds.
    EXPECT_NE(r->text.find("RESERVED_15 の volume"), std::string::npos) << r->text;
    // The value is expected in full and not cut to 32 bits: for -(2^40) the text must hold
    // -1099511627776.
    EXPECT_NE(r->text.find(std::to_string(c.value)), std::string::npos) << r->text;
    EXPECT_NE(r->text.find(c.bounds), std::string::npos) << r->text;
    // A refused argument also requests a stop, so the task does not continue with a bad value.
    EXPECT_EQ(StopRequested.load(), 1);
  }
}

TEST_F(FetchTest, WindowSizeRangesFollowTheMainWindow) {
  window_640x480 = true;
  // The upper bound is the size minus one, as for a pixel position: 639 is the last value accepted
  // for a width of 640, and 640 itself is refused.
  EXPECT_TRUE(RunReserved(26, 639)) << ErrorList();
  EXPECT_FALSE(RunReserved(26, 640));
  ASSERT_NE(FindError(101000), nullptr);
  EXPECT_NE(FindError(101000)->text.find("0 から 639"), std::string::npos);
  EXPECT_FALSE(RunReserved(27, 480));
  // Both refusals carry number 101000, so this finds the right text only because RunReserved began
  // with an empty error list.
  EXPECT_NE(FindError(101000)->text.find("0 から 479"), std::string::npos);
}

TEST_F(FetchTest, NoOpCodesNeverEvaluateAndCheckingCodesDo) {
  // An opcode without an entry fails any evaluation with 900030.
  const Bytes bad = tok::Token('?', {});
  // These codes skip their arguments altogether, so the bad expression stays unnoticed and the
  // next command gives its hit. If one of them began to fetch, 900030 would appear here.
  for (uint8_t code : {0, 9, 51, 77, 80, 82, 83, 84}) {
    SCOPED_TRACE(int(code));
    TearDown();
    SetUp();
    game = GameBuilder{};
    ScriptBuilder s;
    s.Label("SYSTEM_START");
    s.Add(code, {Num(0, bad)});
    s.Add(kProbeEnd);
    game.AddScript(s);
    ASSERT_EQ(Start(), 0) << ErrorList();
    Frames(1);
    EXPECT_EQ(hits.size(), 1u) << ErrorList();
    EXPECT_TRUE(errors.empty()) << ErrorList();
  }
  for (uint8_t code : {15, 66, 67, 68, 76, 88, 99, 101}) {
    SCOPED_TRACE(int(code));
    TearDown();
    SetUp();
    game = GameBuilder{};
    // Range code 0 accepts any value, so a failure can come only from evaluating the expression
    // and not from a bounds check.
    game.param_overrides.push_back({code, 0, "p", 0, 0});
    ScriptBuilder s;
    s.Label("SYSTEM_START");
    s.Add(code, {Num(0, bad)});
    s.Add(kProbeEnd);
    game.AddScript(s);
    ASSERT_EQ(Start(), 0) << ErrorList();
    Frames(1);
    // The failed evaluation ends the run before PROBE_END, so there must be no hit at all.
    EXPECT_TRUE(hits.empty());
    EXPECT_TRUE(HasError(900030)) << ErrorList();
  }
}

TEST_F(FetchTest, ALaterArgumentForTheSameParameterWinsAndEmptyCommandsGiveNothing) {
  ScriptBuilder s;
  s.Label("SYSTEM_START");
  // Both arguments name parameter 0. They are taken in order and the second overwrites the first,
  // which gives 2.
  s.Add(kProbe, {Num(0, tok::I(1)), Num(0, tok::I(2))});
  s.Add(kProbe);  // no arguments: the previous command's value is gone
  s.Add(kProbeEnd, {Num(0, tok::I(3))});
  game.AddScript(s);
  ASSERT_EQ(Start(), 0) << ErrorList();
  Frames(1);
  // PROBE does not end the turn and PROBE_END does, so all three commands run in the single frame.
  ASSERT_EQ(hits.size(), 3u) << ErrorList();
  EXPECT_EQ(hits[0].value, 2);
  // -1 is what the probe records when parameter 0 was not given. A 2 here would mean that the
  // value of the command before had leaked through.
  EXPECT_EQ(hits[1].value, -1);
  EXPECT_EQ(hits[2].value, 3);
}

TEST_F(FetchTest, ExpressionsOutsideTheDataSectionAreRefused) {
  ScriptBuilder s;
  s.Label("SYSTEM_START");
  ArgSpec a = Num(0, tok::I(1));
  a.offset = 1000;  // beyond the data section
  s.Add(kProbe, {a});
  s.Add(kProbeEnd);
  game.AddScript(s);
  // Start-up succeeds in spite of the bad offset; the report and the stop request are looked for
  // once a frame has run.
  ASSERT_EQ(Start(), 0) << ErrorList();
  Frames(1);
  EXPECT_TRUE(HasError(vm::kErrDamagedScript)) << ErrorList();
  EXPECT_TRUE(hits.empty());
  EXPECT_EQ(StopRequested.load(), 1);
}

TEST_F(FetchTest, LabelExistsAndScriptInfoStoreIntoTheirVariables) {
  // All integer targets begin at -1, which none of these commands stores, so an untouched variable
  // differs from a stored 0 or 1.
  DefineInt(1000, {}, -1);
  DefineInt(1001, {}, -1);
  DefineInt(1002, {}, -1);
  DefineInt(1003, {}, -1);
  DefineInt(1005, {}, -1);
  VarDefSpec text;
  text.number = 1004;
  text.type = 3;
  text.text_expr = tok::S("");
  game.variables.push_back(text);
  ScriptBuilder s;
  s.Label("SYSTEM_START");
  // Parameter 0 is the label to look for, parameter 1 the variable that receives 1 or 0, and
  // parameter 2 asks for the test to be made.
  s.Add(52, {Str(0, tok::S("SYSTEM_START")), Num(1, tok::H(1000)), Num(2, tok::I(1))});
  // Differs from the real label in letter case only, so 0 is stored.
  s.Add(52, {Str(0, tok::S("system_start")), Num(1, tok::H(1001)), Num(2, tok::I(1))});
  s.Add(52, {Str(0, tok::S("SYSTEM_START")), Num(1, tok::H(1005))});  // without parameter 2: no store
  // Parameter 1, 2 or 0 selects what is asked for, parameter 4 the entry counted from 1, and
  // parameter 5 the target. Entry 2 is therefore the script at index 1.
  s.Add(94, {Num(1, tok::I(1)), Num(5, tok::H(1002))});                      // script count
  s.Add(94, {Num(2, tok::I(1)), Num(4, tok::I(2)), Num(5, tok::H(1003))});   // number of entry 2
  s.Add(94, {Num(0, tok::I(1)), Num(4, tok::I(2)), Num(5, tok::H(1004))});   // name of entry 2
  s.Add(kProbeEnd);
  game.AddScript(s, "first.txt");
  game.AddScript(ScriptBuilder{}, "second.txt");
  // Numbers that differ from the positions, so that reading back 6 cannot be mistaken for an index
  // or a count.
  game.entry_numbers = {5, 6};
  ASSERT_EQ(Start(), 0) << ErrorList();
  Frames(1);
  EXPECT_EQ(IntVar(1000), 1) << ErrorList();
  EXPECT_EQ(IntVar(1001), 0);
  EXPECT_EQ(IntVar(1005), -1);
  EXPECT_EQ(IntVar(1002), 2);
  EXPECT_EQ(IntVar(1003), 6);
  EXPECT_STREQ(vm::ReadTextElement(1004, 0), "second.txt");
}

// Every bounded range code at both of its bounds and one step outside each.
TEST_F(FetchTest, EachBoundedRangeCodeHasItsOwnBounds) {
  struct Bounds { uint8_t range; int32_t lo, hi; };
  // Both bounds belong to the accepted range. Codes 1 and 2 are not listed as they have no upper
  // bound, and codes from 24 on use other error numbers or the window size.
  const Bounds kTable[] = {
      {3, 0, 1},      {4, 0, 2},      {5, 0, 3},       {6, 1, 3},       {7, 0, 4},      {8, 0, 8},
      {9, 1, 8},      {10, 0, 15},    {11, 0, 18},     {12, 0, 256},    {13, 1, 256},   {14, 0, 512},
      {15, 0, 1024},  {16, 1, 1024},  {17, 128, 1024}, {18, 0, 2048},   {19, 1, 2048},  {20, 0, 8192},
      {21, 1, 8192},  {22, 16, 8192}, {23, 128, 8192},
  };
  game.AddScript(ScriptBuilder{});
  // An empty script brings no label of its own, and start-up fails without SYSTEM_START. No frame
  // is run, so it does not matter that there is no command at this label.
  game.AddLabel({"SYSTEM_START", 0, 0, 0, 0});
  ASSERT_EQ(Start(), 0) << ErrorList();
  for (const Bounds& b : kTable) {
    SCOPED_TRACE(testing::Message() << "range " << int(b.range));
    const std::string bounds = std::to_string(b.lo) + " から " + std::to_string(b.hi);
    // The third value has the upper bound in its low 32 bits, so it must pass although the whole
    // number is far too large.
    for (int64_t v : {int64_t{b.lo}, int64_t{b.hi}, (int64_t{1} << 32) + b.hi}) {
      errors.clear();
      // Calls the check directly, which needs only the loaded command names and no running task.
      EXPECT_EQ(vm::CheckRange(kReserved, 0, b.range, v), 0) << v;
      EXPECT_TRUE(errors.empty()) << ErrorList();
    }
    for (int64_t v : {int64_t{b.lo} - 1, int64_t{b.hi} + 1}) {
      errors.clear();
      // Cleared before each refusal; otherwise the request left by the previous value would
      // satisfy the check below.
      StopRequested.store(0);
      EXPECT_EQ(vm::CheckRange(kReserved, 0, b.range, v), -1) << v;
      const Reported* r = FindError(101000);
      ASSERT_NE(r, nullptr) << ErrorList();
      EXPECT_NE(r->text.find(std::to_string(v) + " は範囲外"), std::string::npos) << r->text;
      EXPECT_NE(r->text.find(bounds), std::string::npos) << r->text;
      EXPECT_EQ(StopRequested.load(), 1);
    }
  }
}

}  // namespace
}  // namespace kavro::test
