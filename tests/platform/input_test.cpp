// The input table: its state machine, capture and update on the headless
// backend (clicks between frames, the wheel, presses outside the window,
// focus loss, controllers and their dead zone, the pointer mapped into the
// game image) and the hot corners.
#include <gtest/gtest.h>

#include "platform/display.h"
#include "platform/headless/headless.h"
#include "platform/input.h"

namespace kavro::platform {
namespace {

// One entry goes through the rows in order, so each row builds on the state left by the one
// before. The counter is positive while the button is down and negative while it is up: it
// restarts at 1 or -1 on a change and moves away from zero on each further step. A press is
// counted only on the step that goes from up to down, so the three held steps 1, 2, 3 leave
// presses at 1 and the second push makes it 2.
TEST(InputStateMachine, CountersAndPressesTable) {
  struct Step {
    bool down;
    int64_t counter;
    uint64_t presses;
  };
  const Step kSteps[] = {{false, -1, 0}, {false, -2, 0}, {true, 1, 1}, {true, 2, 1}, {true, 3, 1},
                         {false, -1, 1}, {false, -2, 1}, {true, 1, 2}, {false, -1, 2}};
  // Declared outside the loop because the entry itself is the memory of the state machine.
  InputEntry e;
  int n = 0;
  for (const Step& s : kSteps) {
    SCOPED_TRACE(n++);
    e.raw = s.down ? 0x80 : 0;
    StepInput(e);
    EXPECT_EQ(e.counter, s.counter);
    EXPECT_EQ(e.presses, s.presses);
    EXPECT_EQ(e.state, s.down ? 2 : 0);
  }
  int keys = 0;
  // Scans the whole range of virtual-key codes, so adding a key to the table or dropping one
  // changes the total below.
  for (int vk = 0; vk < 256; ++vk) keys += IsTableKey(vk) ? 1 : 0;
  EXPECT_EQ(keys, 117);
  EXPECT_FALSE(IsTableKey(1)) << "mouse buttons are not keyboard keys";
  // 226 is the code that the scan code table gives to the extra ISO backslash key.
  EXPECT_TRUE(IsTableKey(226));
}

// Fields without a parameter here keep the defaults of Event; a wheel event needs its wheel value
// set by the caller afterwards.
Event Ev(EventType type, int32_t button = 0, int32_t x = 0, int32_t y = 0) {
  Event e;
  e.type = type;
  e.button = button;
  e.x = x;
  e.y = y;
  return e;
}

// Drives the input table through a headless backend with one visible 640 x 480 window. SetMouse
// and SetKey change the state that the backend reports, while PostEvent queues a message; the
// tests use the two apart to show which of them an entry follows.
class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseHeadless();
    h_ = Headless();
    h_->SetQuiet(true);
    // The input table is global, so counters from an earlier test would otherwise carry over.
    ResetInput();
    for (int i = 0; i < kWindowCount; ++i) InvalidatePresent(i);
    WindowDesc d{640, 480, "t"};
    d.visible = true;
    ASSERT_TRUE(h_->CreateWindow(0, d));
    // Hands over whatever the window creation queued, so that it does not land in the first frame
    // of a test.
    Pump();
  }
  // Hands the backend's events to the table, as the message loop does.
  void Pump() {
    Event e;
    while (h_->PollEvent(e)) InputMessage(e);
  }
  // One main-loop turn and one frame.
  void Frame() {
    // Messages go first because a press that they latch has to be in place when the capture runs.
    // The update comes last and turns the captured state into counters.
    Pump();
    CaptureInput();
    // Time is simulated: each frame is 16 ms after the previous one, whatever the real duration.
    UpdateInput(clock_ += 16);
  }
  // Positive values are frames held and negative values are frames released, counted from 1 and
  // -1.
  int64_t Counter(int i) { return Input().entries[i].counter; }
  HeadlessPlatform* h_ = nullptr;
  uint32_t clock_ = 0;
};

TEST_F(InputTest, AClickBetweenTwoFramesIsSeenOnce) {
  // The polled button stays up for the whole test, so the count of 1 below can come only from the
  // message.
  h_->SetMouse(100, 100, 0);
  Frame();
  // Pressed and released before the next capture: the message's latch keeps it.
  h_->PostEvent(Ev(EventType::kMouseDown, 1, 100, 100));
  h_->PostEvent(Ev(EventType::kMouseUp, 1, 100, 100));
  Frame();
  EXPECT_EQ(Counter(kInputMouseLeft), 1);
  EXPECT_EQ(Input().entries[kInputMouseLeft].presses, 1u);
  EXPECT_EQ(Input().last_button.load(), 1);
  Frame();
  EXPECT_EQ(Counter(kInputMouseLeft), -1) << "released at the next frame";
}

