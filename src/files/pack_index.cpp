// Finding the packs, the appended pack, and the index of all pack entries.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <numeric>
#include <system_error>

#include "common/cp932.h"
#include "common/report.h"
#include "error_ids.h"
#include "files/executable_size.h"
#include "files/files_state.h"
#include "files/pack_format.h"

namespace kavro::files {

namespace fs = std::filesystem;

namespace {

constexpr int32_t kErrNoMemory = err::kErrOutOfMemory;
constexpr int32_t kErrTooManyFolders = err::kErrTooManyFolders;
constexpr int32_t kErrFoldersTooDeep = err::kErrFoldersTooDeep;
constexpr int32_t kErrPackVersion = err::kErrPackVersion;
constexpr int32_t kErrTooManyPacks = err::kErrTooManyPacks;
constexpr int32_t kErrTooManyEntries = err::kErrTooManyPackEntries;
constexpr int32_t kErrDuplicateEntry = err::kErrPackEntryDuplicate;
constexpr int32_t kErrPackOpen = err::kErrPackOpenFailed;

constexpr size_t kMaxFolders = 1000;
constexpr int kMaxFolderDepth = 32;

// True only when all n bytes arrive. A read of zero bytes succeeds without touching the file,
// which lets a pack with an empty entry table through.
bool ReadAt(std::FILE* f, uint64_t at, void* dst, size_t n) {
  if (n == 0) return true;
  if (std::fseek(f, static_cast<long>(at), SEEK_SET) != 0) return false;
  return std::fread(dst, 1, n, f) == n;
}

// Gives 0 on failure, which then fails the callers' length checks. It leaves the position at the
// end of the file, which does no harm because ReadAt seeks before it reads.
uint64_t FileLength(std::FILE* f) {
  if (std::fseek(f, 0, SEEK_END) != 0) return 0;
  long n = std::ftell(f);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

// An update pack found by the folder scan, held back until the ordinary packs are registered.
struct PendingPack {
  std::string path;  // registered form
  fs::path disk;
};

// Registers one pack: 0 registered or silently ignored (not a pack), -1
// failure (reported).
int RegisterPack(FilesState& s, const std::string& path, const std::string& disk, uint64_t base,
                 std::vector<uint32_t>& counts) {
  // The pack joins s.packs only after the last check, so a refused pack leaves the list, the
  // counts and the entry total as they were.
  MountedPack pack;
  pack.path = path;
  pack.disk_path = disk;
  pack.base = base;
  std::FILE* f = OpenPack(pack);
  if (!f) {
    ReportError(kErrPackOpen, 1, path.c_str());
    return -1;
  }
  uint64_t length = FileLength(f);
  uint8_t head[12] = {};
  // The header is read in two steps to tell two cases apart: a file without the magic is no pack
  // and is passed over, while one that has it but ends before byte 12 is reported as a failure.
  bool have_magic = length >= base + 4 && ReadAt(f, base, head, 4);
  bool have_head = have_magic && length >= base + 12 && ReadAt(f, base + 4, head + 4, 8);
  std::fclose(f);
  if (!have_magic || std::memcmp(head, kPackMagic, 4) != 0) return 0;  // not a pack: ignored
  if (!have_head) {
    ReportError(kErrPackOpen, 1, path.c_str());
    return -1;
  }
  // The comparison is signed, so a version field with its top bit set is negative and refused too.
  // There is no upper bound here.
  if (static_cast<int32_t>(ReadLE32(head + 4)) < kPackMinVersion) {
    ReportError(kErrPackVersion, 1, path.c_str());
    return -1;
  }
  uint32_t count = ReadLE32(head + 8);
  // Comparing with the room left avoids a sum that could wrap. With 150000 entries registered, a
  // count of 50000 passes and 50001 is refused, so total_entries stays within kMaxEntries.
  if (count > static_cast<uint64_t>(kMaxEntries) - static_cast<uint64_t>(s.total_entries)) {
    ReportError(kErrTooManyEntries, 1, static_cast<int>(kMaxEntries));
    return -1;
  }
  if (s.packs.size() >= static_cast<size_t>(kMaxPacks)) {
    ReportError(kErrTooManyPacks, 1, static_cast<int>(kMaxPacks));
    return -1;
  }
  pack.size = length - base;
  // s.packs and counts grow in step: counts[p] belongs to s.packs[p], and BuildIndex relies on
  // that.
  s.total_entries += count;
  s.packs.push_back(std::move(pack));
  counts.push_back(count);
  return 0;
}

bool IsPackFileName(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail = NormaliseGameFileName(name.substr(name.size() - 4));
  return tail == ".kpf";
}

// Folder scan: the game folder and its "pac" subfolder, breadth-first.
int ScanFolders(FilesState& s, std::vector<uint32_t>& counts) {
  struct Folder {
    fs::path disk;
    std::string path;
    int depth;
  };
  std::vector<Folder> folders;
  folders.push_back({s.game_path, ".", 1});
  PendingPack update_slots[10];
  for (size_t i = 0; i < folders.size(); ++i) {
    // A copy, not a reference, because the push_back further down can move the vector's elements
    // while this folder is still in use.
    Folder folder = folders[i];
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator d(folder.disk, ec), end; !ec && d != end; d.increment(ec)) entries.push_back(*d);
    // Directory order is up to the file system. Sorting gives the packs the same numbers in every
    // run.
    std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
      return a.path().filename() < b.path().filename();
    });
    for (const auto& e : entries) {
      std::string disk_name = e.path().filename().string();
      std::string name = Utf8ToCp932(disk_name);
      std::error_code ec2;
      if (e.is_directory(ec2)) {
        // Only folders directly below the game folder can be queued, so the scan ends at depth 2.
        if (folder.depth > 1 || NormaliseGameFileName(name) != "pac") continue;
        if (folders.size() >= kMaxFolders) {
          ReportError(kErrTooManyFolders, 1);
          return -1;
        }
        if (folder.depth >= kMaxFolderDepth) {
          ReportError(kErrFoldersTooDeep, 1);
          return -1;
        }
        folders.push_back({e.path(), folder.path + "\\" + name, folder.depth + 1});
        continue;
      }
      if (!IsPackFileName(name)) continue;
      // The registered path is normalised, while the disk path keeps the exact spelling that a
      // case-sensitive file system needs to open it.
      std::string path = NormaliseGameFileName(folder.path + "\\" + name);
      int slot = UpdatePackNumber(name);
      // "update3.kpf" goes to slot 3, but "update10.kpf" has an eight-byte stem, gets 0 and is
      // registered as an ordinary pack. If both folders hold the same number, the one in "pac" is
      // found later and takes the slot.
      if (slot != 0 && name.size() == 11) {  // exactly "updateN.kpf"
        update_slots[slot] = {path, e.path()};
        continue;
      }
      if (RegisterPack(s, path, e.path().string(), 0, counts) != 0) return -1;
    }
  }
  // Update packs come after every other pack; one that fails is left out.
  for (int slot = 1; slot <= 9; ++slot)
    if (!update_slots[slot].path.empty())
      RegisterPack(s, update_slots[slot].path, update_slots[slot].disk.string(), 0, counts);
  return 0;
}

