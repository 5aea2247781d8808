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

// Splits a normalised name at "\" outside double-byte characters.
std::vector<std::string_view> SplitName(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i < name.size();) {
    if (name[i] == '\\') {
      parts.push_back(name.substr(start, i - start));
      start = ++i;
      continue;
    }
    i += Cp932CharLength(name, i);
  }
  parts.push_back(name.substr(start));
  return parts;
}

const FolderListing& ListFolder(FilesState& s, const std::string& key, const fs::path& disk) {
  auto it = s.folders.find(key);
  if (it != s.folders.end()) return *it->second;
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
  std::vector<std::string_view> parts = SplitName(name);
  std::lock_guard<std::mutex> lock(s.folder_lock);
  fs::path disk = s.game_path;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    bool last = i + 1 == parts.size();
    if (part.empty() || part == "." || part == "..") {
      if (last) return {};
      if (part == "..") disk /= "..";
      continue;
    }
    const FolderListing& listing = ListFolder(s, disk.string(), disk);
    auto it = listing.children.find(std::string(part));
    if (it == listing.children.end() || it->second.is_folder != !last) return {};
    disk /= it->second.disk_name;
  }
  return disk;
}

void ForgetLooseFileIndex() {
  FilesState& s = State();
  std::lock_guard<std::mutex> lock(s.folder_lock);
  s.folders.clear();
}

}  // namespace kavro::files
