// Variables as the compiler defines them and the engine creates them: global
// and script-local definitions with their initial values, run-time
// definitions with computed sizes, references through the indirect system
// variables, and calls that carry many values of every kind.
#include <cmath>
#include <cstdio>
#include <sstream>

#include "scenario_fixture.h"

namespace kavro::scenario {
namespace {

// Tail for a script that has finished its work: it gives up one frame at a time and jumps back, so
// the main task stays alive until the frame count of the run is used up. The text opens directly
// with a label, so whatever is put before it must end with a newline.
constexpr const char* kIdle = "*idle\nWAIT frames=1\ngoto *idle\n";

// Writes a double with 17 significant digits, enough to tell any two doubles apart, so expected
// texts can be compared with the dump as plain strings. 2.5 stays "2.5", while atan2(1, 1) needs
// its full tail of digits. The longest result has about 24 characters and fits the buffer.
std::string DoubleText(double d) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}


// One run of two scripts covers all of this: the main script does its work before its first WAIT,
// then idles, and the checks read the variables as they stand at the end of the run. Most results
// go into globals that start with another value, so a statement that did nothing shows up as a
// mismatch.
TEST_F(ScenarioTest, DefinitionsInitialValuesAndReferences) {
  // Backslashes pass two readers here. The C++ literal turns four into two and the script's own
  // escapes turn those two into one, so gtext ends up as 表, one backslash, 示 and a newline.
  std::string main_src =
      "global int big = 5000000000\n"
      "global int neg = -3 * 2\n"
      "global double dinit = 2.25\n"
      "global double dwhole = 3\n"
      "global string gtext = '表\\\\示\\n'\n"
      "global string gquote = \"it's\"\n"
      "global string gjoin = 'a' + 'b'\n"
      "global int grid[2][3] = 4\n"
      "global string names[2] = 'ソ'\n"
      "global int seven = 7\n"
      "local int mine = 10\n"
      "global int target = 1\n"
      "global int tarr[3] = 0\n"
      "global double tdbl = 0\n"
      "global string ttxt = 'x'\n"
      "global int via = 0\n"
      "global int via_el = 0\n"
      "global double via_d = 0\n"
      "global int kinds[3] = -1\n"
      "global int libc = 0\n"
      "global int again_size = 0\n"
      "global int glen = 0\n"
      "global int gcode = 0\n"
      "*SYSTEM_START\n"
      "mine += 1\n"
      "int dyn[seven][2] = seven * 3\n"
      "dyn[6][1] += 1\n"
      "double fdyn[2] = 1.5\n"
      "string sdyn[3] = 'a' + str(seven)\n"
      "sdyn[2] += '表'\n"
      "loop 3\n"
      "  int again[sys_loop_counter + 1] = sys_loop_counter\n"
      "endloop\n"
      "CHAR_INFO var=again result=again_size dim1=1\n"
      "CHAR_INFO var=gtext result=glen length=1\n"
      "CHAR_INFO var=gtext result=gcode char_code=1\n"
      "sys_ref_int[&target] = 41\n"
      "sys_ref_int[&target] += 1\n"
      "sys_ref_int[&tarr][2] = 9\n"
      "via = sys_ref_int[&target]\n"
      "via_el = sys_ref_int[&tarr][2] + 1\n"
      "sys_ref_double[&tdbl] = 2.5\n"
      "via_d = sys_ref_double[&tdbl] * 2\n"
      "sys_ref_text[&ttxt] = '表示'\n"
      "kinds[0] = sys_ref_type[&target]\n"
      "kinds[1] = sys_ref_type[&tdbl]\n"
      "kinds[2] = sys_ref_type[&gtext]\n"
      "gosub *lib_count\n"
      "gosub *lib_count\n"
      "libc = sys_ret_int[1]\n" +
      std::string(kIdle);
  // In CP932 能 is the bytes 94 5C, so ltext holds 94 5C 5C 5C before its closing quote. A reader
  // that took the trail byte for an escape would pair it with the next backslash, let the last one
  // escape the quote and run past the end of the text.
  std::string lib_src =
      "local int calls = 100\n"
      "local string ltext = '能\\\\'\n"
      "*lib_count\n"
      "calls += 1\n"
      "ltext += '!'\n"
      "return calls\n";
  RunResult r = CompileAndRun("vars", {{"main.kvs", main_src}, {"lib.kvs", lib_src}}, 3);
  // Needs more than 32 bits: cut to 32 anywhere between compiler, engine and dump, it would arrive
  // as 705032704.
  EXPECT_VAR(r, "big", "5000000000");
  EXPECT_VAR(r, "neg", "-6");
  EXPECT_VAR(r, "dinit", "2.25");
  // The integer 3 becomes a double in the definition, and the dump writes a whole double without a
  // decimal point.
  EXPECT_VAR(r, "dwhole", "3");
  // The C++ escapes here are undone once only, so this is the value itself: four characters, the
  // last one a newline.
  EXPECT_VAR(r, "gtext", "表\\示\n");
  EXPECT_VAR(r, "gquote", "it's");
  EXPECT_VAR(r, "gjoin", "ab");
  ASSERT_NE(Var(r, "grid"), nullptr);
  // Dimensions keep the order in which they were written, and the single initial value 4 fills all
  // 2 * 3 = 6 elements.
  EXPECT_EQ(Var(r, "grid")->dims, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(Var(r, "grid")->values, (std::vector<std::string>(6, "4")));
  // ソ is 83 5C in CP932, so a backslash byte stands right before the closing quote of the
  // definition. The last element is checked, which also shows that the text was copied past
  // element 0.
  EXPECT_ELEMENT(r, "names", 1, "ソ");
  EXPECT_VAR(r, "mine", "11");
  ASSERT_NE(Var(r, "dyn"), nullptr);
  // The first size is the value of seven at the moment the definition runs, not a constant known
  // to the compiler.
  EXPECT_EQ(Var(r, "dyn")->dims, (std::vector<int64_t>{7, 2}));
  // The initial value is computed as well: 7 * 3 = 21, stored in each element.
  EXPECT_ELEMENT(r, "dyn", 0, "21");
  // The last index runs fastest, so dyn[6][1] is flat element 6 * 2 + 1 = 13, the last of 14. It
  // alone received the extra 1.
  EXPECT_ELEMENT(r, "dyn", 13, "22");
  EXPECT_ELEMENT(r, "fdyn", 1, "1.5");
  // Element 0 keeps the computed initial text, so the append to sdyn[2] changed one element and
  // not a text shared by all three.
  EXPECT_ELEMENT(r, "sdyn", 0, "a7");
  EXPECT_ELEMENT(r, "sdyn", 2, "a7表");
  // defined again on every pass: the last definition counts
  ASSERT_NE(Var(r, "again"), nullptr);
  // sys_loop_counter counts from 1, so the three passes define sizes 2, 3 and 4 with the values 1,
  // 2 and 3. Elements kept from an earlier pass would show up as a 1 or 2 among the values.
  EXPECT_EQ(Var(r, "again")->dims, (std::vector<int64_t>{4}));
  EXPECT_EQ(Var(r, "again")->values, (std::vector<std::string>(4, "3")));
  EXPECT_VAR(r, "again_size", "4");
  // CP932: the backslash trail byte of the first character is no escape
  EXPECT_VAR(r, "glen", "4");
  // The code of a two-byte character is its lead byte times 256 plus its trail byte: 表 is 95 5C,
  // which gives 38236.
  EXPECT_VAR(r, "gcode", std::to_string(0x95 * 256 + 0x5C));
  // Written through the reference and then increased through it, 41 + 1, so the reference works
  // for reading and writing in one statement.
  EXPECT_VAR(r, "target", "42");
  EXPECT_VAR(r, "via", "42");
  // With a reference the first index chooses the variable and the second one its element, so this
  // write must land in tarr[2].
  EXPECT_ELEMENT(r, "tarr", 2, "9");
  EXPECT_VAR(r, "via_el", "10");
  EXPECT_VAR(r, "tdbl", "2.5");
  EXPECT_VAR(r, "via_d", "5");
  EXPECT_VAR(r, "ttxt", "表示");
  // The type numbers are 1 for integer, 2 for double and 3 for text. The array starts at -1, which
  // is none of them.
  EXPECT_ELEMENT(r, "kinds", 0, "1");
  EXPECT_ELEMENT(r, "kinds", 1, "2");
  EXPECT_ELEMENT(r, "kinds", 2, "3");
  // the other script's own variables start with their values when it is first entered
  EXPECT_VAR(r, "libc", "102");
  // Two calls take the counter from 100 to 101 to 102. Had the second gosub set up the script's
  // variables again, both this and the returned value would be 101.
  EXPECT_VAR(r, "calls", "102");
  EXPECT_VAR(r, "ltext", "能\\!!");
}

// Arrays of all eight dimensions up to the 4000000-element limit, call
// parameters changed in place, and a task that returns from inside a loop.
TEST_F(ScenarioTest, EightDimensionsParametersInPlaceAndTaskReturns) {
  // The cube has 2 to the power of 7, times 3, that is 384 elements. The limit array is 4000 *
  // 1000, exactly the largest element count allowed, so a check that refused the limit itself
  // would fail here.
  std::string src =
      "global int cube[2][2][2][2][2][2][2][3] = 1\n"
      "global int three = 3\n"
      "global int got = 0\n"
      "global double gotd = 0\n"
      "global int worker_runs = 0\n"
      "global int worker_alive = -1\n"
      "global int limit_size = 0\n"
      "*SYSTEM_START\n"
      "cube[1][1][1][1][1][1][1][2] = 5\n"
      "cube[0][0][0][0][0][0][1][0] += three\n"
      "int limit[4000][1000] = 2\n"
      "limit[3999][999] += 1\n"
      "CHAR_INFO var=limit result=limit_size dim1=1\n"
      "gosub *bump(10, 1.5)\n"
      "got = sys_ret_int[1]\n"
      "gotd = sys_ret_double[1]\n"
      "TASK name='w' label=*worker\n"
      "WAIT frames=4\n"
      "TASK_INFO name='w' var=worker_alive exists=1\n"
      "*idle\nWAIT frames=1\ngoto *idle\n"
      "*bump\n"
      "sys_param_int[1] += 5\n"
      "sys_param_int[1] *= 2\n"
      "sys_param_double[1] /= 2\n"
      "return sys_param_int[1], sys_param_double[1]\n"
      "*worker\n"
      "loop\n"
      "  worker_runs += 1\n"
      "  if worker_runs == 2\n"
      "    return\n"
      "  endif\n"
      "  WAIT frames=1\n"
      "endloop\n";
  RunResult r = CompileAndRun("dims", {{"main.kvs", src}}, 6);
  // The pointer is null when the dump has no such variable, so the ASSERT must stop the test
  // before the pointer is used. The element count is asserted too, since the indices below rely on
  // it.
  const DumpedVariable* cube = Var(r, "cube");
  ASSERT_NE(cube, nullptr);
  EXPECT_EQ(cube->dims, (std::vector<int64_t>{2, 2, 2, 2, 2, 2, 2, 3}));
  ASSERT_EQ(cube->values.size(), 384u);
  EXPECT_EQ(cube->values[383], "5");
  // cube[0][0][0][0][0][0][1][0] is flat element 1 * 3 + 0 = 3, and 1 + three gives 4.
  EXPECT_EQ(cube->values[3], "4");
  // The neighbour of the last element keeps its initial value, so the write of 5 touched one
  // element only.
  EXPECT_EQ(cube->values[382], "1");
  EXPECT_VAR(r, "limit_size", "4000");
  const DumpedVariable* limit = Var(r, "limit");
  ASSERT_NE(limit, nullptr);
  ASSERT_EQ(limit->values.size(), 4000000u);
  EXPECT_EQ(limit->values.back(), "3");
  // This is limit[3998][999], the same column one row earlier: 3998 * 1000 + 999. It still holds
  // the initial 2, while the last element went from 2 to 3.
  EXPECT_EQ(limit->values[3998999], "2");
  // The subroutine works on its parameters as on ordinary variables: (10 + 5) * 2 = 30, and 1.5 /
  // 2 = 0.75 for the double.
  EXPECT_VAR(r, "got", "30");
  EXPECT_VAR(r, "gotd", "0.75");
  // The worker counts 1, waits a frame, counts 2 and returns from within the if inside the loop. A
  // return that left only the loop's block would let the count go on rising.
  EXPECT_VAR(r, "worker_runs", "2");
  // The start value is -1, so this 0 was written by TASK_INFO and means that the task no longer
  // exists after its return.
  EXPECT_VAR(r, "worker_alive", "0");
}

// The command line after "--" reaches the scripts, converted to CP932.
TEST_F(ScenarioTest, ScriptArgumentsFromTheCommandLine) {
  std::string src =
      "global int n = -1\n"
      "global string a[4] = '?'\n"
      "global int same = -1\n"
      "*SYSTEM_START\n"
      "n = sys_arg_count\n"
      "a[0] = sys_args[0]\n"
      "a[1] = sys_args[1]\n"
      "a[2] = sys_args[2]\n"
      "a[3] = sys_args[4]\n"
      "same = sys_args[2] == '表示'\n"
      "*idle\nWAIT frames=1\ngoto *idle\n";
  // Compiling and running are separate steps here because the program needs arguments of its own,
  // given to Run as the last list.
  ASSERT_EQ(Compile("args", {{"main.kvs", src}}), 0) << compile_err_;
  RunResult r = Run("args", 2, {}, {"--", "alpha", "表示", "x y"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The count covers the three arguments after "--" and leaves out the program, although
  // sys_args[0] holds its path. "x y" with its space stays one argument, otherwise this would be
  // 4.
  EXPECT_VAR(r, "n", "3");
  EXPECT_ELEMENT(r, "a", 0, Bin("kavro"));
  EXPECT_ELEMENT(r, "a", 1, "alpha");
  EXPECT_ELEMENT(r, "a", 2, "表示");
  // The valid indices are 0 to 3, so sys_args[4] lies past the last argument. It reads as an empty
  // text that replaces the '?', and the run does not stop.
  EXPECT_ELEMENT(r, "a", 3, "");
  // The comparison happens inside the script against a CP932 literal, so an argument left in UTF-8
  // would give 0.
  EXPECT_VAR(r, "same", "1");
}

// The ARRAY command on texts (CP932 characters counted as one) and on lists.
TEST_F(ScenarioTest, ArrayCommandOnTextsAndLists) {
  // Each ARRAY line writes to a target of its own, except for the three changes to list, which
  // build on one another in the order written.
  std::string src =
      "global string s = 'Hello 表示 abc'\n"
      "global string up = ''\n"
      "global string wide = ''\n"
      "global string narrow = ''\n"
      "global string part = ''\n"
      "global string cut = ''\n"
      "global int list[4] = 0\n"
      "global string numtext = ''\n"
      "global int parsed = 0\n"
      "global double pd = 0\n"
      "global int seven = 7\n"
      "global string hex = '0x1F'\n"
      "global string dtext = '2.5'\n"
      "global int chars = 0\n"
      "*SYSTEM_START\n"
      "ARRAY a=s b=up upper=1\n"
      "ARRAY a=s b=part copy_range=1 start=6 count=2\n"
      "ARRAY a=s b=cut remove_range=1 start=0 count=6\n"
      "list[0] = 1\nlist[1] = 2\nlist[2] = 3\nlist[3] = 4\n"
      "ARRAY a=list insert=1\n"
      "ARRAY a=list erase=0\n"
      "ARRAY a=list resize+=2\n"
      "ARRAY a=seven b=numtext convert=1\n"
      "ARRAY a=hex b=parsed convert=1\n"
      "ARRAY a=dtext b=pd convert=1\n"
      "ARRAY a=s b=wide wide=1\n"
      "ARRAY a=wide b=narrow narrow=1\n"
      "CHAR_INFO var=wide result=chars length=1\n"
      "*idle\nWAIT frames=1\ngoto *idle\n";
  RunResult r = CompileAndRun("array", {{"main.kvs", src}}, 2);
  EXPECT_VAR(r, "up", "HELLO 表示 ABC");
  // "Hello " takes the characters 0 to 5, so start=6 count=2 picks the two kanji. Counted in
  // bytes, the same range would give 表 alone.
  EXPECT_VAR(r, "part", "表示");
  EXPECT_VAR(r, "cut", "表示 abc");
  ASSERT_NE(Var(r, "list"), nullptr);
  // Insert and erase keep the size: 1 2 3 4 becomes 1 0 2 3 with the 4 pushed out, erasing element
  // 0 gives 0 2 3 0, and resize+=2 adds two more zeros.
  EXPECT_EQ(Var(r, "list")->values, (std::vector<std::string>{"0", "2", "3", "0", "0", "0"}));
  EXPECT_VAR(r, "numtext", "7");
  // The 0x prefix is understood by the conversion: 1 * 16 + 15 = 31.
  EXPECT_VAR(r, "parsed", "31");
  EXPECT_VAR(r, "pd", "2.5");
  // Letters and spaces become their full-width forms, while the kanji, already wide, stay as they
  // are. Narrowing the result must then lead back to the starting text.
  EXPECT_VAR(r, "wide", "Ｈｅｌｌｏ　表示　ａｂｃ");
  EXPECT_VAR(r, "narrow", "Hello 表示 abc");
  // 5 letters, a space, 2 kanji, a space and 3 letters are 12 characters. In the widened text each
  // takes two bytes, so a byte count would give 24.
  EXPECT_VAR(r, "chars", "12");
}

// Variable numbers above 32767 (the tokens carry them as 16-bit values).
TEST_F(ScenarioTest, VariableNumbersAbove32767) {
  std::ostringstream src;
  // Each variable starts with its own index as its value, so a token that reached the wrong
  // variable gives a wrong number instead of passing unnoticed.
  for (int i = 0; i < 33000; ++i) src << "global int v" << i << " = " << i << "\n";
  src << "global double dd[2]\n"
         "global string ss = ''\n"
         "*SYSTEM_START\n"
         "v32999 += v32768 + 1\n"
         "dd[1] = v32990 * 0.5\n"
         "ss = str(v32770)\n"
         "*idle\nWAIT frames=1\ngoto *idle\n";
  RunResult r = CompileAndRun("many-vars", {{"main.kvs", src.str()}}, 2);
  // Reads v32768 and writes v32999. Taken as signed 16-bit values, both numbers would turn
  // negative, 32768 into -32768.
  EXPECT_VAR(r, "v32999", std::to_string(32999 + 32768 + 1));
  // 32767 is the largest number that is the same signed or unsigned, the last one before the two
  // readings part.
  EXPECT_VAR(r, "v32767", "32767");
  EXPECT_ELEMENT(r, "dd", 1, "16495");
  EXPECT_VAR(r, "ss", "32770");
}

// MATH with values as the compiler writes them: integer and double values,
// two operands, texts.
TEST_F(ScenarioTest, MathFunctionsOfCompiledValues) {
  std::string src =
      "global int i = -1\n"
      "global int seven = 7\n"
      "global double c = 0\n"
      "global double pw = 0\n"
      "global double at = 0\n"
      "global double sq = 0\n"
      "global int rnd = -1\n"
      "global int crc = 0\n"
      "global int calc = 0\n"
      "*SYSTEM_START\n"
      "MATH var=i p=-5 - seven abs=1\n"
      "MATH var=c p=0 cos=1\n"
      "MATH var=pw p=2 q=seven + 3 pow=1\n"
      "MATH var=at p=1 q=1.0 atan2=1\n"
      "MATH var=sq p=seven / 2 value=1\n"
      "MATH var=rnd p=3 q=seven - 4 random=1\n"
      "MATH var=crc text='123456789' crc32=1\n"
      "MATH var=calc text='2 + 3 * (4 - 1' calc=1\n"
      "*idle\nWAIT frames=1\ngoto *idle\n";
  RunResult r = CompileAndRun("math", {{"main.kvs", src}}, 2);
  // The whole expression after p= is the operand: -5 - 7 = -12, made positive by abs.
  EXPECT_VAR(r, "i", "12");
  EXPECT_VAR(r, "c", "1");
  // Both operands are used, the second one computed at run time: 2 to the power of 7 + 3.
  EXPECT_VAR(r, "pw", "1024");
  EXPECT_VAR(r, "at", DoubleText(std::atan2(1.0, 1.0)));
  EXPECT_VAR(r, "sq", "3");  // no double in it: computed in integers
  // Both limits come out as 3, so the random number has a single possible value and the test stays
  // repeatable.
  EXPECT_VAR(r, "rnd", "3");
  // The standard check value of CRC-32 for the digits 1 to 9.
  EXPECT_VAR(r, "crc", std::to_string(0xCBF43926u));
  // The bracket is left open in the text, and the end of the text closes it: 2 + 3 * (4 - 1) = 11.
  EXPECT_VAR(r, "calc", "11");
}

// Resetting global variables by their save groups: group 0 always, the
// selected groups per type, never a script's own variables.
TEST_F(ScenarioTest, ResetGlobalVariablesByGroup) {
  // Each variable gets a new value first, and the reset then selects only integer group 1 and text
  // group 3. What still has its new value afterwards was left out of the reset.
  std::string src =
      "global int g0 = 1\n"
      "global int g1 group 1 = 2\n"
      "global int g2 group 2 = 3\n"
      "global double d1 group 1 = 1.5\n"
      "global string s1 group 1 = 'a'\n"
      "global string s3 group 3 = '表\\\\'\n"
      "global int arr[3] group 1 = 4\n"
      "local int mine group 1 = 7\n"
      "*SYSTEM_START\n"
      "g0 = 10\ng1 = 20\ng2 = 30\nd1 = 2.5\ns1 = 'x'\ns3 = 'y'\nmine = 70\n"
      "ARRAY a=arr resize=5\narr[4] = 9\narr[0] = 9\n"
      "ARRAY reset=1 int_group1=1 str_group3=1\n"
      "*idle\nWAIT frames=1\ngoto *idle\n";
  RunResult r = CompileAndRun("reset", {{"main.kvs", src}}, 2);
  // Defined without a group, so it belongs to group 0 and is reset although the command does not
  // mention it.
  EXPECT_VAR(r, "g0", "1");
  EXPECT_VAR(r, "g1", "2");
  EXPECT_VAR(r, "g2", "30");
  // Group 1 was selected for integers alone, so the double and the text of the same number keep
  // their changed values.
  EXPECT_VAR(r, "d1", "2.5");
  EXPECT_VAR(r, "s1", "x");
  EXPECT_VAR(r, "s3", "表\\");
  // A local variable in integer group 1, the selected one, still holds 70.
  EXPECT_VAR(r, "mine", "70");
  // re-created from its definition: size and value
  ASSERT_NE(Var(r, "arr"), nullptr);
  EXPECT_EQ(Var(r, "arr")->values, (std::vector<std::string>(3, "4")));
}

// The main task may start in any script: that script's own variables exist
// from the start, and another script's when a task first enters it.
TEST_F(ScenarioTest, StartInALaterScriptWithItsOwnVariables) {
  // The ticker task and the gosub from the other script work on one and the same helper_calls. It
  // starts at 40, two ticker passes add 200 and the call adds 1, which makes the 241 expected
  // below. A copy for each task would return 41.
  std::string a_src =
      "local int helper_calls = 40\n"
      "*count\n"
      "helper_calls += 1\n"
      "return helper_calls\n"
      "*ticker\n"
      "loop\n  helper_calls += 100\n  WAIT frames=1\nendloop\n";
  std::string z_src =
      "local int start_value = 5\n"
      "local string greeting = '表示'\n"
      "global int seen = -1\n"
      "global int counted = -1\n"
      "*SYSTEM_START\n"
      "seen = start_value\n"
      "greeting += '!'\n"
      "TASK name='t' label=*ticker\n"
      "WAIT frames=2\n"
      "gosub *count\n"
      "counted = sys_ret_int[1]\n"
      "*idle\nWAIT frames=1\ngoto *idle\n";
  RunResult r = CompileAndRun("late-start", {{"a.kvs", a_src}, {"z.kvs", z_src}}, 4);
  // The first statement of the main task copies start_value, so the variable had its value before
  // any code of that script ran.
  EXPECT_VAR(r, "seen", "5");
  EXPECT_VAR(r, "greeting", "表示!");
  // the ticker entered the script first (frames 1 and 2), then the call
  EXPECT_VAR(r, "counted", "241");
}

// A file dropped on the window (scripted input) reaches the script in the
// frame it was dropped.
TEST_F(ScenarioTest, DroppedFileReachesTheScript) {
  // The script polls once a frame and leaves for *idle as soon as it sees a file, so later frames
  // cannot overwrite what it noted.
  std::string src =
      "global int cnt = -1\n"
      "global string f0 = ''\n"
      "global int frame_seen = -1\n"
      "*SYSTEM_START\n"
      "*wait\n"
      "if sys_dropped_count > 0\n"
      "  cnt = sys_dropped_count\n"
      "  f0 = sys_dropped_files[0]\n"
      "  frame_seen = sys_frame_count\n"
      "  goto *idle\n"
      "endif\n"
      "WAIT frames=1\n"
      "goto *wait\n"
      "*idle\nWAIT frames=1\ngoto *idle\n";
  ASSERT_EQ(Compile("drop", {{"main.kvs", src}}), 0) << compile_err_;
  const std::string input = dir_.Path() + "drop-input.txt";
  // A line of scripted input is the frame number, the event and its data. The path runs to the end
  // of the line, so its space needs no quotes.
  WriteText(input, "3 drop /tmp/some dir/表示.png\n");
  RunResult r = Run("drop", 6, {"--input", input});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_VAR(r, "cnt", "1");
  // The script sees the path with backslashes, as on Windows, and the kanji survive the way to
  // CP932 and back.
  EXPECT_VAR(r, "f0", "\\tmp\\some dir\\表示.png");
  EXPECT_VAR(r, "frame_seen", "3");
}

// One call shape: how many integer, double and text values, in the order
// written (kinds interleaved), and the base that makes its values unique.
struct Shape {
  int ints, doubles, texts;
};

// Generates one script from the table: each shape becomes a gosub with literal values and a *probe
// subroutine that adds up what it received and returns the sums. The expected sums are collected
// while the literals are written, so both sides come from the same loop.
TEST_F(ScenarioTest, CallsAndReturnsCarryUpTo16ValuesOfEachKind) {
  // counts that need the high bits of the double count, and full frames
  const Shape kShapes[] = {{16, 16, 16}, {0, 5, 0}, {1, 1, 1}, {3, 0, 2}, {0, 0, 16},
                           {0, 13, 1}, {2, 4, 0}, {16, 0, 0}, {0, 16, 0}, {5, 7, 9}};
  // Four parts that are joined in this order later: definitions, main code, probes and the two
  // fixed subroutines. The main code ends in the idle loop, which keeps it from running on into
  // the subroutines below it.
  std::ostringstream head, body, subs;
  head << "global int gi[" << std::size(kShapes) << "] = -1\n"
       << "global double gd[" << std::size(kShapes) << "] = -1\n"
       << "global string gt[" << std::size(kShapes) << "] = '?'\n"
       << "global int gg[" << std::size(kShapes) << "] = -1\n"
       << "global int ri = 0\nglobal double rd = 0\nglobal string rt = ''\nglobal int rg = 0\n"
       << "global int ri2 = 0\nglobal double rd2 = 0\nglobal string rt2 = ''\nglobal int rg2 = 0\n";
  body << "*SYSTEM_START\n";
  // What the probe of one shape has to return: a sum per kind, the texts joined in order, and the
  // number of values given.
  struct Want {
    int64_t ints = 0;
    double doubles = 0;
    std::string texts;
    int given = 0;
  };
  std::vector<Want> wants;
  for (size_t s = 0; s < std::size(kShapes); ++s) {
    const Shape& sh = kShapes[s];
    Want w;
    std::vector<std::string> values;
    int i = 0, d = 0, t = 0;
    // Takes one value of each kind in turn until all are used up. Shape 3, with 3 integers and 2
    // texts, is written as 301, 'e', 302, 'f', 303, so its probe must return 906, 5, 0 and "ef".
    while (i < sh.ints || d < sh.doubles || t < sh.texts) {
      if (i < sh.ints) {
        ++i;
        // With at most 16 values of a kind, steps of 100 keep the numbers of different calls
        // apart, so a value left over from an earlier call changes the sum.
        int64_t v = static_cast<int64_t>(s) * 100 + i;
        values.push_back(std::to_string(v));
        w.ints += v;
      }
      if (d < sh.doubles) {
        ++d;
        // The half makes the literal a double in the script. Halves are exact in binary, so the
        // sums have no rounding error and can be compared as text.
        double v = static_cast<double>(s) * 100 + d + 0.5;
        values.push_back(DoubleText(v));
        w.doubles += v;
      }
      if (t < sh.texts) {
        ++t;
        std::string v(1, static_cast<char>('a' + (s + t) % 26));
        values.push_back("'" + v + "'");
        w.texts += v;
      }
    }
    w.given = sh.ints + sh.doubles + sh.texts;
    wants.push_back(w);
    body << "gosub *probe" << s << "(";
    // The comma goes before each value but the first. No shape is empty, so the brackets hold at
    // least one value.
    for (size_t k = 0; k < values.size(); ++k) body << (k ? ", " : "") << values[k];
    body << ")\n"
         << "gi[" << s << "] = sys_ret_int[1]\n"
         << "gd[" << s << "] = sys_ret_double[1]\n"
         << "gt[" << s << "] = sys_ret_text[1]\n"
         << "gg[" << s << "] = sys_ret_int[2]\n";
    // the subroutine sums exactly the values its call gave
    auto sum = [&](const char* var, int n, const char* empty) {
      std::string e;
      for (int k = 1; k <= n; ++k) e += (k > 1 ? " + " : "") + std::string(var) + "[" + std::to_string(k) + "]";
      return n ? e : std::string(empty);
    };
    // Each given flag counts as 1, so the sum over all three kinds equals the number of values in
    // the call.
    std::string given = sum("sys_param_int_given", sh.ints, "");
    for (auto [var, n] : {std::pair{"sys_param_double_given", sh.doubles}, {"sys_param_text_given", sh.texts}}) {
      std::string more = sum(var, n, "");
      if (!more.empty()) given += (given.empty() ? "" : " + ") + more;
    }
    // The order matters for the integers: the sum comes first and is read back as sys_ret_int[1],
    // the given count second as sys_ret_int[2]. Double and text are numbered separately and are
    // both [1].
    subs << "*probe" << s << "\n"
         << "return " << sum("sys_param_int", sh.ints, "0") << ", " << (given.empty() ? "0" : given) << ", "
         << sum("sys_param_double", sh.doubles, "0.0") << ", " << sum("sys_param_text", sh.texts, "''") << "\n";
  }
  // returns of 16 values of each kind, and a shape with split double count
  std::ostringstream full;
  full << "*full\nreturn ";
  // For k from 1 to 16 this writes 3 to 48, 1.25 to 16.25 and 'B' to 'Q', one of each kind in
  // turn.
  for (int k = 1; k <= 16; ++k) full << k * 3 << ", " << DoubleText(k + 0.25) << ", '" << char('A' + k) << "'"
                                     << (k < 16 ? ", " : "\n");
  full << "*split\nreturn 1.5, 2.5, 3.5, 4.5, 5.5, 'x', 'y', 'z'\n";
  body << "gosub *full\n"
       << "ri = sys_ret_int[1] + sys_ret_int[8] + sys_ret_int[16]\n"
       << "rd = sys_ret_double[1] + sys_ret_double[16]\n"
       << "rt = sys_ret_text[1] + sys_ret_text[16]\n"
       << "rg = sys_ret_given[16] + sys_ret_int_given[16] + sys_ret_double_given[16] + sys_ret_text_given[16]\n"
       << "gosub *split\n"
       << "rd2 = sys_ret_double[1] + sys_ret_double[5]\n"
       << "rt2 = sys_ret_text[1] + sys_ret_text[3]\n"
       << "rg2 = sys_ret_double_given[5] + sys_ret_text_given[3]\n"
       << kIdle;
  std::string src = head.str() + body.str() + subs.str() + full.str();
  RunResult r = CompileAndRun("values", {{"main.kvs", src}}, 3);
  for (size_t s = 0; s < std::size(kShapes); ++s) {
    const Shape& sh = kShapes[s];
    SCOPED_TRACE("call with " + std::to_string(sh.ints) + " integers, " + std::to_string(sh.doubles) +
                 " doubles, " + std::to_string(sh.texts) + " texts");
    EXPECT_ELEMENT(r, "gi", s, std::to_string(wants[s].ints));
    EXPECT_ELEMENT(r, "gd", s, DoubleText(wants[s].doubles));
    EXPECT_ELEMENT(r, "gt", s, wants[s].texts);
    EXPECT_ELEMENT(r, "gg", s, std::to_string(wants[s].given));
  }
  // First, eighth and last integer of the full return: 1 * 3, 8 * 3 and 16 * 3.
  EXPECT_VAR(r, "ri", std::to_string(3 + 24 + 48));
  EXPECT_VAR(r, "rd", DoubleText(1.25 + 16.25));
  EXPECT_VAR(r, "rt", "BQ");
  // Four flags for position 16, one over all values and one for each kind, each of them 1.
  EXPECT_VAR(r, "rg", "4");
  // First and fifth double, 1.5 + 5.5. The three texts written after them must not disturb the
  // fifth.
  EXPECT_VAR(r, "rd2", "7");
  EXPECT_VAR(r, "rt2", "xz");
  EXPECT_VAR(r, "rg2", "2");
}

}  // namespace
}  // namespace kavro::scenario
