/*
 * Assembles a whole pack in memory from queued entries. Build first settles the stored bytes of
 * each entry, because their lengths fix the data offsets, then joins a 32-byte header, the table
 * and the data area. A header or offset override changes only the number written, not the layout.
 * Offsets and lengths are kept from the latest Build, so they are valid only after it. The free
 * functions supply input bytes and the files and folders to put them in.
 */
#include "support/pack_builder.h"

#include <zlib.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include "common/hash.h"
#include "files/pack_format.h"

namespace kavro::test {

namespace fs = std::filesystem;

// The reference points into entries_, and the next Add may reallocate that vector, so set
// overrides before adding another entry.
PackBuilderEntry& PackBuilder::Add(std::string name, Bytes data, uint8_t storage) {
  PackBuilderEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.storage = storage;
  entries_.push_back(std::move(e));
  return entries_.back();
}

namespace {

// Repair record written field by field: P, B, the low 16 bits of each block's
// CRC-32, the XOR of all blocks (short last block padded with zeros).
void AppendRepairRecord(Bytes& out, const Bytes& stored) {
  const size_t kBlock = 1024;
  // Rounds up: 1500 stored bytes give (1500 + 1023) / 1024 = 2 blocks, of 1024 and 476 bytes, and
  // a record of 8 + 2 * 2 + 1024 = 1036 bytes.
  size_t blocks = (stored.size() + kBlock - 1) / kBlock;
  AppendLE32(out, kBlock);
  AppendLE32(out, static_cast<uint32_t>(blocks));
  for (size_t k = 0; k < blocks; ++k) {
    size_t len = std::min(kBlock, stored.size() - k * kBlock);
    AppendLE16(out, static_cast<uint16_t>(Crc32(stored.data() + k * kBlock, len) & 0xFFFF));
  }
  uint8_t parity[1024] = {};
  for (size_t i = 0; i < stored.size(); ++i) parity[i % kBlock] ^= stored[i];
  out.insert(out.end(), parity, parity + kBlock);
}

}  // namespace

Bytes PackBuilder::Build() {
  std::vector<Bytes> stored(entries_.size());
  size_t table_size = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    // An override is used as it is, without compression even for a zlib entry. The checksum and
    // stored length follow it, while the size field still follows data.
    stored[i] = e.stored ? *e.stored : (e.storage == kZlibEntry ? ZlibCompress(e.data) : e.data);
    // 27 is the fixed part of a table record: 4 + 1 + 1 + 1 + 4 + 4 + 8 + 4 bytes around the name.
    // It must match the fields written below, or the offsets miss the data.
    table_size += 27 + e.name.size();
  }
  Bytes out;
  out.insert(out.end(), magic_.begin(), magic_.end());
  out.resize(4, 0);
  AppendLE32(out, static_cast<uint32_t>(version_));
  AppendLE32(out, count_ ? *count_ : static_cast<uint32_t>(entries_.size()));
  AppendLE32(out, table_size_ ? *table_size_ : static_cast<uint32_t>(table_size));
  out.resize(32, 0);

  // Data goes behind the table in entry order, each block followed by its repair record.
  offsets_.assign(entries_.size(), 0);
  lengths_.assign(entries_.size(), 0);
  uint64_t at = 32 + table_size;
  Bytes data;
  for (size_t i = 0; i < entries_.size(); ++i) {
    offsets_[i] = at + data.size();
    lengths_[i] = stored[i].size();
    data.insert(data.end(), stored[i].begin(), stored[i].end());
    // An empty entry has no blocks to repair, so it gets the single zero word as well.
    if (entries_[i].repair && !stored[i].empty())
      AppendRepairRecord(data, stored[i]);
    else
      AppendLE32(data, 0);
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    AppendLE32(out, e.hash ? *e.hash : MurmurHash2(e.name.data(), e.name.size(), 0));
    out.push_back(e.length_byte ? *e.length_byte : files::EncodeNameLength(e.name.size()));
    // Only the written name is masked; the hash is taken over the plain bytes.
    for (char c : e.name) out.push_back(static_cast<uint8_t>(~(static_cast<uint8_t>(c) ^ files::kNameKey)));
    out.push_back(e.type);
    out.push_back(e.storage);
    AppendLE32(out, e.size ? *e.size : static_cast<uint32_t>(e.data.size()));
    AppendLE32(out, e.stored_size ? *e.stored_size : (e.storage == kZlibEntry ? static_cast<uint32_t>(stored[i].size()) : 0));
    AppendLE64(out, e.data_offset ? *e.data_offset : offsets_[i]);
    AppendLE32(out, e.checksum ? *e.checksum : MurmurHash2(stored[i].data(), stored[i].size(), 0));
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes ZlibCompress(const Bytes& data) {
  // n goes in as the buffer's capacity and comes back as the stream's real length.
  uLongf n = compressBound(data.size());
  Bytes out(n);
  if (compress2(out.data(), &n, data.data(), data.size(), 9) != Z_OK) throw std::runtime_error("compress2");
  out.resize(n);
  return out;
}

Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

Bytes BytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

void WriteBytes(const fs::path& path, const Bytes& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadBytes(const fs::path& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return {};
  Bytes b(static_cast<size_t>(f.tellg()));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return b;
}

TempFolder::TempFolder() {
  static std::atomic<int> counter{0};
  // The counter separates folders within one process, the random number those of different
  // processes.
  path_ = fs::temp_directory_path() /
          ("kavro-test-" + std::to_string(std::random_device{}()) + "-" + std::to_string(counter.fetch_add(1)));
  fs::remove_all(path_);
  fs::create_directories(path_);
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which would end the program in a
  // destructor.
  fs::remove_all(path_, ec);
}

}  // namespace kavro::test
