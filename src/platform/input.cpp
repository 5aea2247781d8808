// The input table: capture, the per-frame update and its state machine.
#include "platform/input.h"

#include <algorithm>
#include <memory>

namespace kavro::platform {

namespace {

// Turns window events and polled device state into per-frame hold counters. InputMessage notes
// what arrives between polls, CaptureInput polls keys, buttons and pointer into the raw bytes, and
// UpdateInput passes those bytes through StepInput, then clears the latches, wheel and movement
// for the next frame. All of them share the one table behind Input(). UpdateInput should run once
// a frame, because each call advances the counters by one.
std::unique_ptr<InputTable> g_input = std::make_unique<InputTable>();

// The keyboard keys the table updates, as ranges of virtual-key codes.
struct KeyRange {
  int first, last;
};
constexpr KeyRange kTableKeys[] = {{8, 9},     {13, 13},   {16, 19},   {27, 27},   {32, 40},   {44, 57},
                                   {65, 90},   {96, 135},  {144, 145}, {160, 165}, {186, 192}, {219, 222},
                                   {226, 226}};

// Both ends of a range count, so {8, 9} is two keys; a mistaken edit of the ranges that changes
// the total stops the build.
constexpr bool CountIs117() {
  int n = 0;
  for (const KeyRange& r : kTableKeys) n += r.last - r.first + 1;
  return n == 117;
}
static_assert(CountIs117(), "the input table updates 117 keyboard keys");

bool Down(const InputEntry& e) { return (e.raw.load(std::memory_order_relaxed) & 0x80) != 0; }

constexpr int kMouseInputs[] = {kInputMouseLeft, kInputMouseRight, kInputMouseMiddle, kInputWheelForward,
                                kInputWheelBackward, kInputMouseMoved};

}  // namespace

bool IsTableKey(int vk) {
  for (const KeyRange& r : kTableKeys)
    if (vk >= r.first && vk <= r.last) return true;
  return false;
}

InputTable& Input() { return *g_input; }

// The old table is destroyed, so references obtained from Input() before this call dangle.
void ResetInput() { g_input = std::make_unique<InputTable>(); }

// Down for three frames and then up for two gives counters 1, 2, 3, -1, -2 and one more press. A
// counter of 1 thus marks the frame of the press and -1 the frame of the release.
void StepInput(InputEntry& e) {
  bool down = Down(e);
  if (e.state == 0) {
    if (down) {
      e.counter = 1;
      e.state = 2;
      ++e.presses;
    } else {
      --e.counter;
    }
  } else {
    if (down) {
      ++e.counter;
    } else {
      e.counter = -1;
      e.state = 0;
    }
  }
}

void InputMessage(const Event& e) {
  InputTable& t = Input();
  switch (e.type) {
    case EventType::kMouseDown:
      // The button values double as indexes into entries and latched; other values are ignored.
      if (e.button == 1 || e.button == 2 || e.button == 4) {
        t.entries[e.button].raw = 0x80;
        // The next capture overwrites the raw byte, perhaps with the button already up again; the
        // latch makes it read as down until UpdateInput clears it.
        t.latched[e.button] = 1;
        t.last_button = e.button;
      }
      break;
    case EventType::kKeyDown:
      t.last_key = e.key;
      break;
    case EventType::kMouseWheel:
      // Several wheel events in one frame add up, and opposite ones cancel out.
      t.wheel_delta += e.wheel;
      break;
    case EventType::kMouseMove:
      t.mouse_moved = 128;
      break;
    case EventType::kFocusGained:
    case EventType::kFocusLost:
    case EventType::kMinimized:
    case EventType::kRestored:
    case EventType::kMaximized:
      if (e.window >= 0 && e.window < kWindowCount) {
        InputWindow& w = t.windows[e.window];
        if (e.type == EventType::kFocusGained) w.active = true;
        if (e.type == EventType::kFocusLost || e.type == EventType::kMinimized) w.active = false;
        // Each of the other four events clears the flag, a loss of focus included.
        w.minimized = e.type == EventType::kMinimized;
      }
      break;
    default:
      break;
  }
}

void CaptureInput() {
  InputTable& t = Input();
  Platform& p = Get();
  int active = -1;
  for (int i = 0; i < kWindowCount; ++i) t.windows[i].exists = p.WindowExists(i);
  for (int i = 0; i < kWindowCount; ++i)
    if (t.windows[i].exists && t.windows[i].active) {
      // Should several windows be marked active, the lowest index wins.
      active = i;
      break;
    }
  t.active_window = active;
  if (active < 0) {
    // With no active window everything reads as up, joystick entries too, so held keys are
    // released at the next update instead of sticking.
    for (InputEntry& e : t.entries) e.raw.store(0, std::memory_order_relaxed);
    return;
  }
  uint8_t keys[256];
  p.KeyStates(keys);
  int32_t mx = -1, my = -1;
  uint32_t buttons = p.MouseState(&mx, &my);
  // The mouse buttons are keys 1, 2 and 4 of the keyboard state; a button
  // message's latch keeps its byte down until the frame has seen it.
  keys[1] = (buttons & 1) ? 0x80 : 0;
  keys[2] = (buttons & 2) ? 0x80 : 0;
  keys[4] = (buttons & 4) ? 0x80 : 0;
  for (int b : {1, 2, 4})
    if (t.latched[b].load()) keys[b] = 0x80;
  for (int vk = 0; vk < 256; ++vk) t.entries[vk].raw.store(keys[vk], std::memory_order_relaxed);

  for (int i = 0; i < kWindowCount; ++i) {
    InputWindow& w = t.windows[i];
    int32_t cw = 0, ch = 0, dw = 0, dh = 0;
    if (!w.exists || !p.GetWindowSize(i, &cw, &ch) || cw <= 0 || ch <= 0) {
      // The position 0, 0 is only a filler here; the outside flags tell that it is not a real one.
      w.mouse_x = w.mouse_y = 0;
      w.outside_game = w.outside_client = true;
      continue;
    }
    // Without a usable drawable size, the client size stands in and pointer positions are scaled
    // by 1.
    if (!p.DrawableSize(i, &dw, &dh) || dw <= 0 || dh <= 0) dw = cw, dh = ch;
    // Pointer positions come for the window under the pointer; others see
    // it outside their client area.
    bool here = i == active && mx >= 0 && my >= 0;
    // Scales from client units to drawable pixels: x = 300 in a client 800 wide with a drawable of
    // 1600 gives 600. The product is taken in 64 bits so that it cannot overflow.
    int64_t px = here ? int64_t{mx} * dw / cw : -1, py = here ? int64_t{my} * dh / ch : -1;
    DisplayGeometry g = LastPresentGeometry(i);
    if (g.drawable_width <= 0) g = ComputeDisplayGeometry(dw, dh, cw, ch, kPlacementUnscaled);
    int32_t gx = 0, gy = 0;
    MapToGame(g, static_cast<int32_t>(px), static_cast<int32_t>(py), &gx, &gy);
    w.mouse_x = gx;
    w.mouse_y = gy;
    w.outside_game = gx < 0 || gy < 0 || gx >= g.game_width || gy >= g.game_height;
    w.outside_client = !here || px < 0 || py < 0 || px >= dw || py >= dh;
  }
}

void UpdateInput(uint32_t now_ms) {
  InputTable& t = Input();
  Platform& p = Get();
  // 1. Mouse.
  if (t.mouse_on) {
    int active = t.active_window;
    if (active >= 0 && t.windows[active].outside_client) {
      // Outside the window: held inputs stay held, new presses are ignored.
      for (int k : kMouseInputs)
        if (t.entries[k].counter <= 0) t.entries[k].raw.store(0, std::memory_order_relaxed);
    } else {
      int32_t wheel = t.wheel_delta;
      t.entries[kInputWheelForward].raw = wheel > 0 ? 0x80 : 0;
      t.entries[kInputWheelBackward].raw = wheel < 0 ? 0x80 : 0;
      t.entries[kInputMouseMoved].raw = t.mouse_moved.load();
    }
    for (int k = 1; k <= 7; ++k) StepInput(t.entries[k]);
  }
  // Cleared only after the step above, so a click shorter than a frame still counts as down for
  // one.
  for (int b : {1, 2, 4}) t.latched[b] = 0;
  // 2.
  t.mouse_moved = 0;
  // Reset even if the mouse is off or outside, so old scrolling does not show up in a later frame.
  t.wheel_delta = 0;
  // 3. Keyboard.
  if (t.keyboard_on) {
    bool any = false;
    for (int vk = 8; vk < 256; ++vk) {
      if (!IsTableKey(vk)) continue;
      StepInput(t.entries[vk]);
      any = any || Down(t.entries[vk]);
    }
    // Set after the loop because it sums up the keys just stepped; mouse and joystick inputs do
    // not count.
    t.entries[kInputAnyKey].raw = any ? 0x80 : 0;
    StepInput(t.entries[kInputAnyKey]);
  }
  // 4. Joysticks. A stick rests near 32768, not exactly on 32767: a dead
  // zone keeps it from reading as held right and down.
  // A pad unplugged since the last frame is read once more as released.
  const int was = t.joystick_count;
  // The clamp keeps j inside joystick_read and the entries: the last one used is 384 + 36 * 15 +
  // 35 = 959.
  t.joystick_count = std::clamp(p.JoystickCount(), 0, kMaxJoysticks);
  if (t.joystick_on && std::max(was, t.joystick_count) > 0) {
    for (int j = 0; j < std::max(was, t.joystick_count); ++j) {
      JoystickState st;
      t.joystick_read[j] = p.ReadJoystick(j, &st);
      if (!t.joystick_read[j]) st = JoystickState{};
      const int64_t x = st.x, y = st.y;
      // With the dead zone of 8192, an axis counts as up or left below 24576 and as down or right
      // above 40959; 30000 is neither.
      auto set = [&](int k, bool down) { t.entries[JoystickInput(j, k)].raw = down ? 0x80 : 0; };
      set(0, y < 32768 - kStickDeadZone);
      set(1, y > 32767 + kStickDeadZone);
      set(2, x < 32768 - kStickDeadZone);
      set(3, x > 32767 + kStickDeadZone);
      for (int b = 0; b < 32; ++b) set(4 + b, (st.buttons >> b) & 1);
      for (int k = 0; k < 36; ++k) StepInput(t.entries[JoystickInput(j, k)]);
    }
  }
  // 5, 6. Cursor auto-hide, main window.
  if (t.auto_hide_on) {
    InputWindow& w = t.windows[0];
    // cursor_hidden means that the delay is running, not that the cursor is gone. A reveal clears
    // it, so the next frame starts the delay afresh: with 2500 ms and a start at 1016, the cursor
    // goes at 3516.
    if (!w.cursor_hidden) {
      w.cursor_hidden = true;
      w.hide_start_tick = now_ms;
    }
    auto held = [&](int k) { return t.entries[k].counter > 0; };
    bool reveal = w.outside_client || t.menu_strip_shown || (held(kInputMouseMoved) && w.reveal_on_move) ||
                  ((held(1) || held(2) || held(4)) && w.reveal_on_click) ||
                  ((held(5) || held(6)) && w.reveal_on_wheel);
    if (reveal) {
      w.cursor_hidden = false;
      if (!t.cursor_visible) {
        t.cursor_visible = true;
        p.SetCursorVisible(true);
      }
    } else if (now_ms - w.hide_start_tick >= t.auto_hide_delay_ms && t.cursor_visible) {
      // The unsigned difference in the test stays right when now_ms wraps around to 0.
      t.cursor_visible = false;
      p.SetCursorVisible(false);
    }
  }
  // 7. A minimised window is not active.
  for (InputWindow& w : t.windows)
    if (w.minimized) w.active = false;
}

// The bits add up over calls, in whatever order the corners are visited. A corner is 9 pixels
// deep: on a screen 1920 wide, x up to 8 is left and x from 1911 is right.
bool HotCornerVisit(int32_t x, int32_t y, int32_t sw, int32_t sh) {
  InputTable& t = Input();
  bool left = x <= 8, right = x >= sw - 9, top = y <= 8, bottom = y >= sh - 9;
  if (left && top) t.hot_corners |= 1;
  if (left && bottom) t.hot_corners |= 2;
  if (right && top) t.hot_corners |= 4;
  if (right && bottom) t.hot_corners |= 8;
  if (t.hot_corners != 15) return false;
  t.hot_corners = 0;
  return true;
}

}  // namespace kavro::platform
