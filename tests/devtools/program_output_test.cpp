// What the engine prints for authors: one line per error report (also in
// the debug log) and, with --trace-commands, one line per command.
#include "game_run_fixture.h"

namespace kavro::devtools {
namespace {

class ProgramOutput : public GameRun {};

// Every report becomes one line on standard error and in the debug log:
// number, severity word, file:line, the message without its header.
TEST_F(ProgramOutput, EveryReportIsOneLineOnStderrAndInTheLog) {
  Write("main.kvs", "*SYSTEM_START\nint a[2] = 1\na[5] = 3\nWAIT frames=1\n");
  std::string err;
  EXPECT_EQ(Run(&err), 3);
  const std::string want = "kavro: error 107010 (stop) at main.kvs:3: ";
  size_t at = err.find(want);
  ASSERT_NE(at, std::string::npos) << err;
  std::string line = err.substr(at, err.find('\n', at) - at);
  EXPECT_GT(line.size(), want.size()) << "the message follows";
  EXPECT_EQ(line.find("[", want.size()), std::string::npos) << "no header in the line: " << line;
  std::ifstream in(dir_ / "game" / "debuglog.txt");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find(line + "\n"), std::string::npos) << log.str();
  EXPECT_EQ(log.str().rfind("//", 0), 0u) << "the run's first write starts with the header";
}

TEST_F(ProgramOutput, TraceNamesFrameTaskPlaceAndCommand) {
  Write("main.kvs", "*SYSTEM_START\nint a = 1\nWAIT frames=1\na = 2\nloop\n  WAIT frames=1\nendloop\n");
  std::string err;
  ASSERT_EQ(Run(&err, "3", nullptr, {"--trace-commands"}), 0) << err;
  const char* want[] = {"trace: frame 1 task SYSTEM main.kvs:2 INT_VAR\n", "trace: frame 1 task SYSTEM main.kvs:3 WAIT\n",
                        "trace: frame 2 task SYSTEM main.kvs:4 LET\n"};
  size_t at = 0;
  for (const char* w : want) {
    size_t found = err.find(w, at);
    EXPECT_NE(found, std::string::npos) << "in order: " << w << err;
    if (found != std::string::npos) at = found;
  }
  std::string quiet;
  ASSERT_EQ(Run(&quiet), 0);
  EXPECT_EQ(quiet.find("trace:"), std::string::npos) << "off without the switch";
}

}  // namespace
}  // namespace kavro::devtools
