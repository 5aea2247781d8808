// Names, state, the probe order and the loads of every source.
#include "files/game_files.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "common/cp932.h"
#include "common/hash.h"
#include "common/report.h"
#include "error_ids.h"
#include "files/block_repair.h"
#include "files/files_state.h"
#include "files/pack_format.h"

namespace kavro::files {

namespace {

std::unique_ptr<FilesState>& StatePtr() {
  static std::unique_ptr<FilesState> state;
  return state;
}

// These two settings live outside FilesState: StartGameFiles leaves them as they are, and
// StopGameFiles resets them.
ScriptMemoryFileProvider g_script_memory_provider = nullptr;
bool g_compiler_memory_first = false;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `s` is folded, so `suffix` must be passed in lower case.
bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i)
    if (LowerAscii(s[s.size() - suffix.size() + i]) != suffix[i]) return false;
  return true;
}

// This number also covers memory files whose index or slot yields no bytes, not just failed disk
// reads.
constexpr int32_t kErrLooseRead = err::kErrFileReadFailed;
constexpr int32_t kErrNoMemoryForFile = err::kErrFileOutOfMemory;
constexpr int32_t kErrNotFound = err::kErrFileNotFound;
constexpr int32_t kErrCorruptEntry = err::kErrPackEntryDamaged;
constexpr int32_t kErrInflateNoMemory = err::kErrInflateOutOfMemory;
constexpr int32_t kErrInflateBuffer = err::kErrInflateBufferShort;
constexpr int32_t kErrPackOpen = err::kErrPackOpenFailed;

// The largest output one byte of deflate data can describe is 1032 bytes;
// a size field beyond that bound (plus the stream's header bytes) cannot be
// filled and is refused before anything is allocated.
constexpr uint64_t kMaxInflateRatio = 1032;

}  // namespace

// Creates the default record on first use, which also applies after StopGameFiles. References
// taken earlier do not survive StartGameFiles or StopGameFiles, because both destroy the record
// they point into.
FilesState& State() {
  auto& p = StatePtr();
  if (!p) p = std::make_unique<FilesState>();
  return *p;
}

int StartGameFiles(const std::string& game_folder_utf8) {
  // The new record is completed before it replaces the old one, so an allocation failure here
  // leaves the earlier state in place.
  auto fresh = std::make_unique<FilesState>();
  fresh->game_folder = game_folder_utf8.empty() ? "." : game_folder_utf8;
  fresh->game_path = fresh->game_folder;
  StatePtr() = std::move(fresh);
  return 0;
}

void StopGameFiles() {
  StatePtr().reset();
  g_script_memory_provider = nullptr;
  g_compiler_memory_first = false;
}

const std::string& GameFolder() { return State().game_folder; }

uint8_t FileTypeFromName(std::string_view name) {
  struct Row {
    const char* ext;
    uint8_t code;
  };
  static constexpr Row kRows[] = {{".bmp", kFileBmp}, {".png", kFilePng}, {".jpg", kFileJpg},   {".gif", kFileGif},
                                  {".psd", kFilePsd}, {".kcg", kFileKcg}, {".psb", kFilePsb},   {".webp", kFileWebp},
                                  {".wav", kFileWav}, {".ogg", kFileOgg}};
  for (const Row& r : kRows)
    if (EndsWithNoCase(name, r.ext)) return r.code;
  return kFileOther;
}

// Turns "BG/Forest.PNG" into "bg\forest.png". The length never changes. The pack lookup hashes the
// resulting bytes, so names have to pass through here before FindGameFile.
std::string NormaliseGameFileName(std::string_view name) {
  std::string out(name);
  for (size_t i = 0; i < out.size();) {
    // A trail byte can have the value of an ASCII letter or backslash, so pairs are skipped whole.
    // A lead byte at the very end has no partner and is handled as a single byte.
    if (IsCp932LeadByte(static_cast<uint8_t>(out[i])) && i + 1 < out.size()) {
      i += 2;  // lead and trail byte stay as they are
      continue;
    }
    if (out[i] == '/') out[i] = '\\';
    out[i] = LowerAscii(out[i]);
    ++i;
  }
  return out;
}

// Folds case on both sides but does not equate "/" with "\"; that is left to
// NormaliseGameFileName.
bool GameNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (IsCp932LeadByte(static_cast<uint8_t>(a[i])) && i + 1 < a.size()) {
      // Both bytes of a pair must match exactly; folding the trail byte would make two different
      // characters equal.
      if (a[i] != b[i] || a[i + 1] != b[i + 1]) return false;
      ++i;
      continue;
    }
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// Decodes the stored name into a stack buffer before comparing. `b` must not exceed
// kMaxNameLength: the length test then keeps `n` within the buffer. FindGameFileIn checks this
// before it calls.
bool StoredNameEquals(const uint8_t* stored, size_t n, std::string_view b) {
  if (n != b.size()) return false;
  char buf[kMaxNameLength];
  for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(CodeNameByte(stored[i]));
  return GameNameEquals(std::string_view(buf, n), b);
}

