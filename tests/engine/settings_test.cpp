// The engine configuration, the user settings, the save folder and the
// folder-writable test.
#include <algorithm>
#include <thread>

#include "engine_fixture.h"
#include "engine/script_key.h"

namespace kavro::engine::test {
namespace {

// Turns configuration bytes, integer tables and small files into engine settings and checks the
// resulting fields. Decoders are fed directly from memory, while the loaders find their files
// through the folders set in State(). Most checks are tables of cases that change one value and
// leave the rest at values known to pass. Where a test loads several times, ResetEngine comes
// first and the folders must be set again after it, since the loaders look there.
class SettingsTest : public EngineTest {};

TEST_F(SettingsTest, EngineConfigFieldChecks) {
  struct Case {
    const char* what;
    ConfigFields fields;
    int want_result;
    int32_t want_error;
    int32_t want_width, want_height;
  };
  // Starts from the fixture's default fields and applies one change, so a case can only differ
  // from a valid 320 x 240 configuration by what its lambda sets.
  auto with = [](auto change) {
    ConfigFields f;
    change(f);
    return f;
  };
  // The limits are tested in pairs on either side: 127 and 128 for the width, 15 and 16 for the
  // height, 8192 and 8193 at the top, 128 and 129 bytes for the title. Zero is accepted only when
  // both sides are zero; 0 x 240 is a range error.
  const Case kCases[] = {
      {"0 x 0 is the screen size", with([](ConfigFields& f) { f.width = 0; f.height = 0; }), 0, 0, 1920, 1080},
      {"width 127 is rejected", with([](ConfigFields& f) { f.width = 127; }), 1, kErrConfigValueRange, 0, 0},
      {"128 x 16 is accepted", with([](ConfigFields& f) { f.width = 128; f.height = 16; }), 0, 0, 128, 16},
      {"height 15 is rejected", with([](ConfigFields& f) { f.width = 128; f.height = 15; }), 1, kErrConfigValueRange, 0, 0},
      {"8192 x 8192 is accepted", with([](ConfigFields& f) { f.width = 8192; f.height = 8192; }), 0, 0, 8192, 8192},
      {"width 8193 is rejected", with([](ConfigFields& f) { f.width = 8193; }), 1, kErrConfigValueRange, 0, 0},
      {"0 width with a height is rejected", with([](ConfigFields& f) { f.width = 0; f.height = 240; }), 1, kErrConfigValueRange, 0, 0},
      {"negative height is rejected", with([](ConfigFields& f) { f.height = -240; }), 1, kErrConfigValueRange, 0, 0},
      {"GameThreadMode 2 is rejected", with([](ConfigFields& f) { f.game_thread = 2; }), 1, kErrConfigValueRange, 0, 0},
      {"title of 128 bytes", with([](ConfigFields& f) { f.title = std::string(128, 'a'); }), 0, 0, 320, 240},
      {"title of 129 bytes", with([](ConfigFields& f) { f.title = std::string(129, 'a'); }), 1, kErrTitleTooLong, 0, 0},
      {"title length past the end of the file", with([](ConfigFields& f) { f.title_length = 20; }), 1, kErrFileReadFailed, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The last error stays set after a rejected case, and an accepted case expects 0, so it has to
    // be cleared each time.
    ClearLastReportedError();
    Bytes image = BuildConfig(c.fields);
    EngineConfig config;
    // 1920 x 1080 is the screen size handed to the decoder; only the 0 x 0 case should bring it
    // back as the window size.
    EXPECT_EQ(DecodeEngineConfig(image.data(), image.size(), 1920, 1080, &config), c.want_result);
    EXPECT_EQ(LastReportedError(), c.want_error);
    if (c.want_result == 0) {
      EXPECT_EQ(config.width, c.want_width);
      EXPECT_EQ(config.height, c.want_height);
    } else {
      EXPECT_EQ(config.width, 0) << "a rejected file leaves the configuration alone";
    }
  }
}

TEST_F(SettingsTest, EngineConfigValues) {
  ConfigFields f;
  // The two sizes exercise both texture rules: 300 is above 256 and goes up to 512, while 2049 is
  // one past the last step and gives 4096.
  f.width = 300;
  f.height = 2049;
  f.show = 1;
  f.game_thread = 1;
  f.debug = 1;
  f.sound = 2;
  f.resizable = 1;
  f.framed = 0;
  f.title = Utf8ToCp932("体験版");
  Bytes image = BuildConfig(f);
  EngineConfig c;
  // A screen size of 0 x 0 is enough here because the file names its own width and height.
  ASSERT_EQ(DecodeEngineConfig(image.data(), image.size(), 0, 0, &c), 0);
  EXPECT_EQ(c.show_at_start, 1);
  EXPECT_EQ(c.game_thread_mode, 1);
  EXPECT_EQ(c.debug_mode, 1);
  EXPECT_EQ(c.sound_mode, 2);
  EXPECT_EQ(c.resizable, 1);
  EXPECT_EQ(c.framed, 0);
  EXPECT_EQ(c.title, f.title);
  EXPECT_EQ(c.image_types[0], 1);
  EXPECT_EQ(c.image_types[2], 3);
  EXPECT_EQ(c.sound_types[1], 2);
  // Texture sizes: the next of 256..2048, above 2048 gives 4096.
  EXPECT_EQ(c.texture_width, 512);
  EXPECT_EQ(c.texture_height, 4096);
}

TEST_F(SettingsTest, EmptyTitleBecomesABlankAndShortFilesAreErrors) {
  ConfigFields f;
  f.title = "";
  Bytes image = BuildConfig(f);
  EngineConfig c;
  ASSERT_EQ(DecodeEngineConfig(image.data(), image.size(), 0, 0, &c), 0);
  EXPECT_EQ(c.title, " ");
  // Every cut of the fixed part is an unreadable file, never a read past its end.
  for (size_t n = 0; n < 78; n += 7) {
    // The lengths run 0, 7, 14 and so on to 77. With length 0 the vector is empty and its data
    // pointer may be null, which the decoder has to cope with.
    SCOPED_TRACE(n);
    ClearLastReportedError();
    // The bytes are copied into a vector of exactly n bytes. Inside the full image a read past the
    // cut would still find valid memory; here an address checker can catch it.
    std::vector<uint8_t> cut(image.begin(), image.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_EQ(DecodeEngineConfig(cut.data(), cut.size(), 0, 0, &c), 1);
    EXPECT_EQ(LastReportedError(), kErrFileReadFailed);
  }
}

TEST_F(SettingsTest, UserSettingsTable) {
  struct Case {
    const char* what;
    int index;
    int32_t value;
    // A pointer to member lets one table check different fields, as long as they are all int32_t.
    int32_t UserSettings::*field;
    int32_t want;
  };
  // For the values tested, the drawing method is stored as 3 minus the file's number: 0 gives 3, 1
  // gives 2, 3 gives 0. Values out of range leave the field as the UserSettings constructor set
  // it, so worker value 9 leaves 4 and placement 4 leaves 1.
  const Case kCases[] = {
      {"drawing method 7 keeps the default", 8, 7, &UserSettings::drawing_mode, 3},
      {"drawing method 0 is stored as 3", 8, 0, &UserSettings::drawing_mode, 3},
      {"drawing method 1 is stored as 2", 8, 1, &UserSettings::drawing_mode, 2},
      {"drawing method 3 is stored as 0", 8, 3, &UserSettings::drawing_mode, 0},
      {"placement 0 is stored as 1", 7, 0, &UserSettings::fullscreen_placement, 1},
      {"placement 3 is stored as 0", 7, 3, &UserSettings::fullscreen_placement, 0},
      {"placement 4 keeps the default", 7, 4, &UserSettings::fullscreen_placement, 1},
      {"workers 0 limit to 1", 4, 0, &UserSettings::worker_limit, 1},
      {"workers 9 keep 4", 4, 9, &UserSettings::worker_limit, 4},
      {"movie player 0", 0, 0, &UserSettings::movie_player, 0},
      {"movie player 2 keeps the default", 0, 2, &UserSettings::movie_player, 1},
      {"user value 1", 10, 1, &UserSettings::user_value_10, 1},
      {"texture depth 1", 13, 1, &UserSettings::texture_depth, 1},
      {"stored 15 value 2", 15, 2, &UserSettings::stored_15, 2},
      {"stored 15 value 3 keeps the default", 15, 3, &UserSettings::stored_15, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    int32_t v[32] = {};
    v[0] = 1;  // a full file of zeros would change the defaults of index 0, 4 and 7
    v[4] = 1;
    v[7] = 0;
    // Written last so that the case wins over the values above: the case "movie player 0" has to
    // replace the 1 just put in index 0.
    v[c.index] = c.value;
    UserSettings s;
    ApplyUserSettings(v, &s);
    EXPECT_EQ(s.*(c.field), c.want);
  }
  // Index 8 decides a second field besides drawing_mode. The two runs use separate UserSettings
  // objects, because a value left by the first would hide what the second does.
  int32_t v[32] = {};
  v[8] = 2;
  UserSettings s;
  ApplyUserSettings(v, &s);
  EXPECT_EQ(s.use_direct3d, 0) << "methods 2 and 3 switch the GPU path off";
  v[8] = 1;
  UserSettings t;
  ApplyUserSettings(v, &t);
  EXPECT_EQ(t.use_direct3d, 1);
}

TEST_F(SettingsTest, UserSettingsSwitches) {
  // The on/off settings take 0 and 1; any other value keeps the default.
  struct Case {
    int index;
    // These fields are uint8_t, so they need a table of their own; a pointer to an int32_t member
    // cannot name them.
    uint8_t UserSettings::*field;
    uint8_t default_value;
  };
  const Case kCases[] = {
      {2, &UserSettings::mmx_allowed, 1},
      {3, &UserSettings::sse2_allowed, 1},
      {9, &UserSettings::fullscreen_on_title_double_click, 0},
      {14, &UserSettings::dither_16bit, 1},
      {22, &UserSettings::composition_off, 0},
  };
  for (const Case& c : kCases) {
    // 256 has a low byte of 0. If it were narrowed before the range check it would pass as "off",
    // which shows in the settings whose default is 1.
    for (int32_t value : {0, 1, 2, -1, 256}) {
      SCOPED_TRACE(testing::Message() << "index " << c.index << " = " << value);
      int32_t v[32] = {};
      v[0] = 1;
      v[4] = 1;
      v[c.index] = value;
      UserSettings s;
      ApplyUserSettings(v, &s);
      uint8_t want = (value == 0 || value == 1) ? static_cast<uint8_t>(value) : c.default_value;
      EXPECT_EQ(s.*(c.field), want);
    }
  }
}

// What the start-up hands on from kvcfg.dat: the pixel routines allowed and
// the number of pixel workers.
UserSettings g_routines_seen;
// The hook lambdas below capture nothing, so what they receive has to leave through variables at
// file level.
int g_workers_asked = 0;

TEST_F(SettingsTest, UserSettingsShapeTheStart) {
  struct Case {
    const char* what;
    bool file;
    int32_t parallel;  // index 4
    int32_t sse2;      // index 3
    int want_workers;  // 0: the processor count, at most 4
    uint8_t want_sse2;
  };
  // Index 4 is 0 for one worker and otherwise leaves the limit at 4, so 7 acts like 1. An index 3
  // value of 3 is no switch value and keeps the default of 1. In the row without a file the two
  // numbers are unused.
  const Case kCases[] = {
      {"no file", false, 0, 0, 0, 1},
      {"parallel drawing off: one worker", true, 0, 1, 1, 1},
      {"parallel drawing on", true, 1, 0, 0, 0},
      {"any non-zero keeps the limit of 4", true, 7, 3, 0, 1},
  };
  // The expected count follows the machine: 6 processors give 4 workers, 2 give 2.
  // hardware_concurrency may return 0 when the count is unknown, and the mask turns 256 into 0 as
  // well; the clamp makes both 1.
  unsigned processors = std::thread::hardware_concurrency() & 0xFF;
  int all = static_cast<int>(std::clamp(processors, 1u, 4u));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ResetEngine();
    platform::UseHeadless();
    platform::Headless()->SetQuiet(true);
    TempDir dir;
    MakeGame(dir.Path());
    if (c.file) {
      int32_t v[32] = {};
      v[0] = 1;
      v[3] = c.sse2;
      v[4] = c.parallel;
      Bytes b;
      // Thirty-two little-endian values make a file of 128 bytes, with index n at byte 4 * n.
      for (int32_t x : v) AppendLE32(b, static_cast<uint32_t>(x));
      WriteBytes(dir.Path() + "kvcfg.dat", b);
    }
    // -1 is no possible worker count, so a start that never reaches the hook fails the check
    // instead of passing on the previous case's number.
    g_workers_asked = -1;
    Hooks().choose_pixel_routines = [](const UserSettings& u) { g_routines_seen = u; };
    Hooks().start_workers = [](int n) {
      g_workers_asked = n;
      return 0;
    };
    Run(dir.Path(), 1);
    EXPECT_EQ(g_workers_asked, c.want_workers ? c.want_workers : all);
    EXPECT_EQ(g_routines_seen.sse2_allowed, c.want_sse2);
  }
}

TEST_F(SettingsTest, UserSettingsFileMissingShortAndFull) {
  TempDir dir;
  State().game_folder = dir.Path();
  // Points the configuration folder into the test folder, so that a kvcfg.dat belonging to the
  // user running the tests cannot stand in for the one that is absent.
  platform::SetFolderOverride(platform::Folder::kConfig, dir.Path() + "config");

  LoadUserSettings();  // missing: every default, and nothing "read"
  EXPECT_EQ(State().user.worker_limit, 4);
  EXPECT_EQ(State().user.movie_player, 1);
  EXPECT_FALSE(State().user.renderer_values_set);

  // A short file: 6 bytes give index 0 = 0 and index 1 partly; the rest count 0.
  Bytes shortfile = {0, 0, 0, 0, 5, 0};
  WriteBytes(dir.Path() + "kvcfg.dat", shortfile);
  ResetEngine();
  State().game_folder = dir.Path();
  LoadUserSettings();
  EXPECT_EQ(State().user.movie_player, 0);
  EXPECT_EQ(State().user.worker_limit, 1) << "a missing index 4 counts 0";
  EXPECT_EQ(State().user.fullscreen_placement, 1) << "a missing index 7 counts 0, stored as 1";
  EXPECT_TRUE(State().user.renderer_values_set);
  // The six bytes hold nothing for this size; with the absent entries counted as 0 the loader
  // still arrives at 512 x 256.
  EXPECT_EQ(State().user.texture_work_width, 512);
  EXPECT_EQ(State().user.texture_work_height, 256);

  // A longer file: only the first 128 bytes count.
  Bytes longfile(128, 0);
  // Byte 32 is the low byte of index 8. Its 3 is stored as drawing mode 0, which differs from the
  // default of 3 and so proves that the file was read.
  longfile[4 * 8] = 3;
  longfile.resize(200, 0xFF);
  WriteBytes(dir.Path() + "kvcfg.dat", longfile);
  ResetEngine();
  State().game_folder = dir.Path();
  LoadUserSettings();
  EXPECT_EQ(State().user.drawing_mode, 0);
  // The override does not go away with the test, and the folder it names belongs to dir, so it is
  // ended here.
  platform::SetFolderOverride(platform::Folder::kConfig, "");
}

TEST_F(SettingsTest, UserSettingsFromTheConfigurationFolderWhenNotInTheGame) {
  TempDir dir;
  State().game_folder = dir.Path() + "game/";
  // The game folder exists but holds no kvcfg.dat, which sends the loader on to the configuration
  // folder and its "kavro" subfolder.
  fs::create_directories(State().game_folder);
  platform::SetFolderOverride(platform::Folder::kConfig, dir.Path() + "config");
  Bytes file(128, 0);
  // Index 4 is set to keep the worker limit at its default; index 13 is the value the test looks
  // for.
  file[4 * 4] = 1;
  file[4 * 13] = 1;
  WriteBytes(dir.Path() + "config/kavro/kvcfg.dat", file);
  LoadUserSettings();
  EXPECT_EQ(State().user.texture_depth, 1);
  platform::SetFolderOverride(platform::Folder::kConfig, "");
}

TEST_F(SettingsTest, SaveFolderModes) {
  struct Case {
    const char* what;
    bool file;
    int32_t mode;
    std::string want;  // below the test folder
  };
  const Case kCases[] = {
      {"no file", false, 0, "game/save/"},
      {"mode 0", true, 0, "game/save/"},
      {"mode 1", true, 1, "Data/Corvenith_SaveData/tovarine/save/"},
      {"mode 2", true, 2, "Docs/Corvenith_SaveData/tovarine/save/"},
      {"mode 3", true, 3, "Docs/My Games/Corvenith_SaveData/tovarine/save/"},
      {"mode 7 is mode 0", true, 7, "game/save/"},
      {"mode -1 is mode 0", true, -1, "game/save/"},
  };
  TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ResetEngine();
    EngineState& s = State();
    s.game_folder = dir.Path() + "game/";
    s.appdata_folder = dir.Path() + "Data/";
    s.documents_folder = dir.Path() + "Docs/";
    // Removes the file of the case before, so that a case without a file means it wherever it
    // stands in the table. Removing a file that is not there is no error.
    fs::remove(dir.Path() + "game/kvsfs.dat");
    if (c.file) {
      Bytes b(128, 0);
      b[4 * 21] = static_cast<uint8_t>(c.mode);
      // The mode is a signed little-endian number at bytes 84 to 87. A negative one needs 0xFF in
      // the upper bytes: -1 is FF FF FF FF, while 7 is 07 00 00 00.
      b[4 * 21 + 1] = b[4 * 21 + 2] = b[4 * 21 + 3] = c.mode < 0 ? 0xFF : 0;
      // A read one entry too early would find mode 2 here and answer with the Docs folder.
      b[4 * 20] = 2;  // neighbours are not read
      WriteBytes(dir.Path() + "game/kvsfs.dat", b);
    }
    EXPECT_EQ(ResolveSaveFolder(), 0);
    EXPECT_EQ(s.save_folder, dir.Path() + c.want);
  }
}

TEST_F(SettingsTest, FolderWritable) {
  TempDir dir;
  EXPECT_TRUE(CheckFolderWritable(dir.Path()));
  EXPECT_TRUE(fs::is_empty(dir.Path())) << "the test file is deleted again";
  EXPECT_FALSE(CheckFolderWritable(dir.Path() + "missing/"));
}

TEST_F(SettingsTest, ScriptKeySources) {
  TempDir dir;
  EngineOptions o;
  // No kavro.cfg exists yet, so the built-in key is the answer.
  EXPECT_EQ(ResolveScriptKey(o, dir.Path()), kDefaultScriptKey);
  WriteText(dir.Path() + "kavro.cfg", "# per-game settings\nscript_key = 0x1234ABCD\n");
  EXPECT_EQ(ResolveScriptKey(o, dir.Path()), 0x1234ABCDu);
  o.have_script_key = true;
  o.script_key = 0xDEADBEEF;
  EXPECT_EQ(ResolveScriptKey(o, dir.Path()), 0xDEADBEEFu) << "the command line wins";
  // The flag decides, not the value: script_key still holds 0xDEADBEEF here and must be ignored.
  o.have_script_key = false;
  WriteText(dir.Path() + "kavro.cfg", "script_key = banana\n");
  // Text that is no number falls back to the built-in key rather than to 0.
  EXPECT_EQ(ResolveScriptKey(o, dir.Path()), kDefaultScriptKey);
}

}  // namespace
}  // namespace kavro::engine::test
