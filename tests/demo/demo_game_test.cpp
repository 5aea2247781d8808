// The sample game in demo mode (it plays itself) and as a pack.
#include "demo_fixture.h"

namespace kavro::scenario {
namespace {

// Started without input the game settles on its title screen: the five
// buttons and the language switch are up, the title music is chosen, no
// story has started, and the run ends normally.
TEST_F(DemoGame, StartsOnTheTitleScreen) {
  RunResult r = Play(120);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Get(r, "btn_count"), "6");
  EXPECT_EQ(Get(r, "bg_file"), "ui/title");
  EXPECT_EQ(Get(r, "bgm_file"), "bgm/theme");
  EXPECT_EQ(Get(r, "plays"), "0");
  EXPECT_EQ(Get(r, "scene"), "");
  EXPECT_EQ(Get(r, "lang"), "ja");
  // Everything on the title screen comes from the game's images, so the
  // composed screen is exact.
  EXPECT_EQ(CompareWithGolden(Screen(), "demo-title.png"), 0);
}

// The title music: silent at the first frame, fading in over a second and a
// half, then playing on through the first ten seconds.
TEST_F(DemoGame, TitleMusicFadesInAndPlays) {
  const std::string wav = dir_.Path() + "audio.wav";
  RunResult r = Play(600, "", {"--dump-audio", wav});
  ASSERT_EQ(r.status, 0) << r.err;
  const Sound s = ReadWav(wav);
  ASSERT_GT(s.rate, 0);
  ASSERT_GE(s.samples.size(), static_cast<size_t>(s.rate) * 2 * 9);
  const double start = Rms(s, 0, 0.1), full = Rms(s, 2, 9);
  EXPECT_GT(full, 1000) << "the music plays";
  EXPECT_LT(start, full / 4) << "and fades in";
}

// In demo mode the game plays itself: the title's start button, every
// message, the choice (option 1 or 2) and the ending card, then the title
// screen again. Each option leads through its own scene to its own ending.
TEST_F(DemoGame, DemoModePlaysToEachEnding) {
  struct Case {
    const char* option;
    const char* route, *scene, *ending_text;
    int messages;
  };
  const Case kCases[] = {
      {"1", "1", "scene_sunset", "END 1: 夕日の約束", 15},
      {"2", "2", "scene_room", "END 2: 窓辺の約束", 15},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("option ") + c.option);
    RunResult r = Play(1800, "", {}, {"auto", c.option});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Get(r, "route"), c.route);
    EXPECT_EQ(Get(r, "last_choice"), c.option);
    EXPECT_EQ(Get(r, "ending"), c.route);
    EXPECT_EQ(Get(r, "scene"), c.scene);
    EXPECT_EQ(Get(r, "shown_text"), c.ending_text);
    EXPECT_EQ(Get(r, "messages_seen"), std::to_string(c.messages));
    EXPECT_EQ(Get(r, "plays"), "1");
    // back on the title screen, music and all
    EXPECT_EQ(Get(r, "btn_count"), "6");
    EXPECT_EQ(Get(r, "bgm_file"), "bgm/theme");
    EXPECT_EQ(CompareWithGolden(Screen(), "demo-title.png"), 0);
  }
}

// The game shipped as one pack: the compiled scripts and every asset packed
// by kpf, nothing else in the game folder. It plays as the loose files do.
TEST_F(DemoGame, PackedGamePlaysLikeTheLooseFiles) {
  const std::string staged = dir_.Path() + "staged/", shipped = dir_.Path() + "shipped/";
  fs::create_directories(staged);
  fs::create_directories(shipped);
  for (const char* sub : {"kvbin", "bg", "chr", "ui", "bgm", "se", "voice", "movie"})
    fs::copy(game_ + sub, staged + sub, fs::copy_options::recursive);
  std::string out, err;
  ASSERT_EQ(RunProgram({Bin("kpf"), "create", shipped + "demo.kpf", staged}, &out, &err), 0) << err;
  ASSERT_EQ(fs::directory_iterator(shipped)->path().filename(), "demo.kpf");

  RunResult loose = Play(1800, "", {}, {"auto", "2"});
  const Picture loose_screen = Screen();
  RunResult packed = Play(1800, "", {}, {"auto", "2"}, shipped);
  ASSERT_EQ(packed.status, 0) << packed.err;
  for (const char* name : {"ending", "route", "scene", "shown_text", "messages_seen", "effects_played", "bgm_file"})
    EXPECT_EQ(Get(packed, name), Get(loose, name)) << name;
  EXPECT_EQ(Get(packed, "ending"), "2");
  EXPECT_EQ(Screen().rgba, loose_screen.rgba) << "the same last screen";
}

}  // namespace
}  // namespace kavro::scenario
