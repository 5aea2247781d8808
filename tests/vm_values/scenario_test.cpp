// The variable commands through the whole engine path: a compiled script in a
// game folder, the command table, the argument fetch with the catalogue's
// parameter kinds, and the variable dump.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "commands/command_table.h"
#include "common/engine_state.h"
#include "files/game_files.h"
#include "platform/platform.h"
#include "support/script_builder.h"
#include "tokens.h"
#include "vm/command_contract.h"
#include "vm/engine_tables.h"
#include "vm/evaluator.h"
#include "vm/executor.h"
#include "vm/variables.h"

namespace {

namespace st = kavro::test::tok;
using kavro::test::ArgSpec;
using kavro::test::Num;
using kavro::test::Raw;
using kavro::test::operator+;

// Runs a real game folder in a temporary directory on the headless platform, with the full command
// table installed. The tests then inspect the variable table after the passes, before TearDown
// destroys it.
class VariableScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    kavro::StopRequested = 0;
    kavro::platform::UseHeadless();
    // This has to be a writable array: mkdtemp replaces the X characters in place and returns the
    // same buffer.
    char tmpl[] = "/tmp/kavro-vmvalues-XXXXXX";
    dir_ = mkdtemp(tmpl);
    for (int i = 0; i < kavro::vm::kCommandTableSize; ++i) table_[i] = kavro::commands::CommandTableRow(i);
    kavro::vm::InstallCommandTable(table_);
  }
  void TearDown() override {
    // The virtual machine is shut down before the variable table and the game files that its
    // scripts use are taken away.
    kavro::vm::ShutdownScriptVm();
    kavro::vm::DestroyVariableTable();
    kavro::files::StopGameFiles();
    kavro::StopRequested = 0;
    // With an error code the removal does not throw, so a cleanup problem cannot abort the
    // remaining tests.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The script and any definitions already placed in game_ are written out first, since the engine
  // reads them from the folder when it starts. The ASSERT leaves only this helper when the start
  // fails; the calling test goes on to its own checks.
  void Run(const kavro::test::ScriptBuilder& s) {
    game_.AddScript(s, "main.txt");
    game_.WriteTo(dir_);
    kavro::files::StartGameFiles(dir_.string());
    ASSERT_EQ(kavro::vm::StartScriptVm(0), 0);
    kavro::vm::RunScriptPasses();
  }
  // The assignment operator travels on the target argument: 0 sets and 1 adds, as in a[2][3] += 5.
  static ArgSpec RawSel(uint8_t param, kavro::Bytes expr, uint8_t selector, uint8_t op = 0) {
    ArgSpec a = Raw(param, std::move(expr), selector);
    a.op = op;
    return a;
  }
  // Takes plain integers as indices. Computed indices, such as t[i + 1], are built from V, a
  // stream and Close instead.
  static kavro::Bytes Elem(uint16_t v, std::initializer_list<int32_t> idx) {
    kavro::Bytes b = st::V(v);
    for (int32_t i : idx) b = b + st::I(i);
    return b + st::Close();
  }
  std::filesystem::path dir_;
  // SetUp does not touch this builder, so a test that starts several engines has to replace it
  // itself.
  kavro::test::GameBuilder game_;
  kavro::vm::CommandHandler table_[kavro::vm::kCommandTableSize];
  ReportCapture reports;
};

