// A game reads keyboard, mouse and controller through the system variables,
// driven by a scripted input file; INPUT_SWITCHES turns the controllers on
// and the mouse off.
#include "scenario_fixture.h"

namespace kavro::scenario {
namespace {

// The script samples the system variables once per pass and keeps the evidence in globals, which
// are checked after the run. A maximum keeps the longest hold even after release, and testing the
// mouse counter for exactly 1 counts a held button once.
TEST_F(ScenarioTest, ScriptsSeeKeysClicksPadsAndTheSwitches) {
  // Starting gpu, mx and my at -1 shows that the script really stored a value, since the expected
  // 0 for gpu could otherwise be just the initial one. The switch at frame 25 falls between the
  // two scripted clicks, at 12 and 35, and the late_clicks limit of 30 separates them too.
  const Sources src = {{"main.kvs",
                        "global int enter_max = 0\n"
                        "global int enter_presses = 0\n"
                        "global int clicks = 0\n"
                        "global int mx = -1\n"
                        "global int my = -1\n"
                        "global int pad_right = 0\n"
                        "global int pad_button = 0\n"
                        "global int late_clicks = 0\n"
                        "global int gpu = -1\n"
                        "global int frame = 0\n"
                        "*SYSTEM_START\n"
                        "gpu = sys_gpu_in_use\n"
                        "INPUT_SWITCHES joystick=1\n"
                        "*loop\n"
                        "frame += 1\n"
                        "if sys_key_enter > enter_max\n"
                        "  enter_max = sys_key_enter\n"
                        "endif\n"
                        "enter_presses = sys_press_enter\n"
                        "if sys_key_mouse_left == 1\n"
                        "  clicks += 1\n"
                        "  mx = sys_mouse_x\n"
                        "  my = sys_mouse_y\n"
                        "  if frame > 30\n"
                        "    late_clicks += 1\n"
                        "  endif\n"
                        "endif\n"
                        "if sys_joy_right[0] > pad_right\n"
                        "  pad_right = sys_joy_right[0]\n"
                        "endif\n"
                        "if sys_joy_button[2] > pad_button\n"
                        "  pad_button = sys_joy_button[2]\n"
                        "endif\n"
                        "if frame == 25\n"
                        "  INPUT_SWITCHES mouse=0\n"
                        "endif\n"
                        "WAIT frames=1\n"
                        "goto *loop\n"}};
  ASSERT_EQ(Compile("input", src), 0) << compile_err_;
  const std::string input = GameFolder("input") + "input.txt";
  // Each line starts with the frame at which its event happens. Button 3 here is element 2 of
  // sys_joy_button in the script, and it is never released.
  WriteText(input,
            "3 key down RETURN\n"
            "8 key up RETURN\n"
            "10 key down RETURN\n"
            "11 key up RETURN\n"
            "12 click left 121 123\n"
            "14 pad 0 connect\n"
            "15 pad 0 stick 65535 32768\n"
            "15 pad 0 button 3 down\n"
            "18 pad 0 stick 32768 32768\n"
            "35 click left 10 10\n");
  // 45 frames leave room after the last event, at frame 35, for an unwanted click to show up.
  RunResult r = Run("input", 45, {"--input", input});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_VAR(r, "gpu", "0");
  EXPECT_VAR(r, "enter_max", "5") << "held from frame 3 to 7";
  // The variable is copied, not added up, so the 2 is the engine's own running count of both
  // presses.
  EXPECT_VAR(r, "enter_presses", "2");
  // The click at frame 35 would make this 2 and move mx and my to 10.
  EXPECT_VAR(r, "clicks", "1");
  EXPECT_VAR(r, "mx", "121");
  EXPECT_VAR(r, "my", "123");
  EXPECT_VAR(r, "pad_right", "3") << "frames 15 to 17; a stick at rest at 32768 is not held";
  // Held from frame 15 to the end of the run, about 30 frames; the lower bound leaves some slack.
  EXPECT_GE(std::stoi(Value(r, "pad_button")), 25);
  EXPECT_VAR(r, "late_clicks", "0") << "mouse input off";
}

}  // namespace
}  // namespace kavro::scenario

namespace kavro::scenario {
namespace {

// Each notice is copied only while it is above 0, so a later return to 0 does not erase it.
TEST_F(ScenarioTest, WindowNoticesReachTheScript) {
  const Sources src = {{"main.kvs",
                        "global int minimised = 0\n"
                        "global int maximised = 0\n"
                        "*SYSTEM_START\n"
                        "*loop\n"
                        "if sys_minimise_notice > 0\n"
                        "  minimised = sys_minimise_notice\n"
                        "endif\n"
                        "if sys_maximise_notice > 0\n"
                        "  maximised = sys_maximise_notice\n"
                        "endif\n"
                        "WAIT frames=1\n"
                        "goto *loop\n"}};
  ASSERT_EQ(Compile("notices", src), 0) << compile_err_;
  const std::string input = GameFolder("notices") + "input.txt";
  WriteText(input, "3 minimize\n5 restore\n7 maximize\n");
  // Ten frames let the loop read the notice of the maximize at frame 7.
  RunResult r = Run("notices", 10, {"--input", input});
  ASSERT_EQ(r.status, 0) << r.err;
  // The last non-zero reading is kept, so a notice that climbed to 2 on a following frame would
  // fail here.
  EXPECT_VAR(r, "minimised", "1");
  EXPECT_VAR(r, "maximised", "1");
}

}  // namespace
}  // namespace kavro::scenario
