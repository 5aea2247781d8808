// Blocks, loops, calls, jumps across scripts and the task commands, run as
// small compiled scripts.
#include <filesystem>
#include <iterator>

#include "common/engine_state.h"
#include "files/game_files.h"
#include "vm/control_flow.h"
#include "vm/engine_tables.h"
#include "vm/executor.h"
#include "vm/script_loader.h"
#include "vm/variables.h"
#include "vm_fixture.h"

namespace kavro::test {
namespace {

constexpr uint16_t kV = 1000;  // the counter variable of the scripts below

// Parameter 0 as a plain integer, which is where these scripts put a probe's value, a loop count
// or a number of levels. It carries no assignment operator.
ArgSpec Value(int32_t v) { return Num(0, tok::I(v)); }
// Condition "v op n" as an integer expression.
ArgSpec Cond(char op, int32_t n) { return Num(0, tok::H(kV) + tok::I(n) + tok::Op(op)); }

// `kV += 1` through the engine's LET.
void AddOne(ScriptBuilder& s) {
  // The += is not part of the expression: it is the op field of an argument. Both the target and
  // the value get kOpAdd here, so change them together.
  ArgSpec target = Raw(0, tok::H(kV), 1);
  ArgSpec value = Raw(1, tok::I(1), 1);
  target.op = value.op = vm::kOpAdd;
  s.Add(kLet, {target, value});
}

// Asked of the executor at each use, because several tests restart the VM between cases and a
// pointer from an earlier case must not be carried over.
vm::ScriptTask* System() { return vm::Executor().system_node->As<vm::ScriptTask>(); }

// Keeps the probe values in the order they were hit and drops the task names. Tests that care
// which task ran compare ProbeTasks() instead.
std::vector<int64_t> Values(const std::vector<ProbeHit>& hits) {
  std::vector<int64_t> v;
  for (const ProbeHit& h : hits) v.push_back(h.value);
  return v;
}

// Adds nothing to VmTest and only names the suite. The game being built, the probe hits and the
// reported errors all come from the fixture.
class ControlFlowTest : public VmTest {};

// The counter shows how often the body ran, and the probe value 99 shows that the script got past
// the loop end. A count of 0 must skip the body altogether, so kV stays 0 there.
TEST_F(ControlFlowTest, LoopCountsDecideHowOftenTheBodyRuns) {
  struct Case { int32_t count; int64_t runs; };
  // -1 is endless (the body leaves at 4); any other negative count runs once.
  const Case kCases[] = {{0, 0}, {1, 1}, {3, 3}, {-1, 4}, {-5, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.count);
    // The framework has already called SetUp before the test body, so each case first tears that
    // state down and then builds a new one. The same opening appears in the other tests that run
    // several cases.
    TearDown();
    SetUp();
    // Assigned anew so that scripts and variables of the previous case do not pile up in the next
    // one.
    game = GameBuilder{};
    DefineInt(kV);
    ScriptBuilder s;
    s.Label("SYSTEM_START");
    // The index of the loop end is not known yet, so the target stays open here and is filled in
    // by SetTarget below.
    int begin = s.Add(kLoopBegin, {Value(c.count), Target(1)});
    Let(s, kV, 1, vm::kOpAdd);
    // Leaves the loop from inside a block once kV is 4, which is what ends the endless count.
    // Parameter 1 is 0 because there is no further branch; when the condition fails, control goes
    // to command 4, the BLOCK_END.
    s.Add(kBlockBegin, {Cond('=', 4), Target(1, 0), Target(2, 4)});
    s.Add(kLoopLeave);
    s.Add(kBlockEnd);
    int end = s.Add(kLoopEnd);
    // Here begin is 0 and end is 5. The patch has to come before the script is added and started,
    // since a count of 0 needs this target to jump over the body.
    s.SetTarget(begin, 1, end);
    // This probe also ends the task's turn for the frame, so with a single frame nothing runs past
    // the end of the script.
    s.Add(kProbeEnd, {Value(99)});
    game.AddScript(s);
    ASSERT_EQ(Start(), 0) << ErrorList();
    Frames(1);
    EXPECT_EQ(IntVar(kV), c.runs) << ErrorList();
    EXPECT_EQ(Values(hits), std::vector<int64_t>{99});
    EXPECT_EQ(System()->loop_depth, 0);
    // For count -1 the loop is left while the block is open, so this also checks that leaving a
    // loop closes the blocks opened inside it.
    EXPECT_EQ(System()->block_depth, 0);
  }
}

TEST_F(ControlFlowTest, LoopNextAndNestedLeaveGoToTheRightLoopEnd) {
  DefineInt(kV);
  DefineInt(1001);
  ScriptBuilder s;
  s.Label("SYSTEM_START");
  // Targets are command indexes within the script, and the trailing numbers track them. Adding or
  // removing a command means renumbering each target behind it. The counter ends at 3 outer passes
  // times 5 inner passes, 15.
  s.Add(kLoopBegin, {Value(3), Target(1, 7)});   // 0 outer
  s.Add(kLoopBegin, {Value(5), Target(1, 6)});   // 1 inner
  Let(s, kV, 1, vm::kOpAdd);                      // 2
  s.Add(kLoopNext);                               // 3 next inner pass
  Let(s, 1001, 1, vm::kOpAdd);                    // 4 never reached
  s.Add(kLoopLeave, {Value(2)});                  // 5 never reached
  s.Add(kLoopEnd);                                // 6 inner end
  s.Add(kLoopEnd);                                // 7 outer end
  // Both loops are endless, so the probe at 13 can only be reached if LOOP_LEAVE 2 closes the two
  // of them. Leaving just the inner one would run into the outer loop end and start over.
  s.Add(kLoopBegin, {Value(-1), Target(1, 12)});  // 8
  s.Add(kLoopBegin, {Value(-1), Target(1, 11)});  // 9
  s.Add(kLoopLeave, {Value(2)});                  // 10 leaves both
  s.Add(kLoopEnd);                                // 11
  s.Add(kLoopEnd);                                // 12
  s.Add(kProbeEnd, {Value(1)});                   // 13
  game.AddScript(s);
  ASSERT_EQ(Start(), 0) << ErrorList();
  Frames(1);
  EXPECT_EQ(IntVar(kV), 15) << ErrorList();
  EXPECT_EQ(IntVar(1001), 0);
  EXPECT_EQ(Values(hits), std::vector<int64_t>{1});
  EXPECT_EQ(System()->loop_depth, 0);
}

// Runs the same script with kV starting at 1, 2 and 3, so that the first, the middle and the final
// branch are each taken once. The expected hits are the branch's own probe and then the 0 behind
// the block.
TEST_F(ControlFlowTest, BranchesOfABlockChooseOnePath) {
  for (int64_t v : {1, 2, 3}) {
    SCOPED_TRACE(v);
    TearDown();
    SetUp();
    game = GameBuilder{};
    DefineInt(kV, {}, v);
    ScriptBuilder s;
    s.Label("SYSTEM_START");
    // Parameter 1 names the next branch to test and parameter 2 the end of the block. With kV = 3
    // the path is 0, 3, 6, 7, 8, 9: both conditions fail and the check at 6, which has no
    // condition, is taken.
    s.Add(kBlockBegin, {Cond('=', 1), Target(1, 3), Target(2, 8)});  // 0
    s.Add(kProbe, {Value(1)});                                        // 1
    s.Add(kBlockExit);                                                // 2
    s.Add(kBlockCheck, {Cond('=', 2), Target(1, 6)});                 // 3
    s.Add(kProbe, {Value(2)});                                        // 4
    s.Add(kBlockExit);                                                // 5
    s.Add(kBlockCheck);                                               // 6 the final branch
    s.Add(kProbe, {Value(3)});                                        // 7
    s.Add(kBlockEnd);                                                 // 8
    s.Add(kProbeEnd, {Value(0)});                                     // 9
    game.AddScript(s);
    ASSERT_EQ(Start(), 0) << ErrorList();
    Frames(1);
    EXPECT_EQ(Values(hits), (std::vector<int64_t>{v, 0})) << ErrorList();
    EXPECT_EQ(System()->block_depth, 0);
  }
}

// BLOCK_REPEAT goes back to BLOCK_BEGIN and tests its condition again. The body runs with kV at 0,
// 1 and 2; at 3 the condition fails and control goes to command 3, leaving no block open.
TEST_F(ControlFlowTest, BlockRepeatReopensTheBlock) {
  DefineInt(kV);
  ScriptBuilder s;
  s.Label("SYSTEM_START");
  s.Add(kBlockBegin, {Cond('<', 3), Target(1, 0), Target(2, 3)});  // 0
  Let(s, kV, 1, vm::kOpAdd);                                        // 1
  s.Add(kBlockRepeat);                                              // 2
  s.Add(kBlockEnd);                                                 // 3
  s.Add(kProbeEnd, {Value(0)});                                     // 4
  game.AddScript(s);
  ASSERT_EQ(Start(), 0) << ErrorList();
  Frames(1);
  EXPECT_EQ(IntVar(kV), 3) << ErrorList();
  EXPECT_EQ(System()->block_depth, 0);
  EXPECT_EQ(hits.size(), 1u);
}

// One misuse: build appends its commands between the start label and a probe that must not be
// reached. An empty text matches any message, so such a case checks the error number alone.
struct ErrorCase {
  const char* what;
  void (*build)(ScriptBuilder&);
  int32_t error;
  const char* text;  // fragment of the composed message
};

const ErrorCase kErrorCases[] = {
    {"BLOCK_LEAVE one more than open",
     [](ScriptBuilder& s) {
       // Opens a single block, and the next command asks to leave two.
       s.Add(kBlockBegin, {Num(0, tok::I(1)), Target(1, 0), Target(2, 2)});
       s.Add(kBlockLeave, {Value(2)});
       s.Add(kBlockEnd);
     },
     vm::kErrNoOpenBlock, "BLOCK_LEAVE"},
    {"BLOCK_END without a block", [](ScriptBuilder& s) { s.Add(kBlockEnd); }, vm::kErrNoOpenBlock, "BLOCK_END"},
    {"BLOCK_EXIT without a block", [](ScriptBuilder& s) { s.Add(kBlockExit); }, vm::kErrNoOpenBlock, "BLOCK_CHECK"},
    {"LOOP_END without a loop", [](ScriptBuilder& s) { s.Add(kLoopEnd); }, vm::kErrLoopEndOutside, ""},
    {"LOOP_NEXT without a loop", [](ScriptBuilder& s) { s.Add(kLoopNext); }, vm::kErrNoOpenBlock, "LOOP_BEGIN"},
    {"RETURN in SYSTEM without a call", [](ScriptBuilder& s) { s.Add(kReturn); }, vm::kErrNoOpenBlock, "GOSUB"},
    {"GOTO to a missing label", [](ScriptBuilder& s) { s.Add(kGoto, {Str(0, tok::S("nowhere"))}); },
     vm::kErrLabelNotFound, "nowhere"},
    {"TASK_END of SYSTEM by name", [](ScriptBuilder& s) { s.Add(kTaskEnd, {Str(0, tok::S("SYSTEM"))}); },
     vm::kErrEndSystemTask, "TASK_END"},
    {"TASK_END of SYSTEM without a name", [](ScriptBuilder& s) { s.Add(kTaskEnd); }, vm::kErrEndSystemTask, "TASK_END"},
    {"TASK_END of a missing task", [](ScriptBuilder& s) { s.Add(kTaskEnd, {Str(0, tok::S("ghost"))}); },
     vm::kErrTaskNotFound, "ghost"},
    {"TASK on a missing task without a label", [](ScriptBuilder& s) { s.Add(kTask, {Str(0, tok::S("ghost")), Num(1, tok::I(1))}); },
     vm::kErrTaskNotFound, "ghost"},
    {"TASK name ending in a slash", [](ScriptBuilder& s) { s.Add(kTask, {Str(0, tok::S("a/")), Str(34, tok::S("SYSTEM_START"))}); },
     vm::kErrTaskPathEndsInSlash, "a/"},
    {"TASK name with a space", [](ScriptBuilder& s) { s.Add(kTask, {Str(0, tok::S("a b")), Str(34, tok::S("SYSTEM_START"))}); },
     100242, ""},
    {"TASK_END of SYSTEM spelled as a path", [](ScriptBuilder& s) { s.Add(kTaskEnd, {Str(0, tok::S(":/SYSTEM"))}); },
     vm::kErrEndSystemTask, "TASK_END"},
    {"a code without a handler", [](ScriptBuilder& s) { s.Add(16); }, vm::kErrUndefinedCommand, ""},
    // Each misuse names its own command, except two that share another's name.
    {"BLOCK_CHECK without a block", [](ScriptBuilder& s) { s.Add(kBlockCheck); }, vm::kErrNoOpenBlock,
     "BLOCK_CHECK の使い方"},
    {"BLOCK_LEAVE without a block", [](ScriptBuilder& s) { s.Add(kBlockLeave); }, vm::kErrNoOpenBlock,
     "BLOCK_LEAVE の使い方"},
    {"BLOCK_REPEAT without a block names NOP", [](ScriptBuilder& s) { s.Add(kBlockRepeat); }, vm::kErrNoOpenBlock,
     "NOP の使い方が正しくありません。\nNOP に対応する BLOCK_BEGIN"},
    {"LOOP_LEAVE two loops inside one",
     [](ScriptBuilder& s) {
       // One loop is open and two are to be left. The count is -1 so that the body is certainly
       // entered before the misuse.
       s.Add(kLoopBegin, {Value(-1), Target(1, 2)});
       s.Add(kLoopLeave, {Value(2)});
       s.Add(kLoopEnd);
     },
     vm::kErrNoOpenBlock, "LOOP_LEAVE に対応する LOOP_BEGIN"},
    {"a 64th nested block",
     [](ScriptBuilder& s) {
       // The condition is constantly true, so each command opens one more level. 63 levels are
       // allowed and the 64th is refused; the targets can stay 0 because no jump is made before
       // that.
       for (int k = 0; k < 64; ++k) s.Add(kBlockBegin, {Num(0, tok::I(1)), Target(1, 0), Target(2, 0)});
     },
     vm::kErrNestingTooDeep, "BLOCK_BEGIN の入れ子"},
    {"a 64th nested loop",
     [](ScriptBuilder& s) {
       // A count of 1 enters each body once, and with no LOOP_END in the script the levels only
       // add up until the 64th is refused.
       for (int k = 0; k < 64; ++k) s.Add(kLoopBegin, {Value(1), Target(1, 0)});
     },
     vm::kErrNestingTooDeep, "LOOP_BEGIN の入れ子"},
    {"GOTO to a label 64 blocks deep",
     [](ScriptBuilder& s) {
       // A jump takes over the depths declared at its label, so the limit can be hit without a
       // single BLOCK_BEGIN. The second argument of Label is the block depth and the third the
       // loop depth.
       s.Add(kGoto, {Str(0, tok::S("deep"))});
       s.Label("deep", 64, 0);
     },
     vm::kErrNestingTooDeep, "BLOCK_BEGIN は 64 段"},
    {"GOTO to a label 64 loops deep",
     [](ScriptBuilder& s) {
       s.Add(kGoto, {Str(0, tok::S("deep"))});
       s.Label("deep", 0, 64);
     },
     vm::kErrNestingTooDeep, "LOOP_BEGIN は 64 段"},
    {"GOTO inside a call: label depth plus the depth at the call reaches 64",
     [](ScriptBuilder& s) {
       // Label depths inside a subroutine count on top of what was open at the call: 1 block here
       // plus 63 at the label makes 64, which is refused.
       s.Add(kBlockBegin, {Num(0, tok::I(1)), Target(1, 0), Target(2, 0)});
       s.Add(kGosub, {Str(0, tok::S("sub"))});
       s.Label("sub");
       s.Add(kGoto, {Str(0, tok::S("deep"))});
       s.Label("deep", 63, 0);
     },
     vm::kErrNestingTooDeep, "BLOCK_BEGIN は 64 段"},
};

// Each misuse has to start normally, report its error while running, and stop the engine before
// the probe behind it is reached.
TEST_F(ControlFlowTest, MisusedCommandsReportAndStop) {
  for (const ErrorCase& c : kErrorCases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    game = GameBuilder{};
    ScriptBuilder s;
    s.Label("SYSTEM_START");
    c.build(s);
    s.Add(kProbeEnd, {Value(1)});
    game.AddScript(s);
    // Starting succeeds even for the GOTO to a missing label: that error is expected when the
    // command runs, not when the script is loaded.
    ASSERT_EQ(Start(), 0) << ErrorList();
    // A second frame would reveal a task that stops for the rest of its turn but goes on in the
    // next one.
    Frames(2);
    const Reported* r = FindError(c.error);
    ASSERT_NE(r, nullptr) << ErrorList();
    EXPECT_NE(r->text.find(c.text), std::string::npos) << r->text;
    EXPECT_TRUE(hits.empty()) << "the script must not go on after the error";
    EXPECT_EQ(StopRequested.load(), 1);
  }
}

// Counterpart of the 64-level error cases. Blocks and loops have separate limits, since 126 levels
// are open here at once. None is closed before the probe, so both depths still read 63 after the
// frame.
TEST_F(ControlFlowTest, SixtyThreeNestedBlocksAndLoopsAreUsable) {
  ScriptBuilder s;
  s.Label("SYSTEM_START");
  for (int k = 0; k < 63; ++k) s.Add(kBlockBegin, {Num(0, tok::I(1)), Target(1, 0), Target(2, 0)});
  for (int k = 0; k < 63; ++k) s.Add(kLoopBegin, {Value(1), Target(1, 0)});
  s.Add(kProbeEnd, {Value(1)});
  game.AddScript(s);
  ASSERT_EQ(Start(), 0) << ErrorList();
  Frames(1);
  EXPECT_TRUE(errors.empty()) << ErrorList();
  EXPECT_EQ(Values(hits), std::vector<int64_t>{1});
  EXPECT_EQ(System()->block_depth, 63);
  EXPECT_EQ(System()->loop_depth, 63);
}

// Leaving or repeating outer levels takes the depths saved by the level it
// goes to: the block and loop stacks stay in step.
struct LevelCase {
  const char* what;
  void (*build)(ScriptBuilder&);
  int64_t counter;  // the value of kV when the script reaches its final probe
};

// The targets of the first four cases lie two levels out, and an unfinished loop or block lies in
// between. The counter shows how often the marked command ran, and the test then expects both
// depths to be 0.
const LevelCase kLevelCases[] = {
    {"BLOCK_LEAVE 2 from a block inside a loop inside a block",
     [](ScriptBuilder& s) {
       // BLOCK_LEAVE 2 counts blocks only, yet the endless loop between them has to go as well. If
       // it stayed open, loop_depth would be 1 at the probe.
       s.Add(kBlockBegin, {Num(0, tok::I(1)), Target(1, 0), Target(2, 7)});  // 0
       s.Add(kLoopBegin, {Value(-1), Target(1, 6)});                          // 1
       s.Add(kBlockBegin, {Num(0, tok::I(1)), Target(1, 0), Target(2, 5)});  // 2
       AddOne(s);                                           // 3
       s.Add(kBlockLeave, {Value(2)});                                        // 4 to 7, loop closed too
       s.Add(kBlockEnd);                                                      // 5
       s.Add(kLoopEnd);                                                       // 6
       s.Add(kBlockEnd);                                                      // 7
     },
     1},
    {"BLOCK_REPEAT 2 reopens the outer block and drops the loop inside it",
     [](ScriptBuilder& s) {
       // Passes start with kV at 0, 1 and 2, and at 3 the condition sends control to command 7.
       // Each pass opens the loop at 2 again, so a loop that was not dropped would add one level
       // per pass.
       s.Add(kBlockBegin, {Cond('<', 3), Target(1, 0), Target(2, 7)});       // 0
       AddOne(s);                                           // 1
       s.Add(kLoopBegin, {Value(-1), Target(1, 6)});                          // 2
       s.Add(kBlockBegin, {Num(0, tok::I(1)), Target(1, 0), Target(2, 5)});  // 3
       s.Add(kBlockRepeat, {Value(2)});                                       // 4 back to 0
       s.Add(kBlockEnd);                                                      // 5
       s.Add(kLoopEnd);                                                       // 6
       s.Add(kBlockEnd);                                                      // 7
     },
     3},
    {"LOOP_NEXT 2 continues the outer loop and closes the block inside it",
     [](ScriptBuilder& s) {
       // The outer loop keeps its remaining count across the jump to its end, so the body runs
       // three times and kV becomes 3. A cleared count would end it after the first pass.
       s.Add(kLoopBegin, {Value(3), Target(1, 7)});                           // 0
       AddOne(s);                                           // 1
       s.Add(kLoopBegin, {Value(-1), Target(1, 6)});                          // 2
       s.Add(kBlockBegin, {Num(0, tok::I(1)), Target(1, 0), Target(2, 5)});  // 3
       s.Add(kLoopNext, {Value(2)});                                          // 4 to 7, counter kept
       s.Add(kBlockEnd);                                                      // 5
       s.Add(kLoopEnd);                                                       // 6
       s.Add(kLoopEnd);                                                       // 7
     },
     3},
    {"LOOP_LEAVE 2 ends both loops",
     [](ScriptBuilder& s) {
       // The outer loop would allow three passes, but its count is cleared and the LOOP_END at 6
       // falls through, so kV stays 1. The block opened at 3 has no BLOCK_END in this script; only
       // leaving the loops closes it.
       s.Add(kLoopBegin, {Value(3), Target(1, 6)});                           // 0
       AddOne(s);                                           // 1
       s.Add(kLoopBegin, {Value(-1), Target(1, 5)});                          // 2
       s.Add(kBlockBegin, {Num(0, tok::I(1)), Target(1, 0), Target(2, 4)});  // 3
       s.Add(kLoopLeave, {Value(2)});                                         // 4 to 6, counters cleared
       s.Add(kLoopEnd);                                                       // 5
       s.Add(kLoopEnd);                                                       // 6
     },
     1},
    {"a given count of 0 or less does nothing",
     [](ScriptBuilder& s) {
       // Commands 2 to 5 must all fall through to the addition at 6. If one of them acted on a
       // level, the addition would be skipped and kV would not end at 1.
       s.Add(kBlockBegin, {Num(0, tok::I(1)), Target(1, 0), Target(2, 8)});  // 0
       s.Add(kLoopBegin, {Value(1), Target(1, 7)});                           // 1
       s.Add(kBlockLeave, {Value(0)});                                        // 2
       s.Add(kBlockRepeat, {Value(-1)});                                      // 3
       s.Add(kLoopLeave, {Value(0)});                                         // 4
       s.Add(kLoopNext, {Value(-2)});                                         // 5
       AddOne(s);                                           // 6
       s.Add(kLoopEnd);                                                       // 7
       s.Add(kBlockEnd);                                                      // 8
     },
     1},
};

TEST_F(ControlFlowTest, LeavingOrRepeatingOuterLevelsRestoresTheirDepths) {
  for (const LevelCase& c : kLevelCases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    game = GameBuilder{};
    DefineInt(kV);
    ScriptBuilder s;
    s.Label("SYSTEM_START");
    c.build(s);
    s.Add(kProbeEnd, {Value(99)});
    game.AddScript(s);
    ASSERT_EQ(Start(), 0) << ErrorList();
    Frames(1);
    // Checked besides the counter, because a misjudged level can also show up as a reported error.
    EXPECT_TRUE(errors.empty()) << ErrorList();
    EXPECT_EQ(IntVar(kV), c.counter);
    EXPECT_EQ(Values(hits), std::vector<int64_t>{99});
    EXPECT_EQ(System()->block_depth, 0);
    EXPECT_EQ(System()->loop_depth, 0);
  }
}

// A chain of `depth` nested calls: *c1 calls *c2 ... *c{depth} probes and returns.
ScriptBuilder CallChain(int depth) {
  // Builds the calls so that only the deepest subroutine probes. Its value is the depth, so a hit
  // proves that the whole chain was entered.
  ScriptBuilder s;
  s.Label("SYSTEM_START");
  s.Add(kGosub, {Str(0, tok::S("c1"))});
  s.Add(kProbeEnd, {Value(1000)});
  // Not reached within one frame, because the probe above ends the turn. A 1001 among the hits
  // would mean that the main script ran on too far.
  s.Add(kProbeEnd, {Value(1001)});
  for (int k = 1; k <= depth; ++k) {
    s.Label("c" + std::to_string(k));
    if (k < depth) s.Add(kGosub, {Str(0, tok::S("c" + std::to_string(k + 1)))});
    else s.Add(kProbe, {Value(k)});
    // Shared by both kinds of level: the deepest one returns after its probe, the others after the
    // call they made has come back.
    s.Add(kReturn);
  }
  return s;
}

// In the chain of 64, SYSTEM makes the first call and *c63 the 64th. That one is refused, so
// nothing is probed and call_depth stays at 63.
TEST_F(ControlFlowTest, SixtyThreeNestedCallsWorkAndTheNextIsRefused) {
  game.AddScript(CallChain(63));
  ASSERT_EQ(Start(), 0) << ErrorList();
  Frames(1);
  EXPECT_EQ(Values(hits), (std::vector<int64_t>{63, 1000})) << ErrorList();
  EXPECT_EQ(System()->call_depth, 0);
  EXPECT_TRUE(errors.empty());

  TearDown();
  SetUp();
  game = GameBuilder{};
  game.AddScript(CallChain(64));
  ASSERT_EQ(Start(), 0) << ErrorList();
  Frames(1);
  const Reported* r = FindError(vm::kErrNestingTooDeep);
  ASSERT_NE(r, nullptr) << ErrorList();
  EXPECT_NE(r->text.find("GOSUB"), std::string::npos);
  EXPECT_NE(r->text.find("64"), std::string::npos);
  EXPECT_TRUE(hits.empty());
  EXPECT_EQ(System()->call_depth, 63);
}

TEST_F(ControlFlowTest, CallsPassParametersAndReturnValues) {
  ScriptBuilder s;
  s.Label("SYSTEM_START");
  // gosub *sub(5, <i2 not given>, 2.5, 'x') with 2 integers, 1 double, 1 text.
  ArgSpec d1 = Raw(17, tok::F(2.5), 2);
  // Parameter 0 is the label, integers start at 1, doubles at 17 and texts at 33. The count word
  // announces 2 integers although only the first is given, so the callee can tell a left-out value
  // from a 0.
  s.Add(kGosub, {Str(0, tok::S("sub")), Num(1, tok::I(5)), d1, Str(33, tok::S("x"))}, ValueCountWord(2, 1, 1));
  s.Add(kProbeEnd, {Value(1)});
  s.Add(kProbeEnd, {Value(2)});
  s.Label("sub");
  s.Add(kProbe, {Value(10)});
  // RETURN has no label, so its values start one number lower than those of GOSUB: integers at 0
  // and texts at 32.
  s.Add(kReturn, {Num(0, tok::I(7)), Str(32, tok::S("back"))}, ValueCountWord(1, 0, 1));
  game.AddScript(s);
  ASSERT_EQ(Start(), 0) << ErrorList();
  Frames(1);
  EXPECT_EQ(Values(hits), (std::vector<int64_t>{10, 1})) << ErrorList();
  vm::ScriptTask* t = System();
  // The callee's frame is still there after the return, which lets the test read the parameters
  // once the script is done.
  ASSERT_NE(t->calls[1], nullptr);
  const vm::CallFrame& in = *t->calls[1];
  EXPECT_EQ(in.param_counts[0].count, 2);
  EXPECT_EQ(in.param_int[0], 5);
  EXPECT_EQ(in.param_counts[0].given[0], 1);
  EXPECT_EQ(in.param_int[1], 0);
  // The second integer is counted but marked as not given, and its value reads 0.
  EXPECT_EQ(in.param_counts[0].given[1], 0);
  EXPECT_DOUBLE_EQ(in.param_double[0], 2.5);
  EXPECT_EQ(in.param_text[0], "x");
  // Returned values land in the caller's frame, at depth 0. Element 0 of the counts is for
  // integers and element 2 for texts.
  const vm::CallFrame& out = *t->calls[0];
  EXPECT_EQ(out.ret_counts[0].count, 1);
  EXPECT_EQ(out.ret_int[0], 7);
  EXPECT_EQ(out.ret_counts[2].count, 1);
  EXPECT_EQ(out.ret_text[0], "back");
  // The GOSUB is command 0, so the caller resumes at command 1. The line is that of the GOSUB
  // itself; unless a test sets it, a command's line is its index plus 1.
  EXPECT_EQ(out.return_command, 1);
  EXPECT_EQ(out.line, 1);
}

// In SYSTEM a RETURN without a call is an error, while a task started by TASK simply ends. T
// probes in frame 1 and returns in frame 2, so value 3 is not hit and only SYSTEM appears from
// then on.
TEST_F(ControlFlowTest, ReturnWithoutACallEndsAStartedTask) {
  ScriptBuilder s;
  s.Label("SYSTEM_START");
  s.Add(kTask, {Str(0, tok::S("T")), Num(3, tok::I(50)), Str(34, tok::S("t"))});
  s.Label("idle");
  s.Add(kProbeEnd, {Value(1)});
  s.Add(kGoto, {Str(0, tok::S("idle"))});
  s.Label("t");
  s.Add(kProbeEnd, {Value(2)});
  s.Add(kReturn);
  s.Add(kProbeEnd, {Value(3)});
  game.AddScript(s);
  ASSERT_EQ(Start(), 0) << ErrorList();
  Frames(4);
  // T is added below the running SYSTEM and reached in the same pass.
  EXPECT_EQ(ProbeTasks(), (std::vector<std::string>{"SYSTEM", "T", "SYSTEM", "SYSTEM", "SYSTEM"})) << ErrorList();
  EXPECT_EQ(vm::FindTaskNode("T"), nullptr);
  EXPECT_TRUE(errors.empty()) << ErrorList();
}

// Frame 1 hits 2; frame 2 calls back into the first script for 3, returns to the second and jumps
// to *back for 1. Frames 3 and 4 repeat this, which gives 2, 3, 1, 2, 3, 1.
TEST_F(ControlFlowTest, JumpsAcrossScriptsLoadEachScriptOnce) {
  ScriptBuilder a;
  a.Label("SYSTEM_START");
  a.Add(kGoto, {Str(0, tok::S("there"))});
  a.Label("back");
  a.Add(kProbeEnd, {Value(1)});
  a.Add(kGoto, {Str(0, tok::S("there"))});
  ScriptBuilder b;
  b.Label("there");
  b.Add(kProbeEnd, {Value(2)});
  b.Add(kGosub, {Str(0, tok::S("sub_in_a"))});
  b.Add(kGoto, {Str(0, tok::S("back"))});
  // Added to the first script after the second one was built. The order does not matter as long as
  // both are complete before they are added to the game.
  a.Label("sub_in_a");
  a.Add(kProbe, {Value(3)});
  a.Add(kReturn);
  game.AddScript(a);
  game.AddScript(b);
  ASSERT_EQ(Start(), 0) << ErrorList();
  EXPECT_EQ(vm::GetLoadedScript(1), nullptr) << "scripts load when first entered";
  Frames(1);
  const vm::LoadedScript* loaded = vm::GetLoadedScript(1);
  ASSERT_NE(loaded, nullptr);
  // Later jumps must not read the file again.
  std::filesystem::remove(dir / "kvbin" / "kvt00001.kbn");
  // The remembered list of loose files goes too, so a second load of script 1 could not succeed by
  // way of an old entry.
  files::ForgetLooseFileIndex();
  Frames(3);
  EXPECT_EQ(Values(hits), (std::vector<int64_t>{2, 3, 1, 2, 3, 1})) << ErrorList();
  // The same pointer means that the later jumps used the script already in memory.
  EXPECT_EQ(vm::GetLoadedScript(1), loaded);
  EXPECT_TRUE(errors.empty()) << ErrorList();
}

TEST_F(ControlFlowTest, GotoTakesLabelDepthsRelativeToTheSubroutine) {
  ScriptBuilder s;
  s.Label("SYSTEM_START");
  s.Add(kBlockBegin, {Num(0, tok::I(1)), Target(1, 0), Target(2, 3)});  // 0: depth 1
  s.Add(kGosub, {Str(0, tok::S("sub"))});                               // 1
  s.Add(kProbeEnd, {Value(1)});                                         // 2
  s.Add(kBlockEnd);                                                     // 3
  s.Label("sub");
  s.Add(kGoto, {Str(0, tok::S("inner"))});  // 4
  // Inside the call these depths are added to those at the GOSUB: blocks 1 + 2 = 3 and loops 0 + 1
  // = 1. The jump itself leaves the call depth at 1.
  s.Label("inner", 2, 1);                   // two blocks and a loop open at the label
  s.Add(kProbe, {Value(2)});                // 5
  // Without parameter 0 the command reports on the task that runs it. Parameter 1 is the variable
  // that receives the answer, and the other parameter picks what is asked.
  s.Add(kTaskInfo, {Num(1, tok::H(1000)), Num(16, tok::I(1))});  // 6 block depth into v
  s.Add(kTaskInfo, {Num(1, tok::H(1001)), Num(18, tok::I(1))});  // 7 loop depth
  s.Add(kTaskInfo, {Num(1, tok::H(1002)), Num(17, tok::I(1))});  // 8 call depth
  s.Add(kProbeEnd, {Value(3)});
  DefineInt(1000);
  DefineInt(1001);
  DefineInt(1002);
  game.AddScript(s);
  ASSERT_EQ(Start(), 0) << ErrorList();
  Frames(1);
  EXPECT_EQ(IntVar(1000), 3) << "1 open before the call + 2 at the label; " << ErrorList();
  EXPECT_EQ(IntVar(1001), 1);
  EXPECT_EQ(IntVar(1002), 1);
}

TEST_F(ControlFlowTest, TaskInfoReportsATasksState) {
  ScriptBuilder s;
  s.Label("SYSTEM_START");
  // Names are paths: "./A", ":/A" and "x/../A" all name the task A.
  s.Add(kTask, {Str(0, tok::S("./A")), Num(3, tok::I(50)), Str(34, tok::S("a")), Num(4, tok::I(77))});
  // No label is given, so this changes the priority of the existing task without restarting it.
  // The value 77 passed at its start is therefore still there at the end of the test.
  s.Add(kTask, {Str(0, tok::S("x/../A")), Num(3, tok::I(20), vm::kOpAdd)});          // 50 + 20
  s.Add(kTaskInfo, {Str(0, tok::S(":/A")), Num(1, tok::H(1000)), Num(5, tok::I(1))});  // priority
  s.Add(kTaskInfo, {Str(0, tok::S("A")), Num(1, tok::H(1001)), Num(3, tok::I(1))});  // run switch A
  s.Add(kTaskInfo, {Str(0, tok::S("nobody")), Num(1, tok::H(1002)), Num(5, tok::I(1))});
  s.Add(kTaskInfo, {Num(1, tok::H(1003)), Num(8, tok::I(1))});                       // my line
  s.Add(kTask, {Str(0, tok::S("A")), Num(3, tok::I(100), vm::kOpSub)});            // 70 - 100 -> 1
  s.Add(kTaskInfo, {Str(0, tok::S("A")), Num(1, tok::H(1004)), Num(5, tok::I(1))});
  s.Add(kProbeEnd, {Value(0)});
  s.Label("a");
  s.Add(kProbeEnd, {Value(1)});
  // Starts each variable at -9, a value none of the queries gives, so that the 0 for the missing
  // task is seen to have been written.
  for (uint16_t v = 1000; v <= 1004; ++v) DefineInt(v, {}, -9);
  game.AddScript(s);
  ASSERT_EQ(Start(), 0) << ErrorList();
  Frames(1);
  EXPECT_EQ(IntVar(1000), 70) << ErrorList();
  EXPECT_EQ(IntVar(1001), 1);
  EXPECT_EQ(IntVar(1002), 0) << "a missing task gives 0";
  EXPECT_EQ(IntVar(1003), 6) << "line of the executing command";
  EXPECT_EQ(IntVar(1004), 1) << "a subtraction below 1 becomes 1";
  ASSERT_NE(vm::FindTaskNode("A"), nullptr);
  EXPECT_EQ(vm::FindTaskNode("A")->As<vm::ScriptTask>()->arg_int[0], 77);
}

// TASK's priority parameter with its assignment operator: the start is the
// task's priority (1 for a new task); subtraction, multiplication and
// division never go below 1, a division by 0 keeps the start, and only the
// low 32 bits are kept.
struct PriorityCase {
  // Existing and new tasks need different commands: an existing one must be created first at its
  // start priority, a new one must get its label together with the operator.
  bool fresh;  // the task does not exist yet (start 1); else it exists at `start`
  uint8_t op;
  int64_t value;
  int64_t want;
  int32_t start = 50;
};

// Set and add may go below 1, as 50 - 60 = -10 shows. Subtract, multiply and divide are raised to
// 1: 50 * -2 = -100 gives 1, and even -3 - 0 gives 1. Division drops the fraction, so 50 / 7 is 7.
// A set to 2^32 + 5 keeps the low 32 bits, 5.
const PriorityCase kPriorityCases[] = {
    {false, vm::kOpSet, 0, 0},
    {false, vm::kOpSet, -7, -7},
    {false, vm::kOpSet, (int64_t{1} << 32) + 5, 5},
    {false, vm::kOpAdd, -60, -10},
    {false, vm::kOpSub, 20, 30},
    {false, vm::kOpSub, 50, 1},
    {false, vm::kOpMul, 3, 150},
    {false, vm::kOpMul, -2, 1},
    {false, vm::kOpDiv, 7, 7},
    {false, vm::kOpDiv, -5, 1},
    {false, vm::kOpDiv, 0, 50},
    {false, vm::kOpDiv, 0, -3, -3},  // even a start below 1
    {false, vm::kOpSub, 0, 1, -3},
    {true, vm::kOpAdd, 4, 5},
    {true, vm::kOpSub, 5, 1},
    {true, vm::kOpDiv, 0, 1},
};

TEST_F(ControlFlowTest, TaskPriorityFollowsItsAssignmentOperator) {
  ScriptBuilder s;
  s.Label("SYSTEM_START");
  const int n = static_cast<int>(std::size(kPriorityCases));
  for (int k = 0; k < n; ++k) {
    const PriorityCase& c = kPriorityCases[k];
    const std::string name = "T" + std::to_string(k);
    if (!c.fresh) s.Add(kTask, {Str(0, tok::S(name)), Num(3, tok::I(c.start)), Str(34, tok::S("idle"))});
    // The value is written as a 64-bit constant because one case goes beyond 32 bits. The operator
    // belongs to the priority parameter alone.
    std::vector<ArgSpec> change = {Str(0, tok::S(name)), Num(3, tok::L(c.value), c.op)};
    // A task that does not exist yet cannot be created without a label; TASK would report it as
    // not found.
    if (c.fresh) change.push_back(Str(34, tok::S("idle")));
    s.Add(kTask, change);
    // Read back directly after the change, while SYSTEM still has its turn, into a variable of its
    // own for each case.
    s.Add(kTaskInfo, {Str(0, tok::S(name)), Num(1, tok::H(static_cast<uint16_t>(1000 + k))), Num(5, tok::I(1))});
    // -99 is not an expected result in the table, so a case whose query did not run stands out.
    DefineInt(static_cast<uint16_t>(1000 + k), {}, -99);
  }
  s.Add(kProbeEnd, {Value(1)});
  s.Label("idle");
  s.Add(kProbeEnd, {Value(0)});
  s.Add(kGoto, {Str(0, tok::S("idle"))});
  game.AddScript(s);
  ASSERT_EQ(Start(), 0) << ErrorList();
  Frames(1);
  EXPECT_TRUE(errors.empty()) << ErrorList();
  for (int k = 0; k < n; ++k) {
    SCOPED_TRACE(testing::Message() << "case " << k);
    EXPECT_EQ(IntVar(static_cast<uint32_t>(1000 + k)), kPriorityCases[k].want);
  }
}

// V gets its values in frame 1 and is started again in frame 2 with a single new one. Values not
// given the second time must be 0, not left over from the first.
TEST_F(ControlFlowTest, TaskValuesComeFromTheirParametersAndARestartClearsThem) {
  ScriptBuilder s;
  s.Label("SYSTEM_START");
  // Integers 1..10 from parameters 4..13, doubles 1..10 from 14..23.
  s.Add(kTask, {Str(0, tok::S("V")), Str(34, tok::S("idle")), Num(4, tok::I(-4)), Num(13, tok::I(9)),
                Num(14, tok::I(3)), Num(23, tok::I(-2))});
  // Ends SYSTEM's turn, so the first set of values can be checked before the second TASK runs.
  s.Add(kProbeEnd, {Value(1)});
  s.Add(kTask, {Str(0, tok::S("V")), Str(34, tok::S("idle")), Num(5, tok::I(6))});
  s.Add(kProbeEnd, {Value(2)});
  s.Label("idle");
  s.Add(kProbeEnd, {Value(0)});
  s.Add(kGoto, {Str(0, tok::S("idle"))});
  game.AddScript(s);
  ASSERT_EQ(Start(), 0) << ErrorList();
  Frames(1);
  ASSERT_NE(vm::FindTaskNode("V"), nullptr) << ErrorList();
  // Kept across the next frame on purpose: a restart with the same name fills the same task object
  // again.
  const vm::ScriptTask* v = vm::FindTaskNode("V")->As<vm::ScriptTask>();
  EXPECT_EQ(v->arg_int[0], -4);
  EXPECT_EQ(v->arg_int[9], 9);
  EXPECT_DOUBLE_EQ(v->arg_double[0], 3.0);
  EXPECT_DOUBLE_EQ(v->arg_double[9], -2.0);
  // Parameters 4 to 13 cover only the first ten integers, so element 10 has no parameter and stays
  // 0.
  EXPECT_EQ(v->arg_int[10], 0);
  Frames(1);
  EXPECT_EQ(v->arg_int[0], 0);
  EXPECT_EQ(v->arg_int[1], 6);
  EXPECT_EQ(v->arg_int[9], 0);
  EXPECT_DOUBLE_EQ(v->arg_double[0], 0.0);
  EXPECT_TRUE(errors.empty()) << ErrorList();
}

// The three counts of a value-count word, from words written out by hand:
// integers in bits 3..7, doubles in bits 0..2 (times 4) plus bits 14..15,
// texts in bits 9..13; bit 8 is not used.
TEST_F(ControlFlowTest, ValueCountWordsSplitIntoThreeCounts) {
  // Take 0x8412: bits 3..7 hold 2 integers; bits 0..2 hold 2, times 4 is 8, and bits 14..15 add 2
  // for 10 doubles; bits 9..13 hold 2 texts. Each count can reach 31.
  struct Case { uint16_t word; int ints, doubles, texts; };
  const Case kCases[] = {
      {0x0008, 1, 0, 0},  {0x00F8, 31, 0, 0}, {0x4000, 0, 1, 0}, {0x0001, 0, 4, 0}, {0xC007, 0, 31, 0},
      {0x0200, 0, 0, 1},  {0x3E00, 0, 0, 31}, {0x0100, 0, 0, 0}, {0x4208, 1, 1, 1}, {0x8412, 2, 10, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.word);
    vm::ValueCounts v = vm::DecodeValueCounts(c.word);
    EXPECT_EQ(v.ints, c.ints);
    EXPECT_EQ(v.doubles, c.doubles);
    EXPECT_EQ(v.texts, c.texts);
    // Bit 8 is masked out because the decoder ignores it and the fixture's writer does not set it.
    EXPECT_EQ(ValueCountWord(c.ints, c.doubles, c.texts), c.word & ~0x0100) << "the fixtures write the same word";
  }
}

TEST_F(ControlFlowTest, TaskInfoReadsScriptsLinesAndTheOutermostCall) {
  ScriptBuilder a;  // script 0
  a.Label("SYSTEM_START");
  a.Add(kTask, {Str(0, tok::S("W")), Num(3, tok::I(1)), Str(34, tok::S("w"))});  // 0
  int call = a.Add(kGosub, {Str(0, tok::S("sub"))});                             // 1
  // A line unlike the default index plus 1 shows that the answer comes from the stored line and
  // not from the command's position.
  a.commands[call].line = 20;
  a.Add(kProbeEnd, {Value(1)});                                                  // 2
  // This is the command just before label *w. W has not run yet when it is queried, so its
  // position is 3 and the line reported for it is that of command 2.
  a.commands[2].line = 30;
  a.Label("w");
  a.Add(kProbeEnd, {Value(2)});                                                  // 3
  ScriptBuilder b;  // script 1
  b.Label("sub");
  b.Add(kTaskInfo, {Num(1, tok::H(1000)), Num(6, tok::I(1))});   // own script name
  b.Add(kTaskInfo, {Num(1, tok::H(1001)), Num(7, tok::I(1))});   // own script number
  int here = b.Add(kTaskInfo, {Num(1, tok::H(1002)), Num(8, tok::I(1))});  // own line
  b.commands[here].line = 33;
  b.Add(kTaskInfo, {Num(1, tok::H(1003)), Num(9, tok::I(1))});   // script of the outermost call
  b.Add(kTaskInfo, {Num(1, tok::H(1004)), Num(10, tok::I(1))});  // its number
  b.Add(kTaskInfo, {Num(1, tok::H(1005)), Num(11, tok::I(1))});  // its line
  b.Add(kTaskInfo, {Str(0, tok::S("W")), Num(1, tok::H(1006)), Num(8, tok::I(1))});   // W: line before its position
  b.Add(kTaskInfo, {Str(0, tok::S("W")), Num(1, tok::H(1007)), Num(11, tok::I(1))});  // no call: the same line
  b.Add(kTaskInfo, {Num(1, tok::H(1008)), Num(3, tok::I(1)), Num(2, tok::I(1))});     // "exists" decides first
  b.Add(kTaskInfo, {Num(1, tok::H(1009)), Num(18, tok::I(1)), Num(16, tok::I(1))});   // block depth before loop depth
  b.Add(kReturn);
  for (uint16_t v = 1000; v <= 1009; ++v) {
    // These two receive script names and need text variables. They start as "?" so that an answer
    // that was not written is noticed.
    if (v == 1000 || v == 1003) {
      VarDefSpec t;
      t.number = v;
      t.type = 3;
      t.text_expr = tok::S("?");
      game.variables.push_back(t);
    } else {
      DefineInt(v, {}, -9);
    }
  }
  // The order of adding decides the script numbers 0 and 1 that the queries return, and the names
  // given here are the ones they report.
  game.AddScript(a, "first.kvs");
  game.AddScript(b, "second.kvs");
  ASSERT_EQ(Start(), 0) << ErrorList();
  Frames(1);
  EXPECT_TRUE(errors.empty()) << ErrorList();
  EXPECT_STREQ(vm::ReadTextElement(1000, 0), "second.kvs");
  EXPECT_EQ(IntVar(1001), 1);
  EXPECT_EQ(IntVar(1002), 33);
  EXPECT_STREQ(vm::ReadTextElement(1003, 0), "first.kvs");
  EXPECT_EQ(IntVar(1004), 0);
  EXPECT_EQ(IntVar(1005), 20);
  EXPECT_EQ(IntVar(1006), 30);
  EXPECT_EQ(IntVar(1007), 30);
  EXPECT_EQ(IntVar(1008), 1);
  EXPECT_EQ(IntVar(1009), 0);
}

// The loader stores a call's label number in the selector and operator bytes
// of its label argument, so the call reads its texts with the plain string
// evaluator: label numbers 0 and 5..9 are no string selectors, yet every
// label is reached (also by a name known only at run time).
TEST_F(ControlFlowTest, CallsReachLabelsWhateverTheirNumberMakesOfTheSelectorByte) {
  DefineInt(kV, {}, 3);
  ScriptBuilder s;
  s.Label("SYSTEM_START");
  for (int k = 0; k < 10; ++k) s.Add(kGosub, {Str(0, tok::S("sub" + std::to_string(k))), Str(33, tok::S("t"))},
                                     ValueCountWord(0, 0, 1));
  // The name is put together at run time: kV is 3, turned into text and joined to "sub". No label
  // number can be settled for it beforehand, so the label must be found by name.
  s.Add(kGosub, {Str(0, tok::S("sub") + tok::H(kV) + tok::Op('s') + tok::Op('+'))});  // "sub3"
  s.Add(kProbeEnd, {Value(100)});
  for (int k = 0; k < 10; ++k) {
    s.Label("sub" + std::to_string(k));
    s.Add(kProbe, {Value(k)});
    s.Add(kReturn);
  }
  game.AddScript(s);
  ASSERT_EQ(Start(), 0) << ErrorList();
  Frames(1);
  EXPECT_TRUE(errors.empty()) << ErrorList();
  EXPECT_EQ(Values(hits), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 3, 100}));
  // The last GOSUB passes no values, and the frame is expected to still hold the "t" of the call
  // before it.
  EXPECT_EQ(System()->calls[1]->param_text[0], "t");
}

}  // namespace
}  // namespace kavro::test
