// Script passes: visiting order while tasks are added and ended, re-runs,
// waits, run switches, and tasks that must not run on.
#include <filesystem>

#include "common/engine_state.h"
#include "files/game_files.h"
#include "platform/headless/headless.h"
#include "platform/platform.h"
#include "vm/engine_tables.h"
#include "vm/executor.h"
#include "vm/script_loader.h"
#include "vm_fixture.h"

namespace kavro::test {
namespace {

using Hits = std::vector<std::tuple<uint64_t, std::string, int64_t>>;

Hits HitList(const std::vector<ProbeHit>& hits) {
  Hits h;
  for (const ProbeHit& p : hits) h.emplace_back(p.pass, p.task, p.value);
  return h;
}

ArgSpec Name(const char* n) { return Str(0, tok::S(n)); }
ArgSpec Priority(int32_t p) { return Num(3, tok::I(p)); }
ArgSpec LabelArg(const char* l) { return Str(34, tok::S(l)); }
ArgSpec Value(int32_t v) { return Num(0, tok::I(v)); }

// `*name: PROBE_END value; GOTO *name`
void IdleLoop(ScriptBuilder& s, const std::string& label, int32_t value) {
  s.Label(label);
  s.Add(kProbeEnd, {Value(value)});
  s.Add(kGoto, {Str(0, tok::S(label))});
}

class ExecutorTest : public VmTest {};

TEST_F(ExecutorTest, VisitingFollowsPositionsWhileTasksComeAndGo) {
  ScriptBuilder s;
  s.Label("SYSTEM_START");
  s.Add(kTask, {Name("A"), Priority(50), LabelArg("A")});
  s.Add(kTask, {Name("B"), Priority(30), LabelArg("B")});
  s.Add(kProbeEnd, {Value(1)});
  s.Add(kProbeEnd, {Value(2)});
  s.Add(kProbeEnd, {Value(3)});
  s.Add(kTask, {Name("C"), Priority(200), LabelArg("C")});
  s.Add(kProbeEnd, {Value(4)});
  IdleLoop(s, "sys_idle", 5);
  s.Label("A");
  s.Add(kProbeEnd, {Value(10)});
  s.Add(kTaskEnd, {Name("B")});
  s.Add(kProbeEnd, {Value(11)});
  s.Add(kProbeEnd, {Value(12)});
  IdleLoop(s, "a_idle", 13);
  IdleLoop(s, "B", 20);
  s.Label("C");
  s.Add(kProbe, {Value(30)});
  s.Add(kTaskEnd);
  game.AddScript(s);
  ASSERT_EQ(Start(), 0) << ErrorList();
  Frames(5);
  const Hits want = {
      // Two tasks added below the running one shift it: A is passed over, B runs.
      {1, "SYSTEM", 1}, {1, "B", 20},
      {2, "SYSTEM", 2}, {2, "A", 10}, {2, "B", 20},
      // A ends B, which lies below it: A moves to the next position and runs again.
      {3, "SYSTEM", 3}, {3, "A", 11}, {3, "A", 12},
      // C is added above the running task: it first runs in the next pass.
      {4, "SYSTEM", 4}, {4, "A", 13},
      // C ends itself: the rest of the pass is unchanged.
      {5, "C", 30}, {5, "SYSTEM", 5}, {5, "A", 13},
  };
  EXPECT_EQ(HitList(hits), want) << ErrorList();
  EXPECT_EQ(vm::FindTaskNode("C"), nullptr);
  EXPECT_EQ(vm::FindTaskNode("B"), nullptr);
}

TEST_F(ExecutorTest, EndingAHigherTaskDoesNotChangeTheNextVisits) {
  ScriptBuilder s;
  s.Label("SYSTEM_START");
  s.Add(kTask, {Name("H"), Priority(80), LabelArg("H")});
  s.Add(kTask, {Name("M"), Priority(40), LabelArg("M")});
  s.Add(kTask, {Name("L"), Priority(20), LabelArg("L")});
  IdleLoop(s, "sys_idle", 1);
  IdleLoop(s, "H", 80);
  s.Label("M");
  s.Add(kProbeEnd, {Value(40)});
  s.Add(kTaskEnd, {Name("H")});  // H already ran in this pass
  IdleLoop(s, "m_idle", 41);
  IdleLoop(s, "L", 20);
  game.AddScript(s);
  ASSERT_EQ(Start(), 0) << ErrorList();
  Frames(3);
  const Hits want = {
      {1, "SYSTEM", 1}, {1, "L", 20},
      {2, "SYSTEM", 1}, {2, "H", 80}, {2, "M", 40}, {2, "L", 20},
      {3, "SYSTEM", 1}, {3, "H", 80}, {3, "M", 41}, {3, "L", 20},  // M ends H, L still follows
      {4, "SYSTEM", 1}, {4, "M", 41}, {4, "L", 20},
  };
  Frames(1);
  EXPECT_EQ(HitList(hits), want) << ErrorList();
}

TEST_F(ExecutorTest, ReRunVisitsTasksAtOrBelowThePriorityInTheSameFrame) {
  ScriptBuilder s;
  s.Label("SYSTEM_START");
  s.Add(kTask, {Name("H"), Priority(80), LabelArg("H")});
  s.Add(kTask, {Name("M"), Priority(40), LabelArg("M")});
  s.Add(kTask, {Name("L"), Priority(20), LabelArg("L")});
  s.Add(kProbeEnd, {Value(1)});
  s.Add(kTask, {Name("M"), Priority(40), Num(37, tok::I(1))});
  s.Add(kProbeEnd, {Value(2)});
  IdleLoop(s, "sys_idle", 3);
  IdleLoop(s, "H", 80);
  IdleLoop(s, "M", 40);
  IdleLoop(s, "L", 20);
  game.AddScript(s);
  ASSERT_EQ(Start(), 0) << ErrorList();
  Frames(3);
  const Hits want = {
      {1, "SYSTEM", 1}, {1, "L", 20},  // three tasks added below SYSTEM: only the lowest is reached
      {2, "SYSTEM", 2}, {2, "H", 80}, {2, "M", 40}, {2, "L", 20},
      {3, "M", 40}, {3, "L", 20},  // the re-run pass of the same frame
      {4, "SYSTEM", 3}, {4, "H", 80}, {4, "M", 40}, {4, "L", 20},
  };
  EXPECT_EQ(HitList(hits), want) << ErrorList();
  // The priority of M is unchanged by a re-run request.
  ASSERT_NE(vm::FindTaskNode("M"), nullptr);
  EXPECT_EQ(vm::FindTaskNode("M")->priority, 40);
}

TEST_F(ExecutorTest, AWaitingTaskThatAsksForReRunsLetsTheFrameEnd) {
  // SYSTEM asks for a re-run and waits one frame, every time round. Its wait
  // counts down in the frame's first pass only, so the re-run pass leaves it
  // waiting, the frame ends, and it runs once per frame.
  ScriptBuilder s;
  s.Label("SYSTEM_START");
  s.Add(kProbe, {Value(7)});
  s.Add(kTask, {Name("SYSTEM"), Num(37, tok::I(1))});
  s.Add(kWait, {Num(0, tok::I(1))});
  s.Add(kGoto, {Str(0, tok::S("SYSTEM_START"))});
  game.AddScript(s);
  ASSERT_EQ(Start(), 0) << ErrorList();
  Frames(3);
  const Hits want = {{1, "SYSTEM", 7}, {3, "SYSTEM", 7}, {5, "SYSTEM", 7}};
  EXPECT_EQ(HitList(hits), want) << ErrorList();
  EXPECT_EQ(vm::Executor().pass_count, 6u) << "one pass and one re-run pass per frame";
}

TEST_F(ExecutorTest, WaitFramesAndMillisecondsResumeOnTime) {
  ScriptBuilder s;
  s.Label("SYSTEM_START");
  s.Add(kProbeEnd, {Value(1)});
  s.Add(kWait, {Num(0, tok::I(3))});
  s.Add(kProbeEnd, {Value(2)});
  s.Add(kWait, {Num(1, tok::I(100))});
  s.Add(kProbe, {Value(3)});
  s.Add(kWait, {Num(0, tok::I(0)), Num(1, tok::I(0))});  // zero waits do not end the turn
  s.Add(kProbeEnd, {Value(4)});
  IdleLoop(s, "idle", 5);
  game.AddScript(s);
  ASSERT_EQ(Start(), 0) << ErrorList();
  Frames(4);
  // WAIT 3 in frame 2: frames 3 and 4 are skipped, the task runs in frame 5.
  EXPECT_EQ(HitList(hits), (Hits{{1, "SYSTEM", 1}})) << ErrorList();
  Frames(1);
  EXPECT_EQ(HitList(hits), (Hits{{1, "SYSTEM", 1}, {5, "SYSTEM", 2}}));
  // Frame 6 starts a 100 ms wait; the clock does not move in frames 7 and 8.
  Frames(3);
  EXPECT_EQ(hits.size(), 2u);
  platform::Headless()->AdvanceClock(99);
  Frames(1);
  EXPECT_EQ(hits.size(), 2u);
  platform::Headless()->AdvanceClock(1);
  Frames(1);
  EXPECT_EQ(HitList(hits), (Hits{{1, "SYSTEM", 1}, {5, "SYSTEM", 2}, {10, "SYSTEM", 3}, {10, "SYSTEM", 4}}));
}

TEST_F(ExecutorTest, RunSwitchesDisableATask) {
  ScriptBuilder s;
  s.Label("SYSTEM_START");
  s.Add(kTask, {Name("A"), Priority(50), LabelArg("A"), Num(1, tok::I(0))});
  s.Add(kProbeEnd, {Value(1)});
  s.Add(kTask, {Name("A"), Num(1, tok::I(2)), Num(2, tok::I(1))});  // 2 AND 1 = 0: still off
  s.Add(kProbeEnd, {Value(2)});
  s.Add(kTask, {Name("A"), Num(1, tok::I(3))});  // 3 AND 1: on
  IdleLoop(s, "idle", 3);
  IdleLoop(s, "A", 50);
  game.AddScript(s);
  ASSERT_EQ(Start(), 0) << ErrorList();
  Frames(4);
  EXPECT_EQ(HitList(hits), (Hits{{1, "SYSTEM", 1}, {2, "SYSTEM", 2}, {3, "SYSTEM", 3}, {3, "A", 50},
                                 {4, "SYSTEM", 3}, {4, "A", 50}}))
      << ErrorList();
}

TEST_F(ExecutorTest, RunningPastTheLastCommandStopsWithAReport) {
  ScriptBuilder s;
  s.Label("SYSTEM_START");
  s.Add(kProbe, {Value(1)});  // continues into nothing
  game.AddScript(s);
  ASSERT_EQ(Start(), 0) << ErrorList();
  Frames(3);
  EXPECT_EQ(hits.size(), 1u);
  const Reported* r = FindError(vm::kErrDamagedScript);
  ASSERT_NE(r, nullptr) << ErrorList();
  EXPECT_NE(r->text.find("kvt00000.kbn"), std::string::npos);
  EXPECT_EQ(StopRequested.load(), 1);
}

TEST_F(ExecutorTest, AJumpIntoAScriptThatCannotBeLoadedStopsTheTask) {
  ScriptBuilder s;
  s.Label("SYSTEM_START");
  s.Add(kProbe, {Value(1)});
  s.Add(kGoto, {Str(0, tok::S("far"))});
  s.Add(kProbe, {Value(2)});
  ScriptBuilder other;
  other.Label("far");
  other.Add(kProbeEnd, {Value(3)});
  game.AddScript(s);
  game.AddScript(other);
  game.WriteTo(dir);
  std::filesystem::remove(dir / "kvbin" / "kvt00001.kbn");
  files::StartGameFiles(dir.string());
  ASSERT_EQ(vm::StartScriptVm(0), 0) << ErrorList();
  Frames(2);
  EXPECT_EQ(hits.size(), 1u) << "nothing may run after the failed jump";
  const Reported* r = FindError(vm::kErrScriptNotLoaded);
  ASSERT_NE(r, nullptr) << ErrorList();
  EXPECT_NE(r->text.find("kvt00001.kbn"), std::string::npos);
  EXPECT_EQ(errors.size(), 1u) << "reported once: " << ErrorList();
  EXPECT_EQ(StopRequested.load(), 1);
}

TEST_F(ExecutorTest, InactivePauseHoldsCommandsAndShiftsThePauseTimers) {
  static bool active = true;
  static int drained = 0;
  active = true;
  drained = 0;
  vm::Hooks().main_window_active = [] { return active; };  // the command budget hook stays
  // Draining "messages" is where the window becomes active again.
  vm::Hooks().drain_messages = [] {
    if (++drained == 3) active = true;
    return true;
  };
  ScriptBuilder s;
  s.Label("SYSTEM_START");
  IdleLoop(s, "idle", 1);
  game.AddScript(s);
  ASSERT_EQ(Start(), 0) << ErrorList();
  vm::ExecutorState& ex = vm::Executor();
  ex.run_while_inactive = 0;
  ex.timer_on[1] = 0;
  const uint32_t base0 = ex.timer_base[0], base1 = ex.timer_base[1];
  active = false;
  vm::CheckInactivePause();
  EXPECT_EQ(ex.inactive_pause, 1);
  ASSERT_FALSE(vm::RunScriptPasses());
  // The command waited in 10 ms steps: the window came back during the third
  // drain, the fourth check left the pause (30 ms after it began).
  EXPECT_EQ(drained, 4);
  EXPECT_EQ(hits.size(), 1u);
  EXPECT_EQ(ex.inactive_pause, 0);
  EXPECT_EQ(ex.timer_base[0], base0 + 30) << "switched-on timers exclude the pause";
  EXPECT_EQ(ex.timer_base[1], base1) << "a switched-off timer keeps its base";
}

}  // namespace
}  // namespace kavro::test
