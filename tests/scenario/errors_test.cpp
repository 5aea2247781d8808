// Mistakes in games: a run-time error stops the run with exit status 3 and
// shows the message of its number, prefixed with the script file and line
// of the failing command; a compile error names file, line and column and
// writes nothing.
#include <algorithm>
#include <cstdio>
#include <sstream>

#include "error_ids.h"
#include "scenario_fixture.h"

namespace kavro::scenario {
namespace {

// The message text of an error number with its printf arguments, UTF-8.
template <typename... Args>
std::string Message(int32_t number, Args... args) {
  const err::ErrorDef* def = err::FindError(number);
  // An unknown number yields a text that names it, so the comparison fails readably instead of
  // reading through a null pointer.
  if (!def) return "<no error " + std::to_string(number) + ">";
  std::string format(def->text);
  char buf[2048];
  // Without arguments the text is returned as it stands and never passes through printf, so a
  // percent sign in it stays untouched.
  if constexpr (sizeof...(Args) == 0) {
    return format;
  } else {
    // The arguments must have the types the format expects, since printf does no conversion
    // between integer widths; that is why one case below passes 0LL beside a plain 1. Results
    // longer than 2047 bytes are cut.
    std::snprintf(buf, sizeof buf, format.c_str(), args...);
    return buf;
  }
}

// The located text the engine shows for an error in a script command.
std::string Located(const std::string& file, int line, const std::string& message) {
  // Callers search the error output for this whole block, so file, line and message must appear
  // together, in this order and with these blank lines.
  return "[対象ファイル]\n" + file + "\n\n[場所]\n" + std::to_string(line) + " 行目\n\n[内容]\n\n" + message;
}

// The 1-based line of the source that holds the marker "; <- error".
int MarkedLine(const std::string& source) {
  // The marker starts with a semicolon, which makes it a comment to the script, so it can stand on
  // the failing line itself. Only the first marker counts; without one the result is -1, which
  // matches no real line.
  std::istringstream in(source);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n)
    if (line.find("; <- error") != std::string::npos) return n;
  return -1;
}

// Each case is compiled as its own game, run, and compared with the located message and with the
// dumped value of reached, which shows how far the script got.
TEST_F(ScenarioTest, RunTimeErrorsNameTheirNumberFileAndLine) {
  struct Case {
    const char* what;
    const char* file;  // the file holding the marked line
    std::string main_src, lib_src;
    std::string message;
    const char* reached;  // the value of `reached` at the stop
    // Only the case with the Japanese sub-folder sets this. The source path is written with a
    // slash, while the engine reports it with a backslash, so file and lib_path differ there.
    const char* lib_path = "lib.kvs";  // where the second script lies in the source folder
  };
  const std::string head =
      "global int arr[3] = 0\n"
      "global int zero = 0\n"
      "global int three = 3\n"
      "global int reached = 0\n"
      "global string word = '12a'\n"
      "*SYSTEM_START\n"
      "reached = 1\n";
  // Keeps the main task waiting, so that a script whose error fails to appear does not run off its
  // end.
  const std::string idle = "*idle\nWAIT frames=1\ngoto *idle\n";
  // Labels and values that the compiler could refuse are computed here, so the fault shows only at
  // run time: rate=zero compiles, while rate=0 is refused in the compile error test. The large
  // array has 3 * 1000 * 1334 = 4002000 elements, just over the limit. In the last case the first
  // call comes from the main script, so reached is 64 when the 65th nested call fails.
  const Case kCases[] = {
      {"an index past the last element", "main.kvs",
       head + "arr[2] = 5\narr[three] = 1 ; <- error\nreached = 2\n" + idle, "", Message(err::kErrIndexOutOfRange), "1"},
      {"an index read past the last element inside an expression", "main.kvs",
       head + "if 1\n  reached = arr[three - 1] + arr[three] ; <- error\nendif\nreached = 2\n" + idle, "",
       Message(err::kErrIndexOutOfRange), "1"},
      {"a computed label that does not exist", "main.kvs",
       head + "goto 'no' + 'where' ; <- error\nreached = 2\n" + idle, "",
       Message(err::kErrLabelNotFound, "nowhere"), "1"},
      {"a computed call target that does not exist, in the other script", "lib.kvs",
       head + "gosub *helper\nreached = 2\n" + idle, "*helper\nreached = 3\ngoto 'mis' + 'sing' ; <- error\n",
       Message(err::kErrLabelNotFound, "missing"), "3"},
      {"a text that is no number", "main.kvs", head + "reached = num(word) ; <- error\n" + idle, "",
       Message(err::kErrTextNotNumber), "1"},
      {"a return from the main task", "main.kvs", head + "return ; <- error\n", "",
       Message(err::kErrNoOpenBlock, "RETURN", "RETURN", "GOSUB"), "1"},
      {"ending a task that does not run", "main.kvs", head + "TASK_END name='ghost' ; <- error\n" + idle, "",
       Message(err::kErrTaskNotFound, "TASK_END", "ghost"), "1"},
      {"ending the main task", "main.kvs", head + "TASK_END name='SYSTEM' ; <- error\n" + idle, "",
       Message(err::kErrMainTaskEnd, "TASK_END"), "1"},
      {"a computed value below a parameter's range", "main.kvs",
       head + "FRAME_RATE rate=zero ; <- error\n" + idle, "",
       Message(err::kErrValueBelowMinimum, "FRAME_RATE", "rate", 0LL, 1), "1"},
      {"an index past the end in a task of the other script", "lib.kvs",
       head + "TASK name='worker' label=*worker\n" + idle,
       "; the worker\n*worker\nWAIT frames=2\nreached = 4\narr[three + zero] = 1 ; <- error\n",
       Message(err::kErrIndexOutOfRange), "4"},
      {"a run-time array of more than 4000000 elements", "main.kvs",
       head + "int huge[three * 1000][1334] = 1 ; <- error\n" + idle, "",
       Message(err::kErrTooManyElements, 4000000), "1"},
      {"an error in a script with a Japanese name in a sub-folder", "サブ\\表示.kvs",
       head + "gosub *sub\n" + idle, "*sub\nreached = 5\narr[three] = 1 ; <- error\n",
       Message(err::kErrIndexOutOfRange), "5", "サブ/表示.kvs"},
      {"calls nested too deep", "lib.kvs", head + "gosub *deeper\n" + idle,
       "*deeper\nreached += 1\ngosub *deeper ; <- error\n", Message(err::kErrNestingTooDeep, "GOSUB", "GOSUB", 64), "64"},
  };
  int game = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Sources sources{{"main.kvs", c.main_src}};
    // An empty second source means the game has only main.kvs.
    if (!c.lib_src.empty()) sources.push_back({c.lib_path, c.lib_src});
    std::string name = "error" + std::to_string(game++);
    // A failed ASSERT leaves the whole test, so the cases after it do not run; the EXPECT checks
    // below let the loop go on.
    ASSERT_EQ(Compile(name, sources), 0) << compile_err_;
    RunResult r = Run(name, 5);
    EXPECT_EQ(r.status, 3) << r.err;
    // Any file name other than main.kvs selects the second source, including the one in the
    // sub-folder.
    int line = MarkedLine(std::string(c.file) == "main.kvs" ? c.main_src : c.lib_src);
    EXPECT_NE(r.err.find(Located(c.file, line, c.message)), std::string::npos)
        << "want:\n" << Located(c.file, line, c.message) << "\ngot:\n" << r.err;
    // The variable check below reads this dump, so it has to exist first.
    ASSERT_TRUE(r.dumped) << "the variables are dumped after a stop too";
    EXPECT_VAR(r, "reached", c.reached);
  }
}

