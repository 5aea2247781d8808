// Loose files on a case-sensitive, UTF-8 file system. Game names are CP932
// with "\" and written without regard to case; each folder below the game
// folder is listed once per run into a map from its children's normalised
// names to their names on disk, so a lookup never scans a folder again.
#include <algorithm>
#include <system_error>

#include "common/cp932.h"
#include "files/files_state.h"

namespace kavro::files {

namespace fs = std::filesystem;

namespace {

// Cuts the next part off a normalised name at a "\" outside double-byte
// characters; returns false after the last part.
bool NextPart(std::string_view& rest, std::string_view& part) {
  for (size_t i = 0; i < rest.size();) {
    if (rest[i] == '\\') {
      part = rest.substr(0, i);
      rest = rest.substr(i + 1);
      return true;
    }
    i += Cp932CharLength(rest, i);
  }
  part = rest;
  return false;
}

const FolderListing& ListFolder(FilesState& s, const std::string& key) {
  auto it = s.folders.find(key);
  if (it != s.folders.end()) return *it->second;
  fs::path disk(key);
  auto listing = std::make_unique<FolderListing>();
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator d(disk, ec), end; !ec && d != end; d.increment(ec)) entries.push_back(*d);
  // Sorted, so that of two names that differ only in case the same one wins every run.
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    std::string disk_name = e.path().filename().string();
    bool ok = true;
    std::string cp932 = Utf8ToCp932(disk_name, &ok);
    if (!ok) continue;  // no game name can ask for it
    std::error_code ec2;
    bool is_folder = e.is_directory(ec2);
    listing->children.emplace(NormaliseGameFileName(cp932), FolderListing::Child{disk_name, is_folder});
  }
  return *s.folders.emplace(key, std::move(listing)).first->second;
}

// A drive or a leading "\" names a path outside the game folder that is
// taken as it is, without the index.
bool IsAbsoluteName(std::string_view name) {
  return name.empty() || name[0] == '\\' || (name.size() >= 2 && name[1] == ':');
}

fs::path DirectPath(FilesState& s, std::string_view name) {
  std::string utf8 = Cp932ToUtf8(name);
  std::replace(utf8.begin(), utf8.end(), '\\', '/');
  fs::path p(utf8);
  if (p.is_relative()) p = s.game_path / p;
  std::error_code ec;
  return fs::is_regular_file(p, ec) ? p : fs::path();
}

}  // namespace

// Walks the name's folders through the cached listings (keyed by the folder's
// path on disk); ".." steps up, also above the game folder.
fs::path FindLooseFile(FilesState& s, std::string_view name) {
  if (IsAbsoluteName(name)) return DirectPath(s, name);
  std::lock_guard<std::mutex> lock(s.folder_lock);
  std::string disk = s.game_folder;
  std::string_view rest = name, part;
  for (bool more = true; more;) {
    more = NextPart(rest, part);
    if (part.empty() || part == "." || part == "..") {
      if (!more) return {};
      if (part == "..") disk += "/..";
      continue;
    }
    const FolderListing& listing = ListFolder(s, disk);
    auto it = listing.children.find(part);
    if (it == listing.children.end() || it->second.is_folder != more) return {};
    disk += '/';
    disk += it->second.disk_name;
  }
  return fs::path(disk);
}

void ForgetLooseFileIndex() {
  FilesState& s = State();
  std::lock_guard<std::mutex> lock(s.folder_lock);
  s.folders.clear();
}

}  // namespace kavro::files
