// The error dialog and the Edit button: opening the failing script at the
// failing line in the user's text editor.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace kavro::vm {

// Settings the dialog needs from the engine. The game folder (native path,
// ending in "/") prefixes the script's source file name to form the file
// the editor opens. Whether the Edit button exists follows DebugMode (the
// executor's copy, Executor().debug_mode).
struct ErrorDialogSettings {
  std::string game_folder;                    // native, "/" at the end; "" = the game-file folder
  std::string caption = "KAVRO Debug Info.";  // CP932; "License Information" for the licence notice
};
ErrorDialogSettings& ErrorDialogConfig();

// The dialog request for a message: without debug mode only Exit exists;
// with it Edit is present, enabled and the default button when a location
// is known, greyed (Exit the default) when not.
platform::ErrorDialogRequest BuildErrorDialogRequest(const char* message, bool location_known, bool debug_mode,
                                                     const std::string& caption);

// Shows the modal error dialog with the message (CP932, "\n" lines) through
// the platform layer, once per run (the caller keeps the latch). Edit is the
// default button when debug mode is on and a location is known.
void ShowErrorDialog(const char* message, const char* location_file, int32_t location_line);

// The parameter string a Windows editor of the known table expects, for
// the program's file name (compared without regard to case), e.g. for
// "sakura.exe": " \"path\" -Y=12". Unknown names give " path".
std::string EditorParameters(std::string_view program_file_name, std::string_view path, int32_t line);

// The file-name part of a program path: after the last "\" or "/", CP932
// pairs stepped over whole, one trailing blank removed first.
std::string ProgramFileName(std::string_view program);

// The argument vector that opens `path` at `line` with `program` (a path or
// name, possibly followed by its own arguments as $EDITOR may hold them),
// started without a shell. Windows editors of the table run through wine
// with their parameter string split into words; known Linux editors get
// their own line syntax (gedit +N, kate -l N, code -g path:N, vim +N, ...);
// terminal editors run inside x-terminal-emulator; others get the path only.
// Empty when program is empty.
std::vector<std::string> BuildEditorCommand(std::string_view program, const std::string& path, int32_t line);

// The program that opens a file for editing: the desktop's default
// application for it, else $VISUAL, else $EDITOR; "" when none.
std::string FindEditorFor(const std::string& path);

// The native path of a script source file name (CP932, "\" separators,
// relative to the game folder): UTF-8 with "/" (a CP932 trail byte 0x5C is
// part of its character, not a separator), behind the configured game folder.
std::string ScriptSourcePath(const char* source_file);

// Opens the native path of a script source file name (CP932, "\" separators,
// relative to the game folder) at the line; does nothing when no editor is
// found. Returns the process id or -1.
int OpenScriptInEditor(const char* source_file, int32_t line);

}  // namespace kavro::vm
