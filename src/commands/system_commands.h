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
};
SystemCommandState& SystemCommands();
void ResetSystemCommands();

}  // namespace kavro::commands