TEST_F(InputTest, WheelAndMoveLastOneFrame) {
  h_->SetMouse(10, 10, 0);
  Event wheel = Ev(EventType::kMouseWheel);
  // 120 is one notch of the wheel.
  wheel.wheel = 120;
  h_->PostEvent(wheel);
  h_->PostEvent(Ev(EventType::kMouseMove, 0, 11, 10));
  Frame();
  EXPECT_EQ(Counter(kInputWheelForward), 1);
  EXPECT_EQ(Counter(kInputWheelBackward), -1);
  EXPECT_EQ(Counter(kInputMouseMoved), 1);
  // No new message arrives before this frame, so both one-frame entries fall back to released.
  Frame();
  EXPECT_EQ(Counter(kInputWheelForward), -1);
  EXPECT_EQ(Counter(kInputMouseMoved), -1);
}

TEST_F(InputTest, PressesOutsideTheWindowDoNotCountButHeldOnesStay) {
  // The client area spans x 0 to 639, so -5 lies to the left of it and 700 to the right.
  h_->SetMouse(-5, 20, 0);
  Frame();
  h_->SetMouse(-5, 20, 1);
  h_->PostEvent(Ev(EventType::kMouseDown, 1, -5, 20));
  Frame();
  EXPECT_LT(Counter(kInputMouseLeft), 0) << "a press outside the client area is ignored";
  EXPECT_TRUE(Input().windows[0].outside_client);
  // No new press message is posted here: the held button starts counting at 1 because the pointer
  // is now inside.
  h_->SetMouse(30, 20, 1);
  Frame();
  EXPECT_EQ(Counter(kInputMouseLeft), 1) << "held inside";
  // The outside rule blocks only the start of a press. One that is already counting goes on, so a
  // drag survives leaving the window.
  h_->SetMouse(700, 20, 1);
  Frame();
  EXPECT_EQ(Counter(kInputMouseLeft), 2) << "still held after leaving the window";
  h_->SetMouse(700, 20, 0);
  Frame();
  EXPECT_EQ(Counter(kInputMouseLeft), -1);
}

TEST_F(InputTest, FocusLossReleasesEverything) {
  h_->SetMouse(10, 10, 1);
  h_->SetKey('A', true);
  Frame();
  Frame();
  EXPECT_EQ(Counter('A'), 2);
  EXPECT_EQ(Counter(kInputAnyKey), 2);
  EXPECT_EQ(Counter(kInputMouseLeft), 2);
  // The backend still reports the key and the button as held, so the releases below come from the
  // focus message alone.
  h_->PostEvent(Ev(EventType::kFocusLost));
  Frame();
  EXPECT_EQ(Input().active_window.load(), -1);
  EXPECT_EQ(Counter('A'), -1);
  EXPECT_EQ(Counter(kInputAnyKey), -1);
  EXPECT_EQ(Counter(kInputMouseLeft), -1);
  h_->PostEvent(Ev(EventType::kFocusGained));
  // The key restarts at 1 instead of going on from 2, so the script side sees a new press.
  Frame();
  EXPECT_EQ(Counter('A'), 1) << "still held when the focus comes back";
}

