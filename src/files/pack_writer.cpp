/*
 * Writes packs, reads their directory and entries back, and joins a pack to an ELF executable.
 * WritePack fixes the table size from the names first, leaves room for header and table,
 * compresses the inputs in windows on several threads, writes their data in input order and fills
 * in the front of the file last. ReadPackDirectory finds the pack, either at the start of a file
 * or behind an executable, and ReadPackEntry needs the base and size it stores to locate, verify
 * and unpack one entry. AppendPackToExecutable lays down the marker block that ReadPackDirectory
 * looks for.
 */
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
  // fseek takes a long, so a larger offset is refused before the cast could change it.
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
  // An empty file counts as read; otherwise all n bytes must arrive.
  return n == 0 || static_cast<bool>(in.read(reinterpret_cast<char*>(out.data()), n));
}

// One compressed (or stored) entry, ready to be written.
struct Packed {
  // An entry stays kStored unless compression makes it smaller. An empty error string means
  // success.
  uint8_t storage = kStored;
  uint32_t size = 0;
  Bytes stored;
  Bytes repair;
  uint32_t checksum = 0;
  std::string error;
};

constexpr size_t kPieceSize = size_t{1} << 20;
constexpr size_t kLargeInput = 4 * kPieceSize;  // inputs this large are cut into pieces

// Compresses `data` as one zlib stream whose deflate data is made of 1 MiB
// pieces compressed on `threads` workers, each primed with the 32 KiB before
// it and ended on a byte boundary (a sync flush), the last one finished. The
// pieces joined behind a zlib header, with the Adler-32 of the whole input
// after them, decode as one stream. Returns false when zlib fails.
bool CompressInPieces(const Bytes& data, int level, unsigned threads, Bytes& out) {
  // Rounded up: 5.5 MiB gives six pieces, the last of them half a MiB.
  size_t pieces = (data.size() + kPieceSize - 1) / kPieceSize;
  std::vector<Bytes> parts(pieces);
  // Workers draw piece numbers from this counter and each writes only the parts it drew, so the
  // parts need no lock.
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < pieces;) {
      size_t start = i * kPieceSize, len = std::min(kPieceSize, data.size() - start);
      z_stream z{};
      // The negative window size selects raw deflate without header or checksum, which are added
      // once around the joined pieces.
      if (deflateInit2(&z, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        failed = true;
        return;
      }
      // Piece 0 has nothing before it; later ones get the full 32 KiB. Matches may then reach back
      // across the cut, because a decoder of the joined stream has just produced those bytes.
      size_t dict = std::min<size_t>(start, 32768);
      if (dict) deflateSetDictionary(&z, data.data() + start - dict, static_cast<uInt>(dict));
      Bytes& part = parts[i];
      // The bound must hold the whole output, as deflate is called just once. The extra 64 bytes
      // leave room for the marker of a sync flush.
      part.resize(deflateBound(&z, static_cast<uLong>(len)) + 64);
      z.next_in = const_cast<Bytef*>(data.data() + start);
      z.avail_in = static_cast<uInt>(len);
      z.next_out = part.data();
      z.avail_out = static_cast<uInt>(part.size());
      bool last = i + 1 == pieces;
      int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
      // The last piece must end the stream and the others must not. Input left over would mean
      // missing data, so it fails the whole job.
      if ((last ? rc != Z_STREAM_END : rc != Z_OK) || z.avail_in != 0) failed = true;
      part.resize(part.size() - z.avail_out);
      deflateEnd(&z);
    }
  };
  std::vector<std::thread> pool;
  // Counting starts at 1 because the calling thread works too: 8 threads and 6 pieces start five
  // more.
  for (unsigned t = 1; t < std::min<size_t>(threads, pieces); ++t) pool.emplace_back(work);
  work();
  // Joining comes before failed and parts are read, as the workers write both.
  for (auto& t : pool) t.join();
  if (failed) return false;
  // zlib header: deflate with a 32 KiB window, the level class in FLEVEL, FCHECK.
  uint8_t cmf = 0x78;
  uint8_t flevel = level >= 7 ? 3 : level == 6 ? 2 : level >= 2 ? 1 : 0;
  uint8_t flg = static_cast<uint8_t>(flevel << 6);
  // Makes the two header bytes, read as a big-endian number, a multiple of 31. Level 9 gives
  // 0x78C0 = 30912, which leaves 5, so 26 is added and the second byte becomes 0xDA. The outer
  // modulo adds 0 when the number already divides.
  flg = static_cast<uint8_t>(flg + (31 - (cmf * 256 + flg) % 31) % 31);
  out.assign({cmf, flg});
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  uLong adler = adler32(0L, Z_NULL, 0);
  for (size_t at = 0; at < data.size(); at += kPieceSize)
    adler = adler32(adler, data.data() + at, static_cast<uInt>(std::min(kPieceSize, data.size() - at)));
  // zlib stores the Adler-32 with its highest byte first, unlike the little-endian fields of the
  // pack.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(adler >> shift));
  return true;
}

