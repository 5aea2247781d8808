/*
 * Plays the part of a desktop in memory: windows are pixel buffers, time is a counter that moves
 * when someone sleeps, and dialogs are recorded and answered from queues. Input comes from setters
 * or from a script, which is parsed whole, sorted by frame and handed out by BeforeFrame through
 * Deliver, which updates the held state and queues the event for PollEvent. One mutex guards
 * windows, input, events and answers; the helpers SizeSurface, Deliver, TakeAnswer and the two
 * Pump methods expect it to be held already. Sound runs inside SleepMs under a mutex of its own.
 */
#include "platform/headless/headless.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <memory>

#include "common/cp932.h"
#include "platform/platform_internal.h"

namespace kavro::platform {

namespace {

// Guards windows_ against a bad index; most window methods call it before they take the lock.
bool ValidIndex(int index) { return index >= 0 && index < kWindowCount; }

// Dialog texts go to stderr as UTF-8 so a terminal or a log shows them readably.
void PrintDialog(const char* kind, const std::string& caption, const std::string& text) {
  std::fprintf(stderr, "[%s] %s: %s\n", kind, Cp932ToUtf8(caption).c_str(), Cp932ToUtf8(text).c_str());
}

}  // namespace

// Simulated time, not real time: SleepMs moves it, so a run does not depend on the speed of the
// machine.
uint32_t HeadlessPlatform::TicksMs() { return clock_.load(); }

// Returns without really waiting. The time asked for is added to the clock, and sound that falls
// due in between is produced on the way.
void HeadlessPlatform::SleepMs(uint32_t ms) {
  slept_ += ms;
  ++sleeps_;
  std::unique_lock lock(audio_mutex_, std::try_to_lock);
  // Only one sleeper drives the sound. If another thread holds the audio lock, a drive is already
  // under way, or there is nothing to drive, the clock is simply moved on.
  if (!lock.owns_lock() || driving_ || (!pull_ && !tick_) || ms == 0) {
    clock_ += ms;
    return;
  }
  // Every tick due up to the end of the sleep runs at its own time, with the
  // samples before it mixed first: the output depends only on the clock.
  // Another thread's sleep may move the clock meanwhile (game thread
  // mode); the clock then only ever moves forward.
  driving_ = true;
  uint32_t target = clock_.load() + ms;
  for (;;) {
    uint32_t now = clock_.load();
    // The signed difference keeps the order right when the 32-bit clock wraps: with next_tick_ at
    // 5 and now at 0xFFFFFFFE it is 7, so the tick is not yet due.
    if (tick_ && static_cast<int32_t>(next_tick_ - now) <= 0) {
      uint32_t wait = tick_(tick_user_);
      if (wait == 0) tick_ = nullptr;  // the sound loop ended
      // Counted from the clock as it stands after the callback, which another thread may have
      // moved in the meantime.
      next_tick_ = clock_.load() + wait;
      continue;
    }
    // Tested after the tick, so a tick due exactly at the end still runs. A sleep of 30 from clock
    // 100, with ticks at 110 and every 10 after, runs them at 110, 120 and 130.
    if (static_cast<int32_t>(target - now) <= 0) break;
    uint32_t next = target;
    if (tick_ && static_cast<int32_t>(next_tick_ - target) < 0) next = next_tick_;
    // The samples up to the next stop are mixed before the clock moves and before the next tick
    // can change what is playing.
    RenderAudio(next - now);
    uint32_t cur = now;
    // A failed exchange reloads cur with the real clock. The loop ends when the clock reaches
    // next, whether this thread or another one moved it there.
    while (static_cast<int32_t>(next - cur) > 0 && !clock_.compare_exchange_weak(cur, next)) {
    }
  }
  driving_ = false;
}

DisplayInfo HeadlessPlatform::Display() {
  std::lock_guard lock(mutex_);
  return display_;
}

// Fullscreen and maximized windows take the new display size at once. The others keep their
// buffers, because SizeSurface does nothing when the size is unchanged.
void HeadlessPlatform::SetDisplay(const DisplayInfo& info) {
  std::lock_guard lock(mutex_);
  display_ = info;
  for (Win& w : windows_)
    if (w.exists) SizeSurface(w);
}

void HeadlessPlatform::SetDisplayModes(const std::vector<DisplayMode>& modes) {
  std::lock_guard lock(mutex_);
  modes_ = modes;
  // A flag and not a test for an empty list, so that an empty list can stand for a monitor that
  // reports no modes.
  modes_scripted_ = true;
}

void HeadlessPlatform::SetRefuseFullscreen(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_fullscreen_ = refuse;
}

void HeadlessPlatform::SetJoystick(int j, bool connected, const JoystickState& state) {
  if (j < 0 || j >= 16) return;
  std::lock_guard lock(mutex_);
  pads_[j].connected = connected;
  pads_[j].state = state;
}

int HeadlessPlatform::DisplayCount() { return 1; }

// There is a single display, number 0, and no task bar, so the work area equals the whole screen.
bool HeadlessPlatform::DisplayBounds(int display, Rect32* bounds, Rect32* work_area) {
  if (display != 0) return false;
  std::lock_guard lock(mutex_);
  Rect32 r{0, 0, display_.width, display_.height};
  if (bounds) *bounds = r;
  if (work_area) *work_area = r;
  return true;
}

std::vector<DisplayMode> HeadlessPlatform::DisplayModes(int display) {
  if (display != 0) return {};
  std::lock_guard lock(mutex_);
  if (modes_scripted_) return modes_;
  // A monitor's usual list: its own size first, then the common smaller modes.
  std::vector<DisplayMode> list{{display_.width, display_.height, display_.bits_per_pixel, display_.refresh_rate}};
  // Entries that do not fit are dropped, as is the display's own size, which is already first. A
  // 1280x1024 display lists itself, then 1280x720, 1024x768, 800x600 and 640x480.
  static constexpr int32_t kCommon[][2] = {{1920, 1080}, {1680, 1050}, {1600, 900}, {1280, 1024}, {1280, 720},
                                           {1024, 768},  {800, 600},   {640, 480}};
  for (auto& m : kCommon)
    if (m[0] <= display_.width && m[1] <= display_.height && !(m[0] == display_.width && m[1] == display_.height))
      list.push_back({m[0], m[1], display_.bits_per_pixel, display_.refresh_rate});
  return list;
}

// Brings the pixel buffer to the size the window's state calls for. The caller must hold mutex_.
void HeadlessPlatform::SizeSurface(Win& w) {
  int32_t sw = w.desc.width, sh = w.desc.height;
  if (w.state == WindowState::kFullscreen || w.state == WindowState::kMaximized) {
    sw = display_.width;
    sh = display_.height;
  }
  if (sw <= 0 || sh <= 0) sw = sh = 0;
  // An unchanged size keeps the pixels, which lets LockSurface call this every time without wiping
  // the picture.
  if (w.frame.width == sw && w.frame.height == sh) return;
  w.frame.width = sw;
  w.frame.height = sh;
  // A new size starts all zero, and pixel pointers handed out earlier by LockSurface are no longer
  // valid.
  w.frame.bgra.assign(static_cast<size_t>(sw) * sh * 4, 0);
}

bool HeadlessPlatform::GetWindowPosition(int index, int32_t* x, int32_t* y) {
  if (!ValidIndex(index)) return false;
  std::lock_guard lock(mutex_);
  if (!windows_[index].exists) return false;
  if (x) *x = windows_[index].x;
  if (y) *y = windows_[index].y;
  return true;
}

void HeadlessPlatform::SetWindowPosition(int index, int32_t x, int32_t y) {
  if (!ValidIndex(index)) return;
  std::lock_guard lock(mutex_);
  windows_[index].x = x;
  windows_[index].y = y;
}

WindowState HeadlessPlatform::GetWindowState(int index) {
  if (!ValidIndex(index)) return WindowState::kNormal;
  std::lock_guard lock(mutex_);
  return windows_[index].state;
}

bool HeadlessPlatform::SetWindowState(int index, WindowState state) {
  if (!ValidIndex(index)) return false;
  std::lock_guard lock(mutex_);
  Win& w = windows_[index];
  if (!w.exists) return false;
  if (state == WindowState::kFullscreen && refuse_fullscreen_) {
    // The refusal is used up by one attempt, so a second try at fullscreen succeeds.
    refuse_fullscreen_ = false;
    return false;
  }
  w.state = state;
  SizeSurface(w);
  return true;
}

void HeadlessPlatform::SetWindowFramed(int index, bool framed) {
  if (!ValidIndex(index)) return;
  std::lock_guard lock(mutex_);
  windows_[index].desc.framed = framed;
}

void HeadlessPlatform::SetWindowResizable(int index, bool resizable) {
  if (!ValidIndex(index)) return;
  std::lock_guard lock(mutex_);
  windows_[index].desc.resizable = resizable;
}

bool HeadlessPlatform::FrameSize(int index, int32_t* width, int32_t* height) {
  if (!ValidIndex(index)) return false;
  std::lock_guard lock(mutex_);
  // A recorded frame: 8-pixel borders and a 24-pixel title bar when framed.
  bool framed = windows_[index].desc.framed && windows_[index].state != WindowState::kFullscreen;
  // Totals for both sides: 8 + 8 across, and 24 + 8 down.
  if (width) *width = framed ? 16 : 0;
  if (height) *height = framed ? 32 : 0;
  return true;
}

int HeadlessPlatform::FlashWindow(int index, int count, int interval_ms) {
  (void)interval_ms;
  if (!ValidIndex(index)) return -1;
  std::lock_guard lock(mutex_);
  if (!windows_[index].exists) return -1;
  // Adds up the requested flashes over all calls; FlashCount reads the sum.
  windows_[index].flashes += count;
  return 0;
}

int HeadlessPlatform::SetWindowShape(int index, const std::vector<Rect32>& rects) {
  if (!ValidIndex(index)) return -1;
  std::lock_guard lock(mutex_);
  if (!windows_[index].exists) return -1;
  windows_[index].shape = rects;
  return 0;
}

// The mutex is released on return while the caller keeps the pointer. It stays good until the
// window changes size or is created again.
bool HeadlessPlatform::LockSurface(int index, Surface* out) {
  if (!ValidIndex(index) || !out) return false;
  std::lock_guard lock(mutex_);
  Win& w = windows_[index];
  if (!w.exists) return false;
  SizeSurface(w);
  if (w.frame.bgra.empty()) return false;
  out->pixels = w.frame.bgra.data();
  out->width = w.frame.width;
  out->height = w.frame.height;
  out->stride = w.frame.width * 4;
  return true;
}

int HeadlessPlatform::UpdateSurface(int index, const Rect32* rects, int count) {
  (void)rects;
  (void)count;
  if (!ValidIndex(index)) return -1;
  std::lock_guard lock(mutex_);
  if (!windows_[index].exists) return -1;
  // The caller has drawn straight into the frame buffer, so there is nothing to copy. Only the
  // number of updates is kept.
  ++windows_[index].frame.count;
  return 0;
}

int HeadlessPlatform::JoystickCount() {
  std::lock_guard lock(mutex_);
  // One past the highest connected pad, not the number of pads: with pads 0 and 3 connected it is
  // 4, so that a loop over the indexes reaches pad 3. ReadJoystick returns false for the gaps.
  int n = 0;
  for (int j = 0; j < 16; ++j)
    if (pads_[j].connected) n = j + 1;
  return n;
}

bool HeadlessPlatform::ReadJoystick(int j, JoystickState* out) {
  if (j < 0 || j >= 16) return false;
  std::lock_guard lock(mutex_);
  if (!pads_[j].connected) return false;
  if (out) *out = pads_[j].state;
  return true;
}

// The mouse position is kept relative to window 0, so that window's place on the screen is added.
bool HeadlessPlatform::GlobalMouse(int32_t* x, int32_t* y) {
  std::lock_guard lock(mutex_);
  if (x) *x = mouse_x_ + windows_[0].x;
  if (y) *y = mouse_y_ + windows_[0].y;
  return true;
}

void HeadlessPlatform::KeyStates(uint8_t out[256]) {
  std::lock_guard lock(mutex_);
  // The high bit means held, as in the Win32 keyboard state array.
  for (int vk = 0; vk < 256; ++vk) out[vk] = keys_[vk] ? 0x80 : 0;
}

// Moves the position without queueing a move event.
void HeadlessPlatform::WarpMouse(int index, int32_t x, int32_t y) {
  (void)index;
  std::lock_guard lock(mutex_);
  mouse_x_ = x;
  mouse_y_ = y;
}

void HeadlessPlatform::SetCursorVisible(bool visible) {
  std::lock_guard lock(mutex_);
  cursor_visible_ = visible;
}

std::vector<Rect32> HeadlessPlatform::WindowShape(int index) {
  if (!ValidIndex(index)) return {};
  std::lock_guard lock(mutex_);
  return windows_[index].shape;
}

int HeadlessPlatform::FlashCount(int index) {
  if (!ValidIndex(index)) return 0;
  std::lock_guard lock(mutex_);
  return windows_[index].flashes;
}

bool HeadlessPlatform::CursorVisible() {
  std::lock_guard lock(mutex_);
  return cursor_visible_;
}

// Using an index again starts from a clean window: shape, flash count, state and pixels of the
// former one are dropped. A window that starts visible gets its one focus event here, and
// shown_once keeps ShowWindow from sending a second.
bool HeadlessPlatform::CreateWindow(int index, const WindowDesc& desc) {
  if (!ValidIndex(index) || desc.width <= 0 || desc.height <= 0) return false;
  std::lock_guard lock(mutex_);
  Win& w = windows_[index];
  w = Win{};
  w.exists = true;
  w.visible = desc.visible;
  w.desc = desc;
  if (desc.visible) {
    w.shown_once = true;
    Event e;
    e.type = EventType::kFocusGained;
    e.window = index;
    events_.push_back(e);
  }
  // Centred on the monitor, as a window manager places a new window.
  w.x = (display_.width - desc.width) / 2;
  w.y = (display_.height - desc.height) / 2;
  SizeSurface(w);
  return true;
}

void HeadlessPlatform::DestroyWindow(int index) {
  if (!ValidIndex(index)) return;
  std::lock_guard lock(mutex_);
  if (!windows_[index].exists) return;
  // Only the flags change. The last frame, the description and the shape can still be read until
  // the index is used again.
  windows_[index].exists = false;
  windows_[index].visible = false;
  Event e;
  e.type = EventType::kDestroyed;
  e.window = index;
  events_.push_back(e);
}

bool HeadlessPlatform::WindowExists(int index) {
  if (!ValidIndex(index)) return false;
  std::lock_guard lock(mutex_);
  return windows_[index].exists;
}

void HeadlessPlatform::SetWindowTitle(int index, const std::string& cp932) {
  if (!ValidIndex(index)) return;
  std::lock_guard lock(mutex_);
  windows_[index].desc.title = cp932;
}

// While the window is fullscreen or maximized its buffer keeps the display's size; the new size
// shows once it returns to normal.
void HeadlessPlatform::SetWindowSize(int index, int32_t width, int32_t height) {
  if (!ValidIndex(index) || width <= 0 || height <= 0) return;
  std::lock_guard lock(mutex_);
  windows_[index].desc.width = width;
  windows_[index].desc.height = height;
  SizeSurface(windows_[index]);
}

bool HeadlessPlatform::GetWindowSize(int index, int32_t* width, int32_t* height) {
  if (!ValidIndex(index)) return false;
  std::lock_guard lock(mutex_);
  Win& w = windows_[index];
  if (!w.exists) return false;
  // Follows the same rule as SizeSurface, so the size reported matches the buffer the caller draws
  // into.
  bool whole = w.state == WindowState::kFullscreen || w.state == WindowState::kMaximized;
  if (width) *width = whole ? display_.width : w.desc.width;
  if (height) *height = whole ? display_.height : w.desc.height;
  return true;
}

void HeadlessPlatform::ShowWindow(int index, bool show) {
  if (!ValidIndex(index)) return;
  std::lock_guard lock(mutex_);
  Win& w = windows_[index];
  if (!w.exists) return;
  // A window shown for the first time gets the focus, as a window manager gives it.
  if (show && !w.visible && !w.shown_once) {
    w.shown_once = true;
    Event e;
    e.type = EventType::kFocusGained;
    e.window = index;
    events_.push_back(e);
  }
  w.visible = show;
}

void HeadlessPlatform::RaiseWindow(int index) { ShowWindow(index, true); }

// Turning it off leads to the normal state, even if the window was maximized before. A refused
// switch is not reported here; callers that need to know use SetWindowState.
void HeadlessPlatform::SetFullscreen(int index, bool on) {
  SetWindowState(index, on ? WindowState::kFullscreen : WindowState::kNormal);
}

// Turns a pending activation request into one event and shows the existing windows. The caller
// must hold mutex_.
void HeadlessPlatform::PumpActivate() {
  if (!TakeActivateRequest()) return;
  for (Win& w : windows_)
    if (w.exists) w.visible = true;
  Event e;
  e.type = EventType::kActivate;
  events_.push_back(e);
}

// While the engine waits inside a frame for the focus to come back (the
// pause of an inactive window), no later frame is announced: a scripted
// focus gain is delivered once the clock has passed its frame's time (60
// frames per second from the last announced frame) by a clear margin.
void HeadlessPlatform::PumpStalledFocus() {
  // Only the next script entry is looked at, and only when no event is waiting, so the script's
  // order is kept: an earlier entry of another kind holds the focus gain back.
  if (!events_.empty() || script_next_ >= script_.size()) return;
  const Scripted& next = script_[script_next_];
  if (next.event.type != EventType::kFocusGained || next.frame <= last_frame_) return;
  // Frames become milliseconds at 60 per second, plus 100: a gain at frame 70 with frame 10
  // announced last falls due 60 * 1000 / 60 + 100 = 1100 ms after that announcement.
  uint64_t due = (next.frame - last_frame_) * 1000 / 60 + 100;
  if (static_cast<uint32_t>(clock_.load() - last_frame_clock_) >= due) Deliver(script_[script_next_++]);
}

// Pumps just as PollEvent does, so a true answer means that an event is already in the queue.
bool HeadlessPlatform::HasEvent() {
  std::lock_guard lock(mutex_);
  PumpActivate();
  PumpStalledFocus();
  return !events_.empty();
}

bool HeadlessPlatform::PollEvent(Event& out) {
  std::lock_guard lock(mutex_);
  PumpActivate();
  PumpStalledFocus();
  if (events_.empty()) return false;
  out = std::move(events_.front());
  events_.pop_front();
  return true;
}

// Queues the event alone. Unlike Deliver, it does not change the held keys or the mouse state.
void HeadlessPlatform::PostEvent(const Event& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

bool HeadlessPlatform::KeyDown(int vk) {
  std::lock_guard lock(mutex_);
  return vk >= 0 && vk < 256 && keys_[vk];
}

uint32_t HeadlessPlatform::MouseState(int32_t* x, int32_t* y) {
  std::lock_guard lock(mutex_);
  if (x) *x = mouse_x_;
  if (y) *y = mouse_y_;
  return mouse_buttons_;
}

void HeadlessPlatform::MessageBox(const std::string& caption, const std::string& text) {
  std::lock_guard lock(mutex_);
  dialogs_.push_back({HeadlessDialog::kMessageBox, caption, text});
  if (!quiet_) PrintDialog("message", caption, text);
}

// Each time round takes one queued choice and records the dialog again, so the answers edit and
// then exit leave two records. With the queue empty the choice is exit, which ends the loop.
DialogChoice HeadlessPlatform::ErrorDialog(const ErrorDialogRequest& request) {
  for (;;) {
    DialogChoice choice = DialogChoice::kExit;
    {
      std::lock_guard lock(mutex_);
      dialogs_.push_back({HeadlessDialog::kErrorDialog, request.caption, request.message});
      if (!quiet_) PrintDialog("error dialog", request.caption, request.message);
      if (!dialog_answers_.empty()) {
        choice = dialog_answers_.front();
        dialog_answers_.pop_front();
      }
    }
    // A greyed or absent Edit button cannot be pressed.
    if (choice == DialogChoice::kEdit && !(request.show_edit && request.edit_enabled)) choice = DialogChoice::kExit;
    // Reached after the block above has released the mutex, so the callback can call other methods
    // of this class without blocking on it.
    if (choice == DialogChoice::kEdit && request.on_edit) {
      request.on_edit(request.user);
      continue;  // the dialog stays open
    }
    return choice;
  }
}

bool HeadlessPlatform::AskYesNo(const std::string& caption, const std::string& text) {
  std::lock_guard lock(mutex_);
  dialogs_.push_back({HeadlessDialog::kYesNo, caption, text});
  if (!quiet_) PrintDialog("question", caption, text);
  Answer a;
  // With no answer queued the question is taken as yes. An answer of the wrong kind is used up and
  // also counts as yes.
  if (!TakeAnswer(&a)) return true;
  if (a.kind == Answer::kYes || a.kind == Answer::kNo) return a.kind == Answer::kYes;
  std::fprintf(stderr, "[note] the question answers yes, no: its default yes is taken\n");
  return true;
}

std::string HeadlessPlatform::ClipboardText() {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

void HeadlessPlatform::SetClipboardText(const std::string& cp932) {
  std::lock_guard lock(mutex_);
  clipboard_ = cp932;
}


// Changes the held state only; no key event is queued.
void HeadlessPlatform::SetKey(int vk, bool down) {
  std::lock_guard lock(mutex_);
  if (vk >= 0 && vk < 256) keys_[vk] = down;
}

void HeadlessPlatform::SetMouse(int32_t x, int32_t y, uint32_t buttons) {
  std::lock_guard lock(mutex_);
  mouse_x_ = x;
  mouse_y_ = y;
  mouse_buttons_ = buttons;
}

void HeadlessPlatform::QueueDialogAnswer(DialogChoice choice) {
  std::lock_guard lock(mutex_);
  // These choices serve ErrorDialog alone. The other dialogs draw from answers_, so the two kinds
  // do not use up each other's entries.
  dialog_answers_.push_back(choice);
}

void HeadlessPlatform::QueueYesNoAnswer(bool yes) {
  std::lock_guard lock(mutex_);
  answers_.push_back({yes ? Answer::kYes : Answer::kNo, {}});
}

std::vector<HeadlessDialog> HeadlessPlatform::Dialogs() {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

// Returns a copy made under the lock, so later drawing does not change what the caller compares.
HeadlessFrame HeadlessPlatform::Frame(int index) {
  if (!ValidIndex(index)) return {};
  std::lock_guard lock(mutex_);
  return windows_[index].frame;
}

WindowDesc HeadlessPlatform::Window(int index) {
  if (!ValidIndex(index)) return {};
  std::lock_guard lock(mutex_);
  return windows_[index].desc;
}

bool HeadlessPlatform::WindowVisible(int index) {
  if (!ValidIndex(index)) return false;
  std::lock_guard lock(mutex_);
  return windows_[index].visible;
}

namespace {
std::unique_ptr<HeadlessPlatform> g_headless;
}

void UseHeadless() {
  // The old instance stays alive until the next call: a thread that still
  // holds a reference (a test's leftover) never touches freed memory.
  static std::unique_ptr<HeadlessPlatform> previous;
  // The move frees the instance from two calls ago, while the one still installed lives on in
  // previous until Install replaces it.
  previous = std::move(g_headless);
  g_headless = std::make_unique<HeadlessPlatform>();
  Install(g_headless.get());
}

// Null when the installed platform is not the headless one.
HeadlessPlatform* Headless() { return dynamic_cast<HeadlessPlatform*>(&Get()); }

}  // namespace kavro::platform

// ---- scripted input ----

namespace kavro::platform {

namespace {

// Gives a virtual key code, or -1 for an unknown name. Names in the table must be in capitals,
// while single letters may be in either case.
int KeyByName(const std::string& name) {
  if (name.empty()) return -1;
  bool digits = name.find_first_not_of("0123456789") == std::string::npos;
  // Two or more digits are a code, a single digit is the key of that digit: "8" gives 56, the
  // character code of 8, while "08" gives 8, the same as BACK.
  if (digits && name.size() > 1) {
    long v = std::strtol(name.c_str(), nullptr, 10);
    return v >= 1 && v <= 255 ? static_cast<int>(v) : -1;
  }
  if (name.size() == 1 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= '0' && name[0] <= '9'))) return name[0];
  if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z') return name[0] - 'a' + 'A';
  struct Row {
    const char* name;
    int vk;
  };
  static constexpr Row kNames[] = {{"BACK", 8},    {"TAB", 9},     {"RETURN", 13}, {"SHIFT", 16}, {"CONTROL", 17},
                                   {"MENU", 18},   {"ESCAPE", 27}, {"SPACE", 32},  {"LEFT", 37},  {"UP", 38},
                                   {"RIGHT", 39},  {"DOWN", 40}};
  for (const Row& r : kNames)
    if (name == r.name) return r.vk;
  if (name.size() >= 2 && name[0] == 'F') {
    long n = std::strtol(name.c_str() + 1, nullptr, 10);
    // F1 is 112, so F5 gives 111 + 5 = 116. The search from index 1 rejects a name such as "F1x".
    if (n >= 1 && n <= 12 && name.find_first_not_of("0123456789", 1) == std::string::npos) return 111 + static_cast<int>(n);
  }
  return -1;
}

// Each button is a bit of its own, because Deliver sets and clears these values in mouse_buttons_.
// 0 means the name is unknown.
int ButtonByName(const std::string& name) {
  if (name == "left") return 1;
  if (name == "right") return 2;
  if (name == "middle") return 4;
  return 0;
}

bool ToInt(const std::string& s, int32_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  // The whole word must be a number, so "12px" fails, and the value must fit in 32 bits.
  if (*end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

// Everything is collected in locals and stored at the end under the lock, so a bad line returns -1
// and leaves the earlier script, answers and display as they were.
int HeadlessPlatform::ParseInputScript(const std::string& text, std::string* error) {
  std::vector<Scripted> parsed;
  std::deque<DialogChoice> answers;
  std::deque<Answer> dialog_answers;
  std::vector<DisplayMode> modes;
  DisplayInfo display;
  {
    std::lock_guard lock(mutex_);
    // Starting from the current display keeps the fields that a "display" line does not set, such
    // as the refresh rate.
    display = display_;
  }
  bool display_set = false, refuse = false;
  size_t line_no = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++line_no;
    // A # starts a comment anywhere in the line, so paths and texts in a script cannot contain
    // one.
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::vector<std::string> w;
    // The offsets let actions that take free text cut it from the original line, with its inner
    // blanks intact.
    std::vector<size_t> at;  // where each word starts
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      if (j > i) {
        w.push_back(line.substr(i, j - i));
        at.push_back(i);
      }
      i = j;
    }
    if (w.empty()) continue;
    auto fail = [&](const std::string& why) {
      if (error) *error = "line " + std::to_string(line_no) + ": " + why;
      return -1;
    };
    int32_t frame32 = 0;
    if (!ToInt(w[0], &frame32) || frame32 < 0) return fail("a frame number first");
    uint64_t frame = static_cast<uint64_t>(frame32);
    if (w.size() < 2) return fail("an action after the frame number");
    const std::string& act = w[1];
    Scripted s;
    s.frame = frame;
    s.event.window = 0;
    if (act == "key" && w.size() == 4 && (w[2] == "down" || w[2] == "up")) {
      int vk = KeyByName(w[3]);
      if (vk < 0) return fail("unknown key \"" + w[3] + "\"");
      s.event.type = w[2] == "down" ? EventType::kKeyDown : EventType::kKeyUp;
      s.event.key = vk;
    } else if (act == "move" && w.size() == 4) {
      s.event.type = EventType::kMouseMove;
      if (!ToInt(w[2], &s.event.x) || !ToInt(w[3], &s.event.y)) return fail("move X Y");
    } else if ((act == "press" || act == "release" || act == "click") && w.size() == 5) {
      s.event.button = ButtonByName(w[2]);
      if (s.event.button == 0) return fail("a button: left, right or middle");
      if (!ToInt(w[3], &s.event.x) || !ToInt(w[4], &s.event.y)) return fail(act + " BUTTON X Y");
      s.event.type = act == "release" ? EventType::kMouseUp : EventType::kMouseDown;
      // One line becomes two entries: "10 click left 5 5" presses at frame 10 and releases at
      // frame 11, so the button is held for a frame.
      if (act == "click") {
        Scripted up = s;
        up.frame = frame + 1;
        up.event.type = EventType::kMouseUp;
        parsed.push_back(s);
        s = up;
      }
    } else if (act == "wheel" && w.size() == 3) {
      int32_t n = 0;
      if (!ToInt(w[2], &n) || n < -1000 || n > 1000) return fail("wheel N");
      s.event.type = EventType::kMouseWheel;
      // In the units of Windows, where one notch is 120: "wheel -2" gives -240.
      s.event.wheel = n * 120;
    } else if (act == "close" && w.size() == 2) {
      s.event.type = EventType::kClose;
    } else if (act == "focus" && w.size() == 3 && (w[2] == "lost" || w[2] == "gained")) {
      s.event.type = w[2] == "lost" ? EventType::kFocusLost : EventType::kFocusGained;
    } else if (act == "drop" && w.size() >= 3) {
      s.event.type = EventType::kDropFile;
      s.event.text = line.substr(at[2]);  // the rest of the line: paths may hold blanks
      while (!s.event.text.empty() && std::isspace(static_cast<unsigned char>(s.event.text.back())))
        s.event.text.pop_back();
    } else if (act == "tap" && w.size() == 4) {
      s.event.type = EventType::kMouseDown;
      s.event.button = 1;
      if (!ToInt(w[2], &s.event.x) || !ToInt(w[3], &s.event.y)) return fail("tap X Y");
      Scripted up = s;
      up.frame = frame + 1;
      up.event.type = EventType::kMouseUp;
      parsed.push_back(s);
      s = up;
    } else if (act == "focus" && w.size() == 3 && (w[2] == "in" || w[2] == "out")) {
      s.event.type = w[2] == "in" ? EventType::kFocusGained : EventType::kFocusLost;
    } else if ((act == "minimize" || act == "maximize" || act == "restore") && w.size() == 2) {
      // Carries both the event to announce and the new state, which Deliver applies to window 0
      // just before it queues the event.
      s.change = Scripted::kState;
      s.event.type = act == "minimize" ? EventType::kMinimized
                     : act == "maximize" ? EventType::kMaximized
                                         : EventType::kRestored;
      s.state = act == "minimize" ? WindowState::kMinimized
                : act == "maximize" ? WindowState::kMaximized
                                    : WindowState::kNormal;
    } else if (act == "resize" && w.size() == 4) {
      s.change = Scripted::kResize;
      s.event.type = EventType::kResized;
      if (!ToInt(w[2], &s.event.x) || !ToInt(w[3], &s.event.y) || s.event.x <= 0 || s.event.y <= 0 ||
          s.event.x > 16384 || s.event.y > 16384)
        return fail("resize W H (1..16384)");
    } else if (act == "title-double-click" && w.size() == 2) {
      s.event.type = EventType::kTitleDoubleClick;
    } else if (act == "pad" && w.size() >= 4) {
      int32_t j = 0;
      if (!ToInt(w[2], &j) || j < 0 || j > 15) return fail("pad J (0..15)");
      s.change = Scripted::kPad;
      s.pad = j;
      if ((w[3] == "connect" || w[3] == "disconnect") && w.size() == 4) {
        s.connect = w[3] == "connect";
      } else if (w[3] == "button" && w.size() == 6 && (w[5] == "down" || w[5] == "up")) {
        int32_t n = 0;
        if (!ToInt(w[4], &n) || n < 1 || n > 32) return fail("pad J button N (1..32) down|up");
        // The sign holds the direction: button 3 down is 3, and up is -3. Buttons start at 1, so 0
        // is left to mean connect or disconnect in Deliver.
        s.event.button = w[5] == "down" ? n : -n;
      } else if (w[3] == "stick" && w.size() == 6) {
        s.stick = true;
        if (!ToInt(w[4], &s.event.x) || !ToInt(w[5], &s.event.y) || s.event.x < 0 || s.event.x > 65535 ||
            s.event.y < 0 || s.event.y > 65535)
          return fail("pad J stick X Y (0..65535)");
      } else {
        return fail("pad J connect|disconnect, button N down|up or stick X Y");
      }
    } else if ((act == "display" || act == "mode") && (w.size() == 4 || w.size() == 5)) {
      int32_t mw = 0, mh = 0, bits = 32;
      if (!ToInt(w[2], &mw) || !ToInt(w[3], &mh) || (w.size() == 5 && !ToInt(w[4], &bits)) || mw <= 0 || mh <= 0 ||
          mw > 16384 || mh > 16384 || (bits != 16 && bits != 24 && bits != 32))
        return fail(act + " W H [BITS] (1..16384, 16, 24 or 32)");
      if (act == "display") {
        display.width = mw;
        display.height = mh;
        display.bits_per_pixel = bits;
        display_set = true;
      } else {
        modes.push_back({mw, mh, bits, 60});
      }
      // Display, mode, refuse and answer lines take effect when the script is loaded. Their frame
      // number must be present but is not used.
      continue;
    } else if (act == "refuse" && w.size() == 3 && w[2] == "fullscreen") {
      refuse = true;
      continue;
    } else if (act == "answer" && w.size() == 3 && w[2] != "text" && w[2] != "path") {
      if (w[2] == "exit") answers.push_back(DialogChoice::kExit);
      else if (w[2] == "edit") answers.push_back(DialogChoice::kEdit);
      else if (w[2] == "yes") dialog_answers.push_back({Answer::kYes, {}});
      else if (w[2] == "no") dialog_answers.push_back({Answer::kNo, {}});
      else if (w[2] == "ok") dialog_answers.push_back({Answer::kOk, {}});
      else if (w[2] == "cancel") dialog_answers.push_back({Answer::kCancel, {}});
      else return fail("answer exit, edit, ok, cancel, yes, no, text TEXT or path PATH");
      continue;
    } else if (act == "answer" && w.size() >= 3 && (w[2] == "text" || w[2] == "path")) {
      // The rest of the line after one blank: texts may begin with blanks or be empty.
      size_t from = at[2] + w[2].size() + 1;
      std::string rest = from < line.size() ? line.substr(from) : std::string();
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.pop_back();
      if (w[2] == "text") dialog_answers.push_back({Answer::kText, Utf8ToCp932(rest)});
      else dialog_answers.push_back({Answer::kPath, rest});
      continue;
    } else if (act == "clipboard" && w.size() >= 2) {
      size_t from = at[1] + act.size() + 1;
      s.event.text = from < line.size() ? Utf8ToCp932(line.substr(from)) : std::string();
      while (!s.event.text.empty() && (s.event.text.back() == '\r' || s.event.text.back() == '\n')) s.event.text.pop_back();
      s.set_clipboard = true;
    } else {
      return fail("unknown action \"" + act + "\" or wrong arguments");
    }
    parsed.push_back(s);
  }
  // Stable, so entries for the same frame keep the order of their lines. Sorting is needed because
  // lines may come in any order and a click adds an entry one frame later.
  std::stable_sort(parsed.begin(), parsed.end(), [](const Scripted& a, const Scripted& b) { return a.frame < b.frame; });
  std::lock_guard lock(mutex_);
  script_ = std::move(parsed);
  script_next_ = 0;
  // Answers are added behind those already waiting, whereas the script itself replaces the former
  // one.
  for (DialogChoice c : answers) dialog_answers_.push_back(c);
  for (Answer& a : dialog_answers) answers_.push_back(std::move(a));
  if (display_set) display_ = display;
  if (!modes.empty()) {
    modes_ = std::move(modes);
    modes_scripted_ = true;
  }
  if (refuse) refuse_fullscreen_ = true;
  return 0;
}

int HeadlessPlatform::LoadInputScript(const std::string& path, std::string* error) {
  // Read as bytes. A carriage return at the end of a line does no harm: it counts as a blank
  // between words and is trimmed from texts.
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    if (error) *error = "cannot open " + path;
    return -1;
  }
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return ParseInputScript(text, error);
}

// Called with the number of the coming frame. Every entry up to that frame is delivered, so frames
// that were skipped lose no input. The frame and its time are noted for PumpStalledFocus.
void HeadlessPlatform::BeforeFrame(uint64_t frame) {
  std::lock_guard lock(mutex_);
  last_frame_ = frame;
  last_frame_clock_ = clock_.load();
  while (script_next_ < script_.size() && script_[script_next_].frame <= frame) Deliver(script_[script_next_++]);
}

// Carries out one script entry; the caller must hold mutex_. Clipboard and controller entries end
// early without an event, while the rest change the state first and then queue their event.
void HeadlessPlatform::Deliver(const Scripted& s) {
  const Event& e = s.event;
  if (s.set_clipboard) {
    clipboard_ = e.text;
    return;
  }
  switch (s.change) {
    case Scripted::kPad: {
      Pad& p = pads_[s.pad];
      if (s.stick) {
        p.state.x = static_cast<uint32_t>(e.x);
        p.state.y = static_cast<uint32_t>(e.y);
      } else if (e.button > 0) {
        // Button 1 is bit 0 and button 32 is bit 31, the range that the parser lets through.
        p.state.buttons |= 1u << (e.button - 1);
      } else if (e.button < 0) {
        p.state.buttons &= ~(1u << (-e.button - 1));
      } else {
        p.connected = s.connect;
        // Both connecting and disconnecting clear the stick and the buttons, so nothing stays held
        // from before.
        p.state = JoystickState{};
      }
      return;  // controllers are polled, not messaged
    }
    case Scripted::kResize:
      windows_[0].desc.width = e.x;
      windows_[0].desc.height = e.y;
      SizeSurface(windows_[0]);
      break;
    case Scripted::kState:
      // Set directly and not through SetWindowState, which would lock mutex_ again and could use
      // up the scripted fullscreen refusal.
      windows_[0].state = s.state;
      SizeSurface(windows_[0]);
      break;
    case Scripted::kPost:
      break;
  }
  {
    // The held state changes with the message, as a real device's would.
    if (e.type == EventType::kKeyDown || e.type == EventType::kKeyUp) keys_[e.key & 0xFF] = e.type == EventType::kKeyDown;
    // The event carries the position too, so a press also moves the mouse to where it happens.
    if (e.type == EventType::kMouseMove || e.type == EventType::kMouseDown || e.type == EventType::kMouseUp) {
      mouse_x_ = e.x;
      mouse_y_ = e.y;
      if (e.type == EventType::kMouseDown) mouse_buttons_ |= static_cast<uint32_t>(e.button);
      if (e.type == EventType::kMouseUp) mouse_buttons_ &= ~static_cast<uint32_t>(e.button);
    }
    events_.push_back(e);
  }
}

}  // namespace kavro::platform

// ---- system dialogs ----

namespace kavro::platform {

namespace {

const char* AnswerName(HeadlessPlatform::Answer::Kind k) {
  using A = HeadlessPlatform::Answer;
  switch (k) {
    case A::kOk: return "ok";
    case A::kCancel: return "cancel";
    case A::kYes: return "yes";
    case A::kNo: return "no";
    case A::kText: return "text";
    case A::kPath: return "path";
  }
  return "?";
}

void NoteMisfit(const char* dialog, HeadlessPlatform::Answer::Kind k, const char* taken) {
  std::fprintf(stderr, "[note] the %s cannot take the answer %s: %s is taken\n", dialog, AnswerName(k), taken);
}

}  // namespace

void HeadlessPlatform::QueueAnswer(const Answer& answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(answer);
}

// Takes the oldest answer, and leaves *out alone when none is waiting. The caller must hold
// mutex_.
bool HeadlessPlatform::TakeAnswer(Answer* out) {
  if (answers_.empty()) return false;
  *out = std::move(answers_.front());
  answers_.pop_front();
  return true;
}

MessageAnswer HeadlessPlatform::MessageDialog(const MessageDialogRequest& request) {
  // One row for each set of buttons, in button order. Short rows are padded, and kCounts says how
  // many entries are real.
  static constexpr MessageAnswer kSets[4][3] = {
      {MessageAnswer::kOk, MessageAnswer::kOk, MessageAnswer::kOk},
      {MessageAnswer::kOk, MessageAnswer::kCancel, MessageAnswer::kOk},
      {MessageAnswer::kYes, MessageAnswer::kNo, MessageAnswer::kYes},
      {MessageAnswer::kYes, MessageAnswer::kNo, MessageAnswer::kCancel},
  };
  static constexpr int kCounts[4] = {1, 2, 2, 3};
  // The mask keeps the row index within 0 to 3 whatever value the request holds.
  int set = static_cast<int>(request.buttons) & 3;
  // Counted from 0, and a number outside the row means the first button: default 2 with yes, no
  // and cancel gives cancel, but with ok and cancel it gives ok.
  int def = request.default_button >= 0 && request.default_button < kCounts[set] ? request.default_button : 0;
  MessageAnswer fallback = kSets[set][def];
  std::lock_guard lock(mutex_);
  dialogs_.push_back({HeadlessDialog::kMessageDialog, request.caption, request.text});
  if (!quiet_) PrintDialog("message dialog", request.caption, request.text);
  Answer a;
  if (!TakeAnswer(&a)) return fallback;
  // Stands for "no button": it is in none of the rows, so a text or path answer falls through to
  // the note and the default.
  MessageAnswer want = MessageAnswer::kFailed;
  switch (a.kind) {
    case Answer::kOk: want = MessageAnswer::kOk; break;
    case Answer::kCancel: want = MessageAnswer::kCancel; break;
    case Answer::kYes: want = MessageAnswer::kYes; break;
    case Answer::kNo: want = MessageAnswer::kNo; break;
    default: break;
  }
  // An answer counts only if its button is on this dialog; cancel is not accepted by a yes and no
  // dialog.
  for (int i = 0; i < kCounts[set]; ++i)
    if (kSets[set][i] == want) return want;
  NoteMisfit("message dialog", a.kind, "its default button");
  return fallback;
}

// Returns 1 with *text set, or 0 when an edit dialog is cancelled, in which case *text is not
// touched.
int HeadlessPlatform::TextDialog(const TextDialogRequest& request, std::string* text) {
  bool input = request.kind == TextDialogKind::kInput;
  std::lock_guard lock(mutex_);
  dialogs_.push_back({HeadlessDialog::kTextDialog, request.caption, input ? request.prompt : request.initial});
  if (!quiet_) PrintDialog(input ? "input dialog" : "edit dialog", request.caption, input ? request.prompt : request.initial);
  Answer a;
  // With nothing queued the dialog is confirmed as it stands, so the caller gets the initial text
  // back.
  if (!TakeAnswer(&a)) a.kind = Answer::kOk;
  switch (a.kind) {
    case Answer::kText:
      *text = a.text;
      return 1;
    case Answer::kOk:
      *text = request.initial;
      return 1;
    case Answer::kCancel:
      if (!input) return 0;
      *text = request.initial;  // the input box has no Cancel: closing it keeps the text
      return 1;
    default:
      NoteMisfit(input ? "input dialog" : "edit dialog", a.kind, "ok");
      *text = request.initial;
      return 1;
  }
}

// Returns 1 with the queued path, or 0 for cancelled. Having no answer waiting counts as
// cancelled, so a run without a script does not pick a file.
int HeadlessPlatform::FileDialog(const FileDialogRequest& request, std::string* path) {
  bool save = request.kind == FileDialogKind::kSave;
  std::lock_guard lock(mutex_);
  dialogs_.push_back({HeadlessDialog::kFileDialog, request.title, request.initial});
  // The initial path is UTF-8 but PrintDialog expects CP932, so it is converted here first.
  if (!quiet_) PrintDialog(save ? "save dialog" : "folder dialog", request.title, Utf8ToCp932(request.initial));
  Answer a;
  if (!TakeAnswer(&a)) return 0;
  if (a.kind == Answer::kPath) {
    *path = a.text;
    return 1;
  }
  if (a.kind != Answer::kCancel) NoteMisfit(save ? "save dialog" : "folder dialog", a.kind, "cancel");
  return 0;
}

}  // namespace kavro::platform