TEST_F(InputTest, ControllersWithADeadZone) {
  Input().joystick_on = true;
  struct Case {
    uint32_t x, y;
    bool up, down, left, right;
  };
  // The rest position covers 24576 to 40959 on both axes. 40960 is the first value that counts as
  // right and 24575 the first that counts as up, since small y values point up.
  const Case kCases[] = {{32768, 32768, false, false, false, false},  // an SDL stick at rest
                         {32767, 32767, false, false, false, false},
                         {40959, 24576, false, false, false, false},  // inside the dead zone
                         {40960, 24575, true, false, false, true},
                         {0, 65535, false, true, true, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    JoystickState st;
    st.x = c.x;
    st.y = c.y;
    // Entries 0 to 3 of a pad are its directions and the buttons follow, so bit 2 lands in entry 4
    // + 2 = 6.
    st.buttons = 1u << 2;  // button 3
    h_->SetJoystick(1, true, st);
    Frame();
    EXPECT_EQ(Counter(JoystickInput(1, 0)) > 0, c.up);
    EXPECT_EQ(Counter(JoystickInput(1, 1)) > 0, c.down);
    EXPECT_EQ(Counter(JoystickInput(1, 2)) > 0, c.left);
    EXPECT_EQ(Counter(JoystickInput(1, 3)) > 0, c.right);
    EXPECT_GT(Counter(JoystickInput(1, 4 + 2)), 0);
    EXPECT_LT(Counter(JoystickInput(1, 4)), 0);
  }
  // Only index 1 was connected here, yet the count is 2: it covers the indexes, not the pads that
  // were set.
  EXPECT_EQ(Input().joystick_count, 2);
  h_->SetJoystick(1, false, {});
  Frame();
  EXPECT_EQ(Counter(JoystickInput(1, 6)), -1) << "an unplugged pad releases its buttons";
}

TEST_F(InputTest, PointerMapsIntoTheScaledImage) {
  h_->SetDisplay(DisplayInfo{1920, 1080, 32, 60});
  ASSERT_TRUE(h_->SetWindowState(0, WindowState::kFullscreen));
  std::vector<uint8_t> screen(640 * 480 * 4, 0);
  // The pointer is mapped with the placement of the presented image, so a frame has to be shown
  // before the cases run.
  ASSERT_EQ(PresentScreen(0, screen.data(), 640, 480, 640 * 4, Rect32{}, {}), 0);
  struct Case {
    int32_t x, y, gx, gy;
    bool outside_game, outside_client;
  };
  // The image is scaled by 1080 / 480 = 2.25 to 1440 x 1080, which leaves bars of (1920 - 1440) /
  // 2 = 240 pixels. x 1679 gives 1439 / 2.25 = 639.5, so 639. x 239 gives -1 / 2.25, rounded down
  // to -1 and not to 0, which would look like a point in the image. The bars are outside the game
  // but still inside the client area.
  const Case kCases[] = {{240, 0, 0, 0, false, false},        {239, 0, -1, 0, true, false},
                         {1679, 1079, 639, 479, false, false}, {1680, 540, 640, 240, true, false},
                         {1920, 540, 746, 240, true, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    h_->SetMouse(c.x, c.y, 0);
    Frame();
    EXPECT_EQ(Input().windows[0].mouse_x, c.gx);
    EXPECT_EQ(Input().windows[0].mouse_y, c.gy);
    EXPECT_EQ(Input().windows[0].outside_game, c.outside_game);
    EXPECT_EQ(Input().windows[0].outside_client, c.outside_client);
  }
}

TEST_F(InputTest, CursorHidesAfterTheDelayAndMovesReveal) {
  h_->SetMouse(10, 10, 0);
  Frame();
  EXPECT_TRUE(h_->CursorVisible());
  // The delay is measured on the clock passed to UpdateInput, so this loop takes no real waiting.
  for (int i = 0; i < 160; ++i) Frame();  // 2560 ms
  EXPECT_FALSE(h_->CursorVisible());
  h_->PostEvent(Ev(EventType::kMouseMove, 0, 12, 10));
  Frame();
  EXPECT_TRUE(h_->CursorVisible());
  Input().windows[0].reveal_on_move = false;
  // The move above revealed the cursor, so it has to go through the delay again before the last
  // move can prove anything.
  for (int i = 0; i < 160; ++i) Frame();
  h_->PostEvent(Ev(EventType::kMouseMove, 0, 14, 10));
  Frame();
  EXPECT_FALSE(h_->CursorVisible()) << "moves no longer reveal";
}

// The visited corners are remembered in the input table between calls. A corner reaches 8 pixels
// in from each edge: 8 and 1911 = 1919 - 8 still count across, 1071 = 1079 - 8 down. The call that
// completes the fourth distinct corner returns true and clears the memory.
TEST(HotCorner, AllFourCornersInAnyOrder) {
  ResetInput();
  EXPECT_FALSE(HotCornerVisit(1919, 0, 1920, 1080));
  EXPECT_FALSE(HotCornerVisit(0, 0, 1920, 1080));
  EXPECT_FALSE(HotCornerVisit(500, 500, 1920, 1080)) << "leaving a corner keeps the others";
  EXPECT_FALSE(HotCornerVisit(8, 1071, 1920, 1080));
  // A corner seen before adds nothing, so three distinct corners are still not enough.
  EXPECT_FALSE(HotCornerVisit(0, 0, 1920, 1080));
  EXPECT_TRUE(HotCornerVisit(1911, 1079, 1920, 1080));
  EXPECT_EQ(Input().hot_corners, 0) << "cleared after the question";
  EXPECT_FALSE(HotCornerVisit(9, 9, 1920, 1080));
  EXPECT_EQ(Input().hot_corners, 0) << "9 is outside a corner";
}

}  // namespace
}  // namespace kavro::platform
