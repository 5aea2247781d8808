// DEVELOP (116): the development tools' sub-commands, one row each.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

#include "command_ids.h"
#include "commands/command_results.h"
#include "commands/disk_paths.h"
#include "commands/registry.h"
#include "commands/system_commands.h"
#include "commands/text_files.h"
#include "common/cp932.h"
#include "common/engine_state.h"
#include "common/report.h"
#include "devtools/debug_log.h"
#include "files/game_files.h"
#include "platform/platform.h"
#include "vm/command_contract.h"
#include "vm/executor.h"
#include "vm/system_variables.h"
#include "vm/variables.h"

namespace kavro::commands {

namespace fs = std::filesystem;

// ---- the tokeniser ----

namespace {

// Plain comparisons in place of the C library's test, so the locale cannot turn a byte of a CP932
// character into a letter.
bool AsciiLetter(uint8_t b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }
bool Digit(uint8_t b) { return b >= '0' && b <= '9'; }

}  // namespace

// Splits a script line in one pass and returns the number of token slots used. *state carries an
// open block comment from one call to the next: nonzero on entry means the text starts inside one.
// Each write names its slot, so the caller can store texts and kinds in parallel arrays.
int64_t TokenizeScriptLine(const std::string& s, int64_t* state, bool* state_written, std::vector<TokenWrite>* out) {
  out->clear();
  *state_written = true;
  size_t n = s.size(), i = 0, index = 0;
  bool comment = *state != 0;
  // Stays 0 for a comment carried in from an earlier call, whose part in this text starts at the
  // first byte.
  size_t comment_start = 0;
  // Gives 0 past the end, so looking one byte ahead needs no check of its own to stay inside the
  // text.
  auto u = [&](size_t k) { return k < n ? static_cast<uint8_t>(s[k]) : 0; };
  auto token = [&](std::string text, int kind) { out->push_back({index++, std::move(text), kind}); };
  while (i < n) {
    uint8_t b = u(i);
    if (comment) {
      if (b == '*' && i + 1 < n && u(i + 1) == '/') {
        out->push_back({index, s.substr(comment_start, i + 2 - comment_start), -1});
        comment = false;
        i += 2;
      } else if (b == '\r') {
        // A line break inside a comment still gives a token, with kind 0 and not the 16 it has
        // outside one.
        token("\r", 0);
        ++i;
      } else {
        ++i;
      }
      continue;
    }
    // Numbers, names and double-byte text share one kind of word. A minus belongs to a word only
    // as its first character, so "a-b," splits into "a", "-b" and ",".
    if (Digit(b) || b == '-' || AsciiLetter(b) || b == '_' || b == '.' || IsCp932LeadByte(b)) {
      size_t start = i;
      bool first = true;
      while (i < n) {
        uint8_t c = u(i);
        // Both bytes are stepped over together, because the second byte of a CP932 character can
        // equal an ASCII letter or a backslash.
        if (IsCp932LeadByte(c)) {
          if (i + 1 >= n) {
            i = n;  // a lead byte without its pair: the word is still open
            break;
          }
          i += 2;
        } else if (c == '/' && !first && (u(i + 1) == '/' || u(i + 1) == '*') && i + 1 < n) {
          break;  // a comment starts: the word ends before it ("a/*b" is "a" and a comment)
        } else if (AsciiLetter(c) || Digit(c) || c == '_' || c == '.' || c == '/' || (first && c == '-')) {
          ++i;
        } else {
          break;
        }
        first = false;
      }
      // A word counts as finished only when something follows it: "ab" alone gives no token, while
      // "ab\r" gives "ab" and "\r".
      if (i >= n) break;  // open at the end: no token
      token(s.substr(start, i - start), 32);
      continue;
    }
    switch (b) {
      case '"': {
        size_t j = i + 1;
        while (j < n && u(j) != '"' && u(j) != '\r') j += (IsCp932LeadByte(u(j)) && j + 1 < n) ? 2 : 1;
        if (j >= n) {  // open at the end: no token
          i = n;
          continue;
        }
        // The token keeps its opening quote and the character that ended it. A carriage return
        // also ends a string, and is then part of this token and gives none of its own.
        token(s.substr(i, j + 1 - i), 31);
        i = j + 1;
        continue;
      }
      case ' ':
      case '\t':
        while (i < n && u(i) == b) ++i;
        continue;
      case '/':
        if (u(i + 1) == '/' && i + 1 < n) {
          // A line comment drops the rest of the text, and one "\r" token stands for the end of
          // the line.
          token("\r", 0);
          *state_written = false;
          return static_cast<int64_t>(index);
        }
        if (u(i + 1) == '*' && i + 1 < n) {
          comment = true;
          comment_start = i;
          i += 2;
          continue;
        }
        if (u(i + 1) == '=' && i + 1 < n) {
          token("/=", 15);
          i += 2;
          continue;
        }
        break;
      case '\\': token("\\", 51); ++i; continue;
      case '(': token("(", 52); ++i; continue;
      case ')': token(")", 53); ++i; continue;
      case ',': token(",", 54); ++i; continue;
      case '@': token("@", 55); ++i; continue;
      case '$': token("$", 56); ++i; continue;
      case '#':
        token("#", 57);
        i += (i + 1 < n && u(i + 1) == '=') ? 2 : 1;
        continue;
      case '+':
        // The two-character forms are tested first; a lone plus leaves the switch and becomes a
        // one-character token below.
        if (i + 1 < n && u(i + 1) == '+') { token("++", 11); i += 2; continue; }
        if (i + 1 < n && u(i + 1) == '=') { token("+=", 12); i += 2; continue; }
        break;
      case '*':
        if (i + 1 < n && u(i + 1) == '=') { token("*=", 14); i += 2; continue; }
        break;
      case ';': ++i; continue;
      default: break;
    }
    // Whatever no branch above took, such as "=", "<" or a carriage return, becomes a token of one
    // byte. Moving on by that byte is what keeps the loop from stalling.
    token(std::string(1, static_cast<char>(b)), 16);
    ++i;
  }
  *state = comment ? 1 : 0;
  return static_cast<int64_t>(index);
}

namespace {

// Unpacks a reference passed as one integer: the variable number is in the upper 32 bits, the
// element in the lower 32. 0x0000000500000002 with plus 3 gives variable 5, element 5. The offset
// is added after the split, so it cannot carry into the variable number.
vm::ArgVarRef RefOf(int64_t reference, int64_t plus = 0) {
  vm::ArgVarRef r;
  r.number = static_cast<int32_t>(static_cast<uint64_t>(reference) >> 32);
  r.element = static_cast<int64_t>(static_cast<uint32_t>(reference)) + plus;
  return r;
}

// Steps by whole characters, so that only a slash standing on its own is replaced.
std::string Slashes(std::string s) {
  for (size_t i = 0; i < s.size(); i += Cp932CharLength(s, i))
    if (s[i] == '/') s[i] = '\\';
  return s;
}

std::string TextParam(int p) { return CutAtCharacter(std::string(vm::ArgText(p), vm::ArgTextLength(p)), 1023); }

// The folder listing of sub-command 21 into the dropped-file list.
void ListFolder(const std::string& s1, int64_t n1, const std::string& s2) {
  std::string folder = DiskPath(Slashes(s1));
  std::vector<std::string> names;
  std::error_code ec;
  // The extension is given without its dot and compared in lower case: "TXT" becomes ".txt" and
  // matches "A.Txt".
  std::string ext = "." + Cp932ToUtf8(s2);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // An empty folder name is replaced by a path that is not expected to exist. Opening it then sets
  // ec, the loop is skipped and the list ends up empty.
  for (fs::directory_iterator it(folder.empty() ? "/nonexistent-kavro" : folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    bool ok = false;
    std::string cp = Utf8ToCp932(name, &ok);
    if (!ok) continue;  // a name scripts could not spell
    if (it->is_directory(ec)) {
      // Folders are listed only on request, marked by a trailing slash, and the extension filter
      // does not apply to them.
      if (n1 != 0) names.push_back(cp + "/");
    } else {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // An empty s2 needs its own test, because ext would then be a single dot and would match
      // hardly any name.
      if (s2.empty() || (lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0))
        names.push_back(cp);
    }
  }
  // Listed in name order, case ignored, as the original file system lists them.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
  });
  constexpr size_t kCap = 8192;
  // The cut comes after sorting, so the names kept are the first ones in order. A folder with
  // exactly 8192 matches shows the message too.
  if (names.size() >= kCap) {
    names.resize(kCap);
    static const std::string kFull = Utf8ToCp932("リストが %d 個に達しました. 取得を中断します。");
    ShowMessageBox("", kFull.c_str(), static_cast<int>(kCap));
  }
  for (std::string& nm : names) nm = CutAtCharacter(nm, 520);
  // Taken only now, so the lock is not held while the disk is read or the message box waits. List
  // and count change under the same lock, so a reader that holds it sees them agree.
  std::lock_guard lock(EngineLock());
  vm::SystemState& v = vm::SystemVars();
  v.dropped_files = std::move(names);
  v.dropped_file_count = static_cast<uint32_t>(v.dropped_files.size());
}

// Cancelling, a missing folder and a path the script cannot hold all return 0 and leave the
// variable as it was. Only a failed store into a numeric variable gives -1.
int SaveDialog(const vm::ArgVarRef& out, const char* filter_name, const char* pattern, const std::string& s1) {
  platform::FileDialogRequest req;
  req.kind = platform::FileDialogKind::kSave;
  req.title = Utf8ToCp932("保存する場所を指定してください。");
  req.initial = Cp932ToUtf8(CutAtCharacter(s1, 520));
  req.filter_name = filter_name;
  req.filter_pattern = pattern;
  std::string path;
  if (platform::Get().FileDialog(req, &path) != 1) return 0;
  // Only an existing folder is needed: a new file name may be chosen.
  std::error_code ec;
  if (!fs::is_directory(fs::path(path).parent_path(), ec)) return 0;
  bool exact = false;
  std::string cp = Utf8ToCp932(path, &exact);
  // An inexact conversion would give the script the name of a different file, so the choice is
  // dropped.
  if (!exact || cp.size() > 520) {
    std::fprintf(stderr, "kavro: the chosen path cannot be given to the script: %s\n", path.c_str());
    return 0;
  }
  // Takes the path in its disk form; the backslashes are put only into the script's copy.
  AddWriteFile(path);
  // Going byte by byte is enough here, since a slash cannot be the second byte of a CP932
  // character.
  for (char& c : cp)
    if (c == '/') c = '\\';
  return StoreText(out, cp);
}

// Unlike the save dialog, this stores in every case: a cancelled dialog or an unusable path
// empties the variable, so the script can tell from the text whether a folder was chosen.
int FolderDialog(const vm::ArgVarRef& out, const std::string& s1, const std::string& s2) {
  platform::FileDialogRequest req;
  req.kind = platform::FileDialogKind::kFolder;
  req.title = s2;
  req.initial = DiskPath(Slashes(s1));
  std::string path;
  int rc = platform::Get().FileDialog(req, &path);
  std::string cp;
  if (rc == 1) {
    bool exact = false;
    cp = Utf8ToCp932(path, &exact);
    if (!exact || cp.size() > 520) {
      std::fprintf(stderr, "kavro: the chosen folder cannot be given to the script: %s\n", path.c_str());
      cp.clear();
    } else {
      AddWriteRoot(path);
      for (char& c : cp)
        if (c == '/') c = '\\';
    }
  }
  return StoreText(out, cp);
}

}  // namespace

