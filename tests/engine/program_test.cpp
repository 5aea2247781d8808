// The kavro program as users and outside checks run it: games compiled by
// kavroc from small sources, run headless through the command line, judged
// by the exit status and the variable dump.
#include <fstream>
#include <sstream>

#include "engine/script_key.h"
#include "engine_fixture.h"

namespace kavro::engine::test {
namespace {

// Compiles small games and runs them, both in child processes, so no engine state passes from one
// run to the next. Game writes the source and a game.cfg, has kavroc build them into a folder and
// returns its path, which a test hands to Kavro among the command line arguments. DumpedValue then
// reads a variable from the file named by --dump-variables. What runs of one test do share is the
// temporary folder, so loops that reuse a dump path delete the file first.
std::string Bin(const char* name) { return std::string(KAVRO_BINARY_DIR) + "/bin/" + name; }

// The value of variable number n in a dump, as its JSON text ("" when absent).
std::string DumpedValue(const std::string& dump, int n) {
  std::ifstream in(dump);
  // The comma closes the number: without it, 100 would also match the line of variable 1000.
  std::string line, key = "{\"n\": " + std::to_string(n) + ",";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    size_t at = line.find("\"values\": [");
    if (at == std::string::npos) return {};
    // Skips the 11 characters of the searched text, so the result starts at the first value and
    // ends before the bracket.
    at += 11;
    return line.substr(at, line.find(']', at) - at);
  }
  return {};
}

// Derives from the plain gtest class, not from EngineTest, because the engine runs in another
// process and needs no reset here.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(Bin("kavro")) || !fs::exists(Bin("kavroc"))) GTEST_SKIP() << "kavro and kavroc are not built";
  }
  // Compiles the source text into a game folder; returns it ("" on failure).
  std::string Game(const std::string& name, const std::string& source, const std::string& key = "",
                   const std::string& more_config = "") {
    std::string src = dir_.Path() + name + "-src/";
    WriteText(src + "main.kvs", source);
    WriteText(src + "game.cfg", "title = " + name + "\nwidth = 320\nheight = 240\n" + more_config);
    // The trailing slash matters: callers append file names such as kavro.cfg directly to the
    // returned path.
    std::string out = dir_.Path() + name + "/";
    std::vector<std::string> argv{Bin("kavroc")};
    // With no key the option is left out altogether, so kavroc falls back to its default.
    if (!key.empty()) argv.insert(argv.end(), {"--script-key", key});
    argv.insert(argv.end(), {"-o", out, src});
    std::string ignored;
    if (platform::RunProcess(argv, &ignored) != 0) return {};
    return out;
  }
  int Kavro(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), Bin("kavro"));
    std::string ignored;
    return platform::RunProcess(args, out ? out : &ignored);
  }
  TempDir dir_;
};

// The counter is raised before the WAIT, so a run of N frames leaves N in it: 120 frames dump
// "120".
constexpr const char* kCounter =
    "global int frames = 0\n"
    "*SYSTEM_START\n"
    "loop\n"
    "  frames += 1\n"
    "  WAIT frames=1\n"
    "endloop\n";