TEST_F(ScenarioTest, RunTimeErrorStopsBeforeTheNextCommand) {
  // the failing command leaves its target alone and nothing after it runs;
  // the dump still shows the state at the stop
  std::string src =
      "global int arr[2] = 7\n"
      "global int two = 2\n"
      "global int after = 0\n"
      "*SYSTEM_START\n"
      "arr[1] = 8\n"
      "arr[two] = 9 ; <- error\n"
      "after = 1\n"
      "*idle\nWAIT frames=1\ngoto *idle\n";
  ASSERT_EQ(Compile("stop", {{"main.kvs", src}}), 0) << compile_err_;
  RunResult r = Run("stop", 5);
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find(Located("main.kvs", MarkedLine(src), Message(err::kErrIndexOutOfRange))), std::string::npos)
      << r.err;
  ASSERT_TRUE(r.dumped);
  // 7 is the starting value and 8 was written one line before the error, so the dump shows
  // finished work kept and the failed assignment of 9 landing in neither element.
  EXPECT_ELEMENT(r, "arr", 0, "7");
  EXPECT_ELEMENT(r, "arr", 1, "8");
  EXPECT_VAR(r, "after", "0");
}

// Damaged compiled files (cut short or with a flipped byte) end the run
// with a reported error or run on; the engine never crashes on them.
TEST_F(ScenarioTest, DamagedCompiledFilesNeverCrashTheEngine) {
  std::string src =
      "global int n = 0\n"
      "global string t = '表示'\n"
      "*SYSTEM_START\n"
      "loop 3\n  n += 1\nendloop\n"
      "gosub *f(1, 2.5, 'x')\n"
      "*idle\nWAIT frames=1\ngoto *idle\n"
      "*f\nreturn sys_param_int[1]\n";
  ASSERT_EQ(Compile("damaged", {{"main.kvs", src}}), 0) << compile_err_;
  const std::string kvbin = GameFolder("damaged") + "kvbin/";
  std::vector<std::string> files;
  // The names are collected before any file is rewritten, so the folder is not being changed while
  // it is walked.
  for (const auto& entry : fs::directory_iterator(kvbin)) files.push_back(entry.path().filename().string());
  // A directory iterator gives its entries in no fixed order; sorting makes every run take the
  // files in the same one.
  std::sort(files.begin(), files.end());
  // Guards against passing with little tested if the compiler wrote fewer files than expected.
  ASSERT_GE(files.size(), 8u);
  for (const std::string& file : files) {
    const std::string intact = ReadText(kvbin + file);
    struct Damage {
      std::string what, bytes;
      // Set only for the empty file. Other damage may hit bytes that this short run does not
      // depend on, so success is allowed there.
      bool must_fail;
    };
    std::vector<Damage> damages;
    damages.push_back({"empty", "", true});
    damages.push_back({"cut to half", intact.substr(0, intact.size() / 2), false});
    for (size_t at : {size_t{0}, size_t{9}, intact.size() / 3, intact.size() - 1}) {
      // Skips positions that a short file does not have. For an empty file size() - 1 wraps to the
      // largest size_t and is skipped here as well.
      if (at >= intact.size()) continue;
      std::string flipped = intact;
      // XOR with a nonzero value always changes the byte. The operands are widened to int, hence
      // the cast back to char.
      flipped[at] = static_cast<char>(flipped[at] ^ 0xA5);
      damages.push_back({"byte " + std::to_string(at) + " flipped", flipped, false});
    }
    for (const Damage& d : damages) {
      SCOPED_TRACE(file + ": " + d.what);
      WriteText(kvbin + file, d.bytes);
      RunResult r = Run("damaged", 3);
      // These are the exit statuses accepted as an orderly end; a process that dies in any other
      // way shows up as a different value.
      EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 3) << "status " << r.status << "\n" << r.err;
      if (d.must_fail) {
        EXPECT_NE(r.status, 0);
      }
      // A run may fail, but it has to say so: a nonzero status without the dialog text counts as a
      // silent failure.
      if (r.status != 0) {
        EXPECT_NE(r.err.find("[error dialog]"), std::string::npos) << "unreported failure:\n" << r.err;
      }
      // In a build with sanitizers their findings are printed to the error output. The undefined
      // behaviour checker can report a runtime error and let the program continue, so the exit
      // status alone would not reveal it.
      EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    }
    // Put back before the next file is damaged, so that each run has exactly one damaged file.
    WriteText(kvbin + file, intact);
  }
}

