// FLASH_OPEN, FLASH_CLOSE, FLASH_INFO and ANIMATION_PLAYER with no player to
// host: scripts run on, the missing-library text shows once a run, and the
// state the scripts read back is the stored one.
#include <fstream>

#include "../../data/error_ids.h"
#include "commands/absent_players.h"
#include "common/report.h"
#include "graphics/layers.h"
#include "system_fixture.h"

namespace kavro::test {
namespace {

// Null becomes an empty string on the way to the platform. AtlBoxes relies on this, as it counts
// boxes with an empty caption.
void BoxToPlatform(const char* caption, const char* text) {
  platform::Get().MessageBox(caption ? caption : "", text ? text : "");
}

class AbsentPlayersTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    // The player state is reached through a global accessor and outlives a test, so it is reset
    // here and again in TearDown. Otherwise a name stored by one test could be read by the next.
    commands::ResetAbsentPlayers();
    // Keep the fixture's error capture; message boxes reach the headless platform.
    ReportHandlers h = SetReportHandlers(ReportHandlers{});
    // The setter returns the handlers it replaces, so installing an empty set was the way to read
    // the current ones. They go back with one member changed; without the second call the error
    // capture would be lost.
    h.message_box = &BoxToPlatform;
    SetReportHandlers(h);
    // The rectangle test reads this size back as the default, so its expected 640 and 400 (480 -
    // 80) depend on these two values.
    gfx::WindowScreenOf(0).width = 640;
    gfx::WindowScreenOf(0).height = 480;
  }
  void TearDown() override {
    gfx::WindowScreenOf(0).width = 0;
    gfx::WindowScreenOf(0).height = 0;
    commands::ResetAbsentPlayers();
    SystemTest::TearDown();
  }
  void WriteGameFile(const std::string& name) {
    // Three bytes are enough: the tests need the file to be found, not played.
    std::ofstream(dir / name, std::ios::binary) << "FWS";
  }
  int AtlBoxes() {
    int n = 0;
    for (const platform::HeadlessDialog& d : Headless().Dialogs())
      if (d.kind == platform::HeadlessDialog::kMessageBox && d.text == Sj("ATL.DLLが見つかりませんでした。") &&
          d.caption.empty())
        ++n;
    return n;
  }
};

TEST_F(AbsentPlayersTest, TwoOpensShowTheMissingLibraryOnceAndTheScriptRunsOn) {
  WriteGameFile("intro.swf");
  // The globals read back start at -9, so a 0 later proves that FLASH_INFO stored something and
  // did not merely leave the variable alone. The script sets after once it has passed all the
  // commands.
  ASSERT_TRUE(StartSource(
      "global int playing = -9\nglobal int frame = -9\nglobal int frames = -9\nglobal int movie = -9\n"
      "global int user = -9\nglobal int after = 0\nglobal int ticks = 0\n"
      "*SYSTEM_START\n"
      "FLASH_OPEN file='intro.swf' open=1 user_value=7\n"
      "FLASH_OPEN file='intro.swf' open=1\n"
      "FLASH_INFO playing=1 var=playing\n"
      "FLASH_INFO frame=1 var=frame\n"
      "FLASH_INFO frames=1 var=frames\n"
      "FLASH_INFO movie_var=1 var=movie\n"
      "FLASH_INFO user_value=1 var=user\n"
      "after = 1\n"
      "*idle\nticks += 1\nWAIT frames=1\ngoto *idle\n"));
  Run(5);
  EXPECT_EQ(AtlBoxes(), 1);
  EXPECT_EQ(Int("after"), 1);
  EXPECT_GE(Int("ticks"), 3);  // the frames went on after the failed opens
  for (const char* v : {"playing", "frame", "frames", "movie", "user"}) {
    SCOPED_TRACE(v);
    // This covers user too: the first open gave user_value=7, yet 0 is expected after the second
    // one, which gives no value.
    EXPECT_EQ(Int(v), 0);
  }
  EXPECT_FALSE(commands::FlashPlayer().open);
  // The name stays stored although the player did not open.
  EXPECT_EQ(commands::FlashPlayer().name, "intro.swf");
  EXPECT_EQ(ErrorList(), "");
}

