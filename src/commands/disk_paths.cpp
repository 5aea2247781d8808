/*
 * Turns the disk names used by scripts into native paths and decides which paths may be written.
 * DiskPath starts from the command folder and matches one level after another against the disk;
 * WriteAllowed resolves a path and compares it with the permitted folders and files.
 * WriteFileReplacing asks WriteAllowed before it writes, and CopyFileReplacing ends in
 * WriteFileReplacing, so copies obey the same rule. The command folder, added roots and files,
 * refusal log and fault hook share one process-wide PathState.
 */
#include "commands/disk_paths.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>

#include "common/cp932.h"
#include "files/game_files.h"
#include "platform/platform.h"
#include "vm/system_variables.h"

namespace kavro::commands {

namespace fs = std::filesystem;

namespace {

struct PathState {
  std::string command_folder;  // "" = the game folder
  std::vector<std::string> roots, files;
  std::set<std::string> refused;
  bool (*fault)(size_t) = nullptr;
};
PathState& S() {
  static PathState s;
  return s;
}

std::string WithSlash(std::string p) {
  if (p.empty() || p.back() != '/') p += '/';
  return p;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// The name of an existing entry of `dir` that equals `name` without regard
// to ASCII case (the exact one first); else `name` in lower case.
std::string MatchLevel(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as an existing entry and
  // keeps its name.
  if (fs::symlink_status(dir / name, ec).type() != fs::file_type::not_found && !ec) return name;
  // A folder that cannot be opened sets ec, the loop ends at once and the lower-case name is used.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (SameIgnoringCase(n, name)) return n;
  }
  std::string lower = name;
  for (char& c : lower) c = AsciiLower(c);
  return lower;
}

// The CP932 folders of the system variables, as native paths.
std::string NativeFolder(const std::string& cp932) {
  if (cp932.empty()) return {};
  std::string s = Cp932ToUtf8(cp932);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// Absolute, "..", "." and symbolic links resolved (as far as the path exists).
fs::path Resolved(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return {};
  // weakly_canonical follows links in the part that exists and only normalises the rest, so a file
  // that is yet to be created can be checked too.
  fs::path r = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : r;
}

// Compares whole path elements, not characters: "/g/game2/x" is not inside "/g/game", because
// "game2" differs from "game".
bool Inside(const fs::path& target, const fs::path& root) {
  if (root.empty()) return false;
  auto t = target.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++t) {
    if (r->empty()) continue;  // a trailing separator
    if (t == target.end() || *t != *r) return false;
  }
  return true;
}

}  // namespace

std::string CommandFolder() {
  // The default is worked out on each call and not stored, so it follows a later change of the
  // game folder.
  if (!S().command_folder.empty()) return S().command_folder;
  std::error_code ec;
  fs::path g = fs::absolute(files::GameFolder().empty() ? "." : files::GameFolder(), ec);
  return WithSlash(g.lexically_normal().string());
}

int SetCommandFolder(const std::string& native) {
  std::error_code ec;
  fs::path p = fs::absolute(native, ec);
  // Checked before the assignment, so a failure keeps the former command folder.
  if (ec || !fs::is_directory(p, ec)) return -1;
  S().command_folder = WithSlash(p.lexically_normal().string());
  return 0;
}

std::string DiskPath(std::string_view cp932) {
  if (cp932.size() >= 2 && cp932[1] == ':') return {};  // a drive letter
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (cp932.size() >= 2 && sep(cp932[0]) && sep(cp932[1])) return {};  // a network name
  bool absolute = !cp932.empty() && sep(cp932[0]);
  fs::path cur = absolute ? fs::path("/") : fs::path(CommandFolder());
  std::string level;
  bool trailing = false;
  // Appends the finished level to cur. Each level is matched in the folder built so far, so levels
  // must be taken from left to right. Empty levels (doubled separators) and "." add nothing; ".."
  // is appended as it stands, leaving its resolution to whoever uses the path.
  auto take = [&] {
    if (level.empty() || level == ".") {
    } else if (level == "..") {
      cur /= "..";
    } else {
      cur /= MatchLevel(cur, Cp932ToUtf8(level));
    }
    level.clear();
  };
  for (size_t i = 0; i < cp932.size();) {
    // Steps by whole CP932 characters: the second byte of a two-byte character can be 0x5C, the
    // code of "\", and must not split the name.
    size_t len = Cp932CharLength(cp932, i);
    if (len == 1 && sep(cp932[i])) {
      take();
      trailing = true;
    } else {
      level.append(cp932.substr(i, len));
      trailing = false;
    }
    i += len;
  }
  take();
  std::string out = cur.string();
  return trailing ? WithSlash(out) : out;
}

void AddWriteRoot(const std::string& native) {
  if (!native.empty()) S().roots.push_back(native);
}
void AddWriteFile(const std::string& native) {
  if (!native.empty()) S().files.push_back(native);
}

void ResetWriteRoots() {
  S().roots.clear();
  S().files.clear();
  S().refused.clear();
  S().command_folder.clear();
}

bool WriteAllowed(const std::string& native) {
  if (native.empty()) return false;
  fs::path target = Resolved(native);
  // The list is built afresh on each call, because the folders in the system variables can change
  // between writes. A folder that is unset gives "" and is skipped below.
  std::vector<std::string> roots = S().roots;
  const vm::SystemState& v = vm::SystemVars();
  for (const std::string* f : {&v.game_folder, &v.save_folder, &v.data_folder, &v.appdata_folder, &v.documents_folder})
    roots.push_back(NativeFolder(*f));
  roots.push_back(files::GameFolder().empty() ? "." : files::GameFolder());
  roots.push_back(platform::SpecialFolder(platform::Folder::kTemp));
  if (!target.empty()) {
    for (const std::string& r : roots)
      if (!r.empty() && Inside(target, Resolved(r))) return true;
    // A single file must match exactly after resolution; its neighbours gain nothing.
    for (const std::string& f : S().files)
      if (target == Resolved(f)) return true;
  }
  // insert reports true only for a path not yet in the set, which keeps a script that retries in a
  // loop from flooding stderr.
  if (S().refused.insert(native).second)
    std::fprintf(stderr, "kavro: a write outside the game's folders was refused: %s\n", native.c_str());
  return false;
}

void SetWriteFaultHook(bool (*fail)(size_t written)) { S().fault = fail; }

int WriteFileReplacing(const std::string& path, const uint8_t* data, size_t size) {
  if (!WriteAllowed(path)) return -1;
  if (platform::WriteFileAtomically(path, data, size, S().fault) != 0) return -1;
  // Only a successful write changes the disk, so only then is the index dropped.
  files::ForgetLooseFileIndex();
  return 0;
}

int CopyFileReplacing(const std::string& from, const std::string& to) {
  std::error_code ec;
  if (!fs::is_regular_file(from, ec)) return -1;
  FILE* f = std::fopen(from.c_str(), "rb");
  if (!f) return -1;
  // The source is read completely before the target is touched, so a read error leaves the target
  // as it was.
  std::vector<uint8_t> bytes;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  bool read_ok = !std::ferror(f);
  std::fclose(f);
  if (!read_ok) return -1;
  return WriteFileReplacing(to, bytes.data(), bytes.size());
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0, n = line.size();
  while (true) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        // Counts the whole run first, since its meaning depends on what follows. For a\\\"b the
        // run is 3: one backslash and a literal quote are added, giving a\"b. After an even run
        // the quote stays unread, and the next turn lets it open or close a group.
        size_t run = 0;
        while (i < n && line[i] == '\\') ++run, ++i;
        if (i < n && line[i] == '"') {
          arg.append(run / 2, '\\');
          if (run % 2) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(run, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    // Reached for an empty pair of quotes too, so "" yields an empty argument.
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace kavro::commands