std::FILE* OpenPack(const MountedPack& pack) { return std::fopen(pack.disk_path.c_str(), "rb"); }

// ---- memory files ----

int32_t RegisterCompilerMemoryFile(std::string_view name, const uint8_t* data, size_t size) {
  FilesState& s = State();
  try {
    // A repeated name is added rather than replaced, and the lookup returns the lowest index, so
    // the first registration wins.
    s.compiler_files.push_back({NormaliseGameFileName(name), Bytes(data, data + size)});
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return static_cast<int32_t>(s.compiler_files.size() - 1);
}

// Numbering starts again at 0 afterwards, so a memory_index kept from an earlier lookup must not
// be loaded any more.
void ClearCompilerMemoryFiles() { State().compiler_files.clear(); }

void SetCompilerMemoryFirst(bool first) { g_compiler_memory_first = first; }

int32_t CompilerMemoryFileCount() { return static_cast<int32_t>(State().compiler_files.size()); }

void SetScriptMemoryFileProvider(ScriptMemoryFileProvider provider) { g_script_memory_provider = provider; }

// ---- lookup ----

namespace {

bool FindCompilerMemoryFile(const FilesState& s, std::string_view name, FileLookup& file) {
  for (size_t i = 0; i < s.compiler_files.size(); ++i) {
    if (GameNameEquals(s.compiler_files[i].name, name)) {
      file.source = kSourceCompilerMemory;
      file.type = kFileOther;
      file.memory_index = static_cast<int32_t>(i);
      return true;
    }
  }
  return false;
}

// Tries the sources in order and stops at the first hit. The pack part needs a normalised name,
// since the hash is taken over its exact bytes.
int FindGameFileIn(FilesState& s, std::string_view name, FileLookup& file) {
  // With the flag set, compiler files are tried ahead of the disk; otherwise the same search runs
  // only after the loose file lookup has missed.
  if (g_compiler_memory_first && FindCompilerMemoryFile(s, name, file)) return kSourceCompilerMemory;
  if (!FindLooseFile(s, name).empty()) {
    file.source = kSourceLoose;
    file.type = kFileOther;
    return kSourceLoose;
  }
  if (FindCompilerMemoryFile(s, name, file)) return kSourceCompilerMemory;
  if (s.hashes.empty() || name.size() > kMaxNameLength) return kSourceNone;
  uint32_t hash = MurmurHash2(name.data(), name.size(), 0);
  // The hashes are sorted, so equal ones lie side by side. The loop walks that run because
  // different names may share a hash; if the same name occurs twice, the one earlier in the index
  // wins.
  auto first = std::lower_bound(s.hashes.begin(), s.hashes.end(), hash);
  for (auto it = first; it != s.hashes.end() && *it == hash; ++it) {
    size_t entry = static_cast<size_t>(it - s.hashes.begin());
    const MountedPack& pack = s.packs[s.entry_pack[entry]];
    // The tables were checked at mount: the record lies inside `table`.
    const uint8_t* rec = pack.table.data() + (s.positions[entry] - kPackHeaderSize);
    size_t n = DecodeNameLength(rec[0]);
    if (!StoredNameEquals(rec + 1, n, name)) continue;
    file.source = kSourcePack;
    file.type = rec[1 + n];
    file.entry = static_cast<int32_t>(entry);
    file.pack = s.entry_pack[entry];
    // Skips the length byte, the name and the type byte to reach the storage byte: a record at 100
    // with a 12-byte name gives 114.
    file.position = static_cast<int64_t>(s.positions[entry]) + 2 + static_cast<int64_t>(n);
    return kSourcePack;
  }
  return kSourceNone;
}

}  // namespace

int FindGameFile(std::string_view name, FileLookup& file) {
  try {
    return FindGameFileIn(State(), name, file);
  } catch (const std::bad_alloc&) {  // a folder listing could not be kept
    // Running out of memory here looks the same to the caller as a name that does not exist.
    return kSourceNone;
  }
}

// ---- loads ----

namespace {

// An empty read succeeds without touching the file. Offsets that `long` cannot hold are refused,
// because the cast for fseek would change them.
bool ReadAt(std::FILE* f, uint64_t at, void* dst, size_t n) {
  if (n == 0) return true;
  if (at > static_cast<uint64_t>(std::numeric_limits<long>::max())) return false;
  if (std::fseek(f, static_cast<long>(at), SEEK_SET) != 0) return false;
  return std::fread(dst, 1, n, f) == n;
}

// malloc(0) may return null, so an empty file gets one byte; null then means only that memory ran
// out. The block comes from malloc because callers release it with std::free.
uint8_t* AllocateResult(size_t n) { return static_cast<uint8_t*>(std::malloc(n == 0 ? 1 : n)); }

int LoadLoose(FilesState& s, FileLookup& file, std::string_view name) {
  std::string shown(name);
  // The name is normalised again because LoadGameFile accepts the caller's original spelling,
  // which is also the one shown in messages.
  auto path = FindLooseFile(s, NormaliseGameFileName(name));
  std::FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
  if (!f) {
    ReportError(kErrLooseRead, 1, shown.c_str());
    return -3;
  }
  // The file is fetched by one large read straight into the result, so a stdio buffer would gain
  // nothing. setvbuf has to come before any other operation on the stream.
  std::setvbuf(f, nullptr, _IONBF, 0);
  long length = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) length = std::ftell(f);
  if (length < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    ReportError(kErrLooseRead, 1, shown.c_str());
    return -3;
  }
  // FileLookup::size is 32-bit signed, so a file above 2147483647 bytes takes the same path as a
  // failed allocation.
  uint8_t* data = length > std::numeric_limits<int32_t>::max() ? nullptr : AllocateResult(static_cast<size_t>(length));
  if (!data) {
    std::fclose(f);
    ReportError(kErrNoMemoryForFile, 1, shown.c_str());
    return -3;
  }
  // A file that shrank after it was measured ends here as a read error instead of returning a
  // partly filled buffer.
  if (std::fread(data, 1, static_cast<size_t>(length), f) != static_cast<size_t>(length)) {
    std::free(data);
    std::fclose(f);
    ReportError(kErrLooseRead, 1, shown.c_str());
    return -3;
  }
  std::fclose(f);
  file.data = data;
  file.size = static_cast<int32_t>(length);
  return 0;
}

// Gives the caller its own copy, so releasing the result never touches the registered memory file.
int LoadCopy(FileLookup& file, std::string_view name, const uint8_t* bytes, size_t size) {
  uint8_t* data = size > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ? nullptr : AllocateResult(size);
  if (!data) {
    ReportError(kErrNoMemoryForFile, 1, std::string(name).c_str());
    return -3;
  }
  // An empty source may have a null pointer, which memcpy must not be given even for zero bytes.
  if (size) std::memcpy(data, bytes, size);
  file.data = data;
  file.size = static_cast<int32_t>(size);
  return 0;
}

// Reads the repair record behind the stored bytes (as much of it as the pack
// holds) and runs the check and repair over `bytes`.
int CheckStoredBytes(std::FILE* f, const MountedPack& pack, uint64_t data_offset, uint8_t* bytes, size_t n,
                     uint32_t checksum) {
  // Intact bytes return at once, so the repair record is read from disk only when the hash
  // differs.
  if (MurmurHash2(bytes, n, 0) == checksum) return 0;
  uint64_t record_at = data_offset + n;
  uint64_t avail = pack.size - record_at;  // the caller checked record_at <= pack.size
  uint8_t head[8] = {};
  // Near the end of the pack fewer than 8 bytes may remain; the short piece is still passed on,
  // and VerifyAndRepair answers -1 for a record that does not fit.
  size_t head_n = static_cast<size_t>(std::min<uint64_t>(avail, 8));
  if (!ReadAt(f, pack.base + record_at, head, head_n)) return -1;
  Bytes record(head, head + head_n);
  if (head_n == 8) {
    // Two check bytes per block plus the parity, computed in 64 bits so that a huge block count
    // cannot wrap. For 2500 stored bytes there are 3 blocks: 6 + 1024 = 1030 bytes after the
    // 8-byte head.
    uint64_t rest = 2 * static_cast<uint64_t>(ReadLE32(head + 4)) + ReadLE32(head);
    // Only a record that can belong to these bytes is read in full.
    if (ReadLE32(head) == kRepairBlockSize && ReadLE32(head + 4) == (n + kRepairBlockSize - 1) / kRepairBlockSize &&
        rest <= avail - 8) {
      record.resize(8 + rest);
      if (!ReadAt(f, pack.base + record_at + 8, record.data() + 8, rest)) return -1;
    }
  }
  return VerifyAndRepair(bytes, n, checksum, record.data(), record.size());
}

// One buffer per thread lets loads run in parallel without a lock.
thread_local Bytes t_stream_scratch;

// The buffer only grows here and keeps old bytes, so callers must work with their own stream
// length, not the vector's size. Returns null when it cannot grow.
Bytes* StreamScratch(size_t n) {
  try {
    if (t_stream_scratch.size() < n) t_stream_scratch.resize(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return &t_stream_scratch;
}

// Large buffers are not kept for the rest of the run.
void ReleaseStreamScratch() {
  // Above 64 MiB the buffer is swapped with an empty one, which gives the memory back; clear()
  // would keep the capacity.
  if (t_stream_scratch.capacity() > (size_t{64} << 20)) Bytes().swap(t_stream_scratch);
}

// Takes the entry's fields from the table in memory, validates them against the pack and only then
// allocates. Stored entries are read directly into the result, zlib entries through the scratch
// buffer.
int LoadPackEntry(FilesState& s, FileLookup& file, std::string_view name) {
  std::string shown(name);
  if (file.pack < 0 || static_cast<size_t>(file.pack) >= s.packs.size()) {
    ReportError(kErrPackOpen, 1, shown.c_str());
    return -3;
  }
  const MountedPack& pack = s.packs[file.pack];
  const char* path = pack.path.c_str();
  // The fields behind the storage byte come from the table read at mount.
  int64_t at = file.position - static_cast<int64_t>(kPackHeaderSize);
  // The fixed fields take 21 bytes: storage 1, size 4, stored size 4, data offset 8 and checksum
  // 4.
  if (at < 0 || static_cast<uint64_t>(at) + 21 > pack.table.size()) {
    ReportError(kErrPackOpen, 1, path);
    return -3;
  }
  const uint8_t* q = pack.table.data() + at;
  uint8_t storage = q[0];
  uint32_t size = ReadLE32(q + 1);
  uint32_t stored_size = ReadLE32(q + 5);
  uint64_t data_offset = ReadLE64(q + 9);
  uint32_t checksum = ReadLE32(q + 17);

  std::FILE* f = OpenPack(pack);
  if (!f) {
    ReportError(kErrPackOpen, 1, path);
    return -3;
  }
  if (storage != kStored && storage != kZlib) {
    std::fclose(f);
    ReportError(kErrPackOpen, 1, path);
    return -3;
  }
  uint64_t n = StoredByteCount(storage, size, stored_size);
  // Comparing `n` with the space left avoids the sum data_offset + n, which could wrap.
  // CheckStoredBytes relies on this test when it subtracts from pack.size.
  bool fits = data_offset <= pack.size && n <= pack.size - data_offset;
  // Ten stream bytes, for instance, allow a size field of at most 10384.
  bool plausible = storage == kStored || size <= n * kMaxInflateRatio + 64;
  if (!fits || !plausible) {  // offsets or sizes outside the pack: nothing to read
    std::fclose(f);
    ReportError(kErrCorruptEntry, 1, path, shown.c_str());
    return -2;
  }
  if (size > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    std::fclose(f);
    ReportError(kErrNoMemoryForFile, 1, shown.c_str());
    return -3;
  }
  uint8_t* result = AllocateResult(size);
  if (!result) {
    std::fclose(f);
    ReportError(kErrNoMemoryForFile, 1, shown.c_str());
    return -3;
  }
  // Releases both the buffer and the file, so it is usable only from here on, while both are held.
  // `with_path` selects messages that name the pack as well as the entry.
  auto fail = [&](int code, int32_t number, bool with_path) {
    std::free(result);
    std::fclose(f);
    if (with_path)
      ReportError(number, 1, path, shown.c_str());
    else
      ReportError(number, 1, shown.c_str());
    return code;
  };

  if (storage == kStored) {
    // A raw copy has no check of its own, so its hash is verified on every load, and a repair
    // changes the result buffer in place.
    if (!ReadAt(f, pack.base + data_offset, result, size) ||
        CheckStoredBytes(f, pack, data_offset, result, size, checksum) < 0)
      return fail(-2, kErrCorruptEntry, true);
    std::fclose(f);
    file.data = result;
    file.size = static_cast<int32_t>(size);
    return 0;
  }

  // The stream is read into a per-thread scratch buffer kept between loads
  // (fresh pages for every stream cost more than the inflate itself).
  Bytes* stream = StreamScratch(stored_size);
  if (!stream) return fail(-3, kErrNoMemoryForFile, false);
  if (!ReadAt(f, pack.base + data_offset, stream->data(), stored_size)) {
    ReleaseStreamScratch();
    return fail(-2, kErrCorruptEntry, true);
  }
  // Inflates at most twice. The checksum of a zlib entry is consulted only after a data error, so
  // a good stream is not hashed.
  for (bool repaired = false;;) {
    // InflateZlib overwrites `out` with the byte count, so the capacity is set again for each
    // attempt.
    size_t out = size;
    int r = InflateZlib(stream->data(), stored_size, result, &out);
    // A stream that ends before the size field would hand out bytes nobody
    // wrote: it is damaged like any other.
    if (r == kInflateOk && out != size) r = kInflateDataError;
    if (r == kInflateOk) break;
    if (r == kInflateDataError && !repaired &&
        CheckStoredBytes(f, pack, data_offset, stream->data(), stored_size, checksum) >= 0) {
      // A check result of 0 or 1 permits the second attempt; the flag stops the loop if that one
      // fails too.
      repaired = true;
      continue;
    }
    ReleaseStreamScratch();
    if (r == kInflateDataError) return fail(-2, kErrCorruptEntry, true);
    if (r == kInflateBufError) return fail(-2, kErrInflateBuffer, false);
    return fail(-2, kErrInflateNoMemory, false);
  }
  ReleaseStreamScratch();
  std::fclose(f);
  file.data = result;
  file.size = static_cast<int32_t>(size);
  return 0;
}

}  // namespace

namespace {

int LoadGameFileIn(FilesState& s, FileLookup& file, std::string_view name) {
  switch (file.source) {
    case kSourceLoose:
      return LoadLoose(s, file, name);
    case kSourcePack:
      return LoadPackEntry(s, file, name);
    case kSourceCompilerMemory:
      // A stale or unset index leaves the switch and ends in the shared error report below.
      if (file.memory_index < 0 || static_cast<size_t>(file.memory_index) >= s.compiler_files.size()) break;
      return LoadCopy(file, name, s.compiler_files[file.memory_index].bytes.data(),
                      s.compiler_files[file.memory_index].bytes.size());
    case kSourceScriptMemory: {
      int32_t size = 0;
      // `size` stays 0 unless the provider sets it, so bytes returned without a size load as an
      // empty file.
      const uint8_t* bytes = g_script_memory_provider ? g_script_memory_provider(file.group, file.slot, &size) : nullptr;
      if (!bytes || size < 0) break;
      return LoadCopy(file, name, bytes, static_cast<size_t>(size));
    }
    default:
      break;
  }
  ReportError(kErrLooseRead, 1, std::string(name).c_str());
  return -3;
}

}  // namespace

int LoadGameFile(FileLookup& file, std::string_view name) {
  // Cleared first, so the handler below frees only a block from this call. A block still held from
  // an earlier load is not freed here; the caller must have released it.
  file.data = nullptr;
  file.size = 0;
  try {
    return LoadGameFileIn(State(), file, name);
  } catch (const std::bad_alloc&) {
    if (file.data) std::free(file.data);
    file.data = nullptr;
    file.size = 0;
    // Memory has just run out, so the name goes into a fixed buffer instead of a std::string.
    // Longer names are cut to kMaxNameLength, and the zero fill supplies the terminator.
    char shown[kMaxNameLength + 1] = {};
    std::memcpy(shown, name.data(), std::min(name.size(), kMaxNameLength));
    ReportError(kErrNoMemoryForFile, 1, shown);
    return -3;
  }
}

int ReadGameFile(std::string_view name, FileLookup& file) {
  std::string normalised = NormaliseGameFileName(name);
  // Resets fields a previous lookup may have left, since each source fills only its own.
  file = FileLookup{};
  int found = FindGameFile(normalised, file);
  if (found == 0) {
    ReportError(kErrNotFound, 1, std::string(name).c_str());
    return -1;
  }
  if (found < 0) {
    // The entry tables are held in memory, so the lookup itself opens no
    // pack; the pack named is the one the record points at.
    const char* path = file.pack >= 0 && static_cast<size_t>(file.pack) < State().packs.size()
                           ? State().packs[file.pack].path.c_str()
                           : normalised.c_str();
    ReportError(kErrPackOpen, 1, path);
    return -2;
  }
  return LoadGameFile(file, name);
}

// Sets both outputs on every path: after a failure they are null and 0, so the caller has nothing
// to free.
int ReadGameFile(std::string_view name, uint8_t** data, int32_t* size) {
  FileLookup file;
  int r = ReadGameFile(name, file);
  *data = r == 0 ? file.data : nullptr;
  *size = r == 0 ? file.size : 0;
  return r;
}

}  // namespace kavro::files