// Packs one input; `threads` above 1 cuts a large input into pieces.
void PackOne(PackInput& in, const PackWriteOptions& options, Packed& out, unsigned threads = 1) {
  if (!in.disk_path.empty() && !ReadWholeFile(in.disk_path, in.data)) {
    out.error = "cannot read " + in.disk_path;
    return;
  }
  // The record's size field has 32 bits.
  if (in.data.size() > std::numeric_limits<uint32_t>::max()) {
    out.error = "file too large for a pack entry: " + (in.disk_path.empty() ? in.name : in.disk_path);
    return;
  }
  out.size = static_cast<uint32_t>(in.data.size());
  if (options.level > 0 && threads > 1 && in.data.size() >= kLargeInput) {
    Bytes stream;
    if (!CompressInPieces(in.data, options.level, threads, stream)) {
      out.error = "compression failed: " + in.name;
      return;
    }
    // A stream that saves nothing is dropped and the input is stored as it is.
    if (stream.size() < in.data.size()) {
      out.storage = kZlib;
      out.stored = std::move(stream);
    }
  } else if (options.level > 0 && !in.data.empty()) {
    uLongf n = compressBound(static_cast<uLong>(in.data.size()));
    Bytes stream(n);
    // On entry n is the buffer's capacity, afterwards the stream's length. A failure or no gain
    // leaves the entry stored.
    if (compress2(stream.data(), &n, in.data.data(), static_cast<uLong>(in.data.size()), options.level) == Z_OK &&
        n < in.data.size()) {
      stream.resize(n);
      out.storage = kZlib;
      out.stored = std::move(stream);
    }
  }
  if (out.storage == kStored) out.stored = std::move(in.data);
  // Frees the plain data at once, so inputs already packed don't pile up in memory.
  in.data = Bytes();
  // Taken over the stored bytes, not the plain ones, because ReadPackEntry verifies them before it
  // inflates anything.
  out.checksum = MurmurHash2(out.stored.data(), out.stored.size(), 0);
  out.repair = options.repair ? BuildRepairRecord(out.stored.data(), out.stored.size()) : Bytes{0, 0, 0, 0};
}

}  // namespace

