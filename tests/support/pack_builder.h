// In-memory ".kpf" pack builder for tests: writes every byte of a pack itself
// (header, entry table, stored bytes, repair records), so a reader can be
// checked against the layout rather than against the pack tool's writer.
// Every field can be overridden to build damaged or hostile packs.
//
//   PackBuilder b;
//   b.Add("kvbin\\kvcfg.kbn", bytes);                 // zlib, hash of the name
//   b.Add("bg\\a.png", png, kStoredEntry).type = 2;     // stored
//   WriteBytes(dir / "data.kpf", b.Build());
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace kavro::test {

inline constexpr uint8_t kStoredEntry = 0;
inline constexpr uint8_t kZlibEntry = 1;

struct PackBuilderEntry {
  std::string name;  // plain name bytes as stored (normally already normalised)
  Bytes data;        // the file's bytes
  uint8_t type = 0;
  uint8_t storage = kZlibEntry;
  bool repair = true;  // write a repair record (else P = 0)
  // Overrides; unset fields are computed from name and data.
  std::optional<uint32_t> hash;         // default MurmurHash2 of `name`
  std::optional<Bytes> stored;          // stored bytes (default: data, or its zlib stream)
  std::optional<uint32_t> size;         // size field (default data.size())
  std::optional<uint32_t> stored_size;  // default stored bytes' length (zlib) or 0 (stored)
  std::optional<uint64_t> data_offset;  // default where the builder puts the bytes
  std::optional<uint32_t> checksum;     // default MurmurHash2 of the stored bytes
  std::optional<uint8_t> length_byte;   // default the encoded name length
};

class PackBuilder {
 public:
  PackBuilder& Version(int32_t v) { version_ = v; return *this; }
  PackBuilder& Magic(const std::string& four) { magic_ = four; return *this; }
  // Overrides the entry count / table size fields of the header.
  PackBuilder& CountField(uint32_t c) { count_ = c; return *this; }
  PackBuilder& TableSizeField(uint32_t t) { table_size_ = t; return *this; }
  PackBuilderEntry& Add(std::string name, Bytes data, uint8_t storage = kZlibEntry);
  PackBuilderEntry& Entry(size_t i) { return entries_[i]; }

  Bytes Build();
  // After Build: where entry i's stored bytes start and how many there are.
  uint64_t StoredOffset(size_t i) const { return offsets_[i]; }
  size_t StoredLength(size_t i) const { return lengths_[i]; }

 private:
  int32_t version_ = 555;
  std::string magic_ = std::string("KPF\0", 4);
  std::optional<uint32_t> count_, table_size_;
  std::vector<PackBuilderEntry> entries_;
  std::vector<uint64_t> offsets_;
  std::vector<size_t> lengths_;
};

// zlib stream of `data` (level 9).
Bytes ZlibCompress(const Bytes& data);
// Deterministic pseudo-random bytes.
Bytes RandomBytes(size_t n, uint32_t seed);
// Bytes of a text.
Bytes BytesOf(const std::string& s);
// Writes a file, creating its folders.
void WriteBytes(const std::filesystem::path& path, const Bytes& bytes);
Bytes ReadBytes(const std::filesystem::path& path);

// A fresh temporary folder removed when the object goes.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kavro::test