// Reads the parameters once and then picks a branch by number. A sub-command without a row does
// nothing and succeeds.
int8_t Cmd_DEVELOP() {
  namespace a = arg::DEVELOP;
  if (vm::FetchCommandArgs(cmd::DEVELOP) != 0) return -1;
  std::string s1 = TextParam(a::s1), s2 = TextParam(a::s2);
  int64_t n1 = vm::ArgInt(a::n1, 0), n2 = vm::ArgInt(a::n2, 0), n3 = vm::ArgInt(a::n3, 0);
  vm::ArgVarRef out = vm::ArgRef(a::var);
  bool have_out = vm::ArgGiven(a::var);
  // Without a result variable the value is dropped and the command still succeeds; the same holds
  // for `text`.
  auto number = [&](int64_t v) { return have_out && StoreNumber(out, v) != 0 ? -1 : 0; };
  auto text = [&](const std::string& t) { return have_out && StoreText(out, t) != 0 ? -1 : 0; };
  SystemCommandState& st = SystemCommands();
  switch (vm::ArgInt(a::command, 0)) {
    case 1: return number(502);
    case 2: ShowMessageBox("", "= %s", s1.c_str()); return 0;
    case 10: ShowMessageBox("", "COM:10 Deleted."); return 0;
    case 30: ShowMessageBox("", "COM:30 Deleted."); return 0;
    case 31: ShowMessageBox("", "COM:31 Deleted."); return 0;
    case 12: {
      std::string from = files::NormaliseGameFileName(Slashes(s1));
      uint8_t* data = nullptr;
      int32_t size = 0;
      if (files::ReadGameFile(from, &data, &size) != 0) return -1;  // reported by the lookup
      std::string to = DiskPath(Slashes(s2));
      if (!to.empty()) WriteFileReplacing(to, data, static_cast<size_t>(size));
      // The buffer belongs to the caller after a successful read, so it is freed even when there
      // was no path to write to.
      std::free(data);
      return 0;
    }
    case 15: {
      std::string path = DiskPath(Slashes(s1));
      std::string line = s2 + "\r\n";
      if (!path.empty()) WriteFileReplacing(path, reinterpret_cast<const uint8_t*>(line.data()), line.size());
      return 0;
    }
    case 21: ListFolder(s1, n1, s2); return 0;
    case 22: {
      // The three numbers are packed references: n1 is the first element for the texts, n2 the
      // first for the kinds, n3 the comment state kept between calls.
      vm::ArgVarRef state_ref = RefOf(n3);
      int64_t state = vm::ReadIntElement(static_cast<uint32_t>(state_ref.number), state_ref.element);
      bool written = true;
      std::vector<TokenWrite> writes;
      int64_t count = TokenizeScriptLine(s1, &state, &written, &writes);
      for (const TokenWrite& w : writes) {
        if (StoreText(RefOf(n1, static_cast<int64_t>(w.index)), w.text) != 0) return -1;
        // A comment has kind -1 and leaves its kind element untouched.
        if (w.kind >= 0 && StoreNumber(RefOf(n2, static_cast<int64_t>(w.index)), w.kind) != 0) return -1;
      }
      if (written && StoreNumber(state_ref, state) != 0) return -1;
      return number(count);
    }
    case 23: {
      int64_t nonempty = 0;
      // Runs until the first empty text and stores that zero length as well, as an end mark. Texts
      // "ab", "c" and "" store 2, 1 and 0, and the result is 2.
      for (int64_t k = 0;; ++k) {
        vm::ArgVarRef s = RefOf(n1, k);
        int64_t len = static_cast<int64_t>(vm::TextElementLength(static_cast<uint32_t>(s.number), s.element));
        if (StoreNumber(RefOf(n2, k), len) != 0) return -1;
        if (len == 0) break;
        ++nonempty;
      }
      return number(nonempty);
    }
    // The result variable is tested first, so without one no dialog opens.
    case 25: return have_out && SaveDialog(out, "BMP File(*.bmp)", "*.bmp", s1) != 0 ? -1 : 0;
    case 26: return have_out && SaveDialog(out, "PNG File(*.png)", "*.png", s1) != 0 ? -1 : 0;
    case 27:
    case 28:
      if (SysHooks().set_always_draw) SysHooks().set_always_draw(vm::ArgInt(a::command) == 27);
      return 0;
    case 32: SetCommandFolder(DiskPath(Slashes(s1))); return 0;
    case 33:
      // The key is deleted only after its value could be removed.
      if (RegistryDeleteValue("HKEY_CURRENT_USER", Slashes(s1), s2)) RegistryDeleteKey("HKEY_CURRENT_USER", Slashes(s1));
      return 0;
    case 34: {
      std::string folder = DiskPath(Slashes(s1));
      std::error_code ec;
      // The folder is chosen in three steps: the one named, else the save folder, else the command
      // folder.
      if (folder.empty() || !fs::is_directory(folder, ec)) {
        // Converted before the backslashes are replaced. In CP932 a backslash byte can be half of
        // a character; in UTF-8 it cannot.
        folder = Cp932ToUtf8(vm::SystemVars().save_folder);
        for (char& c : folder)
          if (c == '\\') c = '/';
        if (folder.empty()) folder = CommandFolder();
      }
      int64_t free_bytes = platform::FreeDiskBytes(folder);
      // A failed query is negative and reaches the script as 0.
      return number(free_bytes < 0 ? 0 : free_bytes);
    }
    case 36: RegistryDeleteValue("HKEY_LOCAL_MACHINE", Slashes(s1), s2); return 0;
    case 37: RegistryDeleteKey("HKEY_LOCAL_MACHINE", Slashes(s1)); return 0;
    case 38: return number(platform::RunningAsAdministrator() ? 1 : 0);
    case 51: devtools::DeleteDebugLog(); return 0;
    // The text is passed as an argument and not as the format, so percent signs in it are written
    // as they are.
    case 52: devtools::WriteDebugLog("debuglog.txt", true, "%s", s1.c_str()); return 0;
    case 80: st.render_to_texture = 1; return 0;
    case 81: st.render_to_texture = 0; return 0;
    case 100: platform::Get().ShowWindow(0, false); return 0;
    case 110: platform::Get().ShowWindow(0, true); return 0;
    case 120: {
      // The web browser with S1 as its parameters: the address opens with the desktop's handler.
      std::string target = Cp932ToUtf8(s1);
      // A headless run only prints the target and launches nothing.
      if (std::string(platform::Get().Name()) == "headless") std::fprintf(stderr, "[open] %s\n", target.c_str());
      else if (!target.empty()) platform::ShellOpen(target);
      return 0;
    }
    case 10102:
      // Opening a box that is already open changes nothing, not even its text; 10104 is the way to
      // replace that.
      if (!st.edit_box_open) {
        st.edit_box_open = true;
        st.edit_box_text = CutAtCharacter(s1, 256);
      }
      return 0;
    case 10103: st.edit_box_open = false; return 0;
    case 10104:
      if (st.edit_box_open) st.edit_box_text = CutAtCharacter(s1, 256);
      return 0;
    // A closed box reads as empty, although its last text stays stored.
    case 10105: return text(st.edit_box_open ? CutAtCharacter(st.edit_box_text, 260) : std::string());
    case 10201: {
      platform::TextDialogRequest req;
      req.kind = platform::TextDialogKind::kEdit;
      req.caption = Utf8ToCp932("編集");
      req.initial = s1;
      req.max_length = 256;
      std::string result;
      int rc = platform::Get().TextDialog(req, &result);
      // A negative result is a failure. Anything else but 1 counts as cancelled: the flag becomes
      // 0 and the text accepted earlier remains for 10205.
      if (rc < 0) return -1;
      if (rc == 1) st.edit_dialog_text = CutAtCharacter(result, 4095);
      st.edit_dialog_flag = rc == 1 ? 1 : 0;
      return number(st.edit_dialog_flag);
    }
    case 10205: return text(st.edit_dialog_text);
    case 20005:
    case 20006: return 0;  // focus messages to the edit box: nothing draws it yet
    case 20011: st.title_bar_pause = 1; return 0;
    case 20012: st.title_bar_pause = 0; return 0;
    case 20013: {
      std::lock_guard lock(EngineLock());
      // A second pause without a resume keeps the first start time, so the whole span is counted.
      if (!st.timer_pause_running) {
        st.timer_pause_running = true;
        st.timer_pause_start = platform::Get().TicksMs();
      }
      return 0;
    }
    case 20014: {
      std::lock_guard lock(EngineLock());
      if (st.timer_pause_running) {
        // Unsigned subtraction stays right when the tick counter wraps: a start of 0xFFFFFFF0 and
        // a present tick of 0x10 give 32 ms.
        uint32_t elapsed = platform::Get().TicksMs() - st.timer_pause_start;
        vm::ExecutorState& ex = vm::Executor();
        // Moves the base of each running timer forward by the length of the pause, so the paused
        // time is not counted. A base of 1000 becomes 1500 after a pause of 500 ms.
        for (int i = 0; i < 4; ++i)
          if (ex.timer_on[i]) ex.timer_base[i] += elapsed;
        st.timer_pause_running = false;
      }
      return 0;
    }
    case 20021: return number(0);
    case 21000: return have_out && FolderDialog(out, s1, s2) != 0 ? -1 : 0;
    case 21031: return text("");
    default: return 0;
  }
  (void)n2;
}

}  // namespace kavro::commands
