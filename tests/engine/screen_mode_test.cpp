// Full screen and back on the headless backend: the matching display size,
// a second request, an unlisted size and a refused full screen.
#include "engine/screen_mode.h"
#include "engine_fixture.h"

namespace kavro::engine::test {
namespace {

// Drives SetScreenMode back and forth on the headless backend and compares the engine's display
// state with the backend's window state after each request. Open fills both sides with the same
// monitor and window, but leaves the list of display modes to the test.
class ScreenModeTest : public EngineTest {
 protected:
  void Open(int32_t w, int32_t h, int32_t matching_off) {
    State().windows[0].width = w;
    State().windows[0].height = h;
    State().screen = platform::DisplayInfo{1920, 1080, 32, 60};
    State().user.fullscreen_size = matching_off;
    headless_->SetDisplay(platform::DisplayInfo{1920, 1080, 32, 60});
    ASSERT_TRUE(headless_->CreateWindow(0, platform::WindowDesc{w, h, "t"}));
  }
};

TEST_F(ScreenModeTest, MatchingSizeThenAgainThenBack) {
  headless_->SetDisplayModes({{1920, 1080, 32, 60}, {1280, 720, 32, 60}, {1024, 768, 32, 60}, {800, 600, 32, 60}});
  Open(800, 600, 0);
  EXPECT_EQ(SetScreenMode(1), 1);
  // The window is 800 x 600, yet 1280 x 720 is taken: of the smaller listed sizes it alone has the
  // 16:9 shape of the monitor.
  EXPECT_EQ(State().display.display_width, 1280);
  EXPECT_EQ(State().display.display_height, 720);
  EXPECT_EQ(State().display.screen_width, 1920);
  EXPECT_EQ(headless_->GetWindowState(0), platform::WindowState::kFullscreen);
  EXPECT_EQ(SetScreenMode(1), 0) << "already in full screen";
  EXPECT_EQ(SetScreenMode(0), 1);
  EXPECT_EQ(State().display.fullscreen, 0);
  EXPECT_EQ(headless_->GetWindowState(0), platform::WindowState::kNormal);
  EXPECT_EQ(SetScreenMode(0), 0) << "already in a window";
  // The setting is read at each request, so a change between two calls counts without reopening
  // the window.
  State().user.fullscreen_size = 1;
  EXPECT_EQ(SetScreenMode(1), 1);
  EXPECT_EQ(State().display.display_width, 1920) << "the monitor size without matching";
}

TEST_F(ScreenModeTest, UnlistedAndRefusedStayInTheWindow) {
  headless_->SetDisplayModes({{1280, 720, 32, 60}});
  Open(800, 600, 1);  // the monitor size, which this list lacks
  EXPECT_EQ(SetScreenMode(1), 0);
  EXPECT_EQ(State().display.fullscreen, 0);
  ASSERT_FALSE(headless_->Dialogs().empty());
  EXPECT_EQ(headless_->Dialogs().back().text, Utf8ToCp932("PC環境が 1920 x 1080 解像度でのフルスクリーンに対応していません。"));
  EXPECT_EQ(headless_->GetWindowState(0), platform::WindowState::kNormal);
  // Matching is on again and 1280 x 720 is listed, so this request passes the size check and
  // reaches the backend's refusal.
  State().user.fullscreen_size = 0;
  headless_->SetRefuseFullscreen(true);
  EXPECT_EQ(SetScreenMode(1), 0);
  EXPECT_EQ(LastReportedError(), 105210);
  EXPECT_EQ(State().display.fullscreen, 0);
  // SetRefuseFullscreen is not called again: one refusal is used up by one request.
  EXPECT_EQ(SetScreenMode(1), 1) << "the next request goes through";
}

}  // namespace
}  // namespace kavro::engine::test