// Reads every registered pack's entry table, appends its records to the
// index and applies the duplicate rule through a hash table over the name
// hashes (names are still compared on equal hashes).
int BuildIndex(FilesState& s, const std::vector<uint32_t>& counts) {
  size_t total = static_cast<size_t>(s.total_entries);
  s.hashes.clear();
  s.entry_pack.clear();
  s.positions.clear();
  s.hashes.reserve(total);
  s.entry_pack.reserve(total);
  s.positions.reserve(total);
  // The bucket count is a power of two, at least 16 and at least twice the entry total: 1000
  // entries give 11 bits, or 2048 buckets. Chains run through next, and -1 ends them.
  int bits = 4;
  while ((size_t{1} << bits) < total * 2) ++bits;
  std::vector<int32_t> head(size_t{1} << bits, -1);
  std::vector<int32_t> next;
  next.reserve(total);
  // The multiplication wraps at 32 bits and the shift keeps the top bits, so the result is below
  // the bucket count.
  auto bucket = [bits](uint32_t h) { return (h * 0x9E3779B1u) >> (32 - bits); };

  for (size_t p = 0; p < s.packs.size(); ++p) {
    MountedPack& pack = s.packs[p];
    std::FILE* f = OpenPack(pack);
    if (!f) {
      ReportError(kErrPackOpen, 0, pack.path.c_str());
      return -1;
    }
    // Bytes 8 to 15 of the header: the entry count, then the table size.
    uint8_t hdr[8];
    bool ok = ReadAt(f, pack.base + 8, hdr, 8);
    uint32_t count = ok ? ReadLE32(hdr) : 0;
    uint64_t table_size = ok ? ReadLE32(hdr + 4) : 0;
    // A table that does not fit the file, or a count that changed since the
    // pack was registered, is refused as an unreadable pack.
    ok = ok && count == counts[p] && table_size <= pack.size - std::min<uint64_t>(pack.size, kPackHeaderSize) &&
         pack.size >= kPackHeaderSize;
    if (ok) {
      // The table stays in memory with the pack, because the index keeps only positions into it
      // and reads the names from there.
      pack.table.resize(static_cast<size_t>(table_size));
      ok = ReadAt(f, pack.base + kPackHeaderSize, pack.table.data(), pack.table.size());
    }
    std::fclose(f);
    if (!ok) {
      ReportError(kErrPackOpen, 1, pack.path.c_str());
      return -1;
    }
    bool is_update = UpdatePackNumber(pack.path) != 0;
    size_t offset = 0;
    for (uint32_t r = 0; r < count; ++r) {
      const uint8_t* table = pack.table.data();
      // The fixed 27 bytes are checked first, since the length byte that gives the full record
      // size lies among them.
      if (offset > pack.table.size() || pack.table.size() - offset < kRecordFixedSize ||
          pack.table.size() - offset < kRecordFixedSize + DecodeNameLength(table[offset + kRecordLengthByte])) {
        ReportError(kErrPackOpen, 1, pack.path.c_str());
        return -1;
      }
      const uint8_t* rec = table + offset;
      uint32_t hash = ReadLE32(rec);
      size_t n = DecodeNameLength(rec[kRecordLengthByte]);
      std::string name = DecodeName(rec + 5, n);
      if (GameNameEquals(name, "kvbin\\kvcfg.kbn")) s.config_in_pack = true;
      for (int32_t e = head[bucket(hash)]; e >= 0; e = next[e]) {
        if (s.hashes[e] != hash) continue;  // another hash in the bucket, or a disabled entry
        const MountedPack& other = s.packs[s.entry_pack[e]];
        // Positions count from the start of the pack and point at the length byte. The first
        // record has position 32 + 0 + 4 = 36, which is byte 4 of the table, and the name follows
        // it.
        const uint8_t* orec = other.table.data() + (s.positions[e] - kPackHeaderSize);
        if (!StoredNameEquals(orec + 1, DecodeNameLength(orec[0]), name)) continue;
        if (!is_update) {
          ReportError(kErrDuplicateEntry, 0, name.c_str());
          return -1;
        }
        // Changing the hash disables the old record but leaves it in its chain, where the
        // comparison above then skips it. With copies in a base pack, update1 and update2, update1
        // disables the base copy and update2 disables that of update1, so one stays active.
        s.hashes[e] = s.hashes[e] == 0 ? 1 : 0;  // the newer copy wins
      }
      int32_t index = static_cast<int32_t>(s.hashes.size());
      s.hashes.push_back(hash);
      s.entry_pack.push_back(static_cast<int32_t>(p));
      s.positions.push_back(static_cast<uint32_t>(kPackHeaderSize + offset + kRecordLengthByte));
      // The entry is linked in after the duplicate search, so it can't meet itself.
      next.push_back(head[bucket(hash)]);
      head[bucket(hash)] = index;
      offset += kRecordFixedSize + n;
    }
  }

  // Sorting has to wait until the last pack is read, because head and next hold unsorted indices.
  // The three arrays are rearranged by one order, and equal hashes keep their mount order.
  std::vector<uint32_t> order(s.hashes.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return s.hashes[a] < s.hashes[b]; });
  std::vector<uint32_t> hashes(order.size()), positions(order.size());
  std::vector<int32_t> packs(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    hashes[i] = s.hashes[order[i]];
    packs[i] = s.entry_pack[order[i]];
    positions[i] = s.positions[order[i]];
  }
  s.hashes = std::move(hashes);
  s.entry_pack = std::move(packs);
  s.positions = std::move(positions);
  return 0;
}

}  // namespace