TEST_F(AbsentPlayersTest, RectangleTakesAssignmentOperatorsAndANameResetsTheUngivenSides) {
  WriteGameFile("a.swf");
  ASSERT_TRUE(StartSource(
      "global int r[8]\n"
      "*SYSTEM_START\n"
      "FLASH_INFO width=1 var=r[0]\n"       // the main window's size by default
      "FLASH_OPEN x=10 y=20 width=100\n"
      "FLASH_OPEN x+=5 height-=80\n"
      "FLASH_INFO x=1 var=r[1]\nFLASH_INFO y=1 var=r[2]\n"
      "FLASH_INFO width=1 var=r[3]\nFLASH_INFO height=1 var=r[4]\n"
      "FLASH_OPEN file='A.SWF' y=3\n"       // x, width, height not given: 0 and the window size
      "FLASH_INFO x=1 var=r[5]\nFLASH_INFO y=1 var=r[6]\nFLASH_INFO width=1 var=r[7]\n"
      "*idle\nWAIT frames=1\ngoto *idle\n"));
  Run(2);
  // x is 10 + 5 = 15 and height is 480 - 80 = 400, so the operators work on the stored or default
  // value. The named open then gives y 3, while x falls back to 0 and width to 640.
  const int64_t want[8] = {640, 15, 20, 100, 400, 0, 3, 640};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Int("r", i), want[i]) << "element " << i;
  // The script wrote 'A.SWF'; the stored name has the spelling of the file on disk.
  EXPECT_EQ(commands::FlashPlayer().name, "a.swf");
  EXPECT_EQ(AtlBoxes(), 0);  // nothing was opened
}

TEST_F(AbsentPlayersTest, MissingFileReportsItsNameAndKeepsTheEarlierOne) {
  WriteGameFile("ok.swf");
  ASSERT_TRUE(StartSource(
      "*SYSTEM_START\n"
      "FLASH_OPEN file='ok.swf'\n"
      "FLASH_OPEN file='gone.swf' open=1\n"
      "*idle\nWAIT frames=1\ngoto *idle\n"));
  Run(2);
  const Reported* e = FindError(err::kErrFileNotFound);
  ASSERT_NE(e, nullptr) << ErrorList();
  EXPECT_NE(e->text.find("gone.swf"), std::string::npos) << e->text;
  EXPECT_EQ(commands::FlashPlayer().name, "ok.swf");
  EXPECT_EQ(AtlBoxes(), 0);  // the failed command ended before the open
}

TEST_F(AbsentPlayersTest, CloseClearsNameAndUserValueAndAnimationPlayerDoesNothing) {
  WriteGameFile("b.swf");
  ASSERT_TRUE(StartSource(
      "global int after = 0\n"
      "*SYSTEM_START\n"
      "FLASH_OPEN file='b.swf' user_value=9\n"
      "FLASH_CLOSE\n"
      "ANIMATION_PLAYER layer='pic' float_a=5000 timeline=1 t1=2 motion='walk' motion_flag=1\n"
      "ANIMATION_PLAYER layer='nothing' skip=1\n"
      "after = 1\n"
      "*idle\nWAIT frames=1\ngoto *idle\n"));
  Run(2);
  EXPECT_EQ(Int("after"), 1);
  // The open gave b.swf and 9, so the empty name and the 0 show that FLASH_CLOSE put both back.
  EXPECT_EQ(commands::FlashPlayer().name, "");
  EXPECT_EQ(commands::FlashPlayer().user_value, 0);
  // This flag is the one trace of ANIMATION_PLAYER checked here. The layers it names were not
  // created by this test, and still no error may be listed.
  EXPECT_TRUE(commands::FlashPlayer().animation_player_told);
  EXPECT_EQ(ErrorList(), "");
}

}  // namespace
}  // namespace kavro::test
