// The game-file subsystem's one state record (internal to src/files).
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/bytes.h"
#include "files/game_files.h"

namespace kavro::files {

struct MountedPack {
  std::string path;       // as registered: folder "\" name, lower case (messages, update rule)
  std::string disk_path;  // UTF-8 path to open
  uint64_t base = 0;      // offset of the pack inside the file (appended pack)
  uint64_t size = 0;      // bytes of the pack from base to the end of the file
  Bytes table;            // the entry table, read once at mount
};

// Hash and equality that let string maps be searched with a string_view.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <typename T>
using NameMap = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;

// Cached listing of one folder below the game folder: normalised CP932 child
// name -> name on disk.
struct FolderListing {
  struct Child {
    std::string disk_name;
    bool is_folder = false;
  };
  NameMap<Child> children;
};

struct CompilerMemoryFile {
  std::string name;  // normalised
  Bytes bytes;
};

struct FilesState {
  std::string game_folder = ".";
  std::filesystem::path game_path = ".";

  // Appended pack, found by PrepareAppendedPack.
  bool appended_mode = false;
  bool config_in_pack = false;
  std::string exe_path;
  uint64_t appended_base = 0;
  uint32_t appended_mode_word = 0;

  // The pack index: three parallel arrays sorted by hash.
  std::vector<MountedPack> packs;
  std::vector<uint32_t> hashes;
  std::vector<int32_t> entry_pack;
  std::vector<uint32_t> positions;  // of the encoded-length byte, relative to the pack base
  int64_t total_entries = 0;

  std::vector<CompilerMemoryFile> compiler_files;

  std::mutex folder_lock;  // guards `folders`: lookups may come from any thread
  NameMap<std::unique_ptr<FolderListing>> folders;  // key: the folder's path on disk
};

FilesState& State();

// ASCII case-insensitive equality that steps over CP932 pairs whole.
bool GameNameEquals(std::string_view a, std::string_view b);
// The same, `a` being `n` stored (encoded) name bytes of a pack record.
bool StoredNameEquals(const uint8_t* stored, size_t n, std::string_view b);

// Loose files: the disk path of a normalised game name, or "" when no file of
// that name exists (folders do not count).
std::filesystem::path FindLooseFile(FilesState& s, std::string_view normalised_name);

// Opens the file holding pack `pack` for binary reading; nullptr on failure.
std::FILE* OpenPack(const MountedPack& pack);

}  // namespace kavro::files
