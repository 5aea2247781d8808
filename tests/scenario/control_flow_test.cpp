// Branches, loops, jumps, calls and tasks as a game uses them: the compiler's
// jump targets, label depths and value counts must send the engine exactly
// where the source says.
#include <algorithm>
#include <sstream>

#include "scenario_fixture.h"

namespace kavro::scenario {
namespace {

constexpr const char* kIdle = "*idle\nWAIT frames=1\ngoto *idle\n";

TEST_F(ScenarioTest, BranchesAndLoopsFollowTheSource) {
  std::string src =
      "global int zero = 0\n"
      "global int one = 1\n"
      "global int minus1 = -1\n"
      "global int branch[8] = 0\n"
      "global int runs[8] = 0\n"
      "global int v = 0\n"
      "global int i = 0\n"
      "global int j = 0\n"
      "global int cnt = 0\n"
      "global int k = 0\n"
      "global int lc[4] = 0\n"
      "global int bl = 0\n"
      "global int rep = 0\n"
      "global int out_of_loop = 0\n"
      "global int after = 0\n"
      "global double half = 0.5\n"
      "global int dconds[4] = 0\n"
      "global int blocks = -1\n"
      "global int loops = -1\n"
      "*SYSTEM_START\n"
      // if / elif / else, nested, for v = 0..7
      "loop 8\n"
      "  if v < 2\n"
      "    branch[v] = 1\n"
      "  elif v == 2 || v == 5\n"
      "    branch[v] = 2\n"
      "  elif v >= 6\n"
      "    if v == 7\n"
      "      branch[v] = 4\n"
      "    else\n"
      "      branch[v] = 3\n"
      "    endif\n"
      "  else\n"
      "    branch[v] = 5\n"
      "  endif\n"
      "  v += 1\n"
      "endloop\n"
      // loop counts, constant and computed
      "loop 0\n  runs[0] += 1\nendloop\n"
      "loop 1\n  runs[1] += 1\nendloop\n"
      "loop 3\n  runs[2] += 1\nendloop\n"
      "loop zero\n  runs[3] += 1\nendloop\n"
      "loop one\n  runs[4] += 1\nendloop\n"
      "loop minus1\n  runs[5] += 1\n  if runs[5] == 5\n    break\n  endif\nendloop\n"
      "loop -5\n  runs[6] += 1\nendloop\n"
      "loop\n  runs[7] += 1\n  if runs[7] >= 4\n    break\n  endif\nendloop\n"
      // continue and break out of two loops from inside blocks
      "loop 3\n"
      "  j = 0\n"
      "  loop 4\n"
      "    j += 1\n"
      "    if j % 2 == 1\n"
      "      continue\n"
      "    endif\n"
      "    if i == 2 && j == 4\n"
      "      break 2\n"
      "    endif\n"
      "    cnt += 1\n"
      "  endloop\n"
      "  i += 1\n"
      "endloop\n"
      "loop 3\n"
      "  loop 3\n"
      "    k += 1\n"
      "    continue 2\n"
      "    k += 100\n"
      "  endloop\n"
      "  k += 1000\n"
      "endloop\n"
      // the loop counter of the innermost loop
      "loop 3\n"
      "  lc[sys_loop_counter] = sys_loop_counter\n"
      "endloop\n"
      "lc[0] = sys_loop_counter + 10\n"
      // leaving and repeating blocks by command
      "if one\n"
      "  if one\n"
      "    bl = 1\n"
      "    BLOCK_LEAVE count=2\n"
      "    bl = 99\n"
      "  endif\n"
      "  bl = 98\n"
      "endif\n"
      "bl += 10\n"
      "if one\n"
      "  loop 5\n"
      "    out_of_loop += 1\n"
      "    if out_of_loop == 2\n"
      "      BLOCK_LEAVE count=2\n"
      "    endif\n"
      "  endloop\n"
      "  out_of_loop = 99\n"
      "endif\n"
      "if rep < 3\n"
      "  rep += 1\n"
      "  BLOCK_REPEAT count=1\n"
      "endif\n"
      // conditions computed in doubles: any value other than 0.0 is true
      "if half\n  dconds[0] = 1\nendif\n"
      "if zero\nelif half * -1\n  dconds[1] = 1\nendif\n"
      "if half - 0.5\n  dconds[2] = 1\nelse\n  dconds[2] = 2\nendif\n"
      "if !half\n  dconds[3] = 1\nelse\n  dconds[3] = 2\nendif\n"
      // every block and loop closed again
      "if one\n  after = 1\nelse\n  after = 2\nendif\n"
      "TASK_INFO var=blocks block_depth=1\n"
      "TASK_INFO var=loops loop_depth=1\n" +
      std::string(kIdle);
  RunResult r = CompileAndRun("flow", {{"main.kvs", src}}, 3);
  const char* want_branch[] = {"1", "1", "2", "5", "5", "2", "3", "4"};
  for (size_t e = 0; e < 8; ++e) EXPECT_ELEMENT(r, "branch", e, want_branch[e]);
  // counts 0, 1, 3, a computed 0 and 1, -1 until break, -5 once, none until break
  const char* want_runs[] = {"0", "1", "3", "0", "1", "5", "1", "4"};
  for (size_t e = 0; e < 8; ++e) EXPECT_ELEMENT(r, "runs", e, want_runs[e]);
  EXPECT_VAR(r, "cnt", "5");
  EXPECT_VAR(r, "i", "2");
  EXPECT_VAR(r, "k", "3");
  const char* want_lc[] = {"10", "1", "2", "3"};
  for (size_t e = 0; e < 4; ++e) EXPECT_ELEMENT(r, "lc", e, want_lc[e]);
  EXPECT_VAR(r, "bl", "11");
  EXPECT_VAR(r, "rep", "3");
  // leaving the block around a loop leaves the loop too
  EXPECT_VAR(r, "out_of_loop", "2");
  EXPECT_VAR(r, "after", "1");
  const char* want_dconds[] = {"1", "1", "2", "2"};
  for (size_t e = 0; e < 4; ++e) EXPECT_ELEMENT(r, "dconds", e, want_dconds[e]);
  EXPECT_VAR(r, "blocks", "0");
  EXPECT_VAR(r, "loops", "0");
}

TEST_F(ScenarioTest, JumpsAndCallsAcrossScriptsWithValues) {
  std::string main_src =
      "global int seven = 7\n"
      "global int hops = 0\n"
      "global int gl = 0\n"
      "global int out_loops = -1\n"
      "global int out_blocks = -1\n"
      "global int sum = 0\n"
      "global int ints[3] = 0\n"
      "global double dbls[2] = 0\n"
      "global string texts[2] = ''\n"
      "global int counts[3] = -1\n"
      "global int fact = 0\n"
      "global int found = 0\n"
      "global int call_blocks = -1\n"
      "global int call_loops = -1\n"
      "global int libsum = 0\n"
      "global string cp = ''\n"
      "*SYSTEM_START\n"
      // a jump out of an endless loop and an open block to a label at depth 0
      "loop\n"
      "  gl += 1\n"
      "  if gl == 3\n"
      "    goto *out\n"
      "  endif\n"
      "endloop\n"
      "*out\n"
      "TASK_INFO var=out_loops loop_depth=1\n"
      "TASK_INFO var=out_blocks block_depth=1\n"
      "loop 2\n  gl += 10\nendloop\n"
      // into the other script and back by a computed label name
      "goto *in_lib\n"
      "*back1\n"
      "hops += 100\n"
      // values of every kind, read back as the subroutine's returns
      "gosub *sum3(seven * 2, -1, 0x10)\n"
      "sum = sys_ret_int[1]\n"
      "gosub *mix(5, 2.5, 'ab', 7, '表示', 0.25, 9)\n"
      "ints[0] = sys_ret_int[1]\n"
      "ints[1] = sys_ret_int[2]\n"
      "ints[2] = sys_ret_int[3]\n"
      "dbls[0] = sys_ret_double[1]\n"
      "dbls[1] = sys_ret_double[2]\n"
      "texts[0] = sys_ret_text[1]\n"
      "texts[1] = sys_ret_text[2]\n"
      // recursion with returns from inside blocks and loops
      "gosub *factorial(10)\n"
      "fact = sys_ret_int[1]\n"
      "loop 3\n"
      "  if 1\n"
      "    gosub *first_square_above(found)\n"
      "    found += sys_ret_int[1]\n"
      "  endif\n"
      "endloop\n"
      "TASK_INFO var=call_blocks block_depth=1\n"
      "TASK_INFO var=call_loops loop_depth=1\n"
      "gosub *lib_add(40, 2)\n"
      "libsum = sys_ret_int[1]\n"
      "gosub *echo('表\\\\示')\n"
      "cp = sys_ret_text[1]\n" +
      std::string(kIdle) +
      "*sum3\n"
      "return sys_param_int[1] + sys_param_int[2] + sys_param_int[3]\n"
      "*mix\n"
      "return sys_param_int[1] + sys_param_int[2], sys_param_int[3], 1, sys_param_double[1] * 2, "
      "sys_param_double[2], sys_param_text[1] + sys_param_text[2], sys_param_text[1]\n"
      "*factorial\n"
      "if sys_param_int[1] <= 1\n"
      "  return 1\n"
      "endif\n"
      "gosub *factorial(sys_param_int[1] - 1)\n"
      "return sys_ret_int[1] * sys_param_int[1]\n"
      "*first_square_above\n"
      "int n = 0\n"
      "loop 100\n"
      "  if n * n > sys_param_int[1]\n"
      "    return n\n"
      "  endif\n"
      "  n += 1\n"
      "endloop\n"
      "return -1\n";
  std::string lib_src =
      "*in_lib\n"
      "hops += 1\n"
      "goto 'back' + str(hops)\n"
      "*lib_add\n"
      "return sys_param_int[1] + sys_param_int[2]\n"
      "*echo\n"
      "return sys_param_text[1] + '!'\n";
  RunResult r = CompileAndRun("calls", {{"main.kvs", main_src}, {"lib.kvs", lib_src}}, 3);
  EXPECT_VAR(r, "gl", "23");
  EXPECT_VAR(r, "out_loops", "0");
  EXPECT_VAR(r, "out_blocks", "0");
  EXPECT_VAR(r, "hops", "101");
  EXPECT_VAR(r, "sum", "29");
  EXPECT_ELEMENT(r, "ints", 0, "12");
  EXPECT_ELEMENT(r, "ints", 1, "9");
  EXPECT_ELEMENT(r, "ints", 2, "1");
  EXPECT_ELEMENT(r, "dbls", 0, "5");
  EXPECT_ELEMENT(r, "dbls", 1, "0.25");
  EXPECT_ELEMENT(r, "texts", 0, "ab表示");
  EXPECT_ELEMENT(r, "texts", 1, "ab");
  EXPECT_VAR(r, "fact", "3628800");
  // the first n with n * n above 0, 1 and 3: 1 + 2 + 2
  EXPECT_VAR(r, "found", "5");
  EXPECT_VAR(r, "call_blocks", "0");
  EXPECT_VAR(r, "call_loops", "0");
  EXPECT_VAR(r, "libsum", "42");
  EXPECT_VAR(r, "cp", "表\\示!");
}

// Labels count their depths from the start of the running subroutine: a
// jump inside a subroutine called from open blocks and loops keeps the
// caller's blocks and loops intact; nesting works to the deepest level.
TEST_F(ScenarioTest, JumpsInsideSubroutinesAndDeepNesting) {
  std::string deep_ifs, deep_loops, deep_ends, deep_loop_ends;
  for (int i = 0; i < 63; ++i) {
    deep_ifs += "if 1\n";
    deep_ends += "endif\n";
    deep_loops += "loop 1\n";
    deep_loop_ends += "endloop\n";
  }
  std::string src =
      "global int n = 0\n"
      "global int passes = 0\n"
      "global int got = 0\n"
      "global int blocks = -1\n"
      "global int loops = -1\n"
      "global int deep = 0\n"
      "global int deepest = 0\n"
      "global string named = ''\n"
      "global int hopped = 0\n"
      "*SYSTEM_START\n"
      "loop 2\n"
      "  if 1\n"
      "    passes += 1\n"
      "    gosub *sub\n"
      "    got += sys_ret_int[1]\n"
      "  endif\n"
      "endloop\n"
      "TASK_INFO var=blocks block_depth=1\n"
      "TASK_INFO var=loops loop_depth=1\n" +
      deep_ifs + deep_loops + "deep = 63\nTASK_INFO var=deepest block_depth=1\n" + deep_loop_ends + deep_ends +
      "named = *開始 + '/' + *SYSTEM_START\n"
      "goto *開始\n"
      "hopped = -1\n"
      "*開始\n"
      "hopped += 1\n" +
      std::string(kIdle) +
      "*sub\n"
      "n = 0\n"
      "loop 2\n"
      "  n += 1\n"
      "  *again\n"
      "  if n < 5\n"
      "    if 1\n"
      "      n += 1\n"
      "      goto *again\n"
      "    endif\n"
      "  endif\n"
      "endloop\n"
      "return n\n";
  RunResult r = CompileAndRun("depths", {{"main.kvs", src}}, 3);
  EXPECT_VAR(r, "passes", "2");
  EXPECT_VAR(r, "got", "12");
  EXPECT_VAR(r, "blocks", "0");
  EXPECT_VAR(r, "loops", "0");
  EXPECT_VAR(r, "deep", "63");
  EXPECT_VAR(r, "deepest", "63");
  EXPECT_VAR(r, "named", "開始/SYSTEM_START");
  EXPECT_VAR(r, "hopped", "1");
}

// Calls and tasks whose labels are named by texts at run time, and file
// constants standing for numbers and texts.
TEST_F(ScenarioTest, LabelsNamedAtRunTimeAndConstants) {
  std::string src =
      "const STEP = 3\n"
      "const WORKER = 'wor' + 'ker'\n"
      "const HALF = 0.5\n"
      "global string which = 'add'\n"
      "global int sum = 0\n"
      "global int product = 0\n"
      "global int looped = 0\n"
      "global int ticks = 0\n"
      "global double scaled = 0\n"
      "global string label_text = ''\n"
      "*SYSTEM_START\n"
      "gosub which(2, 3)\n"
      "sum = sys_ret_int[1]\n"
      "gosub ('mu' + 'l')(4, 5)\n"
      "product = sys_ret_int[1]\n"
      "loop STEP\n  looped += 1\nendloop\n"
      "scaled = STEP * HALF\n"
      "label_text = WORKER\n"
      "TASK name='t' label=WORKER\n"
      "WAIT frames=3\n"
      "TASK_END name='t'\n" +
      std::string(kIdle) +
      "*add\nreturn sys_param_int[1] + sys_param_int[2]\n"
      "*mul\nreturn sys_param_int[1] * sys_param_int[2]\n"
      "*worker\nticks += 1\nWAIT frames=1\ngoto *worker\n";
  RunResult r = CompileAndRun("named", {{"main.kvs", src}}, 5);
  EXPECT_VAR(r, "sum", "5");
  EXPECT_VAR(r, "product", "20");
  EXPECT_VAR(r, "looped", "3");
  EXPECT_VAR(r, "scaled", "1.5");
  EXPECT_VAR(r, "label_text", "worker");
  EXPECT_VAR(r, "ticks", "3");
}

// Thousands of labels, ASCII and Japanese, each found by its name at run
// time and by the compiler's resolution: the label table and the engine's
// lookup agree on every name.
TEST_F(ScenarioTest, EveryLabelOfALargeTableIsFound) {
  constexpr int kAscii = 3000, kJapanese = 300;
  std::ostringstream src;
  src << "global int sum = 0\n"
         "global int jsum = 0\n"
         "global int direct = 0\n"
         "global int i = 0\n"
         "*SYSTEM_START\n"
         "loop "
      << kAscii
      << "\n"
         "  gosub ('L' + str(i))\n"
         "  sum += sys_ret_int[1]\n"
         "  i += 1\n"
         "endloop\n"
         "i = 0\n"
         "loop "
      << kJapanese
      << "\n"
         "  gosub ('見出し' + str(i))\n"
         "  jsum += sys_ret_int[1]\n"
         "  i += 1\n"
         "endloop\n"
         "gosub *L2999\n"
         "direct += sys_ret_int[1]\n"
         "gosub *見出し7\n"
         "direct += sys_ret_int[1]\n"
         "gosub *表示\n"
         "direct += sys_ret_int[1]\n"
         "gosub ('表' + '示')\n"
         "direct += sys_ret_int[1]\n"
         "goto 'ソ' + '表'\n"
         "direct = -1\n"
         "*ソ表\n"
         "*idle\nWAIT frames=1\ngoto *idle\n";
  int64_t want = 0, jwant = 0;
  for (int k = 0; k < kAscii; ++k) {
    src << "*L" << k << "\nreturn " << k * 7 + 1 << "\n";
    want += k * 7 + 1;
  }
  for (int k = 0; k < kJapanese; ++k) {
    src << "*見出し" << k << "\nreturn " << k * 3 + 2 << "\n";
    jwant += k * 3 + 2;
  }
  src << "*表示\nreturn 1000000\n";
  RunResult r = CompileAndRun("labels", {{"main.kvs", src.str()}}, 2);
  EXPECT_VAR(r, "sum", std::to_string(want));
  EXPECT_VAR(r, "jsum", std::to_string(jwant));
  // names whose characters end in a backslash byte, written and computed
  EXPECT_VAR(r, "direct", std::to_string(2999 * 7 + 1 + 7 * 3 + 2 + 2 * 1000000));
}

// The 1-based line of the source that holds the marker.
int LineOf(const std::string& source, const std::string& marker) {
  size_t at = source.find(marker);
  if (at == std::string::npos) return -1;
  return 1 + static_cast<int>(std::count(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

// What scripts learn about themselves: the script list, labels by name,
// their own file and line, the caller's, and task priorities set with the
// assignment operators that command arguments carry.
TEST_F(ScenarioTest, ScriptListLabelsLinesAndTaskPriorities) {
  std::string main_src =
      "global int count = 0\n"
      "global string names[4] = '?'\n"
      "global int nums[4] = -1\n"
      "global int lab[4] = -1\n"
      "global string sname = ''\n"
      "global int sline = 0\n"
      "global string lname = ''\n"
      "global string cname = ''\n"
      "global int cline = 0\n"
      "global int lline = 0\n"
      "global int prio[6] = -1\n"
      "global int named[3] = -1\n"
      "*SYSTEM_START\n"
      "SCRIPT_INFO var=count count=1\n"
      "SCRIPT_INFO var=names[0] file_name=1 position=1\n"
      "SCRIPT_INFO var=names[1] file_name=1 position=2\n"
      "SCRIPT_INFO var=names[2] file_name=1 position=3\n"
      "SCRIPT_INFO var=names[3] file_name=1 position=4\n"
      "SCRIPT_INFO var=nums[0] number=1 position=1\n"
      "SCRIPT_INFO var=nums[1] number=1 position=2\n"
      "SCRIPT_INFO var=nums[2] number=1 position=3\n"
      "SCRIPT_INFO var=nums[3] number=1 position=0\n"
      "LABEL_EXISTS name='where' var=lab[0] check=1\n"
      "LABEL_EXISTS name='wher' var=lab[1] check=1\n"
      "LABEL_EXISTS name='開始' var=lab[2] check=1\n"
      "LABEL_EXISTS name='where' var=lab[3]\n"
      "TASK_INFO var=sname script_name=1\n"
      "\n"
      "; a comment line\n"
      "TASK_INFO var=sline line=1 ; <- own line\n"
      "if 1\n"
      "  gosub *where ; <- call line\n"
      "endif\n"
      "TASK name='t' label=*worker priority=5\n"
      "TASK_INFO name='t' var=prio[0] priority=1\n"
      "TASK name='t' priority+=3\n"
      "TASK_INFO name='t' var=prio[1] priority=1\n"
      "TASK name='t' priority*=2\n"
      "TASK_INFO name='t' var=prio[2] priority=1\n"
      "TASK name='t' priority-=100\n"
      "TASK_INFO name='t' var=prio[3] priority=1\n"
      "TASK name='t' priority=6\n"
      "TASK name='t' priority/=0\n"
      "TASK_INFO name='t' var=prio[4] priority=1\n"
      "TASK name='t' priority/=4\n"
      "TASK_INFO name='t' var=prio[5] priority=1\n"
      "TASK name=5 label=*worker\n"
      "TASK name='表示' label=*worker\n"
      "TASK_INFO name='5' var=named[0] exists=1\n"
      "TASK_INFO name='表示' var=named[1] exists=1\n"
      "TASK_INFO name='表' var=named[2] exists=1\n"
      "*開始\n" +
      std::string(kIdle);
  std::string lib_src =
      "*worker\n"
      "WAIT frames=1\n"
      "goto *worker\n";
  std::string deep_src =
      "*where\n"
      "TASK_INFO var=lname script_name=1\n"
      "TASK_INFO var=cname call_script_name=1\n"
      "TASK_INFO var=cline call_line=1\n"
      "TASK_INFO var=lline line=1 ; <- deep line\n"
      "return\n";
  RunResult r = CompileAndRun("self", {{"main.kvs", main_src}, {"lib.kvs", lib_src}, {"sub/deep.kvs", deep_src}}, 2);
  EXPECT_VAR(r, "count", "3");
  // the scripts in the byte order of their paths
  EXPECT_ELEMENT(r, "names", 0, "lib.kvs");
  EXPECT_ELEMENT(r, "names", 1, "main.kvs");
  EXPECT_ELEMENT(r, "names", 2, "sub\\deep.kvs");
  EXPECT_ELEMENT(r, "names", 3, "");
  // the number kept with an entry is the compiler's; outside the list it is 0
  EXPECT_ELEMENT(r, "nums", 3, "0");
  const char* want_lab[] = {"1", "0", "1", "-1"};
  for (size_t e = 0; e < 4; ++e) EXPECT_ELEMENT(r, "lab", e, want_lab[e]);
  EXPECT_VAR(r, "sname", "main.kvs");
  EXPECT_VAR(r, "sline", std::to_string(LineOf(main_src, "; <- own line")));
  EXPECT_VAR(r, "lname", "sub\\deep.kvs");
  EXPECT_VAR(r, "cname", "main.kvs");
  EXPECT_VAR(r, "cline", std::to_string(LineOf(main_src, "; <- call line")));
  EXPECT_VAR(r, "lline", std::to_string(LineOf(deep_src, "; <- deep line")));
  // set 5, += 3, *= 2, -= 100 (at least 1), set 6, /= 0 (unchanged), /= 4 (at least 1)
  const char* want_prio[] = {"5", "8", "16", "1", "6", "1"};
  for (size_t e = 0; e < 6; ++e) EXPECT_ELEMENT(r, "prio", e, want_prio[e]);
  EXPECT_ELEMENT(r, "named", 0, "1");
  EXPECT_ELEMENT(r, "named", 1, "1");
  EXPECT_ELEMENT(r, "named", 2, "0");
}

// Tasks beside the main one: started with arguments, run in the same frame
// when placed below the running task, woken by their waits, ended by name
// or by running off their script.
TEST_F(ScenarioTest, TasksRunInParallelWithWaits) {
  std::string src =
      "global int ticks = 0\n"
      "global int fast = 0\n"
      "global int seen = -1\n"
      "global int later = -1\n"
      "global int targ = 0\n"
      "global double tdbl = 0\n"
      "global int once = 0\n"
      "global int exists_w = -1\n"
      "global int exists_once = -1\n"
      "global int exists_end = -1\n"
      "global int main_frames = 0\n"
      "global int high = 0\n"
      "*SYSTEM_START\n"
      "TASK name='w' label=*worker i1=5 d1=2\n"
      "TASK name='f' label=*fast_worker\n"
      "TASK name='o' label=*once\n"
      "TASK name='hi' label=*high priority=200\n"
      "WAIT frames=5\n"
      "seen = ticks\n"
      "TASK_INFO name='w' var=exists_w exists=1\n"
      "TASK_INFO name='o' var=exists_once exists=1\n"
      "TASK_END name='w'\n"
      "TASK_INFO name='w' var=exists_end exists=1\n"
      "WAIT frames=3\n"
      "later = ticks\n"
      "*idle\n"
      "main_frames += 1\n"
      "WAIT frames=1\n"
      "goto *idle\n"
      "*worker\n"
      "targ = sys_task_int[1]\n"
      "tdbl = sys_task_double[1]\n"
      "loop\n"
      "  ticks += 1\n"
      "  WAIT frames=1\n"
      "endloop\n"
      "*fast_worker\n"
      "loop\n"
      "  fast += 1\n"
      "  WAIT frames=2\n"
      "endloop\n"
      "*once\n"
      "once += 1\n"
      "return\n"
      "*high\n"
      "loop\n"
      "  high += 1\n"
      "  WAIT frames=1\n"
      "endloop\n";
  RunResult r = CompileAndRun("tasks", {{"main.kvs", src}}, 12);
  EXPECT_VAR(r, "targ", "5");
  EXPECT_VAR(r, "tdbl", "2");
  // the worker ticked in frames 1 to 5; the main task read it first in frame 6
  EXPECT_VAR(r, "seen", "5");
  EXPECT_VAR(r, "later", "5");
  EXPECT_VAR(r, "exists_w", "1");
  EXPECT_VAR(r, "exists_once", "0");
  EXPECT_VAR(r, "exists_end", "0");
  EXPECT_VAR(r, "once", "1");
  // started below the running task after the first new one: frames 2, 4, ..., 12
  EXPECT_VAR(r, "fast", "6");
  // ending a task below the running one visits the running task once more in
  // that pass, which counts its new wait of 3 down once more: idle from frame 8
  EXPECT_VAR(r, "main_frames", "5");
  // placed above the running task: first runs in the next frame, 2 to 12
  EXPECT_VAR(r, "high", "11");
}

}  // namespace
}  // namespace kavro::scenario
