// A game shipped in packs: the compiled files packed by kpf, the loose kvbin
// folder removed, the game run from a pack in the game folder, from one in
// "pac", patched by an update pack, and as one executable with the pack
// appended. Every form must give the results of the loose files.
#include "scenario_fixture.h"

namespace kavro::scenario {
namespace {

constexpr const char* kMain =
    "global int score = 0\n"
    "global int ticks = 0\n"
    "global string who = ''\n"
    "global double speed = 1.5\n"
    "*SYSTEM_START\n"
    "TASK name='ticker' label=*ticker\n"
    "loop 4\n"
    "  score += BONUS\n"
    "endloop\n"
    "gosub *greet('表示')\n"
    "who = sys_ret_text[1]\n"
    "speed *= 2\n"
    "*idle\n"
    "WAIT frames=1\n"
    "goto *idle\n";

constexpr const char* kLib =
    "*greet\n"
    "return sys_param_text[1] + 'ソフト'\n"
    "*ticker\n"
    "loop\n"
    "  ticks += 1\n"
    "  WAIT frames=1\n"
    "endloop\n";

std::string MainWithBonus(int bonus) {
  std::string s = kMain;
  s.replace(s.find("BONUS"), 5, std::to_string(bonus));
  return s;
}

class PackScenario : public ScenarioTest {
 protected:
  // Packs the game folder's files (kvbin/...) into pack_path.
  void Pack(const std::string& folder, const std::string& pack_path) {
    std::string out, err;
    fs::create_directories(fs::path(pack_path).parent_path());
    ASSERT_EQ(RunProgram({Bin("kpf"), "create", pack_path, folder}, &out, &err), 0) << err;
  }
  void ExpectResults(const RunResult& r, const char* score) {
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(r.dumped) << r.err;
    EXPECT_VAR(r, "score", score);
    EXPECT_VAR(r, "ticks", "6");
    EXPECT_VAR(r, "who", "表示ソフト");
    EXPECT_VAR(r, "speed", "3");
  }
};

TEST_F(PackScenario, GameRunsFromPacksAsFromLooseFiles) {
  Sources sources{{"main.kvs", MainWithBonus(5)}, {"sub/lib.kvs", kLib}};
  ASSERT_EQ(Compile("game", sources), 0) << compile_err_;
  const std::string game = GameFolder("game");
  RunResult loose = Run("game", 6);
  ExpectResults(loose, "20");

  // the compiled files, packed elsewhere, then the loose folder removed
  const std::string staged = dir_.Path() + "staged/";
  fs::create_directories(staged);
  fs::copy(game + "kvbin", staged + "kvbin", fs::copy_options::recursive);
  const std::string pack = dir_.Path() + "data.kpf";
  Pack(staged, pack);
  fs::remove_all(game + "kvbin");
  {
    RunResult none = Run("game", 3);
    EXPECT_EQ(none.status, 1) << "a game without its compiled files must not start";
  }

  struct Place {
    const char* what;
    const char* path;  // below the game folder
  };
  const Place kPlaces[] = {{"a pack in the game folder", "data.kpf"}, {"a pack in pac", "pac/data.kpf"}};
  for (const Place& p : kPlaces) {
    SCOPED_TRACE(p.what);
    fs::create_directories(fs::path(game + p.path).parent_path());
    fs::copy_file(pack, game + p.path, fs::copy_options::overwrite_existing);
    RunResult packed = Run("game", 6);
    ExpectResults(packed, "20");
    EXPECT_EQ(packed.vars.size(), loose.vars.size());
    fs::remove(game + p.path);
  }
}

TEST_F(PackScenario, UpdatePackReplacesACompiledScript) {
  Sources sources{{"main.kvs", MainWithBonus(5)}, {"sub/lib.kvs", kLib}};
  ASSERT_EQ(Compile("game", sources), 0) << compile_err_;
  const std::string game = GameFolder("game");
  const std::string staged = dir_.Path() + "staged/";
  fs::create_directories(staged);
  fs::copy(game + "kvbin", staged + "kvbin", fs::copy_options::recursive);
  Pack(staged, game + "data.kpf");
  fs::remove_all(game + "kvbin");

  // the patched game differs in one constant of the main script only; its
  // script files sort in the same order, so only kvt00000... of main changes
  Sources patched{{"main.kvs", MainWithBonus(7)}, {"sub/lib.kvs", kLib}};
  ASSERT_EQ(Compile("patched", patched), 0) << compile_err_;
  const std::string patch = dir_.Path() + "patch/";
  fs::create_directories(patch + "kvbin");
  for (const auto& entry : fs::directory_iterator(GameFolder("patched") + "kvbin")) {
    std::string file = entry.path().filename().string();
    if (ReadText(entry.path().string()) != ReadText(staged + "kvbin/" + file))
      fs::copy_file(entry.path(), patch + "kvbin/" + file);
  }
  size_t changed = 0;
  for (const auto& entry : fs::directory_iterator(patch + "kvbin")) {
    (void)entry;
    ++changed;
  }
  ASSERT_GE(changed, 1u);
  RunResult before = Run("game", 6);
  ExpectResults(before, "20");
  Pack(patch, game + "pac/update1.kpf");
  RunResult after = Run("game", 6);
  ExpectResults(after, "28");
}

// Loose files come before packs, and the higher update pack before the
// lower: a game patched either way runs the patched script.
TEST_F(PackScenario, LooseFilesAndHigherUpdatesWin) {
  ASSERT_EQ(Compile("game", {{"main.kvs", MainWithBonus(5)}, {"sub/lib.kvs", kLib}}), 0) << compile_err_;
  ASSERT_EQ(Compile("v7", {{"main.kvs", MainWithBonus(7)}, {"sub/lib.kvs", kLib}}), 0) << compile_err_;
  ASSERT_EQ(Compile("v9", {{"main.kvs", MainWithBonus(9)}, {"sub/lib.kvs", kLib}}), 0) << compile_err_;
  const std::string game = GameFolder("game");
  const std::string main_script = "kvbin/kvt00000.kbn";
  ASSERT_NE(ReadText(game + main_script), ReadText(GameFolder("v7") + main_script)) << "main is script 0";
  const std::string staged = dir_.Path() + "staged/";
  fs::create_directories(staged);
  fs::copy(game + "kvbin", staged + "kvbin", fs::copy_options::recursive);
  Pack(staged, game + "data.kpf");
  fs::remove_all(game + "kvbin");
  for (const char* v : {"v7", "v9"}) {
    std::string patch = dir_.Path() + v + "-patch/kvbin/";
    fs::create_directories(patch);
    fs::copy_file(GameFolder(v) + main_script, patch + "kvt00000.kbn");
  }
  Pack(dir_.Path() + "v9-patch/", game + "pac/update2.kpf");
  Pack(dir_.Path() + "v7-patch/", game + "pac/update1.kpf");
  ExpectResults(Run("game", 6), "36");
  fs::create_directories(game + "kvbin");
  fs::copy_file(GameFolder("v7") + main_script, game + main_script);
  ExpectResults(Run("game", 6), "28");
}

// A byte damaged in the data of a pack (an entry or its repair record) is
// found by the checksum and mended from the parity; the game runs as before.
TEST_F(PackScenario, DamagedPackByteIsRepairedOnTheFly) {
  ASSERT_EQ(Compile("game", {{"main.kvs", MainWithBonus(5)}, {"sub/lib.kvs", kLib}}), 0) << compile_err_;
  const std::string game = GameFolder("game");
  const std::string staged = dir_.Path() + "staged/";
  fs::create_directories(staged);
  fs::copy(game + "kvbin", staged + "kvbin", fs::copy_options::recursive);
  const std::string pack = dir_.Path() + "data.kpf";
  std::string out, err;
  ASSERT_EQ(RunProgram({Bin("kpf"), "create", "--level", "0", pack, staged}, &out, &err), 0) << err;
  fs::remove_all(game + "kvbin");
  const std::string intact = ReadText(pack);
  ASSERT_GT(intact.size(), 64u);
  const size_t table = static_cast<uint8_t>(intact[12]) | static_cast<uint8_t>(intact[13]) << 8 |
                       static_cast<uint8_t>(intact[14]) << 16 | static_cast<size_t>(static_cast<uint8_t>(intact[15])) << 24;
  const size_t data_start = 32 + table;
  ASSERT_LT(data_start, intact.size());
  for (int k = 0; k < 5; ++k) {
    size_t at = data_start + (intact.size() - data_start - 1) * static_cast<size_t>(k) / 4;
    SCOPED_TRACE("byte " + std::to_string(at) + " of " + std::to_string(intact.size()));
    std::string damaged = intact;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
    WriteText(game + "data.kpf", damaged);
    ExpectResults(Run("game", 6), "20");
  }
}

// The game's configuration as kavroc compiles it and the engine reads it:
// window size, debug mode, the number kept for scripts, and frames run on a
// game thread giving the same results as on the main thread.
TEST_F(PackScenario, GameConfigurationReachesTheEngine) {
  struct Case {
    const char* what;
    std::string config;
    int width, height;
    const char* debug;
    const char* number;
  };
  const Case kCases[] = {
      {"small window", "title = 小さい\nwidth = 320\nheight = 240\n", 320, 240, "0", "0"},
      {"debug mode on a game thread",
       "title = debug\nwidth = 640\nheight = 480\ndebug = 1\ngame_thread = 1\nscript_number = 77\n", 640, 480, "1", "77"},
  };
  Sources sources{{"main.kvs", std::string(
                                   "global int dbg = -1\n"
                                   "global int kept = -1\n") +
                                   MainWithBonus(5).replace(MainWithBonus(5).find("*SYSTEM_START\n"), 14,
                                                            "*SYSTEM_START\ndbg = sys_debug_mode\n"
                                                            "kept = sys_totals_number\n")},
                  {"sub/lib.kvs", kLib}};
  int game = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string name = "cfg" + std::to_string(game++);
    ASSERT_EQ(Compile(name, sources, c.config), 0) << compile_err_;
    std::string shots = dir_.Path() + name + "-shots";
    RunResult r = Run(name, 6, {"--dump-screen", shots});
    ExpectResults(r, "20");
    EXPECT_VAR(r, "dbg", c.debug);
    EXPECT_VAR(r, "kept", c.number);
    std::string png = ReadText(shots + "/screen.png");
    ASSERT_GE(png.size(), 24u);
    auto be32 = [&](size_t at) {
      return static_cast<int>(static_cast<uint8_t>(png[at]) << 24 | static_cast<uint8_t>(png[at + 1]) << 16 |
                              static_cast<uint8_t>(png[at + 2]) << 8 | static_cast<uint8_t>(png[at + 3]));
    };
    EXPECT_EQ(be32(16), c.width);
    EXPECT_EQ(be32(20), c.height);
  }
}

// A game with its own script key (kavro.cfg in the sources) compiled into
// another folder runs there, loose and from a pack.
TEST_F(PackScenario, GameWithItsOwnScriptKey) {
  Sources sources{{"main.kvs", MainWithBonus(5)}, {"sub/lib.kvs", kLib}, {"kavro.cfg", "script_key = 5EC0DE01\n"}};
  ASSERT_EQ(Compile("keyed", sources), 0) << compile_err_;
  const std::string game = GameFolder("keyed");
  ASSERT_TRUE(fs::exists(game + "kavro.cfg"));
  ExpectResults(Run("keyed", 6), "20");
  const std::string staged = dir_.Path() + "staged/";
  fs::create_directories(staged);
  fs::copy(game + "kvbin", staged + "kvbin", fs::copy_options::recursive);
  Pack(staged, game + "data.kpf");
  fs::remove_all(game + "kvbin");
  ExpectResults(Run("keyed", 6), "20");
  fs::remove(game + "kavro.cfg");
  EXPECT_EQ(Run("keyed", 3).status, 1) << "the default key does not fit";
}

TEST_F(PackScenario, OneFileGameFromAnAppendedPack) {
  Sources sources{{"main.kvs", MainWithBonus(3)}, {"sub/lib.kvs", kLib}};
  ASSERT_EQ(Compile("game", sources), 0) << compile_err_;
  const std::string pack = dir_.Path() + "data.kpf";
  Pack(GameFolder("game"), pack);
  const std::string exe = dir_.Path() + "mygame";
  std::string out, err;
  ASSERT_EQ(RunProgram({Bin("kpf"), "append", Bin("kavro"), pack, exe}, &out, &err), 0) << err;
  const std::string empty = dir_.Path() + "elsewhere/";
  fs::create_directories(empty);
  const std::string dump = dir_.Path() + "one-file.jsonl";
  RunResult r;
  r.status = RunProgram({exe, "--headless", "--frames", "6", "--dump-variables", dump, empty}, &r.out, &r.err);
  std::string error;
  r.dumped = fs::exists(dump) && ParseDump(ReadText(dump), &r.vars, &error);
  ExpectResults(r, "12");
}

}  // namespace
}  // namespace kavro::scenario
