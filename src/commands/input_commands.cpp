// The input table behind the script VM.
#include "commands/input_commands.h"

#include "command_ids.h"
#include "common/cp932.h"
#include "common/engine_state.h"
#include "platform/input.h"
#include "platform/platform.h"
#include "vm/command_contract.h"
#include "vm/system_variables.h"

namespace kavro::commands {

namespace {

// Guards each accessor below: an index outside the table reads as 0, and a write to it is ignored.
bool ValidInput(int32_t i) { return i >= 0 && i < platform::kInputEntries; }

int64_t HoldCounter(int32_t i) { return ValidInput(i) ? platform::Input().entries[i].counter : 0; }
uint8_t State(int32_t i) { return ValidInput(i) ? platform::Input().entries[i].state : 0; }
int64_t PressCount(int32_t i) { return ValidInput(i) ? static_cast<int64_t>(platform::Input().entries[i].presses) : 0; }
void SetHoldCounter(int32_t i, int64_t v) {
  if (ValidInput(i)) platform::Input().entries[i].counter = v;
}
void SetPressCount(int32_t i, int64_t v) {
  // The table holds unsigned counts. A negative value wraps on the way in and PressCount turns it
  // back, so -1 reads as -1.
  if (ValidInput(i)) platform::Input().entries[i].presses = static_cast<uint64_t>(v);
}

uint32_t g_commands_counted = 0;

}  // namespace

void InstallInputHooks() {
  vm::InputHooks h;
  h.hold_counter = HoldCounter;
  h.state = State;
  h.press_count = PressCount;
  h.set_hold_counter = SetHoldCounter;
  h.set_press_count = SetPressCount;
  vm::SetInputHooks(h);
}

int8_t Cmd_INPUT_SWITCHES() {
  if (vm::FetchCommandArgs(cmd::INPUT_SWITCHES) != 0) return -1;
  namespace a = arg::INPUT_SWITCHES;
  platform::InputTable& t = platform::Input();
  // A switch that is not given keeps its state; any value but 0 turns it on.
  if (vm::ArgGiven(a::mouse)) t.mouse_on = vm::ArgInt(a::mouse) != 0;
  if (vm::ArgGiven(a::keyboard)) t.keyboard_on = vm::ArgInt(a::keyboard) != 0;
  if (vm::ArgGiven(a::joystick)) t.joystick_on = vm::ArgInt(a::joystick) != 0;
  return 0;
}

void CountHotCorner() {
  // Only each 1024th call goes on, which keeps the mouse query cheap. The counter may overflow
  // without upsetting this, as 2^32 is a multiple of 1024.
  if ((++g_commands_counted & 1023) != 0) return;
  platform::Platform& p = platform::Get();
  int32_t x = 0, y = 0;
  int32_t sw = vm::SystemVars().screen_width, sh = vm::SystemVars().screen_height;
  if (!p.GlobalMouse(&x, &y)) {
    // No desktop position (Wayland): the main window's corners stand in.
    int32_t cw = 0, ch = 0;
    uint32_t buttons = p.MouseState(&x, &y);
    (void)buttons;
    // A pointer left of or above the window has negative coordinates and cannot be in one of its
    // corners.
    if (!p.GetWindowSize(0, &cw, &ch) || x < 0 || y < 0) return;
    sw = cw;
    sh = ch;
  }
  if (!platform::HotCornerVisit(x, y, sw, sh)) return;
  // The cursor may be hidden at this point, and the user needs it to answer the question.
  p.SetCursorVisible(true);
  static const std::string kCaption = Utf8ToCp932("[デバッグ機能]");
  static const std::string kText =
      Utf8ToCp932("マウスによる画面四隅への移動を検出しました。\n\n強制的に終了します。よろしいですか？");
  // A yes only raises the flag; nothing is torn down inside this call.
  if (p.AskYesNo(kCaption, kText)) StopRequested = 1;
}

void UpdateInputForFrame() {
  // Must run before the loop, which copies the mouse positions of this frame into the script's
  // system variables.
  platform::UpdateInput(platform::Get().TicksMs());
  vm::SystemState& v = vm::SystemVars();
  const platform::InputTable& t = platform::Input();
  for (int i = 0; i < platform::kWindowCount; ++i) {
    v.cursor_x[i] = t.windows[i].mouse_x;
    v.cursor_y[i] = t.windows[i].mouse_y;
  }
}

}  // namespace kavro::commands
