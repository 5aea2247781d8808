// The main loop, message handling, the frame routine, the frame pacer and the
// game thread.
#include <thread>

#include "common/cp932.h"
#include "common/engine_state.h"
#include "common/report.h"
#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "platform/display.h"

namespace kavro::engine {

using platform::Event;
using platform::EventType;

namespace {

bool WorkersWaiting() { return Hooks().workers_waiting ? Hooks().workers_waiting() : true; }

bool GameThreadActive() {
  return State().game_thread_state.load() == static_cast<int8_t>(GameThreadState::kRunning);
}

// The close path of a window: the system close command by close mode, then
// the window's destruction (WM_SYSCOMMAND SC_CLOSE followed by WM_CLOSE).
void HandleClose(int index) {
  EngineState& s = State();
  if (index < 0 || index >= kWindowCount) return;
  WindowRecord& w = s.windows[index];
  switch (w.close_mode) {
    case 0:  // the script decides
      w.close_notice = 1;
      return;
    case 1: {
      s.frames_suspended = 1;
      platform::Get().SetCursorVisible(true);
      static const std::string kAskQuit = Utf8ToCp932("終了します。よろしいですか？");
      bool yes = platform::Get().AskYesNo(s.windows[0].title, kAskQuit);
      s.frames_suspended = 0;
      if (!yes) return;
      StopRequested = 1;
      break;
    }
    case 2:
      StopRequested = 1;
      break;
    default:  // 3: close only this window
      break;
  }
  w.open = false;
  if (index == 0) DumpWindowImage();  // the window as last shown, while it still exists
  if (platform::Get().WindowExists(index)) {
    platform::Get().DestroyWindow(index);
  } else if (index == 0 && w.close_mode != 3) {
    // Already gone (closed alone in mode 3 earlier): the quit message must
    // still come, or the loop would wait for it forever.
    Event quit;
    quit.type = EventType::kQuit;
    quit.window = -1;
    platform::Get().PostEvent(quit);
  }
}

}  // namespace

void HandleEvent(const Event& e) {
  EngineState& s = State();
  if (Hooks().on_event && Hooks().on_event(e)) return;
  switch (e.type) {
    case EventType::kClose:
      HandleClose(e.window);
      break;
    case EventType::kDestroyed:
      // The main window's end posts the quit message unless only it was to close.
      if (e.window == 0 && s.windows[0].close_mode != 3) {
        Event quit;
        quit.type = EventType::kQuit;
        quit.window = -1;
        platform::Get().PostEvent(quit);
      }
      break;
    case EventType::kFocusGained:
      if (e.window >= 0 && e.window < kWindowCount) s.windows[e.window].active = 1;
      break;
    case EventType::kFocusLost:
    case EventType::kMinimized:
      if (e.window >= 0 && e.window < kWindowCount) s.windows[e.window].active = 0;
      break;
    case EventType::kActivate:
      platform::Get().RaiseWindow(0);
      break;
    default:
      break;
  }
}

bool DrainMessages() {
  EngineState& s = State();
  platform::Platform& p = platform::Get();
  while (s.engine_running && p.HasEvent()) {
    // With a game thread, a message is handled only while that thread sits
    // in the pacer's wait and the workers are idle. The mark is set before
    // the test so the pacer cannot leave its wait in between.
    bool guarded = s.config.game_thread_mode && GameThreadActive();
    if (guarded) {
      s.in_message = 1;
      if (!s.in_frame_wait || !WorkersWaiting()) {
        s.in_message = 0;
        break;
      }
    }
    Event e;
    if (!p.PollEvent(e)) {
      s.in_message = 0;
      break;
    }
    if (e.type == EventType::kQuit) {
      s.quit_code = e.code;
      s.engine_running = 0;
      s.in_message = 0;
      break;
    }
    HandleEvent(e);
    s.in_message = 0;
  }
  return s.engine_running != 0;
}

void RequestClose() {
  EngineState& s = State();
  StopRequested = 1;
  s.windows[0].close_mode = 2;
  Event e;
  e.type = EventType::kClose;
  e.window = 0;
  platform::Get().PostEvent(e);
  ++s.close_posts;
}

namespace {

bool FrameLimitReached() {
  EngineState& s = State();
  return s.options.frames != 0 && s.frame_count >= s.options.frames;
}

// Called after a frame: a non-zero frame result, or the frame limit of the
// command line, ends the engine through the close path.
void AfterFrame(int result) {
  platform::Get().BeforeFrame(State().frame_count + 1);
  if (result != 0 || FrameLimitReached()) RequestClose();
}

}  // namespace

void MainLoop() {
  EngineState& s = State();
  EngineHooks& h = Hooks();
  platform::Platform& p = platform::Get();
  if (!s.config.game_thread_mode) p.BeforeFrame(s.frame_count + 1);  // else the game thread announces
  DrainMessages();
  while (s.engine_running) {
    if (StopRequested) {
      // A stop raised outside a frame (the sound thread, a report during
      // start-up or message handling) would otherwise leave the window
      // open and the loop waiting for a quit that never comes.
      if (s.close_posts == 0 && !GameThreadActive()) RequestClose();
      p.SleepMs(1);
    } else {
      if (h.input_snapshot) h.input_snapshot();
      if (s.config.game_thread_mode) {
        p.SleepMs(1);
      } else {
        AfterFrame(RunFrame());
      }
    }
    DrainMessages();
  }
}

namespace {

bool DrawingAllowed() {
  EngineState& s = State();
  if (s.skip_drawing) return false;
  return s.always_draw || !(Hooks().full_window_movie_playing && Hooks().full_window_movie_playing());
}

int PresentWindows() {
  EngineState& s = State();
  EngineHooks& h = Hooks();
  for (int i = 0; i < kWindowCount; ++i) {
    if (h.present_window) {
      if (h.present_window(i) != 0) return 1;
      continue;
    }
    WindowRecord& w = s.windows[i];
    if (!w.open || w.screen.empty()) continue;
    platform::Rect32 whole{0, 0, w.width, w.height};
    if (platform::PresentScreen(i, w.screen.data(), w.width, w.height, w.width * 4, whole, {}) != 0) return 1;
  }
  return 0;
}

}  // namespace

int RunFrame() {
  EngineState& s = State();
  EngineHooks& h = Hooks();
  ++s.frame_count;
  if (h.frame_counted) h.frame_counted(s.frame_count);
  if (s.frames_suspended) return 0;
  if (StopRequested) return 1;

  if (h.advance_layer_movie) h.advance_layer_movie();
  if (h.housekeeping) h.housekeeping();

  if (h.run_script_passes) {
    int r = h.run_script_passes();
    if (r != 0) StopRequested.fetch_or(static_cast<uint8_t>(r));
  }
  if (StopRequested) return 1;

  if (h.apply_layer_changes) h.apply_layer_changes();

  bool draw = DrawingAllowed();
  if (draw && h.compose_window)
    for (int i = 0; i < kWindowCount; ++i)
      if (h.compose_window(i) != 0) return 1;

  if (!s.first_frame_done) {
    s.first_frame_done = true;
    if (s.windows[0].shown_at_start) platform::Get().ShowWindow(0, true);
  }

  uint8_t skip = PaceFrame();

  if (h.check_animation_redraw) h.check_animation_redraw();
  if (h.update_cursors) h.update_cursors();

  if (draw) {
    if (PresentWindows() != 0) return 1;
    if (h.reset_dirty_areas) h.reset_dirty_areas();
  }
  if (h.show_pending_menu) h.show_pending_menu();
  s.skip_drawing = skip;
  return StopRequested;
}

uint8_t PaceFrame() {
  EngineState& s = State();
  platform::Platform& p = platform::Get();
  // The frame-rate command keeps the rate positive; a zero here would divide by zero.
  int32_t rate = s.frame_rate > 0 ? s.frame_rate : 60;
  uint32_t step = 65536000u / static_cast<uint32_t>(rate);
  s.period_accumulator = (s.period_accumulator & 0xFFFFu) + step;
  uint32_t period = s.period_accumulator >> 16;

  uint32_t now = p.TicksMs();
  s.frame_clock = now;
  uint32_t elapsed = now - s.frame_reference;

  if (Hooks().advance_animations) Hooks().advance_animations(elapsed > 10000 ? 16.0f : static_cast<float>(elapsed));

  s.in_frame_wait = 1;
  uint8_t skip = 0;
  if (elapsed < period) {
    p.SleepMs(period - elapsed);
    s.frame_reference += period;
    s.frame_clock = p.TicksMs();
  } else {
    uint32_t overshoot = elapsed - period;
    if (overshoot >= 250) overshoot = 0;
    // The switch is ANDed bit by bit and the result kept as a byte: only
    // its lowest bit lets a late frame skip (2 does not, 3 does).
    skip = static_cast<uint8_t>((overshoot >= 3 * period ? 1 : 0) & s.frame_skip_enabled);
    s.frame_reference = now + overshoot;
    s.frame_clock = s.frame_reference;
  }
  // In game-thread mode the wait is not left while the main thread handles
  // a message (see DrainMessages for the other half of the handshake).
  for (;;) {
    s.in_frame_wait = 0;
    if (!s.in_message) break;
    s.in_frame_wait = 1;
    p.SleepMs(0);
  }
  return skip;
}

// The game thread: frames until one asks to end, then the close path.
void GameThreadMain() {
  EngineState& s = State();
  {
    std::lock_guard lock(EngineLock());
    s.game_thread_state = static_cast<int8_t>(GameThreadState::kRunning);
  }
  platform::Get().BeforeFrame(s.frame_count + 1);
  for (;;) {
    int r = RunFrame();
    platform::Get().BeforeFrame(s.frame_count + 1);
    if (r != 0 || FrameLimitReached()) break;
  }
  RequestClose();
  std::lock_guard lock(EngineLock());
  s.game_thread_state = static_cast<int8_t>(GameThreadState::kFinished);
}

}  // namespace kavro::engine
