#include "files/pack_writer.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>
#include <unordered_set>

#include "common/hash.h"
#include "files/block_repair.h"
#include "files/executable_size.h"
#include "files/game_files.h"

namespace kavro::files {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool ReadAt(std::FILE* f, uint64_t at, void* dst, size_t n) {
  if (n == 0) return true;
  if (at > static_cast<uint64_t>(std::numeric_limits<long>::max())) return false;
  if (std::fseek(f, static_cast<long>(at), SEEK_SET) != 0) return false;
  return std::fread(dst, 1, n, f) == n;
}

bool ReadWholeFile(const std::string& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  std::streamoff n = in.tellg();
  if (n < 0) return false;
  in.seekg(0);
  out.resize(static_cast<size_t>(n));
  return n == 0 || static_cast<bool>(in.read(reinterpret_cast<char*>(out.data()), n));
}

// One compressed (or stored) entry, ready to be written.
struct Packed {
  uint8_t storage = kStored;
  uint32_t size = 0;
  Bytes stored;
  Bytes repair;
  uint32_t checksum = 0;
  std::string error;
};

void PackOne(PackInput& in, const PackWriteOptions& options, Packed& out) {
  if (!in.disk_path.empty() && !ReadWholeFile(in.disk_path, in.data)) {
    out.error = "cannot read " + in.disk_path;
    return;
  }
  if (in.data.size() > std::numeric_limits<uint32_t>::max()) {
    out.error = "file too large for a pack entry: " + (in.disk_path.empty() ? in.name : in.disk_path);
    return;
  }
  out.size = static_cast<uint32_t>(in.data.size());
  if (options.level > 0 && !in.data.empty()) {
    uLongf n = compressBound(static_cast<uLong>(in.data.size()));
    Bytes stream(n);
    if (compress2(stream.data(), &n, in.data.data(), static_cast<uLong>(in.data.size()), options.level) == Z_OK &&
        n < in.data.size()) {
      stream.resize(n);
      out.storage = kZlib;
      out.stored = std::move(stream);
    }
  }
  if (out.storage == kStored) out.stored = std::move(in.data);
  in.data = Bytes();
  out.checksum = MurmurHash2(out.stored.data(), out.stored.size(), 0);
  out.repair = options.repair ? BuildRepairRecord(out.stored.data(), out.stored.size()) : Bytes{0, 0, 0, 0};
}

}  // namespace

