// System and file commands: clipboard, message and input dialogs, the end
// of the program, engine switches, CSV and text files, disk files, the
// registry stand-in and the development command.
//
// The handlers follow the command contract (vm/command_contract.h). Their
// run-time state lives in one record, SystemCommands(), that lasts the run;
// ResetSystemCommands() gives tests a fresh one. What they need of other
// subsystems that this library cannot reach (the engine's restart flag, the
// cursor state, the image and sound searches) comes through SystemHooks(),
// filled by the program's wiring; an empty entry is skipped.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kavro::commands {

int8_t Cmd_CLIPBOARD_SET();   // 5
int8_t Cmd_CLIPBOARD_GET();   // 6
int8_t Cmd_CSV_READ_TEXT();   // 7
int8_t Cmd_CSV_COUNT();       // 8
int8_t Cmd_MESSAGE_DIALOG();  // 10
int8_t Cmd_END();             // 13
int8_t Cmd_SWITCHES();        // 14
int8_t Cmd_TEXT_FILE_READ();  // 98
int8_t Cmd_FILE();            // 20
int8_t Cmd_FILE_QUERY();      // 21
int8_t Cmd_REGISTRY();        // 78
int8_t Cmd_DEVELOP();         // 116

// The source-line tokeniser of DEVELOP 22, as a pure function. Each write
// puts `text` into token element `index` and, when kind >= 0, the kind into
// the kind element (a comment's text is written with kind -1 and is
// overwritten by the next token). `state` is the block-comment state on
// entry (non-zero: inside) and on return; *state_written is false when a
// line comment returned early. Returns the token count.
struct TokenWrite {
  size_t index = 0;
  std::string text;
  int kind = -1;
};
int64_t TokenizeScriptLine(const std::string& line, int64_t* state, bool* state_written, std::vector<TokenWrite>* out);

struct SystemHooks {
  // END: the engine's RestartOnExit becomes `value`.
  void (*set_restart_on_exit)(uint8_t value) = nullptr;
  // Makes the mouse cursor visible before a dialog (the cursor commands'
  // state); unset: the platform cursor is shown.
  void (*show_cursor)() = nullptr;
  // Empties the message buffer when it holds text; unset: the message text
  // of the system variables is cleared.
  void (*clear_message_buffer)() = nullptr;
  // Called about every 10 ms while FILE waits for a started program (repaint
  // and keep the windows answering).
  void (*while_waiting)() = nullptr;
  // DEVELOP 27, 28: the frame routine's always-draw switch.
  void (*set_always_draw)(bool on) = nullptr;
};
SystemHooks& SysHooks();

// ---- run-time state ----

constexpr int kMemoryFileGroups = 4;
constexpr int kMemoryFilesPerGroup = 512;

struct ScriptMemoryFile {
  std::string name;            // normalised game-file name, at most 260 bytes
  std::vector<uint8_t> bytes;
  uint8_t type = 0;            // file type code (files::FileType)
};

struct ScriptMemoryGroup {
  std::vector<ScriptMemoryFile> files;  // registration order, oldest first, at most 512
  int64_t total_size = 0;
};

struct SystemCommandState {
  ScriptMemoryGroup memory_files[kMemoryFileGroups];  // groups 1..4 of the scripts
  std::string edit_dialog_text;  // the text of the last confirmed edit dialog (CP932)
  int64_t edit_dialog_flag = 0;  // 1 confirmed, 0 cancelled
  // The development edit box (drawn by nobody yet: its text is kept).
  bool edit_box_open = false;
  std::string edit_box_text;
  // Switches the development command stores for other subsystems.
  uint8_t render_to_texture = 0;   // 80 on, 81 off
  uint8_t title_bar_pause = 1;     // 20011 on, 20012 off (the window never stops the game here)
  // The script timer pause of 20013 / 20014 (under EngineLock).
  bool timer_pause_running = false;
  uint32_t timer_pause_start = 0;
};
SystemCommandState& SystemCommands();
void ResetSystemCommands();

}  // namespace kavro::commands
