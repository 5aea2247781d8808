// The command table and the handlers of no other subsystem.
#include "commands/command_table.h"

#include <cstring>

#include "command_ids.h"
#include "commands/absent_players.h"
#include "commands/input_commands.h"
#include "commands/layer_movie.h"
#include "commands/save_data.h"
#include "commands/system_commands.h"
#include "graphics/layer_commands.h"
#include "sound/sound.h"
#include "text/text.h"
#include "vm/calc_commands.h"
#include "vm/control_flow.h"
#include "vm/engine_tables.h"
#include "vm/executor.h"
#include "vm/variable_commands.h"
#include "vm/variables.h"

namespace kavro::commands {
namespace {

// Keeps the code beside its handler, so that a misplaced row can be caught while compiling. The
// code has no other use: lookups go by row index.
struct Row {
  int code;
  vm::CommandHandler handler;  // nullptr: the undefined-command handler
};

// One row per code, in code order (checked below).
constexpr Row kRows[vm::kCommandTableSize] = {
    {cmd::NOP, Cmd_NOP},
    {cmd::LAYER_LOAD, gfx::LayerCommand},
    {cmd::LAYER_FILTER, gfx::LayerImageCommand},
    {cmd::LAYER_DELETE, gfx::DeleteLayerCommand},
    {cmd::LAYER_INFO, gfx::GetLayerCommand},
    {cmd::CLIPBOARD_SET, Cmd_CLIPBOARD_SET},
    {cmd::CLIPBOARD_GET, Cmd_CLIPBOARD_GET},
    {cmd::CSV_READ_TEXT, Cmd_CSV_READ_TEXT},
    {cmd::CSV_COUNT, Cmd_CSV_COUNT},
    {cmd::NOP_9, Cmd_NOP},
    {cmd::MESSAGE_DIALOG, Cmd_MESSAGE_DIALOG},
    {cmd::BLOCK_CHECK, vm::Cmd_BLOCK_CHECK},
    {cmd::ANIMATION_PLAYER, Cmd_ANIMATION_PLAYER},
    {cmd::END, Cmd_END},
    {cmd::SWITCHES, Cmd_SWITCHES},
    {cmd::RESERVED_15, Cmd_RESERVED},
    {cmd::UNUSED_16, nullptr},  // no handler
    {cmd::UNUSED_17, nullptr},  // no handler
    {cmd::UNUSED_18, nullptr},  // no handler
    {cmd::UNUSED_19, nullptr},  // no handler
    {cmd::FILE, Cmd_FILE},
    {cmd::FILE_QUERY, Cmd_FILE_QUERY},
    {cmd::FLASH_OPEN, Cmd_FLASH_OPEN},
    {cmd::FLASH_CLOSE, Cmd_FLASH_CLOSE},
    {cmd::FLASH_INFO, Cmd_FLASH_INFO},
    {cmd::FLOAT_VAR, vm::Cmd_FLOAT_VAR},
    {cmd::TEXT_STYLE, text::Cmd_TEXT_STYLE},
    {cmd::TEXT_INFO, text::Cmd_TEXT_INFO},
    {cmd::FRAME_RATE, Cmd_FRAME_RATE},
    {cmd::UNUSED_29, nullptr},  // no handler
    {cmd::UNUSED_30, nullptr},  // no handler
    {cmd::UNUSED_31, nullptr},  // no handler
    {cmd::UNUSED_32, nullptr},  // no handler
    {cmd::UNUSED_33, nullptr},  // no handler
    {cmd::UNUSED_34, nullptr},  // no handler
    {cmd::UNUSED_35, nullptr},  // no handler
    {cmd::UNUSED_36, nullptr},  // no handler
    {cmd::UNUSED_37, nullptr},  // no handler
    {cmd::UNUSED_38, nullptr},  // no handler
    {cmd::UNUSED_39, nullptr},  // no handler
    {cmd::UNUSED_40, nullptr},  // no handler
    {cmd::UNUSED_41, nullptr},  // no handler
    {cmd::GOTO, vm::Cmd_GOTO},
    {cmd::GOSUB, vm::Cmd_GOSUB},
    {cmd::BLOCK_BEGIN, vm::Cmd_BLOCK_BEGIN},
    {cmd::BLOCK_EXIT, vm::Cmd_BLOCK_EXIT},
    {cmd::BLOCK_LEAVE, vm::Cmd_BLOCK_LEAVE},
    {cmd::BLOCK_REPEAT, vm::Cmd_BLOCK_REPEAT},
    {cmd::BLOCK_END, vm::Cmd_BLOCK_END},
    {cmd::INPUT_SWITCHES, Cmd_INPUT_SWITCHES},
    {cmd::INT_VAR, vm::Cmd_INT_VAR},
    {cmd::NOP_51, Cmd_NOP},
    {cmd::LABEL_EXISTS, Cmd_LABEL_EXISTS},
    {cmd::LET, vm::Cmd_LET},
    {cmd::SAVE_LOAD, Cmd_SAVE_LOAD},
    {cmd::LOOP_BEGIN, vm::Cmd_LOOP_BEGIN},
    {cmd::LOOP_LEAVE, vm::Cmd_LOOP_LEAVE},
    {cmd::LOOP_NEXT, vm::Cmd_LOOP_NEXT},
    {cmd::LOOP_END, vm::Cmd_LOOP_END},
    {cmd::UNUSED_59, nullptr},  // no handler
    {cmd::MATH, vm::Cmd_MATH},
    {cmd::ARRAY_CALC, vm::Cmd_ARRAY_CALC},
    {cmd::MENU_ITEM, nullptr},  // not built yet
    {cmd::MENU_SHOW, nullptr},  // not built yet
    {cmd::MENU_DELETE, nullptr},  // not built yet
    {cmd::MENU_INFO, nullptr},  // not built yet
    {cmd::RESERVED_66, Cmd_RESERVED},
    {cmd::RESERVED_67, Cmd_RESERVED},
    {cmd::RESERVED_68, Cmd_RESERVED},
    {cmd::CURSOR, nullptr},  // not built yet
    {cmd::VIDEO_OPEN, nullptr},  // not built yet
    {cmd::VIDEO_CLOSE, nullptr},  // not built yet
    {cmd::VIDEO_INFO, nullptr},  // not built yet
    {cmd::MOVIE_PLAY, Cmd_MOVIE_PLAY},
    {cmd::MOVIE_STOP, Cmd_MOVIE_STOP},
    {cmd::MOVIE_INFO, Cmd_MOVIE_INFO},
    {cmd::RESERVED_76, Cmd_RESERVED},
    {cmd::NOP_77, Cmd_NOP},
    {cmd::REGISTRY, Cmd_REGISTRY},
    {cmd::RETURN, vm::Cmd_RETURN},
    {cmd::NOP_80, Cmd_NOP},
    {cmd::TEXT_BREAK, text::Cmd_TEXT_BREAK},
    {cmd::NOP_82, Cmd_NOP},
    {cmd::NOP_83, Cmd_NOP},
    {cmd::NOP_84, Cmd_NOP},
    {cmd::UNUSED_85, nullptr},  // no handler
    {cmd::SAVE_WRITE, Cmd_SAVE_WRITE},
    {cmd::SAVE_FORGET, Cmd_SAVE_FORGET},
    {cmd::RESERVED_88, Cmd_RESERVED},
    {cmd::SOUND, snd::Cmd_SOUND},
    {cmd::SOUND_DELETE, snd::Cmd_SOUND_DELETE},
    {cmd::SOUND_INFO, snd::Cmd_SOUND_INFO},
    {cmd::STRING_VAR, vm::Cmd_STRING_VAR},
    {cmd::SCREEN, nullptr},  // not built yet
    {cmd::SCRIPT_INFO, Cmd_SCRIPT_INFO},
    {cmd::TASK, vm::Cmd_TASK},
    {cmd::TASK_END, vm::Cmd_TASK_END},
    {cmd::TASK_INFO, vm::Cmd_TASK_INFO},
    {cmd::TEXT_FILE_READ, Cmd_TEXT_FILE_READ},
    {cmd::RESERVED_99, Cmd_RESERVED},
    {cmd::TRAY_ICON, nullptr},  // not built yet
    {cmd::RESERVED_101, Cmd_RESERVED},
    {cmd::ARRAY, vm::Cmd_ARRAY},
    {cmd::CHAR_INFO, vm::Cmd_CHAR_INFO},
    {cmd::WAIT, vm::Cmd_WAIT},
    {cmd::WINDOW, nullptr},  // not built yet
    {cmd::WINDOW_HIDE, nullptr},  // not built yet
    {cmd::WINDOW_INFO, nullptr},  // not built yet
    {cmd::TEXT_APPEND, text::Cmd_TEXT_APPEND},
    {cmd::FRAMES_LOAD, nullptr},  // not built yet
    {cmd::FRAMES_UNLOAD, nullptr},  // not built yet
    {cmd::FRAMES_INFO, nullptr},  // not built yet
    {cmd::TEXT_APPEND_VALUE, text::Cmd_TEXT_APPEND_VALUE},
    {cmd::UNUSED_113, nullptr},  // no handler
    {cmd::UNUSED_114, nullptr},  // no handler
    {cmd::UNUSED_115, nullptr},  // no handler
    {cmd::DEVELOP, Cmd_DEVELOP},
    {117, nullptr},  // no handler
    {118, nullptr},  // no handler
    {119, nullptr},  // no handler
    {120, nullptr},  // no handler
};

// Compares each row's code with its index. A swapped, doubled or left-out row fails, and so does a
// row missing at the end: the array would be padded with zero rows, and row 120 would then hold
// code 0.
constexpr bool RowsInCodeOrder() {
  for (int i = 0; i < vm::kCommandTableSize; ++i)
    if (kRows[i].code != i) return false;
  return true;
}
static_assert(RowsInCodeOrder(), "command table rows must follow the command codes");
// kCommandCount may be smaller than the table. The rows written with a bare number have no named
// code and only keep the table full.
static_assert(cmd::kCommandCount <= vm::kCommandTableSize, "every catalogue code needs a row");

// The handler column alone, in code order, as vm::InstallCommandTable takes it. It is a separate
// writable array, because kRows is constant and also holds the codes.
vm::CommandHandler g_table[vm::kCommandTableSize];

}  // namespace

// The order matters: the handlers are copied into g_table before the VM gets the array, and
// vm::FillCommandTable runs last, once a table is installed.
void InstallCommandTable() {
  for (int i = 0; i < vm::kCommandTableSize; ++i) g_table[i] = kRows[i].handler;
  vm::InstallCommandTable(g_table);
  vm::FillCommandTable();
}

// Reads kRows and not g_table, so the answer does not depend on whether the table was installed. A
// code outside the table and a row without a handler look alike to the caller: 16 and 121 both
// give nullptr.
vm::CommandHandler CommandTableRow(int code) {
  return (code < 0 || code >= vm::kCommandTableSize) ? nullptr : kRows[code].handler;
}

// The one shared instance, built with its defaults on the first call. Callers get a reference, so
// a hook set in `changed` stays for later FRAME_RATE commands.
FrameRateSettings& FrameRate() {
  static FrameRateSettings s;
  return s;
}

int8_t Cmd_NOP() { return 0; }

// One handler serves several codes, so it asks the VM which command is running in place of naming
// a constant. A failed fetch is the only way it gives -1.
int8_t Cmd_RESERVED() { return vm::FetchCommandArgs(vm::CurrentCommandCode()) != 0 ? -1 : 0; }

// Stores 1 or 0 for whether the named label exists, but only when `check` is given; without it the
// variable keeps its value.
int8_t Cmd_LABEL_EXISTS() {
  namespace a = arg::LABEL_EXISTS;
  if (vm::FetchCommandArgs(cmd::LABEL_EXISTS) != 0) return -1;
  // Static, so the buffer takes no stack space. All calls share it, which rules out running this
  // handler on two threads at once.
  static char name[vm::kArgTextSize];
  uint32_t len = vm::ArgTextLength(a::name);
  // The extra byte copies the terminating NUL. The length must therefore stay below kArgTextSize.
  std::memcpy(name, vm::ArgText(a::name), len + 1);
  if (!vm::ArgGiven(a::check)) return 0;
  vm::ArgVarRef out = vm::ArgRef(a::var);
  // Zero is a valid find, so only a negative result means that the label is unknown.
  int found = vm::FindLabel(name, len) >= 0 ? 1 : 0;
  // The result of the store is not passed on: the command succeeds even when the element could not
  // be written.
  vm::StoreIntElement(static_cast<uint32_t>(out.number), out.element, found);
  return 0;
}

// Answers one question per call. The selectors are tested in the order count, number, file_name,
// player_available, and the first one given wins; the others are ignored.
int8_t Cmd_SCRIPT_INFO() {
  namespace a = arg::SCRIPT_INFO;
  if (vm::FetchCommandArgs(cmd::SCRIPT_INFO) != 0) return -1;
  vm::ArgVarRef out = vm::ArgRef(a::var);
  uint32_t number = static_cast<uint32_t>(out.number);
  int count = vm::ScriptCount();
  // Scripts count positions from 1. A missing position becomes 0, which is out of range and so
  // takes the same path as a wrong one.
  int64_t pos = vm::ArgGiven(a::position) ? vm::ArgInt(a::position) : 0;
  // Tested in 64 bits before the casts to int below, so a huge position cannot wrap round to a
  // valid index. With three scripts, positions 1 to 3 become entries 0 to 2, while 0 and 4 give
  // the number 0 or an empty name.
  bool in_range = pos >= 1 && pos <= count;
  if (vm::ArgGiven(a::count)) {
    vm::StoreIntElement(number, out.element, count);
  } else if (vm::ArgGiven(a::number)) {
    vm::StoreIntElement(number, out.element, in_range ? vm::ScriptEntryNumber(static_cast<int>(pos - 1)) : 0);
  } else if (vm::ArgGiven(a::file_name)) {
    vm::StoreTextElement(number, out.element, in_range ? vm::ScriptEntryName(static_cast<int>(pos - 1)) : "");
  } else if (vm::ArgGiven(a::player_available)) {
    // The hook is optional; when it is unset the answer is 0.
    bool have = vm::Hooks().animation_player_available && vm::Hooks().animation_player_available();
    vm::StoreIntElement(number, out.element, have ? 1 : 0);
  } else {
    // With no selector the variable is set to 0, not left as it was.
    vm::StoreIntElement(number, out.element, 0);
  }
  return 0;
}

// A parameter that is left out keeps its earlier setting. Values are cut to 32 bits and stored
// without a range check, so whoever reads the settings has to cope with zero and negative numbers.
int8_t Cmd_FRAME_RATE() {
  if (vm::FetchCommandArgs(cmd::FRAME_RATE) != 0) return -1;
  FrameRateSettings& s = FrameRate();
  if (vm::ArgGiven(arg::FRAME_RATE::rate)) s.frame_rate = static_cast<int32_t>(vm::ArgInt(arg::FRAME_RATE::rate));
  if (vm::ArgGiven(arg::FRAME_RATE::frame_skip)) s.frame_skip_enabled = static_cast<int32_t>(vm::ArgInt(arg::FRAME_RATE::frame_skip));
  // Called after both fields are stored, so the callback sees the new pair together. It also runs
  // when neither parameter was given.
  if (s.changed) s.changed();
  return 0;
}

}  // namespace kavro::commands
