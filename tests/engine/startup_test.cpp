// Start-up: the order's failure exits, the switches, sound modes, the
// single-instance locks (with a second process), and the command line.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/cp932.h"
#include "engine_fixture.h"

namespace kavro::engine::test {
namespace {

// Runs whole engine starts on the headless backend and judges them by the started flag, State(),
// the last error, the backend's windows and dialogs, and what replaced hooks recorded. MakeGame
// builds the game folder, then Run or RunEngine takes the engine through start-up, frames and
// shutdown. Hooks must be set after ResetEngine, which drops those of the run before. Smaller
// tests call the path, version and command-line functions without any start. The single-instance
// tests hold locks in this process while another start, in the same process or a forked child,
// meets them.
class StartupTest : public EngineTest {};

TEST_F(StartupTest, GameFolderWithoutKvbinEndsWithTheLookupError) {
  TempDir dir;
  // Starts as the opposite of the expected value, so the check shows that the engine wrote it and
  // did not merely leave it alone.
  bool started = true;
  // A failed start still returns 0; the failure shows in start_failed and in the last error.
  EXPECT_EQ(Run(dir.Path(), 10, &started), 0);
  EXPECT_FALSE(started);
  EXPECT_TRUE(State().start_failed);
  EXPECT_EQ(LastReportedError(), kErrFileNotFound);
  EXPECT_FALSE(headless_->WindowExists(0));
  EXPECT_EQ(State().frame_count, 0u);
}

TEST_F(StartupTest, BadConfigurationEndsBeforeTheWindow) {
  TempDir dir;
  ConfigFields f;
  // One below the smallest accepted width of 128, so the decoder rejects the file while the rest
  // of the game is valid.
  f.width = 127;
  MakeGame(dir.Path(), f);
  bool started = true;
  Run(dir.Path(), 10, &started);
  EXPECT_FALSE(started);
  EXPECT_EQ(LastReportedError(), kErrConfigValueRange);
  // 640 is the width the headless backend reports for a window that was never created; the file's
  // 127 must not show up here.
  EXPECT_EQ(headless_->Window(0).width, 640) << "no window was created";
}

TEST_F(StartupTest, WindowFromTheConfiguration) {
  TempDir dir;
  ConfigFields f;
  f.width = 400;
  f.height = 300;
  f.title = Utf8ToCp932("テスト");
  f.show = 1;
  MakeGame(dir.Path(), f);
  // The checks sit in a hook because they concern the window while frames are running. The hook
  // has to be set before Run.
  Hooks().update_cursors = [] {
    // In a frame, after the first frame's show step.
    platform::HeadlessPlatform* h = platform::Headless();
    EXPECT_EQ(h->Window(0).width, 400);
    EXPECT_EQ(h->Window(0).height, 300);
    EXPECT_EQ(h->Window(0).title, Utf8ToCp932("テスト"));
    EXPECT_TRUE(h->WindowVisible(0)) << "shown after the first frame";
  };
  EXPECT_EQ(Run(dir.Path(), 3), 0);
  platform::HeadlessFrame frame = headless_->Frame(0);
  EXPECT_EQ(frame.count, 3u);
  ASSERT_EQ(frame.bgra.size(), 400u * 300u * 4u);
  EXPECT_EQ(frame.bgra[0], 0);
  EXPECT_EQ(frame.bgra[3], 0xFF) << "black, opaque, until layers draw";
  // No key was given in the options, so the engine must reach the same key as a direct lookup with
  // default options and this folder.
  EXPECT_EQ(State().script_key, kavro::engine::ResolveScriptKey(EngineOptions{}, dir.Path()));
}

TEST_F(StartupTest, ScreenFactsAndAScreenTooWide) {
  // A configuration of 0 x 0 takes the screen's size; a screen buffer wider
  // than 8192 is refused with its message and a fatal error, and the engine
  // ends without running a script pass.
  struct Case {
    const char* what;
    platform::DisplayInfo display;
    int32_t want_refresh;
    bool too_wide;
  };
  // The cases lie on both sides of two limits: 59 against 60 Hz, and 8192 against 8193 pixels. The
  // wide screens are only 64 high, which keeps the buffer for 8192 x 64 at 2 MB.
  const Case kCases[] = {
      {"1280 x 720 at 60 Hz", {1280, 720, 32, 60}, 60, false},
      {"a refresh rate below 60 is stored as -1", {1280, 720, 32, 59}, -1, false},
      {"8192 wide is allowed", {8192, 64, 32, 75}, 75, false},
      {"8193 wide is too wide", {8193, 64, 32, 60}, 60, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ResetEngine();
    platform::UseHeadless();
    // Fetched after UseHeadless, so the display is set on the backend that this case's start will
    // use.
    platform::HeadlessPlatform* h = platform::Headless();
    h->SetQuiet(true);
    h->SetDisplay(c.display);
    ClearLastReportedError();
    TempDir dir;
    ConfigFields f;
    f.width = 0;
    f.height = 0;
    MakeGame(dir.Path(), f);
    // Static so that a lambda without captures can count in it. A static is initialised only once,
    // hence the separate reset to 0 for each case.
    static int passes;
    passes = 0;
    Hooks().run_script_passes = [] {
      ++passes;
      return 0;
    };
    bool started = false;
    Run(dir.Path(), 3, &started);
    // The case that is too wide also counts as started: its refusal ends the engine through a
    // close request, not through a start-up failure.
    EXPECT_TRUE(started);
    EXPECT_EQ(State().screen.refresh_rate, c.want_refresh);
    EXPECT_EQ(State().windows[0].width, c.display.width);
    EXPECT_EQ(State().windows[0].height, c.display.height);
    std::vector<platform::HeadlessDialog> shown = h->Dialogs();
    if (c.too_wide) {
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].kind, platform::HeadlessDialog::kMessageBox);
      EXPECT_EQ(shown[0].text, Utf8ToCp932("ＣＧサイズが大きすぎます。X=8193, Y=64"));
      EXPECT_EQ(LastReportedError(), 100010);
      EXPECT_EQ(passes, 0) << "the fatal report ends the engine before any script pass";
      EXPECT_EQ(State().close_posts.load(), 1u);
    } else {
      EXPECT_TRUE(shown.empty());
      EXPECT_EQ(LastReportedError(), 0);
      // One script pass runs per frame, and Run was given a limit of three frames.
      EXPECT_EQ(passes, 3);
      // Four bytes per pixel without padding between rows: 1280 x 720 needs 3,686,400 bytes.
      EXPECT_EQ(State().windows[0].screen.size(),
                static_cast<size_t>(c.display.width) * static_cast<size_t>(c.display.height) * 4);
    }
  }
}

// A settings program that leaves its first argument in marker. The file
// appears whole (written aside, then renamed), so a reader polling for it
// never sees it empty.
std::string MarkerScript(const std::string& marker) {
  // The rename happens only if the write succeeded. The path stands between single quotes in the
  // shell text, so it must not contain one itself.
  return "#!/bin/sh\necho \"$1\" > '" + marker + ".part' && mv '" + marker + ".part' '" + marker + "'\n";
}

std::vector<std::string> g_captions;
// Collects the captions so that the test can check both the text and that it was set exactly once.
void RecordCaption(const char* caption) { g_captions.push_back(caption); }

TEST_F(StartupTest, SwitchesEndTheEngineWithoutAWindow) {
  TempDir dir;
  MakeGame(dir.Path());
  // A settings program that leaves a mark with its argument.
  std::string marker = dir.Path() + "settings-ran";
  WriteText(dir.Path() + "settings.sh", MarkerScript(marker));
  // The file is started as a program of its own, which needs the execute permission that WriteText
  // does not ask for.
  fs::permissions(dir.Path() + "settings.sh", fs::perms::owner_all);
  WriteText(dir.Path() + "kavro.cfg", "settings_program = " + dir.Path() + "settings.sh\n");

  struct Case {
    const char* arg;
    bool settings;
  };
  // The switch is recognised in any of these spellings, but the settings program receives "/kvcfg"
  // in small letters both times. "/INFO" starts no program and reports 100000 instead.
  const Case kCases[] = {{"/KvCfg", true}, {"/kvcfg", true}, {"/INFO", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.arg);
    ResetEngine();
    platform::UseHeadless();
    platform::Headless()->SetQuiet(true);
    ClearLastReportedError();
    // A marker left by the previous case would end the wait below at once and pass for this case's
    // result.
    fs::remove(marker);
    g_captions.clear();
    Hooks().set_error_caption = RecordCaption;
    EngineOptions o;
    o.lock_namespace = TestLockNamespace();
    o.program = "kavro";
    o.game_folder = dir.Path();
    o.switch_arg = c.arg;
    bool started = true;
    EXPECT_EQ(RunEngine(o, &started), 0);
    EXPECT_FALSE(started);
    EXPECT_FALSE(State().start_failed) << "a switch is not a failed start";
    EXPECT_EQ(platform::Headless()->Window(0).width, 640) << "no window was created";
    if (c.settings) {
      // RunEngine can return before the settings program has written its marker. The loop waits up
      // to 500 times 10 ms, five seconds, and leaves as soon as the file appears.
      for (int i = 0; i < 500 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ifstream in(marker);
      std::string arg;
      in >> arg;
      EXPECT_EQ(arg, "/kvcfg");
      EXPECT_EQ(LastReportedError(), 0);
    } else {
      EXPECT_EQ(LastReportedError(), 100000);
      ASSERT_EQ(g_captions.size(), 1u);
      EXPECT_EQ(g_captions[0], "License Information");
    }
  }
}

TEST_F(StartupTest, SettingsProgramNamedByTheGame) {
  TempDir dir;
  MakeGame(dir.Path());
  std::string marker = dir.Path() + "settings-ran";
  for (const char* rel : {"settings.sh", "tools/settings.sh"}) {
    WriteText(dir.Path() + rel, MarkerScript(marker));
    fs::permissions(dir.Path() + rel, fs::perms::owner_all);
  }
  struct Case {
    const char* what;
    std::string setting;
  };
  // A setting that is not absolute is looked up from the game folder, with or without a subfolder
  // in it, whatever the current directory of the process is.
  const Case kCases[] = {
      {"absolute", dir.Path() + "settings.sh"},
      {"a bare name in the game folder", "settings.sh"},
      {"relative to the game folder", "tools/settings.sh"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ResetEngine();
    platform::UseHeadless();
    platform::Headless()->SetQuiet(true);
    fs::remove(marker);
    // Rewritten for each case, since the setting is read from kavro.cfg during the run.
    WriteText(dir.Path() + "kavro.cfg", "settings_program = " + c.setting + "\n");
    EngineOptions o;
    o.lock_namespace = TestLockNamespace();
    o.game_folder = dir.Path();
    o.switch_arg = "/kvcfg";
    EXPECT_EQ(RunEngine(o), 0);
    // As above, the program runs beside the test, so its marker is awaited for at most five
    // seconds.
    for (int i = 0; i < 500 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(marker);
    std::string arg;
    in >> arg;
    EXPECT_EQ(arg, "/kvcfg");
  }
}

TEST_F(StartupTest, CommandLineTableHoldsNineStringsAtMost) {
  TempDir dir;
  MakeGame(dir.Path());
  // The Japanese argument comes first so that it is among those kept and its conversion from UTF-8
  // to CP932 can be seen.
  std::vector<std::string> ten = {"日本", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  struct Case {
    const char* what;
    std::string switch_arg;
    std::vector<std::string> args;
    std::vector<std::string> want;  // after the program name, CP932
  };
  // The program name takes one of the nine places, leaving eight. Without a switch these are "日本"
  // to "h"; a switch takes one of them, so the arguments then end at "g".
  const Case kCases[] = {
      {"no argument", "", {}, {}},
      {"ten arguments: the first eight", "", ten,
       {Utf8ToCp932("日本"), "b", "c", "d", "e", "f", "g", "h"}},
      {"the switch comes first", "/INFO", ten, {"/INFO", Utf8ToCp932("日本"), "b", "c", "d", "e", "f", "g"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ResetEngine();
    platform::UseHeadless();
    platform::Headless()->SetQuiet(true);
    EngineOptions o;
    o.lock_namespace = TestLockNamespace();
    o.program = "kavro";
    o.game_folder = dir.Path();
    o.frames = 1;
    o.switch_arg = c.switch_arg;
    o.script_args = c.args;
    RunEngine(o);
    std::vector<std::string> want{"kavro"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    // Also holds for "/INFO", which ends the engine without a window: the table is filled before
    // the switch is acted on.
    EXPECT_EQ(State().command_line, want);
  }
}

TEST_F(StartupTest, MissingSettingsProgramIsSilent) {
  TempDir dir;
  // The folder gets this one file and no game. The switch is handled before any game file is
  // needed, so the run still ends with no error and no dialog.
  WriteText(dir.Path() + "kavro.cfg", "settings_program = /nonexistent/kavro-settings-program\n");
  EngineOptions o;
  o.lock_namespace = TestLockNamespace();
  o.game_folder = dir.Path();
  o.switch_arg = "/kvcfg";
  EXPECT_EQ(RunEngine(o), 0);
  EXPECT_EQ(LastReportedError(), 0);
  EXPECT_TRUE(headless_->Dialogs().empty());
}

TEST_F(StartupTest, SoundModes) {
  struct Case {
    int32_t mode;
    bool sound_starts;
    bool want_started;
    uint8_t want_mode;
  };
  // Without a device, mode 1 goes on silently and becomes 0, while mode 2 ends the start and stays
  // 2. With a device, mode 2 becomes 1. Mode 0 stays 0.
  const Case kCases[] = {
      {0, true, true, 0}, {1, true, true, 1}, {1, false, true, 0}, {2, true, true, 1}, {2, false, false, 2},
  };
  TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << (c.sound_starts ? " with" : " without") << " a device");
    ResetEngine();
    platform::UseHeadless();
    ConfigFields f;
    f.sound = c.mode;
    MakeGame(dir.Path(), f);
    static bool starts;
    starts = c.sound_starts;
    // This hook reports success with 1 and failure with 0, the reverse of start_script_vm and its
    // neighbours, where 0 is success.
    Hooks().start_sound = [] { return starts ? 1 : 0; };
    bool started = false;
    Run(dir.Path(), 2, &started);
    EXPECT_EQ(started, c.want_started);
    EXPECT_EQ(State().sound_mode, c.want_mode);
  }
}

TEST_F(StartupTest, EngineTablesFailureClosesThroughRequestClose) {
  TempDir dir;
  MakeGame(dir.Path());
  // Any script start that returns non-zero counts as failed; the later steps must then lead to the
  // close and not to the frame loop.
  Hooks().start_script_vm = [](uint32_t) { return 1; };
  static int passes;
  passes = 0;
  Hooks().run_script_passes = [] {
    ++passes;
    return 0;
  };
  bool started = true;
  Run(dir.Path(), 5, &started);
  EXPECT_FALSE(started);
  // Exactly one close is posted. Together with the stop flag and the zero passes below it shows
  // that the failure takes the ordinary way out.
  EXPECT_EQ(State().close_posts.load(), 1u);
  EXPECT_EQ(StopRequested.load(), 1);
  EXPECT_EQ(passes, 0);
}

TEST_F(StartupTest, HooksRunInStartUpOrderAndShutdownStopsThreadsFirst) {
  TempDir dir;
  MakeGame(dir.Path());
  // Each hook appends its name here, so the one list shows the order across start-up and shutdown.
  // It is static and must be emptied before use.
  static std::vector<std::string> order;
  order.clear();
  EngineHooks& h = Hooks();
  h.mount_packs = [] { order.push_back("packs"); return 0; };
  h.compiler_link = [] { order.push_back("compiler"); return 0; };
  h.one_time_init = [] { order.push_back("once"); };
  h.publish_state = [] { order.push_back("config"); };
  h.create_object_trees = [] { order.push_back("trees"); };
  h.start_script_vm = [](uint32_t) { order.push_back("vm"); return 0; };
  // Also checks the argument: the 2 set in the options must arrive here unchanged, or the entry
  // gets a different text and the comparison fails.
  h.start_workers = [](int n) { order.push_back(n == 2 ? "workers" : "workers, not as asked"); return 0; };
  h.start_sound_thread = [] { order.push_back("sound thread"); return 0; };
  h.start_renderer = [] { order.push_back("renderer"); return 0; };
  h.stop_sound_thread = [] { order.push_back("~sound thread"); };
  // The stop flag has to be set before the workers are stopped; otherwise the entry differs from
  // the expected "~workers".
  h.stop_workers = [] { order.push_back(StopRequested ? "~workers" : "~workers without stop"); };
  h.dump_variables = [](const std::string&) { order.push_back("dump"); };
  h.stop_renderer = [] { order.push_back("~renderer"); };
  h.shutdown_script_vm = [] { order.push_back("~vm"); };
  EngineOptions o;
  o.lock_namespace = TestLockNamespace();
  o.game_folder = dir.Path();
  o.frames = 1;
  // Asks for the variable dump, so that its place in the shutdown can be checked.
  o.dump_variables = dir.Path() + "vars.jsonl";
  o.workers = 2;
  RunEngine(o);
  // The last five entries are the shutdown. The variables are dumped once the sound thread and
  // workers have stopped, and before the script VM that comes last is shut down.
  const std::vector<std::string> want = {"packs",        "compiler", "once",  "trees",     "config",
                                         "vm",           "workers",  "sound thread", "renderer",
                                         "~sound thread", "~workers", "dump",  "~renderer", "~vm"};
  EXPECT_EQ(order, want);
}

TEST_F(StartupTest, NoCompileSkipsTheCompilerLink) {
  TempDir dir;
  MakeGame(dir.Path());
  static int links;
  links = 0;
  Hooks().compiler_link = [] { ++links; return 0; };
  EngineOptions o;
  o.lock_namespace = TestLockNamespace();
  o.game_folder = dir.Path();
  o.frames = 1;
  o.no_compile = true;
  RunEngine(o);
  EXPECT_EQ(links, 0);
  // The second run uses the same options apart from the flag. The reset dropped the counting hook,
  // so it is set again; the counter itself carries on from 0 to 1.
  ResetEngine();
  platform::UseHeadless();
  Hooks().compiler_link = [] { ++links; return 0; };
  o.no_compile = false;
  RunEngine(o);
  EXPECT_EQ(links, 1);
}

std::vector<std::string> g_restart_argv;
std::string g_restart_cwd;

TEST_F(StartupTest, RestartStartsTheSameGameAgain) {
  TempDir dir;
  MakeGame(dir.Path());
  g_restart_argv.clear();
  // Takes the place of the real process start: it records what would be run and returns 1 for
  // success, so no second engine appears.
  Hooks().start_process = [](const std::vector<std::string>& argv, const std::string& cwd) {
    g_restart_argv = argv;
    g_restart_cwd = cwd;
    return 1;
  };
  Hooks().run_script_passes = [] {
    // The flag alone does not end the run. StopRequested ends the loop, and the restart request is
    // acted on afterwards.
    State().restart_on_exit = 1;  // as the end command with its parameter
    StopRequested = 1;
    return 0;
  };
  EngineOptions o;
  o.lock_namespace = TestLockNamespace();
  o.game_folder = dir.Path() + ".";  // a folder spelt relatively or oddly is passed on whole
  // These strings are kept only to be handed on. They do not set the fields of this run: the "9"
  // here is not its frame limit.
  o.option_args = {"--headless", "--frames", "9"};
  o.script_args = {"a b", "-x"};
  RunEngine(o);
  // The options come first, then the folder in its full form without the added dot, then "--".
  // That separator keeps "-x" a script argument when the new process reads its command line.
  const std::vector<std::string> want = {platform::ExecutablePath(), "--headless", "--frames", "9", dir.Path(), "--",
                                         "a b", "-x"};
  EXPECT_EQ(g_restart_argv, want);
  EXPECT_EQ(g_restart_cwd, dir.Path());

  // Without the request nothing starts.
  ResetEngine();
  platform::UseHeadless();
  g_restart_argv.clear();
  Hooks().start_process = [](const std::vector<std::string>& argv, const std::string&) {
    g_restart_argv = argv;
    return 1;
  };
  // The hook that stopped the first run is gone after the reset, so this run needs a frame limit
  // to end.
  o.frames = 2;
  RunEngine(o);
  EXPECT_TRUE(g_restart_argv.empty());
}

TEST_F(StartupTest, ScreenSaverArguments) {
  struct Case {
    std::vector<std::string> args;
    bool starts;
    bool message;
  };
  // The letter is matched in either case and after "/" or "-", and text may follow it, as in
  // "-C:123". Only "/s" starts the engine; no argument and "c" show the message, and "p" and "a"
  // end without one.
  const Case kCases[] = {
      {{}, false, true},           {{"/c"}, false, true},    {{"-C:123"}, false, true},
      {{"/p", "4711"}, false, false}, {{"/a", "1"}, false, false}, {{"/s"}, true, false},
  };
  TempDir dir;
  MakeGame(dir.Path());
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.args.size() << " arguments");
    ResetEngine();
    platform::UseHeadless();
    platform::HeadlessPlatform* h = platform::Headless();
    h->SetQuiet(true);
    // The mode word 1 makes the engine treat its script arguments as screen saver arguments.
    Hooks().appended_mode_word = [] { return 1u; };
    EngineOptions o;
    o.lock_namespace = TestLockNamespace();
    o.game_folder = dir.Path();
    o.frames = 1;
    o.script_args = c.args;
    bool started = false;
    RunEngine(o, &started);
    EXPECT_EQ(started, c.starts);
    std::vector<platform::HeadlessDialog> shown = h->Dialogs();
    EXPECT_EQ(shown.size(), c.message ? 1u : 0u);
    if (c.message && !shown.empty()) {
      EXPECT_EQ(shown[0].caption, Utf8ToCp932("情報"));
      EXPECT_EQ(shown[0].text, Utf8ToCp932("スクリーンセーバー\n\nVersion 1.00"));
    }
  }
}

TEST(StartupFacts, OsVersionCodes) {
  struct Case {
    uint32_t build;
    uint8_t code;
  };
  // Builds are matched exactly, not by range: 2600 gives 50, but 2601 gives 255, the code for a
  // build that is not in the table.
  const Case kCases[] = {{950, 1},   {1381, 13}, {2195, 40}, {2257, 45}, {2600, 50}, {5743, 65}, {6002, 70},
                         {7600, 80}, {9200, 90}, {9600, 91}, {19045, 255}, {0, 255},  {2601, 255}};
  for (const Case& c : kCases) EXPECT_EQ(OsVersionCodeFromBuild(c.build), c.code) << c.build;
}

TEST(StartupFacts, LockNamesStepOverDoubleByteCharacters) {
  EXPECT_EQ(LockNameFromPath("/home/u/game/"), ":home:u:game:");
  // The drive's own colon stays and the backslash after it becomes another, which gives "C::".
  EXPECT_EQ(LockNameFromPath("C:\\Games\\demo\\"), "C::Games:demo:");
  // "表" is 0x95 0x5C in CP932: its trail byte is a "\" that must stay.
  std::string hyo = Utf8ToCp932("表");
  // Makes sure that the character really has the trail byte this check depends on before the lock
  // name is compared.
  ASSERT_EQ(hyo, std::string("\x95\x5c"));
  // The first backslash becomes a colon, the two bytes of the character are copied as a pair, and
  // the next backslash becomes a colon again. Going byte by byte would split the character and
  // replace its second half.
  EXPECT_EQ(LockNameFromPath("\\" + hyo + "\\x"), ":" + hyo + ":x");
}

TEST(CommandLine, Options) {
  struct Case {
    std::vector<const char*> argv;
    ParseResult want;
  };
  // Numbers must be whole and in range: "12x" has a trailing letter, "1FFFFFFFF" needs more than
  // 32 bits, and workers go from 1 to 4. A second folder is an error, and so is an option that
  // lacks its value.
  const Case kCases[] = {
      {{"kavro"}, ParseResult::kRun},
      {{"kavro", "--help"}, ParseResult::kHelp},
      {{"kavro", "--version"}, ParseResult::kVersion},
      {{"kavro", "--frames"}, ParseResult::kError},
      {{"kavro", "--frames", "0"}, ParseResult::kError},
      {{"kavro", "--frames", "12x"}, ParseResult::kError},
      {{"kavro", "--frames", "-3"}, ParseResult::kError},
      {{"kavro", "--script-key", "1FFFFFFFF"}, ParseResult::kError},
      {{"kavro", "--script-key", "xyz"}, ParseResult::kError},
      {{"kavro", "--bogus"}, ParseResult::kError},
      {{"kavro", "a", "b"}, ParseResult::kError},
      {{"kavro", "--input", "in.txt"}, ParseResult::kError},  // without --headless
      {{"kavro", "--workers", "0"}, ParseResult::kError},
      {{"kavro", "--workers", "5"}, ParseResult::kError},
      {{"kavro", "--workers", "4"}, ParseResult::kRun},
      {{"kavro", "--headless", "--input", "in.txt"}, ParseResult::kRun},
      {{"kavro", "--renderer", "vulkan"}, ParseResult::kError},
      {{"kavro", "--renderer"}, ParseResult::kError},
      {{"kavro", "--renderer", "cpu", "--fullscreen"}, ParseResult::kRun},
  };
  for (const Case& c : kCases) {
    EngineOptions o;
    o.lock_namespace = TestLockNamespace();
    std::string err;
    EXPECT_EQ(ParseCommandLine(static_cast<int>(c.argv.size()), c.argv.data(), &o, &err), c.want)
        << c.argv.back();
    // An error has to come with a text for the user; its wording is left open.
    if (c.want == ParseResult::kError) {
      EXPECT_FALSE(err.empty());
    }
  }
  const char* argv[] = {"kavro", "--headless", "--frames", "120", "--script-key", "0xA1B2C3D4", "--no-compile",
                        "--dump-variables", "v.jsonl", "--dump-screen", "shots", "games/demo", "/Info", "--", "x", "-y"};
  EngineOptions o;
  o.lock_namespace = TestLockNamespace();
  std::string err;
  // The 16 is the number of strings in argv and has to be changed together with it.
  ASSERT_EQ(ParseCommandLine(16, argv, &o, &err), ParseResult::kRun) << err;
  EXPECT_TRUE(o.headless);
  EXPECT_EQ(o.frames, 120u);
  EXPECT_TRUE(o.have_script_key);
  EXPECT_EQ(o.script_key, 0xA1B2C3D4u);
  EXPECT_TRUE(o.no_compile);
  EXPECT_EQ(o.dump_variables, "v.jsonl");
  EXPECT_EQ(o.dump_screen, "shots");
  EXPECT_EQ(o.game_folder, "games/demo");
  // The switch is recognised whatever its case and kept as it was typed.
  EXPECT_EQ(o.switch_arg, "/Info");
  // Everything after "--" goes to the script, even "-y", which would otherwise be read as an
  // option.
  EXPECT_EQ(o.script_args, (std::vector<std::string>{"x", "-y"}));
}

TEST(CommandLine, HelpNamesEveryOption) {
  // The names are written out by hand, so a new option is only covered once it is added here too.
  for (const char* name : {"-h, --help", "--version", "--headless", "--frames", "--script-key", "--no-compile",
                           "--dump-variables", "--dump-screen", "--dump-layers", "--input", "--workers", "--renderer", "--fullscreen", "/kvcfg", "/info"})
    EXPECT_NE(std::string(UsageText()).find(name), std::string::npos) << name;
}

// ---- single instance, with a second process ----

// Runs a second engine in a child process and returns its exit status:
// 10 + 1 when its main loop started + 2 when its start counted as failed.
int RunSecondInstance(const std::string& folder, bool appended_pack) {
  pid_t pid = fork();
  if (pid == 0) {
    // The child begins with a copy of this process's memory, including the fixture's engine state
    // and backend, so it sets up both anew.
    ResetEngine();
    platform::UseHeadless();
    platform::Headless()->SetQuiet(true);
    // Replaces the report handlers copied from the parent with empty ones, so the child's reports
    // are dropped.
    SetReportHandlers(ReportHandlers{[](int32_t, uint8_t, bool, va_list) {}, [](const char*, const char*) {}});
    if (appended_pack) Hooks().appended_pack_mode = [] { return true; };
    EngineOptions o;
    o.lock_namespace = TestLockNamespace();
    o.game_folder = folder;
    o.frames = 2;
    bool started = false;
    RunEngine(o, &started);
    // _exit leaves at once, without returning into the test runner or flushing output buffers
    // copied from the parent. Adding 10 keeps the result apart from ordinary exit codes: 10 is a
    // quiet end, 11 a started engine, 12 a failed start.
    _exit(10 + (started ? 1 : 0) + (State().start_failed ? 2 : 0));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that was ended by a signal has no exit status; -1 matches none of the expected values.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ActivationArrived(platform::HeadlessPlatform* p) {
  platform::Event e;
  bool seen = false;
  // Reads the queue to its end even after a hit, so a call also clears it. Events of other types
  // are dropped on the way.
  while (p->PollEvent(e))
    if (e.type == platform::EventType::kActivate) seen = true;
  return seen;
}

TEST_F(StartupTest, FoldersThatDifferOnlyInCharactersCp932LacksAreDifferentGames) {
  TempDir dir;
  // The first two names differ only in an emoji that CP932 cannot hold. The last two would become
  // equal once slashes are turned into colons: both would end in ":a:b:". Locks made from such
  // converted names would clash.
  std::string a = dir.Path() + "游戏😀/", b = dir.Path() + "游戏😁/", c = dir.Path() + "a:b/", d = dir.Path() + "a/b/";
  for (const std::string& g : {a, b, c, d}) MakeGame(g);
  // The locks are named by the unconverted paths. This process holds those of a and c while it
  // starts b and d.
  int lock_a = platform::CreateLock(TestLockNamespace() + a);
  int lock_c = platform::CreateLock(TestLockNamespace() + c);
  ASSERT_GE(lock_a, 0);
  ASSERT_GE(lock_c, 0);
  bool started = false;
  Run(b, 1, &started);
  EXPECT_TRUE(started) << "not a second instance of the other folder";
  ResetEngine();
  platform::UseHeadless();
  started = false;
  Run(d, 1, &started);
  EXPECT_TRUE(started);
  // Locks belong to the process rather than to the engine state, so the test gives back the ones
  // it took.
  platform::ReleaseLock(lock_a);
  platform::ReleaseLock(lock_c);
}

TEST_F(StartupTest, SecondInstanceActivatesTheFirstAndEnds) {
  TempDir dir;
  MakeGame(dir.Path());
  // The child is a fork and therefore runs the same executable, so this path names the lock it
  // will try to take.
  std::string exe = platform::ExecutablePath();
  std::string folder = dir.Path();
  struct Case {
    const char* what;
    std::string lock_name;  // held by this process ("" none)
    bool appended_pack;     // the second instance runs a pack appended to its executable
    int want_status;
    bool want_activation;
  };
  // Status 11 means the second engine ran, 10 that it ended without a failure. Holding the
  // executable or folder lock sends it away with an activation; the start-up lock sends it away
  // without one. With an appended pack the folder lock does not matter.
  const Case kCases[] = {
      {"nothing held: the second one runs", "", false, 11, false},
      {"same executable", TestLockNamespace() + exe, false, 10, true},
      {"same game folder", TestLockNamespace() + folder, false, 10, true},
      {"same game folder, appended pack: no folder lock", TestLockNamespace() + folder, true, 11, false},
      {"another instance is starting up: silent end", TestLockNamespace() + "kavro1", false, 10, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    int lock = -1;
    if (!c.lock_name.empty()) {
      lock = platform::CreateLock(c.lock_name);
      ASSERT_GE(lock, 0);
    }
    // Empties the queue first, so that an activation seen after the child's run can only come from
    // that run.
    ActivationArrived(headless_);
    EXPECT_EQ(RunSecondInstance(folder, c.appended_pack), c.want_status);
    EXPECT_EQ(ActivationArrived(headless_), c.want_activation) << "the first instance is asked to the front";
    // Released before the next case; otherwise the next child would meet this lock as well as its
    // own.
    if (lock >= 0) platform::ReleaseLock(lock);
  }
}

}  // namespace
}  // namespace kavro::engine::test
