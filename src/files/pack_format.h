// The ".kpf" pack layout, shared by the engine's reader and the kpf writer.
// One definition of the name-length table, the name key and the record
// layout, so a pack written by one is always read by the other.
// Layout in full: docs/pack-format.md.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace kavro::files {

inline constexpr uint8_t kPackMagic[4] = {'K', 'P', 'F', 0};
inline constexpr int32_t kPackVersion = 555;     // written by kpf
inline constexpr int32_t kPackMinVersion = 234;  // oldest layout read
inline constexpr size_t kPackHeaderSize = 32;    // magic, version, count, table size, 16 reserved
inline constexpr size_t kRecordFixedSize = 27;   // a record is 27 + name length bytes
inline constexpr size_t kRepairBlockSize = 1024; // block size of the repair record, also its parity length
inline constexpr int32_t kMaxPacks = 100;
inline constexpr int32_t kMaxEntries = 200000;
inline constexpr size_t kMaxNameLength = 255;

// Storage byte of an entry.
inline constexpr uint8_t kStored = 0;
inline constexpr uint8_t kZlib = 1;

// Offsets inside a record, counted from its first byte (the name hash).
inline constexpr size_t kRecordLengthByte = 4;  // the position the index keeps
// ... after the n name bytes, relative to 5 + n:
inline constexpr size_t kRecordType = 0, kRecordStorage = 1, kRecordSize = 2, kRecordStoredSize = 6,
                        kRecordDataOffset = 10, kRecordChecksum = 18;

// The name key: a stored name byte is NOT(plain XOR key).
inline constexpr uint8_t kNameKey = 0xA7;

// The name-length table: the identity with the disjoint pairs (x, x XOR 0x5B)
// exchanged for every x whose bit 2 is clear, so it is its own inverse.
constexpr std::array<uint8_t, 256> MakeNameLengthTable() {
  std::array<uint8_t, 256> t{};
  for (int x = 0; x < 256; ++x) t[x] = static_cast<uint8_t>(x);
  for (int x = 0; x < 256; ++x) {
    int y = x ^ 0x5B;  // 0x5B has bit 2 clear, so x and y agree in bit 2
    if ((x & 4) == 0 && x < y) {
      t[x] = static_cast<uint8_t>(y);
      t[y] = static_cast<uint8_t>(x);
    }
  }
  return t;
}
inline constexpr std::array<uint8_t, 256> kNameLengthTable = MakeNameLengthTable();

constexpr bool NameLengthTableIsInvolution() {
  for (int x = 0; x < 256; ++x)
    if (kNameLengthTable[kNameLengthTable[x]] != x) return false;
  return true;
}
static_assert(NameLengthTableIsInvolution(), "the name-length table must be its own inverse");

// Stored length byte s <-> name length L.
constexpr uint8_t EncodeNameLength(size_t length) { return static_cast<uint8_t>(255 - kNameLengthTable[length & 0xFF]); }
constexpr size_t DecodeNameLength(uint8_t stored) { return kNameLengthTable[255 - stored]; }

// Name bytes: the same operation encodes and decodes.
constexpr uint8_t CodeNameByte(uint8_t b) { return static_cast<uint8_t>(~(b ^ kNameKey)); }
inline std::string DecodeName(const uint8_t* stored, size_t length) {
  std::string s(length, '\0');
  for (size_t i = 0; i < length; ++i) s[i] = static_cast<char>(CodeNameByte(stored[i]));
  return s;
}

// One entry record as read from an entry table.
struct PackRecord {
  uint32_t hash = 0;
  std::string name;        // decoded (plain) name
  uint8_t type = 0;
  uint8_t storage = 0;
  uint32_t size = 0;
  uint32_t stored_size = 0;
  uint64_t data_offset = 0;
  uint32_t checksum = 0;
  size_t record_size = 0;  // 27 + name length
};

// Parses the record at `offset` of an entry table of `table_size` bytes.
// Returns false when the record does not fit in the table.
inline bool ParsePackRecord(const uint8_t* table, size_t table_size, size_t offset, PackRecord& r) {
  if (offset > table_size || table_size - offset < kRecordFixedSize) return false;
  const uint8_t* p = table + offset;
  size_t n = DecodeNameLength(p[kRecordLengthByte]);
  if (table_size - offset < kRecordFixedSize + n) return false;
  r.hash = ReadLE32(p);
  r.name = DecodeName(p + 5, n);
  const uint8_t* q = p + 5 + n;
  r.type = q[kRecordType];
  r.storage = q[kRecordStorage];
  r.size = ReadLE32(q + kRecordSize);
  r.stored_size = ReadLE32(q + kRecordStoredSize);
  r.data_offset = ReadLE64(q + kRecordDataOffset);
  r.checksum = ReadLE32(q + kRecordChecksum);
  r.record_size = kRecordFixedSize + n;
  return true;
}

// Number of stored bytes of an entry (the zlib stream, or the file itself).
constexpr uint64_t StoredByteCount(uint8_t storage, uint32_t size, uint32_t stored_size) {
  return storage == kZlib ? stored_size : size;
}

// 1..9 when the pack's file name without folder and extension is "update1"
// .. "update9" (ASCII case ignored), else 0. Accepts "\" or "/" paths.
inline int UpdatePackNumber(std::string_view path) {
  size_t slash = path.find_last_of("\\/");
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = file.find_last_of('.');
  if (dot != std::string_view::npos) file = file.substr(0, dot);
  if (file.size() != 7) return 0;
  static constexpr char kWord[] = "update";
  for (size_t i = 0; i < 6; ++i) {
    char c = file[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWord[i]) return 0;
  }
  return (file[6] >= '1' && file[6] <= '9') ? file[6] - '0' : 0;
}

// Appended pack: the block at the executable's built size.
inline constexpr uint8_t kAppendedMagic[4] = {'K', 'V', 'E', 'R'};
inline constexpr size_t kAppendedBlockSize = 12;  // magic, offset R of the pack, mode word
inline constexpr uint32_t kAppendedPackOffset = 16;  // R that kpf writes (block padded to 16)

}  // namespace kavro::files
