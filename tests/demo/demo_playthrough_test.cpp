// The sample game played with scripted input: clicks, keys and the menus,
// judged by its variables, its screen against golden images and its sound.
#include "demo_fixture.h"

namespace kavro::scenario {
namespace {

// The first message after a click on the start button, typed out in full:
// background, the message window and its text.
TEST_F(DemoGame, StartButtonLeadsToTheFirstMessage) {
  RunResult r = Play(150, "40 move 320 246\n40 click left 320 246\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Get(r, "plays"), "1");
  EXPECT_EQ(Get(r, "scene"), "scene_hill");
  EXPECT_EQ(Get(r, "msg_no"), "1");
  EXPECT_EQ(Get(r, "shown_text"), "春の風が、丘の草をやさしくなでていく。");
  EXPECT_EQ(Get(r, "screen_phase"), "0") << "typing has ended";
  ExpectScreenLike(Screen(), "demo-first-message.png", {kMessageText, kNamePlate});
}

// Clicks to the end of each branch: start, Ctrl held through the messages,
// one option at the choice; the ending card of that branch stays up until a
// click brings the title screen back.
TEST_F(DemoGame, ScriptedPlayThroughReachesEachEnding) {
  struct Case {
    const char* input;
    const char* option, *scene, *ending_text, *golden;
  };
  const Case kCases[] = {
      {"playthrough.txt", "1", "scene_sunset", "END 1: 夕日の約束", "demo-ending-1.png"},
      {"playthrough-room.txt", "2", "scene_room", "END 2: 窓辺の約束", "demo-ending-2.png"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    const std::string input = InputFile(c.input);
    RunResult r = Play(600, input);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Get(r, "route"), c.option);
    EXPECT_EQ(Get(r, "ending"), c.option);
    EXPECT_EQ(Get(r, "scene"), c.scene);
    EXPECT_EQ(Get(r, "shown_text"), c.ending_text);
    EXPECT_EQ(Get(r, "story_done"), "0") << "the card waits for a click";
    ExpectScreenLike(Screen(), c.golden, {kEndingCard});

    RunResult back = Play(700, input + "620 click left 320 300\n");
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(Get(back, "ending"), c.option);
    EXPECT_EQ(Get(back, "btn_count"), "6");
    EXPECT_EQ(CompareWithGolden(Screen(), "demo-title.png"), 0) << "the title screen is back";
  }
}

// The first ten seconds of sound: the title music, the click effect of the
// start button at the frame it was pressed, and silence at the ending card
// once the music has faded out.
TEST_F(DemoGame, MusicClickAndSilenceInTheMixedSound) {
  const std::string quiet = dir_.Path() + "quiet.wav", clicked = dir_.Path() + "clicked.wav",
                    ending = dir_.Path() + "ending.wav";
  ASSERT_EQ(Play(600, "", {"--dump-audio", quiet}).status, 0);
  ASSERT_EQ(Play(600, "40 move 320 246\n40 click left 320 246\n", {"--dump-audio", clicked}).status, 0);
  const Sound a = ReadWav(quiet), b = ReadWav(clicked);
  ASSERT_GT(a.rate, 0);
  ASSERT_EQ(a.rate, b.rate);
  EXPECT_GT(Rms(a, 2, 9.5), 300) << "the music plays";
  EXPECT_GT(Rms(b, 2, 9.5), 300) << "and goes on into the story";
  // The runs differ from the click on: frame 40 runs from 39/60 s to 40/60 s.
  size_t onset = 0;
  for (size_t i = 0; i < std::min(a.samples.size(), b.samples.size()); ++i)
    if (std::abs(a.samples[i] - b.samples[i]) > 2000) {
      onset = i / 2;
      break;
    }
  const double frame = 1.0 / 60, at = static_cast<double>(onset) / b.rate;
  EXPECT_GE(at, 39 * frame - frame) << "the click effect starts at frame 40 (+-1): " << at << " s";
  EXPECT_LE(at, 40 * frame + frame) << "the click effect starts at frame 40 (+-1): " << at << " s";

  ASSERT_EQ(Play(900, InputFile("playthrough.txt"), {"--dump-audio", ending}).status, 0);
  const Sound e = ReadWav(ending);
  EXPECT_GT(Rms(e, 1, 3), 300) << "music during the story";
  EXPECT_LT(Rms(e, 13, 14.9), 20) << "silence once the ending has faded the music out";
}

}  // namespace
}  // namespace kavro::scenario
