// The headless backend's scripted input: parsing, and delivery by frame.
#include <gtest/gtest.h>

#include "platform/headless/headless.h"

namespace kavro::platform {
namespace {

// Takes everything queued so far, so what the next BeforeFrame delivers can be counted on its own.
std::vector<Event> Drain(HeadlessPlatform* h) {
  std::vector<Event> out;
  Event e;
  while (h->PollEvent(e)) out.push_back(e);
  return out;
}

// Every case is refused as a whole with -1 and a message that starts with the line number. Comment
// lines count: in the second case the bad line is number 2. A move with one number is an unknown
// action, while one with a bad number gets the usage text.
TEST(ScriptedInput, RejectsBadLinesWithTheirNumber) {
  struct Case {
    const char* text;
    const char* want;  // start of the error
  };
  const Case kCases[] = {
      {"x key down A", "line 1: a frame number"},
      {"# fine\n3", "line 2: an action"},
      {"1 key down NOSUCHKEY", "line 1: unknown key"},
      {"1 key sideways A", "line 1: unknown action"},
      {"1 move 10", "line 1: unknown action"},
      {"1 move 10 y", "line 1: move X Y"},
      {"1 click thumb 1 2", "line 1: a button"},
      {"1 answer maybe", "line 1: answer"},
      {"-4 close", "line 1: a frame number"},
      {"2 wheel 99999", "line 1: wheel N"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    HeadlessPlatform h;
    std::string error;
    EXPECT_EQ(h.ParseInputScript(c.text, &error), -1);
    // Only the start of the message is compared, so the wording after it may change.
    EXPECT_EQ(error.rfind(c.want, 0), 0u) << error;
  }
}

TEST(ScriptedInput, EventsArriveBeforeTheirFrame) {
  HeadlessPlatform h;
  h.SetQuiet(true);
  std::string error;
  // Lines may stand in any order and end in a comment. RETURN and 13 name the same key, and the
  // dropped path may contain a space.
  ASSERT_EQ(h.ParseInputScript("# a short session\n"
                               "3 key down RETURN\n"
                               "1 move 10 20      # out of order on purpose\n"
                               "3 click left 5 6\n"
                               "5 key up 13\n"
                               "6 wheel -2\n"
                               "7 drop /tmp/a file.png\n"
                               "9 close\n"
                               "0 answer no\n"
                               "0 answer edit\n",
                               &error),
            0)
      << error;
  h.BeforeFrame(1);
  std::vector<Event> f1 = Drain(&h);
  ASSERT_EQ(f1.size(), 1u);
  EXPECT_EQ(f1[0].type, EventType::kMouseMove);
  int32_t x = 0, y = 0;
  // The polled position follows the scripted move along with its event.
  EXPECT_EQ(h.MouseState(&x, &y), 0u);
  EXPECT_EQ(x, 10);
  EXPECT_EQ(y, 20);

  h.BeforeFrame(2);
  EXPECT_TRUE(Drain(&h).empty());
  h.BeforeFrame(2);  // announced again: nothing twice
  EXPECT_TRUE(Drain(&h).empty());

  h.BeforeFrame(3);
  std::vector<Event> f3 = Drain(&h);
  // The click puts the pointer in place without a move event of its own, so only two events
  // arrive, in script order.
  ASSERT_EQ(f3.size(), 2u);
  EXPECT_EQ(f3[0].type, EventType::kKeyDown);
  EXPECT_EQ(f3[0].key, 13);
  EXPECT_EQ(f3[1].type, EventType::kMouseDown);
  EXPECT_EQ(f3[1].button, 1);
  EXPECT_TRUE(h.KeyDown(13));
  EXPECT_EQ(h.MouseState(&x, &y), 1u);

  h.BeforeFrame(4);
  std::vector<Event> f4 = Drain(&h);
  ASSERT_EQ(f4.size(), 1u);
  // The script has no line for frame 4: the release comes from the click in frame 3.
  EXPECT_EQ(f4[0].type, EventType::kMouseUp) << "a click releases the frame after";
  EXPECT_EQ(h.MouseState(&x, &y), 0u);
  EXPECT_TRUE(h.KeyDown(13)) << "held until its key up";

  // Frames 5, 6 and 7 are delivered together in frame order: key up, wheel, drop.
  h.BeforeFrame(8);  // a skipped announcement still delivers what is due
  std::vector<Event> f8 = Drain(&h);
  ASSERT_EQ(f8.size(), 3u);
  EXPECT_FALSE(h.KeyDown(13));
  // The script counts notches and the event counts 120 per notch: -2 * 120 = -240.
  EXPECT_EQ(f8[1].wheel, -240);
  EXPECT_EQ(f8[2].type, EventType::kDropFile);
  EXPECT_EQ(f8[2].text, "/tmp/a file.png");

  h.BeforeFrame(9);
  std::vector<Event> f9 = Drain(&h);
  ASSERT_EQ(f9.size(), 1u);
  EXPECT_EQ(f9[0].type, EventType::kClose);
  EXPECT_EQ(f9[0].window, 0);

  EXPECT_FALSE(h.AskYesNo("c", "t")) << "the scripted answer";
  // The edit answer is still waiting, but it does not fit a yes/no question, so the default is
  // given and the answer is kept for the error dialog below.
  EXPECT_TRUE(h.AskYesNo("c", "t")) << "then the default";
  ErrorDialogRequest r;
  r.show_edit = r.edit_enabled = true;
  // No callback is set, so Edit is returned to the caller instead of keeping the dialog open.
  EXPECT_EQ(h.ErrorDialog(r), DialogChoice::kEdit);
}

}  // namespace
}  // namespace kavro::platform
