/*
 * Turns an error message and its script location into a dialog request, and an Edit click into a
 * running text editor. The click comes back through a callback that reads a context on the dialog
 * function's stack. From there the script name becomes a native path, an editor is looked up for
 * that path, and the two are combined with the line into an argument vector for the platform layer
 * to start. Two static tables decide how each known editor is told the line. The shared settings
 * object supplies the caption and the game folder and is read at the time of use, so changes to it
 * affect later calls.
 */
#include "vm/error_dialog.h"

#include <cstdlib>
#include <cstring>

#include "common/cp932.h"
#include "files/game_files.h"
#include "vm/executor.h"

namespace kavro::vm {
namespace {

// Windows editors and the parameter string each expects. %c is a quote mark,
// %s the path and %d the line; the conversions appear in argument order.
struct WindowsEditor {
  const char* name;
  const char* format;
};
const WindowsEditor kWindowsEditors[] = {
    {"apsaly.exe", " /j%d %s"},
    {"EmEditor.exe", " %c%s%c /l %d"},
    {"Ginnie.exe", " %c%s%c /r%d"},
    {"GinnieFE.exe", " %c%s%c /r%d"},
    {"Jcref.exe", " %c%s%c /r%d"},
    {"JmEdit2.exe", " %c%s%c/%d"},
    {"K2Editor.exe", " %s /j%d"},
    {"MIW.exe", " %c%s+%d%c"},
    {"oseditor2.exe", " /j%d %s"},
    {"otbedit.exe", " %s /r%d"},
    {"QXW32.exe", " -J%d %c%s%c"},
    {"tepa.exe", " /j%d %c%s%c"},
    {"TeraPad.exe", " /jl=%d %s"},
    {"whinny.exe", " %c%s/%d%c"},
    {"WZEDITOR.exe", " %s /j%d"},
    {"sakura.exe", " %c%s%c -Y=%d"},
    {"hidemaru.exe", " /j%d %c%s%c"},
};

// Linux editors and how each is told the line.
enum class LineSyntax : uint8_t {
  kPlusLine,     // +N path
  kDashL,        // -l N path
  kGoto,         // -g path:N
  kColon,        // path:N
  kLineOption,   // --line=N path
};
struct LinuxEditor {
  const char* name;
  LineSyntax syntax;
  bool terminal;  // needs a terminal window of its own
};
// Lookup compares the whole file name, so "gvim" cannot match the "vim" entry and wrongly get a
// terminal.
const LinuxEditor kLinuxEditors[] = {
    {"gedit", LineSyntax::kPlusLine, false},
    {"gnome-text-editor", LineSyntax::kPlusLine, false},
    {"pluma", LineSyntax::kPlusLine, false},
    {"xed", LineSyntax::kPlusLine, false},
    {"geany", LineSyntax::kPlusLine, false},
    {"gvim", LineSyntax::kPlusLine, false},
    {"emacs", LineSyntax::kPlusLine, false},
    {"emacsclient", LineSyntax::kPlusLine, false},
    {"kate", LineSyntax::kDashL, false},
    {"kwrite", LineSyntax::kDashL, false},
    {"code", LineSyntax::kGoto, false},
    {"code-oss", LineSyntax::kGoto, false},
    {"codium", LineSyntax::kGoto, false},
    {"subl", LineSyntax::kColon, false},
    {"sublime_text", LineSyntax::kColon, false},
    {"mousepad", LineSyntax::kLineOption, false},
    {"vim", LineSyntax::kPlusLine, true},
    {"vi", LineSyntax::kPlusLine, true},
    {"nvim", LineSyntax::kPlusLine, true},
    {"nano", LineSyntax::kPlusLine, true},
    {"micro", LineSyntax::kPlusLine, true},
    {"joe", LineSyntax::kPlusLine, true},
    {"kak", LineSyntax::kPlusLine, true},
};

// Folds only ASCII A-Z; other bytes must match exactly, so the result does not depend on the
// locale.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Returns a pointer into the static table, valid for the whole run, or null for a name not listed.
const WindowsEditor* FindWindowsEditor(std::string_view file_name) {
  for (const WindowsEditor& e : kWindowsEditors)
    if (EqualNoCase(file_name, e.name)) return &e;
  return nullptr;
}

const LinuxEditor* FindLinuxEditor(std::string_view file_name) {
  for (const LinuxEditor& e : kLinuxEditors)
    if (EqualNoCase(file_name, e.name)) return &e;
  return nullptr;
}

bool EndsWithExe(std::string_view name) {
  // The length test must come first: for "vi", size() - 4 would wrap around to a huge offset and
  // substr would throw.
  return name.size() >= 4 && EqualNoCase(name.substr(name.size() - 4), ".exe");
}

// Splits a program line into words at blanks; double quotes group words and
// are removed (as a Windows command line and a desktop Exec line both do).
std::vector<std::string> SplitWords(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  // `have` records that a word has begun, even with no characters yet, so "" yields an empty word
  // while a run of blanks yields none. With an unclosed quote, the rest of the input becomes one
  // word.
  bool quoted = false, have = false;
  for (char c : s) {
    if (c == '"') {
      quoted = !quoted;
      have = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (have) words.push_back(word);
      word.clear();
      have = false;
    } else {
      word.push_back(c);
      have = true;
    }
  }
  if (have) words.push_back(word);
  return words;
}

// The path as a Windows program under wine sees it: the root drive Z:.
std::string WinePath(const std::string& path) {
  std::string out = "Z:";
  for (char c : path) out.push_back(c == '/' ? '\\' : c);
  return out;
}

// Carries the script location through the dialog's untyped user pointer. It borrows the file name,
// so that string must outlive the dialog call.
struct EditContext {
  const char* file;
  int32_t line;
};

void OnEdit(void* user) {
  const EditContext* ctx = static_cast<const EditContext*>(user);
  if (ctx && ctx->file) OpenScriptInEditor(ctx->file, ctx->line);
}

}  // namespace

ErrorDialogSettings& ErrorDialogConfig() {
  // Built on the first call and shared by all callers, who change the settings through the
  // returned reference.
  static ErrorDialogSettings settings;
  return settings;
}

platform::ErrorDialogRequest BuildErrorDialogRequest(const char* message, bool location_known, bool debug_mode,
                                                     const std::string& caption) {
  platform::ErrorDialogRequest req;
  req.caption = caption;
  req.message = message ? message : "";
  req.show_edit = debug_mode;
  // Edit can be enabled only when it is also shown, so the default button chosen below is never a
  // hidden or greyed one.
  req.edit_enabled = debug_mode && location_known;
  req.default_button = req.edit_enabled ? platform::DialogChoice::kEdit : platform::DialogChoice::kExit;
  return req;
}

void ShowErrorDialog(const char* message, const char* location_file, int32_t location_line) {
  platform::Platform& p = platform::Get();
  p.SetCursorVisible(true);
  platform::ErrorDialogRequest req = BuildErrorDialogRequest(message, location_file != nullptr,
                                                             Executor().debug_mode != 0, ErrorDialogConfig().caption);
  // Lives on this stack frame, so on_edit may run only before ErrorDialog returns. A null file is
  // allowed: Edit is then greyed, and OnEdit checks for it as well.
  EditContext ctx{location_file, location_line};
  req.on_edit = OnEdit;
  req.user = &ctx;
  p.ErrorDialog(req);
}

std::string EditorParameters(std::string_view program_file_name, std::string_view path, int32_t line) {
  const WindowsEditor* e = FindWindowsEditor(program_file_name);
  const char* format = e ? e->format : " %s";
  std::string out;
  for (const char* f = format; *f; ++f) {
    // A '%' that ends the format is copied as it is, so the step past it below cannot run over the
    // terminator.
    if (*f != '%' || !f[1]) {
      out.push_back(*f);
      continue;
    }
    ++f;
    if (*f == 'c') out.push_back('"');
    else if (*f == 's') out.append(path);
    else if (*f == 'd') out.append(std::to_string(line));
    else out.push_back(*f);
  }
  return out;
}

std::string ProgramFileName(std::string_view program) {
  if (!program.empty() && program.back() == ' ') program.remove_suffix(1);
  size_t start = 0;
  // Advances by whole characters, so a trail byte equal to a backslash is not taken for a
  // separator. A program ending in a separator gives an empty name.
  for (size_t i = 0; i < program.size(); i += Cp932CharLength(program, i))
    if (program[i] == '\\' || program[i] == '/') start = i + 1;
  return std::string(program.substr(start));
}

std::vector<std::string> BuildEditorCommand(std::string_view program, const std::string& path, int32_t line) {
  std::vector<std::string> words = SplitWords(program);
  if (words.empty()) return {};
  // "wine X.exe ..." names the Windows program in its second word.
  size_t prog = 0;
  // A lone "wine" keeps index 0 and is then treated like any other program name.
  if (EqualNoCase(ProgramFileName(words[0]), "wine") && words.size() > 1) prog = 1;
  const std::string exe = words[prog];
  const std::string name = ProgramFileName(exe);
  std::vector<std::string> argv;

  if (FindWindowsEditor(name) || EndsWithExe(name)) {
    argv.assign(words.begin(), words.end());
    // Skipped when the program line already begins with wine, which would otherwise appear twice.
    if (prog == 0) argv.insert(argv.begin(), "wine");
    // Splitting removes the quotes the format added, so a quoted path arrives as one argument even
    // with blanks in it: ` /j12 "Z:\my game\a.kvs"` gives /j12 and Z:\my game\a.kvs.
    for (std::string& w : SplitWords(EditorParameters(name, WinePath(path), line))) argv.push_back(std::move(w));
    return argv;
  }

  const LinuxEditor* e = FindLinuxEditor(name);
  // The terminal and its -e must precede the editor's words, since what follows -e is the command
  // it runs.
  if (e && e->terminal) argv = {"x-terminal-emulator", "-e"};
  argv.insert(argv.end(), words.begin(), words.end());
  // With an unknown editor the line number is left out, as a wrong option could be taken for a
  // file name.
  if (!e) {
    argv.push_back(path);
    return argv;
  }
  const std::string n = std::to_string(line);
  switch (e->syntax) {
    case LineSyntax::kPlusLine: argv.push_back("+" + n); argv.push_back(path); break;
    case LineSyntax::kDashL: argv.push_back("-l"); argv.push_back(n); argv.push_back(path); break;
    case LineSyntax::kGoto: argv.push_back("-g"); argv.push_back(path + ":" + n); break;
    case LineSyntax::kColon: argv.push_back(path + ":" + n); break;
    case LineSyntax::kLineOption: argv.push_back("--line=" + n); argv.push_back(path); break;
  }
  return argv;
}

std::string FindEditorFor(const std::string& path) {
  std::string app = platform::DefaultApplicationFor(path);
  if (!app.empty()) return app;
  for (const char* var : {"VISUAL", "EDITOR"}) {
    const char* v = std::getenv(var);
    // A variable that is set but empty counts as unset, so an empty VISUAL still lets EDITOR be
    // used.
    if (v && *v) return v;
  }
  return {};
}

std::string ScriptSourcePath(const char* source_file) {
  std::string name = source_file ? source_file : "";
  // Separators are replaced while the name is still CP932, because the character stepping relies
  // on that encoding; conversion to UTF-8 comes last. Each replacement is one byte for one byte,
  // so the index stays valid.
  for (size_t i = 0; i < name.size(); i += Cp932CharLength(name, i))
    if (name[i] == '\\') name[i] = '/';
  std::string folder = ErrorDialogConfig().game_folder;
  if (folder.empty()) {
    folder = files::GameFolder();
    if (folder.empty()) folder = std::string(1, '.');  // GCC 12 warns falsely on = "."
  }
  // back() needs a non-empty string, which the "." fallback above guarantees.
  if (folder.back() != '/') folder.push_back('/');
  return folder + Cp932ToUtf8(name);
}

int OpenScriptInEditor(const char* source_file, int32_t line) {
  if (!source_file || !*source_file) return -1;
  const std::string path = ScriptSourcePath(source_file);
  // Finding no editor gives an empty program, which gives an empty vector and so the -1 below.
  std::vector<std::string> argv = BuildEditorCommand(FindEditorFor(path), path, line);
  if (argv.empty()) return -1;
  return platform::StartProcess(argv);
}

}  // namespace kavro::vm