TEST_F(VariableScenario, DefinitionsLetAndArrayRunInAScript) {
  constexpr uint8_t kIntVar = 50, kFloatVar = 25, kStringVar = 92, kLetCode = 53, kArray = 102, kWait = 104;
  kavro::test::ScriptBuilder s;
  s.Label("SYSTEM_START");
  s.Add(kIntVar, {RawSel(0, Elem(1000, {3, 4}), 1), RawSel(1, st::I(7), 1)});                // int a[3][4] = 7
  s.Add(kLetCode, {RawSel(0, Elem(1000, {2, 3}), 1, 1), RawSel(1, st::I(5), 1)});           // a[2][3] += 5
  s.Add(kFloatVar, {RawSel(0, st::H(1001), 1), RawSel(1, st::I(0), 1)});                    // float d = 0
  // The value has selector 1, yet 7 / 2 must arrive as 3.5, because a double target computes in
  // double context.
  s.Add(kLetCode, {RawSel(0, st::H(1001), 1), RawSel(1, st::I(7) + st::I(2) + st::Op('/'), 1)});  // d = 7 / 2
  s.Add(kStringVar, {RawSel(0, st::H(1002), 1), RawSel(1, st::S("a"), 3)});                 // string s = 'a'
  s.Add(kLetCode, {RawSel(0, st::H(1002), 1, 1), RawSel(1, st::S("b"), 3)});                // s += 'b'
  s.Add(kIntVar, {RawSel(0, Elem(1003, {3}), 1), RawSel(1, st::I(0), 1)});                  // int t[3] = 0
  for (int k = 0; k < 3; ++k)
    s.Add(kLetCode, {RawSel(0, Elem(1003, {k}), 1), RawSel(1, st::I(10 * (k + 1)), 1)});  // t = 10, 20, 30
  // Inserting at 1 moves 20 up to element 2 and leaves 0 in the opened place, so the first three
  // elements read 10, 0, 20.
  s.Add(kArray, {Num(0, st::H(1003)), Num(14, st::I(1))});                                   // insert at 1
  s.Add(kStringVar, {RawSel(0, st::H(1004), 1), RawSel(1, st::S("12.5"), 3)});
  s.Add(kIntVar, {RawSel(0, st::H(1005), 1), RawSel(1, st::I(0), 1)});
  // The text "12.5" is converted into an integer variable, which keeps 12.
  s.Add(kArray, {Num(0, st::H(1004)), Num(1, st::H(1005)), Num(6, st::I(1))});             // convert '12.5'
  s.Add(kWait, {Num(0, st::I(1000))});
  Run(s);

  EXPECT_TRUE(reports.numbers.empty()) << reports.Last();
  EXPECT_EQ(kavro::vm::FindVariable(1000)->element_count, 12);
  // a[2][3] is element 2 * 4 + 3 = 11: it started at 7 and got 5 added. Element 10 beside it must
  // still be 7.
  EXPECT_EQ(kavro::vm::ReadIntElement(1000, 11), 12);
  EXPECT_EQ(kavro::vm::ReadIntElement(1000, 10), 7);
  EXPECT_DOUBLE_EQ(kavro::vm::ReadDoubleElement(1001, 0), 3.5);
  EXPECT_STREQ(kavro::vm::ReadTextElement(1002, 0), "ab");
  EXPECT_EQ(kavro::vm::ReadIntElement(1003, 0), 10);
  EXPECT_EQ(kavro::vm::ReadIntElement(1003, 1), 0);
  EXPECT_EQ(kavro::vm::ReadIntElement(1003, 2), 20);
  EXPECT_EQ(kavro::vm::ReadIntElement(1005, 0), 12);

  // The dump goes into the game folder, so TearDown removes it with everything else.
  const std::string path = (dir_ / "vars.jsonl").string();
  ASSERT_EQ(kavro::vm::DumpVariablesJson(path.c_str()), 0);
  std::ifstream in(path);
  std::string first;
  std::getline(in, first);
  // The dump starts with the lowest number in use, 1000: eleven elements from the definition and
  // the one LET changed, in flat order.
  EXPECT_EQ(first, "{\"n\": 1000, \"type\": 1, \"dims\": [3, 4], \"values\": [7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 12]}");
}

TEST_F(VariableScenario, DefinitionsFileCreatesGlobalAndScriptVariables) {
  kavro::test::VarDefSpec global_text;
  global_text.scope = 1;
  global_text.number = 1010;
  global_text.type = 3;
  // The text expression is evaluated at creation and fills both elements; element 1 is the one
  // checked.
  global_text.dims = {2};
  global_text.text_expr = st::S("he") + st::S("llo") + st::Op('+');
  kavro::test::VarDefSpec local_double;
  local_double.scope = 2;
  local_double.script = 0;
  local_double.number = 1011;
  local_double.type = 2;
  local_double.double_value = 0.25;
  kavro::test::VarDefSpec other_script;
  // The copy differs only in script and number. Script 1 is not started here, so its variable must
  // stay without a type while that of script 0 is created.
  other_script = local_double;
  other_script.script = 1;
  other_script.number = 1012;
  game_.variables = {global_text, local_double, other_script};
  kavro::test::ScriptBuilder s;
  s.Label("SYSTEM_START");
  // Variable 1013 is in neither the definitions nor the script, and LET does not create its
  // target.
  s.Add(53, {RawSel(0, st::H(1013), 1), RawSel(1, st::I(1), 1)});  // type 0: refused, ends the run
  Run(s);
  EXPECT_STREQ(kavro::vm::ReadTextElement(1010, 1), "hello");
  EXPECT_DOUBLE_EQ(kavro::vm::ReadDoubleElement(1011, 0), 0.25);
  EXPECT_EQ(kavro::vm::FindVariable(1012)->type, kavro::vm::kVarNone);
  ASSERT_FALSE(reports.numbers.empty());
  // The first report is the one that matters here, since others may follow it while the engine
  // stops.
  EXPECT_EQ(reports.numbers.front(), 101140);
}