bool WritePack(const std::string& path, std::vector<PackInput> inputs, const PackWriteOptions& options,
               std::string* error) {
  std::unordered_set<std::string> seen;
  size_t table_size = 0;
  for (auto& in : inputs) {
    in.name = NormaliseGameFileName(in.name);
    if (in.name.empty() || in.name.size() > kMaxNameLength) {
      *error = "name must be 1 to 255 bytes: " + in.name;
      return false;
    }
    if (!seen.insert(in.name).second) {
      *error = "two files have the name " + in.name;
      return false;
    }
    table_size += kRecordFixedSize + in.name.size();
  }
  if (inputs.size() > static_cast<size_t>(kMaxEntries) || table_size > std::numeric_limits<uint32_t>::max()) {
    *error = "too many files for one pack";
    return false;
  }
  File f(std::fopen(path.c_str(), "wb"));
  if (!f) {
    *error = "cannot create " + path;
    return false;
  }
  Bytes table;
  table.reserve(table_size);
  uint64_t at = kPackHeaderSize + table_size;
  Bytes zeros(static_cast<size_t>(at), 0);
  bool ok = std::fwrite(zeros.data(), 1, zeros.size(), f.get()) == zeros.size();

  unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  size_t window = std::max<size_t>(1, threads * 4);
  for (size_t first = 0; ok && first < inputs.size(); first += window) {
    size_t count = std::min(window, inputs.size() - first);
    std::vector<Packed> packed(count);
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < count;) PackOne(inputs[first + i], options, packed[i]);
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < std::min<size_t>(threads, count); ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    for (size_t i = 0; i < count && ok; ++i) {
      Packed& p = packed[i];
      if (!p.error.empty()) {
        *error = p.error;
        return false;
      }
      const std::string& name = inputs[first + i].name;
      AppendLE32(table, MurmurHash2(name.data(), name.size(), 0));
      table.push_back(EncodeNameLength(name.size()));
      for (char c : name) table.push_back(CodeNameByte(static_cast<uint8_t>(c)));
      table.push_back(FileTypeFromName(name));
      table.push_back(p.storage);
      AppendLE32(table, p.size);
      AppendLE32(table, p.storage == kZlib ? static_cast<uint32_t>(p.stored.size()) : 0);
      AppendLE64(table, at);
      AppendLE32(table, p.checksum);
      ok = (p.stored.empty() || std::fwrite(p.stored.data(), 1, p.stored.size(), f.get()) == p.stored.size()) &&
           std::fwrite(p.repair.data(), 1, p.repair.size(), f.get()) == p.repair.size();
      at += p.stored.size() + p.repair.size();
    }
  }
  Bytes header(kPackMagic, kPackMagic + 4);
  AppendLE32(header, static_cast<uint32_t>(kPackVersion));
  AppendLE32(header, static_cast<uint32_t>(inputs.size()));
  AppendLE32(header, static_cast<uint32_t>(table_size));
  header.resize(kPackHeaderSize, 0);
  ok = ok && std::fseek(f.get(), 0, SEEK_SET) == 0 &&
       std::fwrite(header.data(), 1, header.size(), f.get()) == header.size() &&
       (table.empty() || std::fwrite(table.data(), 1, table.size(), f.get()) == table.size());
  ok = std::fclose(f.release()) == 0 && ok;
  if (!ok) *error = "cannot write " + path;
  return ok;
}

bool ReadPackDirectory(const std::string& path, PackDirectory& dir, std::string* error) {
  dir = PackDirectory{};
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    *error = "cannot open " + path;
    return false;
  }
  std::fseek(f.get(), 0, SEEK_END);
  long length = std::ftell(f.get());
  uint64_t file_size = length < 0 ? 0 : static_cast<uint64_t>(length);
  uint8_t head[kPackHeaderSize];
  if (!ReadAt(f.get(), 0, head, 4) || std::memcmp(head, kPackMagic, 4) != 0) {
    // Perhaps an executable with a pack behind it.
    uint64_t built = ExecutableBuiltSize(path);
    uint8_t block[kAppendedBlockSize];
    if (built == 0 || built + kAppendedBlockSize > file_size || !ReadAt(f.get(), built, block, sizeof block) ||
        std::memcmp(block, kAppendedMagic, 4) != 0) {
      *error = path + " is not a pack";
      return false;
    }
    dir.appended = true;
    dir.base = built + ReadLE32(block + 4);
    dir.mode_word = ReadLE32(block + 8);
  }
  if (dir.base > file_size || file_size - dir.base < kPackHeaderSize ||
      !ReadAt(f.get(), dir.base, head, kPackHeaderSize) || std::memcmp(head, kPackMagic, 4) != 0) {
    *error = path + " is not a pack";
    return false;
  }
  dir.size = file_size - dir.base;
  dir.version = static_cast<int32_t>(ReadLE32(head + 4));
  uint32_t count = ReadLE32(head + 8);
  uint32_t table_size = ReadLE32(head + 12);
  if (table_size > dir.size - kPackHeaderSize) {
    *error = "entry table does not fit the file";
    return false;
  }
  Bytes table(table_size);
  if (!ReadAt(f.get(), dir.base + kPackHeaderSize, table.data(), table.size())) {
    *error = "cannot read the entry table";
    return false;
  }
  size_t offset = 0;
  for (uint32_t i = 0; i < count; ++i) {
    PackRecord r;
    if (!ParsePackRecord(table.data(), table.size(), offset, r)) {
      *error = "entry " + std::to_string(i) + " does not fit the entry table";
      return false;
    }
    offset += r.record_size;
    dir.records.push_back(std::move(r));
  }
  return true;
}