TEST_F(ScenarioTest, CompileErrorsNameFileLineAndColumnAndWriteNothing) {
  struct Case {
    const char* what;
    const char* file;
    std::string main_src, lib_src;
    const char* want;  // the start of one diagnostic line
  };
  // Columns count from 1 and point at the offending part, not at the start of the command. In the
  // first case goto fills columns 3 to 6 and the star is at 8, so the label name is reported at 9.
  // In d = seven % 2 the operator stands at 11. A missing start label belongs to no line, so only
  // its message is checked.
  const Case kCases[] = {
      {"an undefined label", "main.kvs", "*SYSTEM_START\nWAIT frames=1\n  goto *nowhere\n", "",
       "main.kvs:3:9: undefined label *nowhere"},
      {"an unfinished expression in the other file", "lib.kvs", "*SYSTEM_START\ngosub *f\n",
       "*f\nglobal int y\ny = (1 +\nreturn\n", "lib.kvs:3:"},
      {"an unknown command", "main.kvs", "*SYSTEM_START\nNO_SUCH_COMMAND a=1\n", "", "main.kvs:2:1: "},
      {"an unknown parameter", "main.kvs", "*SYSTEM_START\nWAIT seconds=1\n", "", "main.kvs:2:6: "},
      {"a constant outside a parameter's range", "main.kvs", "*SYSTEM_START\nFRAME_RATE rate=0\n", "",
       "main.kvs:2:"},
      {"a text assigned to a number", "main.kvs", "global int n\n*SYSTEM_START\nn = 'x'\n", "", "main.kvs:3:"},
      {"an integer-only operator in a value for a double", "main.kvs",
       "global double d\nglobal int seven = 7\n*SYSTEM_START\nd = seven % 2\n", "", "main.kvs:4:11: integer-only"},
      {"a double value for MATH abs, which the engine reads in integers", "main.kvs",
       "global double d\n*SYSTEM_START\nMATH var=d p=-2.5 abs=1\n", "", "main.kvs:3:14: MATH abs"},
      {"a fraction for a task's double argument, which arrives as an integer", "main.kvs",
       "global double h = 0.5\n*SYSTEM_START\nTASK name='t' label=*w d1=3 d2=h\n*w\n", "", "main.kvs:3:32: TASK d2"},
      {"no start label", "main.kvs", "global int n\nn = 1\n", "", "no label *SYSTEM_START"},
  };
  int game = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Sources sources{{"main.kvs", c.main_src}};
    if (!c.lib_src.empty()) sources.push_back({"lib.kvs", c.lib_src});
    // Every case gets a folder name of its own, so output from another case cannot be mistaken for
    // something this compile wrote.
    std::string name = "bad" + std::to_string(game++);
    EXPECT_NE(Compile(name, sources), 0);
    EXPECT_NE(compile_err_.find(c.want), std::string::npos) << "want " << c.want << " in:\n" << compile_err_;
    // Even when only one of two scripts is wrong, the output folder must not appear, so a broken
    // game leaves no half-written result.
    EXPECT_FALSE(fs::exists(GameFolder(name) + "kvbin")) << "something was written";
  }
}

}  // namespace
}  // namespace kavro::scenario