// LET inside counted loops: the decoded assignment must count exactly as the
// general one, across fresh engines in one process.
TEST_F(VariableScenario, LetCountsLoopIterations) {
  constexpr uint8_t kLoopBegin = 55, kLoopEnd = 58, kWait = 104;
  // The counts mix empty and non-empty loops. The second 0 comes after runs that did execute the
  // body, so anything carried over from an earlier engine would show as a non-zero result.
  for (int32_t count : {0, 1, 3, 0, 2}) {
    SCOPED_TRACE(count);
    // Taking the fixture down and up by hand gives each count its own engine. In this order the
    // last SetUp is still matched by the framework's own TearDown.
    TearDown();
    SetUp();
    // Without this the builder would still hold the scripts of the previous count.
    game_ = kavro::test::GameBuilder{};
    kavro::test::VarDefSpec v;
    v.number = 1000;
    game_.variables = {v};
    kavro::test::ScriptBuilder s;
    s.Label("SYSTEM_START");
    // The jump target is not known until the end command has been added, so a placeholder is
    // passed here and SetTarget fills it in below.
    const int begin = s.Add(kLoopBegin, {Num(0, st::I(count)), kavro::test::Target(1)});
    s.Add(53, {RawSel(0, st::H(1000), 1, 1), RawSel(1, st::I(1), 1, 1)});  // v += 1
    const int end = s.Add(kLoopEnd);
    s.SetTarget(begin, 1, end);
    s.Add(kWait, {Num(0, st::I(1000))});
    Run(s);
    EXPECT_EQ(kavro::vm::ReadIntElement(1000, 0), count);
    // The capture is not cleared between counts, so a report from any earlier one fails here too.
    EXPECT_TRUE(reports.numbers.empty());
  }
}

// Decoded element assignments inside a loop whose body resizes the array
// every time round: each run writes into the current elements (t[0] is kept
// by every resize), and an index past the end is refused afterwards.
TEST_F(VariableScenario, DecodedLetFollowsArraysResizedInItsLoop) {
  constexpr uint8_t kIntVar = 50, kLetCode = 53, kLoopBegin = 55, kLoopEnd = 58, kArray = 102, kWait = 104;
  kavro::test::VarDefSpec v;
  v.number = 1000;
  game_.variables = {v};
  // Despite its name this is the stream for i + 1, with i in variable 1000. Two users build on it:
  // the resize adds another 1, and the element target uses it as the index.
  const kavro::Bytes i_plus = st::H(1000) + st::I(1) + st::Op('+');
  kavro::test::ScriptBuilder s;
  s.Label("SYSTEM_START");
  s.Add(kIntVar, {RawSel(0, Elem(1001, {1}), 1), RawSel(1, st::I(9), 1)});  // int t[1] = 9
  const int begin = s.Add(kLoopBegin, {Num(0, st::I(3)), kavro::test::Target(1)});
  s.Add(kLetCode, {RawSel(0, Elem(1001, {0}), 1, 1), RawSel(1, st::I(1), 1)});  // t[0] += 1
  // The new size i + 2 makes i + 1 the last valid index, so the next assignment always hits an
  // element that this round has just added.
  s.Add(kArray, {Num(0, st::H(1001)), Num(13, i_plus + st::I(1) + st::Op('+'))});  // resize t to i + 2
  s.Add(kLetCode, {RawSel(0, st::V(1001) + i_plus + st::Close(), 1), RawSel(1, st::H(1000) + st::I(100) + st::Op('+'), 1)});  // t[i + 1] = i + 100
  s.Add(kLetCode, {RawSel(0, st::H(1000), 1, 1), RawSel(1, st::I(1), 1)});  // i += 1
  const int end = s.Add(kLoopEnd);
  s.SetTarget(begin, 1, end);
  // The loop leaves i at 3. Setting it to 1 and shrinking t to one element puts the final index
  // just past the end.
  s.Add(kLetCode, {RawSel(0, st::H(1000), 1), RawSel(1, st::I(1), 1)});  // i = 1
  s.Add(kArray, {Num(0, st::H(1001)), Num(13, st::I(1))});  // resize t to 1
  s.Add(kLetCode, {RawSel(0, st::V(1001) + st::H(1000) + st::Close(), 1), RawSel(1, st::I(1), 1)});  // t[1] = 1: refused
  s.Add(kWait, {Num(0, st::I(1000))});
  Run(s);
  EXPECT_EQ(kavro::vm::ReadIntElement(1000, 0), 1);
  ASSERT_EQ(kavro::vm::FindVariable(1001)->element_count, 1);
  // Three rounds add 1 each to the initial 9. A write that went to the elements from before a
  // resize would be lost and leave a smaller sum.
  EXPECT_EQ(kavro::vm::ReadIntElement(1001, 0), 12);
  // Exactly one report: the assignments in the loop were all in range and only the last one was
  // refused.
  ASSERT_EQ(reports.numbers.size(), 1u);
  EXPECT_EQ(reports.numbers.front(), 107010);
}

TEST_F(VariableScenario, FailingDefinitionStopsTheEngine) {
  kavro::test::ScriptBuilder s;
  s.Label("SYSTEM_START");
  // One element above the limit of 4,000,000.
  s.Add(50, {RawSel(0, Elem(1000, {4000001}), 1), RawSel(1, st::I(1), 1)});
  s.Add(53, {RawSel(0, st::H(1001), 1), RawSel(1, st::I(1), 1)});  // never reached
  Run(s);
  ASSERT_FALSE(reports.numbers.empty());
  EXPECT_EQ(reports.numbers.front(), 101100);
  // This has to be checked here, because TearDown clears the flag.
  EXPECT_NE(kavro::StopRequested.load(), 0);
  EXPECT_EQ(kavro::vm::FindVariable(1001)->type, kavro::vm::kVarNone);
}

}  // namespace
