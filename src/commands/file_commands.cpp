// FILE and FILE_QUERY: script memory files, folders, copies, deletions and
// program starts on disk, and the existence, size and program queries.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "command_ids.h"
#include "commands/command_results.h"
#include "commands/disk_paths.h"
#include "commands/system_commands.h"
#include "common/cp932.h"
#include "common/report.h"
#include "error_ids.h"
#include "files/game_files.h"
#include "graphics/image_files.h"
#include "graphics/layer_commands.h"
#include "graphics/layers.h"
#include "platform/platform.h"
#include "sound/sound.h"
#include "vm/command_contract.h"
#include "vm/variables.h"

namespace kavro::commands {

namespace fs = std::filesystem;

namespace {

std::string Param(int p) { return std::string(vm::ArgText(p), vm::ArgTextLength(p)); }

// Only s is folded to lower case, so tail must be given in lower case.
bool EndsWithNoCase(const std::string& s, const char* tail) {
  size_t n = std::char_traits<char>::length(tail);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = s[s.size() - n + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != tail[i]) return false;
  }
  return true;
}

// ---- script memory files ----

const uint8_t* MemoryFileBytes(int32_t group, int32_t slot, int32_t* size) {
  // Hands out a pointer into the group's own storage. The caller must not free it, and it can go
  // stale once RegisterMemoryFile drops or adds a file in that group.
  if (group < 0 || group >= kMemoryFileGroups) return nullptr;
  auto& files = SystemCommands().memory_files[group].files;
  if (slot < 0 || static_cast<size_t>(slot) >= files.size()) return nullptr;
  *size = static_cast<int32_t>(files[static_cast<size_t>(slot)].bytes.size());
  return files[static_cast<size_t>(slot)].bytes.data();
}

// Loads a file and stores a copy of its bytes as the newest entry of the group (counted from 0).
// total_size must stay equal to the sum of the stored sizes, so it is adjusted on both removal and
// insertion.
void RegisterMemoryFile(int group, const std::string& name, files::FileLookup& lookup) {
  if (files::LoadGameFile(lookup, name) != 0) return;  // reported by the load
  ScriptMemoryGroup& g = SystemCommands().memory_files[group];
  // A full group loses its oldest file first. The remaining files move down one slot, so slot
  // numbers are not stable across registrations.
  if (g.files.size() >= static_cast<size_t>(kMemoryFilesPerGroup)) {
    g.total_size -= static_cast<int64_t>(g.files.front().bytes.size());
    g.files.erase(g.files.begin());
  }
  ScriptMemoryFile f;
  f.name = name.substr(0, 260);
  f.bytes.assign(lookup.data, lookup.data + lookup.size);
  // The type found by the load wins; the name decides only when the load could not tell.
  f.type = lookup.type != files::kFileOther ? lookup.type : files::FileTypeFromName(name);
  // The bytes are copied by now, so the loaded buffer is released here and the pointer cleared,
  // leaving the caller's lookup without a dangling address.
  std::free(lookup.data);
  lookup.data = nullptr;
  g.total_size += static_cast<int64_t>(f.bytes.size());
  g.files.push_back(std::move(f));
  files::SetScriptMemoryFileProvider(&MemoryFileBytes);
}

void RegisterSound(int group, const std::string& name) {
  files::FileLookup lookup;
  uint8_t kind = 0;
  std::string found;
  // Anything but exactly 1 registers nothing. The name that was found, not the one asked for, is
  // then loaded.
  if (snd::FindSoundFile(name, lookup, &kind, &found) != 1) return;
  RegisterMemoryFile(group, found, lookup);
}

// ---- program starts ----

bool IsUrl(const std::string& s) {
  size_t colon = s.find(':');
  if (colon == std::string::npos || colon < 2) return false;  // "C:" is a drive
  for (size_t i = 0; i < colon; ++i) {
    char c = s[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))))
      return false;
  }
  return true;
}