TEST_F(ProgramTest, ExitStatusAndFrames) {
  std::string counter = Game("counter", kCounter);
  ASSERT_FALSE(counter.empty());
  // The main script ends: the SYSTEM task may not fall off its script.
  std::string falls_off = Game("falls-off", "*SYSTEM_START\nWAIT frames=2\n");
  ASSERT_FALSE(falls_off.empty());
  std::string empty = dir_.Path() + "empty/";
  fs::create_directories(empty);
  std::string input = dir_.Path() + "close-at-10.txt";
  // The close is handled before frame 10 runs its script, so the counter stays at 9; the second
  // line answers the question the close raises.
  WriteText(input, "10 close\n0 answer yes\n");
  std::string dump = dir_.Path() + "vars.jsonl";

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int want_status;
    const char* want_frames;  // the dumped counter, or nullptr
  };
  // The expected statuses are 0 for a normal end, 1 for a game that cannot be started, 2 for a bad
  // command line and 3 for a script error.
  const Case kCases[] = {
      {"120 frames", {"--headless", "--frames", "120", "--dump-variables", dump, counter}, 0, "120"},
      {"closed by the user at frame 10",
       {"--headless", "--frames", "1000", "--input", input, "--dump-variables", dump, counter}, 0, "9"},
      {"a script error ends the run", {"--headless", "--frames", "120", falls_off}, 3, nullptr},
      {"no kvbin", {"--headless", "--frames", "5", empty}, 1, nullptr},
      {"the wrong script key", {"--headless", "--frames", "5", "--script-key", "12345678", counter}, 1, nullptr},
      {"an unknown option", {"--headless", "--fast", counter}, 2, nullptr},
      {"the licence notice", {"--headless", counter, "/info"}, 0, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Without this, a run that wrote no dump could pass on the file of the case before; removing
    // an absent file is no error.
    fs::remove(dump);
    EXPECT_EQ(Kavro(c.args), c.want_status);
    if (c.want_frames) {
      EXPECT_EQ(DumpedValue(dump, 1000), c.want_frames);
    }
  }
}

TEST_F(ProgramTest, ScriptKeyOfTheGame) {
  std::string game = Game("keyed", kCounter, "ABCD1234");
  ASSERT_FALSE(game.empty());
  std::string dump = dir_.Path() + "vars.jsonl";
  // Must run before kavro.cfg is written below, since from then on the folder itself supplies the
  // key.
  EXPECT_EQ(Kavro({"--headless", "--frames", "3", game}), 1) << "the default key does not fit";
  // The key is given in lower case here and in upper case to kavroc; both must mean the same
  // number.
  EXPECT_EQ(Kavro({"--headless", "--frames", "3", "--script-key", "abcd1234", "--dump-variables", dump, game}), 0);
  EXPECT_EQ(DumpedValue(dump, 1000), "3");
  WriteText(game + "kavro.cfg", "script_key = 0xABCD1234\n");
  EXPECT_EQ(Kavro({"--headless", "--frames", "3", game}), 0) << "the game names its key";
}

TEST_F(ProgramTest, DebugModeOfTheConfigurationReachesTheScripts) {
  // d starts at -1, which neither pass of the loop expects, so a script that never made the
  // assignment cannot pass.
  const char* source =
      "global int d = -1\n"
      "*SYSTEM_START\n"
      "d = sys_debug_mode\n"
      "loop\n"
      "  WAIT frames=1\n"
      "endloop\n";
  std::string dump = dir_.Path() + "vars.jsonl";
  for (const char* debug : {"0", "1"}) {
    SCOPED_TRACE(testing::Message() << "debug = " << debug);
    std::string game = Game(std::string("debug") + debug, source, "", std::string("debug = ") + debug + "\n");
    ASSERT_FALSE(game.empty());
    fs::remove(dump);
    EXPECT_EQ(Kavro({"--headless", "--frames", "2", "--dump-variables", dump, game}), 0);
    EXPECT_EQ(DumpedValue(dump, 1000), debug);
  }
}

TEST_F(ProgramTest, HelpAndScreenDump) {
  std::string out;
  EXPECT_EQ(Kavro({"--help"}, &out), 0);
  EXPECT_NE(out.find("--frames N"), std::string::npos);
  std::string game = Game("shot", kCounter);
  ASSERT_FALSE(game.empty());
  std::string shots = dir_.Path() + "shots";
  EXPECT_EQ(Kavro({"--headless", "--frames", "2", "--dump-screen", shots, game}), 0);
  std::ifstream png(shots + "/screen.png", std::ios::binary);
  // Zeroed so that a missing or short file fails the comparison instead of reading leftover
  // memory. The letters PNG are bytes 1 to 3 of the signature, hence the offset of one.
  char sig[8] = {};
  png.read(sig, 8);
  EXPECT_EQ(std::string(sig + 1, 3), "PNG");
}

}  // namespace
}  // namespace kavro::engine::test
