// Full screen and back: the main window between its window and a desktop
// full screen in which the game image is scaled into the monitor.
#include "engine/screen_mode.h"

#include "common/cp932.h"
#include "common/engine_state.h"
#include "common/report.h"
#include "engine/engine.h"
#include "platform/display.h"

namespace kavro::engine {

namespace {

// The monitor of the main window (its bounds), or the last known one.
platform::Rect32 MainMonitor() {
  DisplayState& d = State().display;
  platform::Platform& p = platform::Get();
  platform::Rect32 r;
  if (p.DisplayBounds(p.WindowDisplay(0), &r, nullptr) && !r.empty()) d.monitor = r;
  if (d.monitor.empty()) d.monitor = platform::Rect32{0, 0, State().screen.width, State().screen.height};
  return d.monitor;
}

void CentreMouse(const platform::Rect32& monitor) {
  platform::Get().WarpMouse(0, monitor.width / 2, monitor.height / 2);
}

}  // namespace

int SetScreenMode(int mode) {
  EngineState& s = State();
  DisplayState& d = s.display;
  platform::Platform& p = platform::Get();
  WindowRecord& w = s.windows[0];
  if (mode == 1) {
    if (d.fullscreen) return 0;
    d.fullscreen = 1;
    platform::Rect32 monitor = MainMonitor();
    d.screen_width = monitor.width;
    d.screen_height = monitor.height;
    d.saved_display_width = d.display_width;
    d.saved_display_height = d.display_height;
    const int32_t bits = s.screen.bits_per_pixel;
    std::vector<platform::DisplayMode> modes = p.DisplayModes(p.WindowDisplay(0));
    platform::DisplayMode chosen = platform::ChooseFullscreenMode(modes, monitor.width, monitor.height, bits, w.width,
                                                                  w.height, s.user.fullscreen_size == 0);
    // The chosen size must be one the monitor lists (a list it cannot give
    // accepts the monitor's own size).
    bool listed = modes.empty() ? (chosen.width == monitor.width && chosen.height == monitor.height)
                                : platform::ModeListed(modes, chosen.width, chosen.height, bits);
    if (!listed) {
      d.fullscreen = 0;
      ShowMessageBox("", Utf8ToCp932("PC環境が %d x %d 解像度でのフルスクリーンに対応していません。").c_str(),
                     chosen.width, chosen.height);
      return 0;
    }
    // No display-mode change: the chosen size is the virtual display the
    // game is placed in, scaled uniformly to the monitor.
    if (!p.SetWindowState(0, platform::WindowState::kFullscreen)) {
      d.fullscreen = 0;
      ReportError(105210, 0);
      return 0;
    }
    d.display_width = chosen.width;
    d.display_height = chosen.height;
    if (Hooks().screen_mode_changed) Hooks().screen_mode_changed();
    CentreMouse(monitor);
    return 1;
  }
  if (!d.fullscreen) return 0;
  p.SetWindowState(0, d.maximised ? platform::WindowState::kMaximized : platform::WindowState::kNormal);
  d.display_width = d.saved_display_width;
  d.display_height = d.saved_display_height;
  if (d.maximised && !StopRequested) {
    // Back from a maximised window: centred in the work area at the client size.
    platform::Rect32 work;
    if (p.DisplayBounds(p.WindowDisplay(0), nullptr, &work) && !work.empty()) {
      p.SetWindowState(0, platform::WindowState::kNormal);
      p.SetWindowSize(0, w.width, w.height);
      p.SetWindowPosition(0, work.x + (work.width - w.width) / 2, work.y + (work.height - w.height) / 2);
    }
  }
  platform::Rect32 monitor = MainMonitor();
  d.screen_width = monitor.width;
  d.screen_height = monitor.height;
  d.fullscreen = 0;
  d.maximised = 0;
  if (Hooks().screen_mode_changed) Hooks().screen_mode_changed();
  CentreMouse(monitor);
  return 1;
}

bool ApplyInitialFullscreen() {
  EngineState& s = State();
  if (s.options.fullscreen || GameSetting(s.game_folder, "fullscreen") == "1") SetScreenMode(1);
  // A desktop full screen changes no display mode: nothing to wait for.
  return false;
}

void LeaveFullscreen() { SetScreenMode(0); }

}  // namespace kavro::engine
