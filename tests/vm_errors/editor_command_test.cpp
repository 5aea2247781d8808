/*
 * Checks how the editor setting of the error dialog becomes a command that opens a script at the
 * failing line. The tests go from the pieces to the whole: the parameter text for a program name,
 * the file name cut out of a program string, the finished argument vector, and last the script
 * name turned into a path on disk. The last test also changes process-wide settings and puts them
 * back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vm/error_dialog.h"

namespace kavro::vm {
namespace {

using Argv = std::vector<std::string>;

TEST(EditorParameters, WindowsEditorTable) {
  const std::string p = "C:\\game\\s.txt";
  struct Case {
    const char* program;
    std::string want;
  };
  // Rows compare exact bytes, because quoting, blanks and the order of path and line differ by
  // program. The match takes in the extension: "sakura" without .exe gets the path alone, like a
  // name outside the table.
  const Case cases[] = {
      {"apsaly.exe", " /j12 C:\\game\\s.txt"},
      {"EmEditor.exe", " \"C:\\game\\s.txt\" /l 12"},
      {"Ginnie.exe", " \"C:\\game\\s.txt\" /r12"},
      {"GinnieFE.exe", " \"C:\\game\\s.txt\" /r12"},
      {"Jcref.exe", " \"C:\\game\\s.txt\" /r12"},
      {"JmEdit2.exe", " \"C:\\game\\s.txt\"/12"},
      {"K2Editor.exe", " C:\\game\\s.txt /j12"},
      {"MIW.exe", " \"C:\\game\\s.txt+12\""},
      {"oseditor2.exe", " /j12 C:\\game\\s.txt"},
      {"otbedit.exe", " C:\\game\\s.txt /r12"},
      {"QXW32.exe", " -J12 \"C:\\game\\s.txt\""},
      {"tepa.exe", " /j12 \"C:\\game\\s.txt\""},
      {"TeraPad.exe", " /jl=12 C:\\game\\s.txt"},
      {"whinny.exe", " \"C:\\game\\s.txt/12\""},
      {"WZEDITOR.exe", " C:\\game\\s.txt /j12"},
      {"sakura.exe", " \"C:\\game\\s.txt\" -Y=12"},
      {"hidemaru.exe", " /j12 \"C:\\game\\s.txt\""},
      {"SAKURA.EXE", " \"C:\\game\\s.txt\" -Y=12"},  // names compare without regard to case
      {"wzeditor.EXE", " C:\\game\\s.txt /j12"},
      {"notepad.exe", " C:\\game\\s.txt"},
      {"sakura", " C:\\game\\s.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(EditorParameters(c.program, p, 12), c.want);
  }
}

TEST(EditorParameters, ProgramFileName) {
  // The blank after .exe is dropped, while the one inside "Program Files" does not end the name.
  EXPECT_EQ(ProgramFileName("C:\\Program Files\\sakura\\sakura.exe "), "sakura.exe");
  EXPECT_EQ(ProgramFileName("/usr/bin/gedit"), "gedit");
  EXPECT_EQ(ProgramFileName("kate"), "kate");
  // 0x95 0x5C is one double-byte character whose trail byte is "\".
  EXPECT_EQ(ProgramFileName("C:\\tools\\\x95\x5C.exe"), "\x95\x5C.exe");
}

TEST(EditorCommand, ArgumentVectors) {
  const std::string path = "/home/u/game/scenario/start.txt";
  struct Case {
    const char* what;
    const char* program;
    Argv want;
  };
  // A program from the Windows table gets wine in front unless the setting already names it, and
  // its path is rewritten to drive Z: with backslashes. Blanks split the setting into arguments
  // except inside quotes, which are removed.
  const Case cases[] = {
      {"sakura.exe through wine, path on drive Z:", "/opt/sakura/sakura.exe",
       {"wine", "/opt/sakura/sakura.exe", "Z:\\home\\u\\game\\scenario\\start.txt", "-Y=12"}},
      {"a table editor named after wine", "wine /opt/tp/TeraPad.exe",
       {"wine", "/opt/tp/TeraPad.exe", "/jl=12", "Z:\\home\\u\\game\\scenario\\start.txt"}},
      {"gedit", "/usr/bin/gedit", {"/usr/bin/gedit", "+12", path}},
      {"kate", "kate", {"kate", "-l", "12", path}},
      {"code keeps its own options", "code --wait", {"code", "--wait", "-g", path + ":12"}},
      {"mousepad", "mousepad", {"mousepad", "--line=12", path}},
      {"vim opens in a terminal", "vim", {"x-terminal-emulator", "-e", "vim", "+12", path}},
      {"emacs", "emacs", {"emacs", "+12", path}},
      {"quoted program path with a blank", "\"/opt/My Tools/gedit\"", {"/opt/My Tools/gedit", "+12", path}},
      {"an unknown editor gets the path only", "leafpad", {"leafpad", path}},
      {"no program", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(BuildEditorCommand(c.program, path, 12), c.want);
  }
}

}  // namespace
}  // namespace kavro::vm

namespace kavro::vm {
namespace {

TEST(EditorCommand, ScriptSourcePath) {
  // The settings are one shared object returned by reference, so a copy is kept and written back
  // at the end; otherwise later tests would see /games/demo.
  ErrorDialogSettings saved = ErrorDialogConfig();
  ErrorDialogConfig().game_folder = "/games/demo";
  // 0x95 0x5C is one character (U+8868) whose trail byte is "\".
  EXPECT_EQ(ScriptSourcePath("scenario\\\x95\x5C\\start.txt"), "/games/demo/scenario/\xE8\xA1\xA8/start.txt");
  EXPECT_EQ(ScriptSourcePath("top.txt"), "/games/demo/top.txt");
  ErrorDialogConfig() = saved;
}

}  // namespace
}  // namespace kavro::vm