// A program found on PATH by its bare name ("" when none).
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path || name.empty() || name.find('/') != std::string::npos) return {};
  std::string list = path;
  // The bound is inclusive so that an empty last element is seen: "/usr/bin:" has length 9, and
  // the second turn starts at 9 and tries ".", since an empty element of PATH means the current
  // folder.
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    fs::path candidate = fs::path(end > start ? list.substr(start, end - start) : ".") / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
    start = end + 1;
  }
  return {};
}

bool Executable(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
  auto perms = fs::status(p, ec).permissions();
  // One execute bit is enough, whether it belongs to the owner, the group or others.
  return (perms & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) != fs::perms::none;
}

void WaitForChild(int handle) {
  if (handle < 0) return;
  int status = 0;
  // Polls every 10 ms instead of blocking, so that the while_waiting hook keeps being called while
  // the child runs.
  while (!platform::ChildEnded(handle, &status)) {
    if (SysHooks().while_waiting) SysHooks().while_waiting();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Opens a document, folder or address with the desktop's handler; the
// headless backend only names it.
void OpenWithDesktop(const std::string& target, bool wait) {
  if (std::string(platform::Get().Name()) == "headless") {
    std::fprintf(stderr, "[open] %s\n", target.c_str());
    return;
  }
  // Waiting needs a child handle, so this case starts xdg-open itself instead of calling
  // ShellOpen.
  if (wait) WaitForChild(platform::StartChild({"xdg-open", target}));
  else platform::ShellOpen(target);
}

// Starts file 0: an address as written, a program of this system directly
// with its parameters split as a Windows program would, anything else with
// the desktop's handler. Windows programs are never started.
void Start(const std::string& raw, const std::string& normalised, const std::string& params, bool wait) {
  std::string utf8 = Cp932ToUtf8(raw);
  if (IsUrl(utf8)) {
    OpenWithDesktop(utf8, wait);
    return;
  }
  // Tested before any disk lookup, so such a name is turned down whether or not the file exists.
  for (const char* ext : {".exe", ".bat", ".cmd", ".com"}) {
    if (EndsWithNoCase(normalised, ext)) {
      std::fprintf(stderr, "kavro: FILE: a Windows program is not started here: %s\n", utf8.c_str());
      return;
    }
  }
  std::string path = DiskPath(normalised);
  std::error_code ec;
  bool exists = !path.empty() && fs::exists(path, ec);
  // Only a bare name falls back to PATH. File names there are case-sensitive, so the spelling as
  // written is tried before the normalised one.
  if (!exists && normalised.find('\\') == std::string::npos) {
    std::string found = OnPath(utf8);
    if (found.empty()) found = OnPath(Cp932ToUtf8(normalised));
    if (!found.empty()) {
      path = found;
      exists = true;
    }
  }
  if (!exists) return;
  if (Executable(path)) {
    // The path itself is the first argument, as programs expect. The parameters are split first
    // and then converted to UTF-8 one by one.
    std::vector<std::string> argv{path};
    for (const std::string& a : SplitCommandLine(params)) argv.push_back(Cp932ToUtf8(a));
    int handle = platform::StartChild(argv, CommandFolder());
    if (wait) {
      WaitForChild(handle);
    } else if (handle >= 0) {
      // Nobody waits for it: a thread collects its end.
      std::thread([handle] {
        int st = 0;
        while (!platform::ChildEnded(handle, &st)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }).detach();
    }
    return;
  }
  // What exists but cannot be executed, such as a document or a folder, ends up here.
  OpenWithDesktop(path, wait);
}

// Creates every missing folder on the path of a folder name ending in "\".
void MakeFolders(const std::string& folder) {
  // Each "\" ends a prefix that is created if absent: "a\b\" makes "a" and then "a\b". Without the
  // final "\" the last level would not be made, which is why Cmd_FILE adds one. A leading "\" is
  // passed over because the root needs no creation.
  for (size_t i = 0; i < folder.size();) {
    size_t len = Cp932CharLength(folder, i);
    if (len == 1 && folder[i] == '\\' && i > 0) {
      std::string path = DiskPath(folder.substr(0, i));
      std::error_code ec;
      if (!path.empty() && !fs::exists(path, ec)) {
        // A refused level ends the walk, as the deeper ones would have no parent.
        if (!WriteAllowed(path)) return;
        fs::create_directory(path, ec);
        files::ForgetLooseFileIndex();
      }
    }
    i += len;
  }
}

}  // namespace

// One command can ask for several actions, and they run in a fixed order: register memory files,
// save a layer, make folders, copy, remove, start. A folder can thus be made and copied into by
// one command, and a copy reads its source before the removal. An early return in the layer part
// skips everything after it.
int8_t Cmd_FILE() {
  namespace a = arg::FILE;
  if (vm::FetchCommandArgs(cmd::FILE) != 0) return -1;
  std::string file0 = files::NormaliseGameFileName(Param(a::file));
  std::string file1 = files::NormaliseGameFileName(Param(a::file2));
  std::string folder = files::NormaliseGameFileName(Param(a::folder));
  // Cp932FindLast is used instead of looking at the last byte, because that byte can be the second
  // half of a two-byte character with the value of "\".
  if (vm::ArgGiven(a::folder) && (folder.empty() || Cp932FindLast(folder, '\\') != folder.size() - 1)) folder += '\\';

  int64_t image_group = vm::ArgInt(a::image_group, 0);
  // Scripts count groups from 1 and the array from 0. An omitted argument gives 0, which selects
  // no group.
  if (image_group >= 1 && image_group <= kMemoryFileGroups) {
    files::FileLookup lookup;
    std::string found;
    int type = 0;
    if (gfx::FindImageFile(file0.c_str(), &lookup, &type, &found) == 0) {
      if (lookup.type == files::kFileOther) lookup.type = static_cast<uint8_t>(type);
      RegisterMemoryFile(static_cast<int>(image_group - 1), found, lookup);
    }
  }
  int64_t sound_group = vm::ArgInt(a::sound_group, 0);
  if (sound_group >= 1 && sound_group <= kMemoryFileGroups) RegisterSound(static_cast<int>(sound_group - 1), file0);

  if (vm::ArgGiven(a::layer)) {
    // PNG unless 12, 13, 14 or 15 is given as 1; the highest such wins.
    int format = 13;
    for (int p = a::bmp; p <= a::webp; ++p)
      if (vm::ArgGiven(p) && vm::ArgInt(p) == 1) format = p;
    std::string layer = Param(a::layer);
    bool with_index = vm::ArgGiven(a::layer_index);
    // This joined name serves only the error message; ResolveLayerName receives the name and the
    // index separately.
    if (with_index) layer += "." + std::to_string(vm::ArgInt(a::layer_index));
    static const char* kExt[] = {".bmp", ".png", ".jpg", ".webp"};
    // Relies on the four format parameters being consecutive and in the order of kExt: 13 - 12 = 1
    // picks ".png".
    const char* ext = kExt[format - a::bmp];
    std::string name = file0;
    // An extension of another format is kept, not replaced: "shot.jpg" saved as PNG becomes
    // "shot.jpg.png".
    if (!EndsWithNoCase(name, ext)) name += ext;
    // A given quality is clamped to the range of its format: 150 becomes 9 for PNG, 100 for JPEG
    // and 101 for WebP. BMP takes none.
    int64_t q = vm::ArgInt(a::quality, -1);
    int quality = 0;
    switch (format) {
      case a::png: quality = !vm::ArgGiven(a::quality) ? 5 : static_cast<int>(std::clamp<int64_t>(q, 0, 9)); break;
      case a::jpeg: quality = !vm::ArgGiven(a::quality) ? 90 : static_cast<int>(std::clamp<int64_t>(q, 1, 100)); break;
      case a::webp: quality = !vm::ArgGiven(a::quality) ? 90 : static_cast<int>(std::clamp<int64_t>(q, 0, 101)); break;
      default: break;
    }
    std::string normalised;
    bool container = false;
    if (gfx::ResolveLayerName(vm::ArgText(a::layer), with_index, vm::ArgInt(a::layer_index), &normalised, &container) != 0)
      return -1;  // reported
    gfx::LayerNode* node = gfx::FindLayer(gfx::LayerRoot(), normalised, 0);
    const gfx::LayerRecord* record = node ? gfx::LayerOf(node) : nullptr;
    if (!record) {
      ReportScriptError(err::kErrObjectNotFound, 1, "FILE", layer.c_str());
      return -1;
    }
    std::string path = DiskPath(name);
    if (!WriteAllowed(path)) return 0;  // refused like any failed write: silently
    int rc = -1;
    switch (format) {
      case a::bmp: rc = gfx::SaveBMP(record, path.c_str()); break;
      case a::png: rc = gfx::SavePNG(record, path.c_str(), quality); break;
      case a::jpeg: rc = gfx::SaveJPEG(record, path.c_str(), quality); break;
      default: rc = gfx::SaveWEBP(record, path.c_str(), quality); break;
    }
    // Done before rc is tested, so the index is also dropped after a save that failed.
    files::ForgetLooseFileIndex();
    if (rc != 0) return -1;  // the writer has reported it
  }

  if (vm::ArgGiven(a::make_folder) && vm::ArgGiven(a::folder)) MakeFolders(folder);
  if (vm::ArgGiven(a::copy)) {
    std::string from = DiskPath(file0), to = DiskPath(file1);
    if (!from.empty() && !to.empty()) CopyFileReplacing(from, to);
  }
  if (vm::ArgGiven(a::remove)) {
    std::error_code ec;
    if (vm::ArgGiven(a::file)) {
      std::string p = DiskPath(file0);
      // symlink_status makes a link fail the test, so a link is not removed here. WriteAllowed
      // comes after the existence test, which keeps names that do not exist out of the refusal
      // log.
      if (!p.empty() && fs::is_regular_file(fs::symlink_status(p, ec)) && WriteAllowed(p) && fs::remove(p, ec))
        files::ForgetLooseFileIndex();
    }
    if (vm::ArgGiven(a::folder)) {
      // The final "/" has to go before the status call, because with it a link to a folder would
      // be followed. A lone "/" is kept.
      std::string p = DiskPath(folder);
      while (p.size() > 1 && p.back() == '/') p.pop_back();
      // Only an empty folder is removed; one with contents is left alone without a report.
      if (!p.empty() && fs::is_directory(fs::symlink_status(p, ec)) && fs::is_empty(p, ec) && WriteAllowed(p) &&
          fs::remove(p, ec))
        files::ForgetLooseFileIndex();
    }
  }
  // When both are given, the start without waiting wins.
  bool start = vm::ArgGiven(a::start), start_wait = !start && vm::ArgGiven(a::start_wait);
  if ((start || start_wait) && !file0.empty()) {
    // The name as written: an address must keep its case and its "/".
    Start(Param(a::file), file0, Param(a::args), start_wait);
  }
  return 0;
}

// ---- FILE_QUERY ----

namespace {

// Wildcard match of "*" and "?" (ASCII case ignored), as a folder listing matches.
bool WildMatch(const char* p, const char* s) {
  if (*p == '\0') return *s == '\0';
  // A "*" first tries to match nothing and then takes one more character of s, so "*.png" reaches
  // the end of "a.b.PNG" by trying each start in turn.
  if (*p == '*') return WildMatch(p + 1, s) || (*s && WildMatch(p, s + 1));
  if (*s == '\0') return false;
  char a = *p, b = *s;
  if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
  if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
  return (a == '?' || a == b) && WildMatch(p + 1, s + 1);
}

// A folder name exists when its first match is a folder; "*" and "?" may
// stand in its last level (the matches are taken in name order).
bool FolderExists(const std::string& name) {
  std::string n = name;
  while (!n.empty() && n.back() == '\\') n.pop_back();
  // A name made only of separators is empty by now and counts as not existing.
  if (n.empty()) return false;
  size_t cut = Cp932FindLast(n, '\\');
  std::string last = cut == std::string::npos ? n : n.substr(cut + 1);
  std::error_code ec;
  if (last.find_first_of("*?") == std::string::npos) {
    std::string p = DiskPath(n);
    return !p.empty() && fs::is_directory(p, ec);
  }
  // Without a separator the parent is ".", the command folder. Otherwise the separator is kept, so
  // that "\x*" searches the root and not an empty name.
  std::string parent = DiskPath(cut == std::string::npos ? std::string(".") : n.substr(0, cut + 1));
  if (parent.empty()) return false;
  std::vector<std::string> names;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // A directory is listed in no guaranteed order, so sorting is what makes the first match
  // predictable.
  std::sort(names.begin(), names.end(), [](const std::string& x, const std::string& y) {
    std::string a = x, b = y;
    for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : b) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return a < b;
  });
  std::string pattern = Cp932ToUtf8(last);
  // The first match alone decides. With a file "data.txt" and a folder "data2", the pattern
  // "data*" meets "data.txt" first, as "." sorts before "2", and the answer is false.
  for (const std::string& e : names)
    if (WildMatch(pattern.c_str(), e.c_str())) return fs::is_directory(fs::path(parent) / e, ec);
  return false;
}

}  // namespace

// Stores one answer in the given variable. If several questions are asked, existence comes before
// size and size before program, since each branch returns.
int8_t Cmd_FILE_QUERY() {
  namespace a = arg::FILE_QUERY;
  if (vm::FetchCommandArgs(cmd::FILE_QUERY) != 0) return -1;
  int kind = -1;
  // The last kind given wins, which relies on the parameters from folder to sound being
  // consecutive. With none given, kind stays -1 and the answers are 0 or empty text.
  for (int p = a::folder; p <= a::sound; ++p)
    if (vm::ArgGiven(p)) kind = p;
  std::string name = kind >= 0 ? files::NormaliseGameFileName(Param(kind)) : std::string();
  vm::ArgVarRef out = vm::ArgRef(a::var);
  if (!vm::ArgGiven(a::var)) return 0;
  if (vm::ArgGiven(a::exists)) {
    int found = 0;
    files::FileLookup lookup;
    if (kind == a::folder) {
      found = FolderExists(name) ? 1 : 0;
    } else if (kind == a::file) {
      found = files::FindGameFile(name, lookup) > 0 ? 1 : 0;
    } else if (kind == a::image) {
      int type = 0;
      found = gfx::FindImageFile(name.c_str(), &lookup, &type) == 0 ? 1 : 0;
    } else if (kind == a::sound) {
      uint8_t k = 0;
      found = snd::FindSoundFile(name, lookup, &k, nullptr) == 1 ? 1 : 0;
    }
    return StoreNumber(out, found) != 0 ? -1 : 0;
  }
  if (vm::ArgGiven(a::size)) {
    // Stays 0 for the other kinds, for a missing file and when the size cannot be read. Unlike the
    // existence query, this looks at the disk path only.
    int64_t size = 0;
    if (kind == a::file) {
      std::string p = DiskPath(name);
      std::error_code ec;
      if (!p.empty() && fs::is_regular_file(p, ec)) {
        uintmax_t s = fs::file_size(p, ec);
        if (!ec) size = static_cast<int64_t>(s);
      }
    }
    return StoreNumber(out, size) != 0 ? -1 : 0;
  }
  if (vm::ArgGiven(a::program)) {
    // The type of the variable shapes the answer: a text variable gets the program, or empty text
    // if there is none, and any other gets 0.
    const vm::VariableRecord* r = vm::FindVariable(static_cast<uint32_t>(out.number));
    bool text = r && r->type == vm::kVarText;
    std::string program;
    if (text && kind > a::folder) {
      std::string p = DiskPath(name);
      if (!p.empty()) program = Utf8ToCp932(platform::DefaultApplicationFor(p));
      while (!program.empty() && program.back() == ' ') program.pop_back();
      program = CutAtCharacter(program, 263);
    }
    return (text ? StoreText(out, program) : StoreNumber(out, 0)) != 0 ? -1 : 0;
  }
  return 0;
}

}  // namespace kavro::commands
