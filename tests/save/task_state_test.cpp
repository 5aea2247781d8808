// The task state text: a task parked inside a subroutine, a loop and a
// block is written out, saved to a file, loaded, and restored into another
// task, which then finishes the loop, reads the call values and returns to
// the caller; bad texts are refused with the task unchanged.
#include "commands/save_data.h"
#include "save_fixture.h"
#include "vm/executor.h"
#include "vm/task_state.h"

namespace kavro::test {
namespace {

// Drives the round trip through globals, which both tasks share. Task w parks in its first pass
// with count at 1, and its state goes through the save into w2. The script empties st before
// SAVE_LOAD, so the text given to w2 can only come from the file. The first two tests run this
// script; the second then damages the saved text, and the third builds a task by hand to overrun
// the length limit.
const char* kGame =
    "global string st\n"
    "global int count\n"
    "global int p1\n"
    "global double p2\n"
    "global string p3\n"
    "global int done\n"
    "global int restored = -5\n"
    "*SYSTEM_START\n"
    "TASK name='w' label=*worker\n"
    "WAIT frames=2\n"
    "TASK_INFO name='w' state=1 var=st\n"
    "TASK_END name='w'\n"
    "SAVE_WRITE dno=1 var=st file='t'\n"
    "st = ''\n"
    "SAVE_LOAD dno=1 var=st file='t'\n"
    "TASK name='w2' label=*parked\n"
    "TASK name='w2' state=st\n"
    "restored = 1\n"
    "goto *kv_idle\n"
    "*worker\n"
    "gosub *sub(5, 2.5, 'txt')\n"
    "done = 1\n"
    "*worker_idle\n"
    "WAIT frames=1\n"
    "goto *worker_idle\n"
    "*sub\n"
    "loop 3\n"
    "  count += 1\n"
    "  if count == 1\n"
    "    WAIT frames=100000\n"
    "  endif\n"
    "endloop\n"
    "p1 = sys_param_int[1]\n"
    "p2 = sys_param_double[1]\n"
    "p3 = sys_param_text[1]\n"
    "return\n"
    "*parked\n"
    "WAIT frames=100000\n";

TEST_F(SaveTest, TaskStateRoundTripsThroughASaveInsideACallAndALoop) {
  ASSERT_TRUE(Run(kGame, 8));
  EXPECT_TRUE(errors.empty() && boxes.empty()) << Errors();
  // Searching backwards from position 0 can match only at the very start, so this checks the
  // prefix.
  EXPECT_EQ(Text("st").rfind("KTS1 ", 0), 0u) << Text("st");
  EXPECT_EQ(Int("restored"), 1);
  // w adds 1 before it parks and w2 adds the remaining 2. A loop begun afresh in w2 would end at
  // 4, and a task still held in the 100000-frame wait would leave 1.
  EXPECT_EQ(Int("count"), 3);
  // w2 was started at *parked without call values, so 5, 2.5 and txt can only come from the
  // restored call frame.
  EXPECT_EQ(Int("p1"), 5);
  EXPECT_EQ(Double("p2"), 2.5);
  EXPECT_EQ(Text("p3"), "txt");
  EXPECT_EQ(Int("done"), 1);
}

TEST_F(SaveTest, BadTaskStateTextsAreRefusedWithTheTaskUnchanged) {
  ASSERT_TRUE(Run(kGame, 8));
  ObjectNode* node = vm::FindTaskNode("w2");
  ASSERT_NE(node, nullptr);
  vm::ScriptTask* task = node->As<vm::ScriptTask>();
  std::string good;
  ASSERT_TRUE(vm::TaskStateText(task, &good));
  // Restoring a task's own state must succeed and change nothing, which the second text shows by
  // being equal to the first.
  ASSERT_EQ(vm::RestoreTaskState(task, good.c_str()), 0);
  std::string again;
  vm::TaskStateText(task, &again);
  EXPECT_EQ(again, good);

  // A state inside the subroutine, for mutations of the call part.
  const std::string saved = Text("st");
  // Words count from 0, the version tag being word 0: index 2 with -1 turns "KTS1 a b c" into
  // "KTS1 a -1 c". The index must exist, because npos + 1 wraps to 0 and the search would start
  // again at the front.
  auto replace_word = [](std::string s, int index, const std::string& with) {
    size_t pos = 0;
    for (int i = 0; i < index; ++i) pos = s.find(' ', pos) + 1;
    size_t end = s.find(' ', pos);
    return s.substr(0, pos) + with + (end == std::string::npos ? "" : s.substr(end));
  };
  const struct {
    const char* what;
    std::string text;
  } kBad[] = {
      {"empty", ""},
      {"other version", "KTS2" + saved.substr(4)},
      {"script not listed", replace_word(saved, 1, "999")},
      {"position past the script", replace_word(saved, 2, "100000")},
      {"negative position", replace_word(saved, 2, "-1")},
      {"block depth 64", replace_word(saved, 4, "64")},
      {"truncated", saved.substr(0, saved.size() / 2)},
      {"trailing word", saved + " 1"},
      {"double space", replace_word(saved, 1, " 0")},
      {"not a number", replace_word(saved, 2, "1x")},
      {"too long", saved + std::string(5000, ' ')},
  };
  for (const auto& b : kBad) {
    SCOPED_TRACE(b.what);
    // Emptied for each case, so that a message from an earlier case cannot satisfy the check
    // below.
    boxes.clear();
    // Taken before the call, to show that a refused text leaves no partly restored position or
    // depth behind.
    const int32_t position = task->position;
    const int8_t call_depth = task->call_depth, loop_depth = task->loop_depth, block_depth = task->block_depth;
    EXPECT_EQ(vm::RestoreTaskState(task, b.text.c_str()), -1);
    EXPECT_TRUE(BoxContains("不正セーブファイルの可能性")) << Errors();
    EXPECT_EQ(task->position, position);
    EXPECT_EQ(task->call_depth, call_depth);
    EXPECT_EQ(task->loop_depth, loop_depth);
    EXPECT_EQ(task->block_depth, block_depth);
  }
  // Value counts above 16 in the first frame's integer parameters.
  std::string counts = saved;
  size_t c = counts.find(" C ");
  ASSERT_NE(c, std::string::npos);
  // " C depth sb sl rc rs line count ..." : the count is the 7th word after C.
  size_t pos = c + 3;
  // c + 3 already stands on the first word after C, so six steps forward reach the seventh. The 17
  // put there is one more than a frame's 16 values.
  for (int i = 0; i < 6; ++i) pos = counts.find(' ', pos) + 1;
  size_t end = counts.find(' ', pos);
  counts = counts.substr(0, pos) + "17" + counts.substr(end);
  EXPECT_EQ(vm::RestoreTaskState(task, counts.c_str()), -1);
}

TEST_F(SaveTest, TaskStateTooLargeForATextGivesTheEmptyText) {
  vm::ScriptTask task;
  task.call_depth = 3;
  // Depth 3 means the four frames 0 to 3. With 16 texts of 100 characters each they hold 6400
  // characters, well over the 4095 a state text may have.
  for (int d = 0; d <= 3; ++d) {
    task.calls[d] = task.calls[d] ? task.calls[d] : new vm::CallFrame();
    for (int i = 0; i < 16; ++i) {
      task.calls[d]->param_text[i] = std::string(100, 'x');
      task.calls[d]->param_counts[2].given[i] = 1;
    }
    task.calls[d]->param_counts[2].count = 16;
  }
  // Filled beforehand so that the check for an empty text proves the failing call cleared it.
  std::string out = "not touched";
  EXPECT_FALSE(vm::TaskStateText(&task, &out));
  EXPECT_EQ(out, "");
  // At depth 0 the long texts still lying in frames 1 to 3 must no longer count; frame 0 alone,
  // now with one-character texts, fits.
  task.call_depth = 0;
  for (int i = 0; i < 16; ++i) task.calls[0]->param_text[i] = "x";
  EXPECT_TRUE(vm::TaskStateText(&task, &out));
  EXPECT_LE(out.size(), 4095u);
}

}  // namespace
}  // namespace kavro::test