// Looks for the marker block right behind the executable's built size. It must run before
// MountPacks, which chooses its source by appended_mode. Finding no block is not an error.
int PrepareAppendedPack(const std::string& exe_path) {
  FilesState& s = State();
  std::string path = exe_path.empty() ? "/proc/self/exe" : exe_path;
  uint64_t built = ExecutableBuiltSize(path);
  if (built == 0) return 0;  // no built size recorded: no appended pack
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return 0;
  uint64_t length = FileLength(f);
  uint8_t block[kAppendedBlockSize];
  bool found = length != built && length >= built + kAppendedBlockSize && ReadAt(f, built, block, sizeof block) &&
               std::memcmp(block, kAppendedMagic, 4) == 0;
  std::fclose(f);
  if (!found) return 0;
  s.appended_mode = true;
  s.config_in_pack = true;
  s.exe_path = path;
  // The offset counts from the start of the block: a built size of 100000 and an offset of 16 put
  // the pack at 100016.
  s.appended_base = built + ReadLE32(block + 4);
  s.appended_mode_word = ReadLE32(block + 8);
  return 0;
}

uint32_t AppendedPackModeWord() { return State().appended_mode_word; }

int MountPacks() {
  FilesState& s = State();
  try {
    s.packs.clear();
    s.total_entries = 0;
    std::vector<uint32_t> counts;
    // An appended pack replaces the folder scan altogether, so packs in the game folder, updates
    // included, are not mounted beside it.
    if (s.appended_mode) {
      if (RegisterPack(s, s.exe_path, s.exe_path, s.appended_base, counts) != 0) return -1;
    } else if (ScanFolders(s, counts) != 0) {
      return -1;
    }
    return BuildIndex(s, counts);
  } catch (const std::bad_alloc&) {
    ReportError(kErrNoMemory, 1);
    return -1;
  }
}

bool ConfigInPack() { return State().config_in_pack; }
bool AppendedPackMode() { return State().appended_mode; }
int32_t MountedPackCount() { return static_cast<int32_t>(State().packs.size()); }
// Includes the entries that an update pack has disabled, since they keep their place in the
// arrays.
int32_t MountedEntryCount() { return static_cast<int32_t>(State().hashes.size()); }

std::string MountedPackPath(int32_t pack) {
  const FilesState& s = State();
  return pack >= 0 && static_cast<size_t>(pack) < s.packs.size() ? s.packs[pack].path : std::string();
}

}  // namespace kavro::files