bool WritePack(const std::string& path, std::vector<PackInput> inputs, const PackWriteOptions& options,
               std::string* error) {
  std::unordered_set<std::string> seen;
  size_t table_size = 0;
  for (auto& in : inputs) {
    // Normalising comes first, so that the length limit, the duplicate check, the table size and
    // the hash all work on the name that is written.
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
  // Names of 10 and 20 bytes make records of 37 and 47 bytes, a table of 84, and data that begins
  // at 32 + 84 = 116.
  uint64_t at = kPackHeaderSize + table_size;
  // Zeros hold the place of header and table, whose contents are known only after compression.
  // Until they are replaced the file lacks the pack magic.
  Bytes zeros(static_cast<size_t>(at), 0);
  bool ok = std::fwrite(zeros.data(), 1, zeros.size(), f.get()) == zeros.size();

  // hardware_concurrency may return 0 when the number is unknown, hence the minimum of 1.
  unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  // Limits how many packed results wait in memory: 8 threads work on 32 inputs at a time.
  size_t window = std::max<size_t>(1, threads * 4);
  for (size_t first = 0; ok && first < inputs.size(); first += window) {
    size_t count = std::min(window, inputs.size() - first);
    std::vector<Packed> packed(count);
    // Small inputs go to the workers one each; large ones are then cut into
    // pieces that all workers share, one input at a time.
    std::vector<bool> large(count);
    // Filled in before the workers start, which only read it. If the file size can't be had, the
    // input counts as small and PackOne reports the failed read.
    for (size_t i = 0; i < count; ++i) {
      const PackInput& in = inputs[first + i];
      std::error_code ec;
      uint64_t n = in.disk_path.empty() ? in.data.size() : std::filesystem::file_size(in.disk_path, ec);
      large[i] = threads > 1 && options.level > 0 && !ec && n >= kLargeInput;
    }
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < count;)
        if (!large[i]) PackOne(inputs[first + i], options, packed[i]);
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < std::min<size_t>(threads, count); ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    for (size_t i = 0; i < count; ++i)
      if (large[i]) PackOne(inputs[first + i], options, packed[i], threads);
    // Writing follows input order whatever order the workers finished in, so records and data stay
    // in step.
    for (size_t i = 0; i < count && ok; ++i) {
      Packed& p = packed[i];
      if (!p.error.empty()) {
        *error = p.error;
        return false;
      }
      const std::string& name = inputs[first + i].name;
      // The fields must follow in exactly the order and widths ParsePackRecord expects, 27 bytes
      // plus the name, or the table outgrows the room reserved for it.
      AppendLE32(table, MurmurHash2(name.data(), name.size(), 0));
      table.push_back(EncodeNameLength(name.size()));
      for (char c : name) table.push_back(CodeNameByte(static_cast<uint8_t>(c)));
      table.push_back(FileTypeFromName(name));
      table.push_back(p.storage);
      AppendLE32(table, p.size);
      // 0 for a stored entry, whose length StoredByteCount takes from the size field.
      AppendLE32(table, p.storage == kZlib ? static_cast<uint32_t>(p.stored.size()) : 0);
      // Offsets count from the start of the pack, so it can be put behind an executable without
      // being rewritten.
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
  // Header and table together are exactly as long as the zeros they replace, so the first entry's
  // data is untouched.
  ok = ok && std::fseek(f.get(), 0, SEEK_SET) == 0 &&
       std::fwrite(header.data(), 1, header.size(), f.get()) == header.size() &&
       (table.empty() || std::fwrite(table.data(), 1, table.size(), f.get()) == table.size());
  // Closing flushes the buffer and can fail, so its result counts. It stands before ok so that it
  // runs after an earlier error too, and release keeps File from closing the handle twice.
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
  // A file that begins with the magic keeps base 0; any other must carry the marker block at its
  // built size.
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
  // The base is compared first so that the subtraction can't wrap. The magic is read again because
  // an appended pack has not been checked for it yet.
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
  // A count that is too high ends in an error when the table runs out, since each record uses at
  // least 27 bytes.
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
  // Two comparisons in place of a sum, which could overflow with a 64-bit offset from the file.
  if (r.data_offset > dir.size || n > dir.size - r.data_offset) {
    *error = "data lies outside the pack";
    *repair_outcome = -1;
    return false;
  }
  // Stops a tiny stream with a huge size field from claiming that much memory in the resize below:
  // 100 stored bytes allow at most 103264.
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
  // The repair record follows the data directly. At the end of the pack fewer bytes may remain
  // than a full record needs, so the length is cut to what is there.
  Bytes record(static_cast<size_t>(std::min<uint64_t>(dir.size - record_at, RepairRecordSize(stored.size()))));
  ReadAt(f.get(), dir.base + record_at, record.data(), record.size());
  *repair_outcome = VerifyAndRepair(stored.data(), stored.size(), r.checksum, record.data(), record.size());
  if (*repair_outcome < 0) {
    *error = "damaged";
    return false;
  }
  if (r.storage == kStored) {
    // Copied, not moved, because stored_out may still take the buffer below.
    out = stored;
  } else {
    out.resize(r.size);
    size_t got = out.size();
    int rc = InflateZlib(stored.data(), stored.size(), out.data(), &got);
    // got goes in as the capacity and comes back as the decoded length. A stream shorter than the
    // size field is refused as well.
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
  // Cuts off whatever followed the built size, so a pack appended earlier is replaced, not added
  // to.
  exe.resize(static_cast<size_t>(built));
  exe.insert(exe.end(), kAppendedMagic, kAppendedMagic + 4);
  AppendLE32(exe, kAppendedPackOffset);
  AppendLE32(exe, mode_word);
  // Pads the 12-byte block with four zeros. With a built size of 100000 the pack starts at 100016,
  // as the offset in the block says.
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
  // Carries the executable's mode over, so the result can be run too. A failure here doesn't
  // change the return value.
  std::filesystem::permissions(out_path, std::filesystem::status(exe_path, ec).permissions(),
                               std::filesystem::perm_options::replace, ec);
  return true;
}

}  // namespace kavro::files
