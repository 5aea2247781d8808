// The input table: keyboard, mouse and joysticks as 1024 inputs, each with a
// raw pressed byte (bit 7 down) captured from the system and a per-frame
// state machine that turns it into a signed hold counter and a press count.
//
// CaptureInput runs on the main thread every loop iteration; UpdateInput
// once per frame on the frame thread. The raw bytes are atomic: the frame
// thread reads what the main thread wrote without a lock (a stale byte only
// delays an input by one frame).
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/display.h"
#include "platform/platform.h"

namespace kavro::platform {

constexpr int kInputEntries = 1024;
constexpr int kInputAnyKey = 0;
constexpr int kInputMouseLeft = 1, kInputMouseRight = 2, kInputMouseMiddle = 4;
constexpr int kInputWheelForward = 5, kInputWheelBackward = 6, kInputMouseMoved = 7;
constexpr int kMaxJoysticks = 16;
constexpr int32_t kStickDeadZone = 8192;  // around the centre, on each analog axis

// Joystick j's input k: 0 up, 1 down, 2 left, 3 right, 4 + b button b + 1.
constexpr int JoystickInput(int j, int k) { return 384 + 36 * j + k; }

// The 117 keyboard keys the table updates (virtual-key codes).
bool IsTableKey(int vk);

struct InputEntry {
  std::atomic<uint8_t> raw{0};  // bit 7: down
  uint8_t state = 0;            // 0 up, 2 down
  int64_t counter = 0;          // frames held (positive) or released (negative)
  uint64_t presses = 0;         // transitions to down
};

// What the input code knows of each engine window; the window code fills
// exists, active and minimised, the renderer's geometry does the rest.
struct InputWindow {
  bool exists = false;
  bool active = false;
  bool minimized = false;
  // Results of CaptureInput.
  int32_t mouse_x = 0, mouse_y = 0;  // game coordinates
  bool outside_game = true, outside_client = true;
  // Cursor auto-hide (main window).
  bool reveal_on_move = true, reveal_on_click = true, reveal_on_wheel = true;
  bool cursor_hidden = false;
  uint32_t hide_start_tick = 0;
};

struct InputTable {
  InputEntry entries[kInputEntries];
  std::atomic<int32_t> active_window{-1};
  std::atomic<int32_t> last_key{0};
  std::atomic<int32_t> last_button{0};
  std::atomic<int32_t> wheel_delta{0};   // of the frame, Windows units
  std::atomic<uint8_t> mouse_moved{0};   // 128 when moved this frame
  // Button bytes set by a button message, kept down until UpdateInput saw
  // them (a click between two captures is not lost).
  std::atomic<uint8_t> latched[8];
  int32_t joystick_count = 0;
  bool joystick_read[kMaxJoysticks] = {};
  uint8_t hot_corners = 0;
  // Script switches.
  bool mouse_on = true, keyboard_on = true, joystick_on = false;
  bool drag_on = false;
  bool auto_hide_on = true;
  uint32_t auto_hide_delay_ms = 2500;
  InputWindow windows[kWindowCount];
  // The cursor as the input code last asked for it.
  bool cursor_visible = true;
  bool menu_strip_shown = false;
};

InputTable& Input();
// A fresh table (start-up, tests).
void ResetInput();

// The per-frame state machine of one entry.
void StepInput(InputEntry& e);

// Window messages the table takes at once: button down (raw byte and latch,
// last button), key down (last key), wheel (delta), mouse move (moved).
void InputMessage(const Event& event);

// Main thread: the keyboard state of the active window into raw bytes 0..255
// and the cursor position in game coordinates for every window. geometry:
// how each window shows its game (drawable pixels); client_w/h: the
// window's client size in the units of mouse positions.
void CaptureInput();
// Frame thread: mouse, keyboard and joysticks through the state machine,
// then cursor auto-hide. now_ms: the frame's clock.
void UpdateInput(uint32_t now_ms);

// Debug mode's emergency exit: the corner bits of the pointer's desktop
// position (1 top-left, 2 bottom-left, 4 top-right, 8 bottom-right). Returns
// true (and clears the bits) once all four were visited.
bool HotCornerVisit(int32_t x, int32_t y, int32_t screen_w, int32_t screen_h);

}  // namespace kavro::platform