bool ReadPackEntry(const std::string& path, const PackDirectory& dir, const PackRecord& r, Bytes& out,
                   int* repair_outcome, std::string* error, Bytes* stored_out) {
  *repair_outcome = 0;
  if (r.storage != kStored && r.storage != kZlib) {
    *error = "unknown storage " + std::to_string(r.storage);
    return false;
  }
  uint64_t n = StoredByteCount(r.storage, r.size, r.stored_size);
  if (r.data_offset > dir.size || n > dir.size - r.data_offset) {
    *error = "data lies outside the pack";
    *repair_outcome = -1;
    return false;
  }
  if (r.storage == kZlib && r.size > n * 1032 + 64) {  // more than deflate can describe
    *error = "size field larger than the stream can hold";
    return false;
  }
  File f(std::fopen(path.c_str(), "rb"));
  Bytes stored(static_cast<size_t>(n));
  if (!f || !ReadAt(f.get(), dir.base + r.data_offset, stored.data(), stored.size())) {
    *error = "cannot read " + path;
    return false;
  }
  uint64_t record_at = r.data_offset + n;
  Bytes record(static_cast<size_t>(std::min<uint64_t>(dir.size - record_at, RepairRecordSize(stored.size()))));
  ReadAt(f.get(), dir.base + record_at, record.data(), record.size());
  *repair_outcome = VerifyAndRepair(stored.data(), stored.size(), r.checksum, record.data(), record.size());
  if (*repair_outcome < 0) {
    *error = "damaged";
    return false;
  }
  if (r.storage == kStored) {
    out = stored;
  } else {
    out.resize(r.size);
    size_t got = out.size();
    int rc = InflateZlib(stored.data(), stored.size(), out.data(), &got);
    if (rc != kInflateOk || got != r.size) {
      *error = rc == kInflateBufError ? "stream is larger than its size field" : "stream cannot be decoded";
      return false;
    }
  }
  if (stored_out) *stored_out = std::move(stored);
  return true;
}

bool AppendPackToExecutable(const std::string& exe_path, const std::string& pack_path, const std::string& out_path,
                            uint32_t mode_word, std::string* error) {
  uint64_t built = ExecutableBuiltSize(exe_path);
  if (built == 0) {
    *error = exe_path + " is not an ELF executable";
    return false;
  }
  Bytes exe, pack;
  if (!ReadWholeFile(exe_path, exe) || !ReadWholeFile(pack_path, pack)) {
    *error = "cannot read the executable or the pack";
    return false;
  }
  if (pack.size() < kPackHeaderSize || std::memcmp(pack.data(), kPackMagic, 4) != 0) {
    *error = pack_path + " is not a pack";
    return false;
  }
  if (built > exe.size()) {
    *error = exe_path + " is shorter than its headers say";
    return false;
  }
  exe.resize(static_cast<size_t>(built));
  exe.insert(exe.end(), kAppendedMagic, kAppendedMagic + 4);
  AppendLE32(exe, kAppendedPackOffset);
  AppendLE32(exe, mode_word);
  exe.resize(static_cast<size_t>(built) + kAppendedPackOffset, 0);
  exe.insert(exe.end(), pack.begin(), pack.end());
  {
    std::ofstream o(out_path, std::ios::binary | std::ios::trunc);
    if (!o.write(reinterpret_cast<const char*>(exe.data()), static_cast<std::streamsize>(exe.size()))) {
      *error = "cannot write " + out_path;
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::permissions(out_path, std::filesystem::status(exe_path, ec).permissions(),
                               std::filesystem::perm_options::replace, ec);
  return true;
}

}  // namespace kavro::files
