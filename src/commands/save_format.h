// The save-data formats: save files (".sd") and memory-save images, record
// bodies, variable data, layer data and the memory-save bundle. Readers here
// check every stored offset and length against the bytes present before
// anything is allocated or copied; see docs/save-format.md.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavro::commands::save {

constexpr uint32_t kMagic = 0x4453564Bu;  // "KVSD"
constexpr uint32_t kVersion = 480;
constexpr uint32_t kTableEntries = 1024;
constexpr size_t kTableOffset = 16;
constexpr size_t kRecordsOffset = 4112;     // 16 + 4 * 1024
constexpr size_t kBodyHeaderSize = 12;
constexpr int kSlotCount = 1024;            // DNO 1..1024
constexpr int kBundleDno = 1024;
constexpr int kMemoryHighestDno = 1022;     // memory saves hold DNO 1..1022
constexpr int kMemorySaveCount = 500;
constexpr int64_t kBundleNumber = 99999;
constexpr size_t kMemorySaveMinimum = 51200;
constexpr uint32_t kLayerBlockSize = 1680;
constexpr size_t kLayerWidthAt = 136, kLayerHeightAt = 140;
constexpr uint32_t kMaxStoredBytes = 40000000;  // B above this: 108070
constexpr int32_t kMaxLayerWidth = 8192;
constexpr int kLayerZlibLevel = 9;
constexpr int kBundleZlibLevel = 1;

enum RecordKind : uint8_t { kRecordVariable = 0, kRecordLayer = 1, kRecordGroup = 2 };

struct BodyHeader {
  uint8_t kind = 0;
  uint8_t format = 1;
  uint16_t variable = 0;
  uint32_t l1 = 0;
  uint32_t l2 = 0;
};
BodyHeader ReadBodyHeader(const uint8_t* p);
void WriteBodyHeader(uint8_t* p, const BodyHeader& h);

// Largest output a block of n compressed bytes can expand to: Snappy's
// longest copy element (3 bytes for 64) bounds it at 22:1, zlib's deflate
// at 1032:1. Both with a little slack for headers.
uint64_t SnappyExpansionBound(uint64_t n);
uint64_t ZlibExpansionBound(uint64_t n);

// ---- save images (a file's bytes, or a memory save) ----

enum ImageStatus : int {
  kImageOk = 0,
  kImageBadMagic = 1,    // 108030
  kImageBadVersion = 2,  // 108040
  kImageDamaged = 3,     // the integrity prompt
};
// Checks magic, version and that header and table are present.
int CheckImageHeader(const uint8_t* data, size_t size);
// The table entry of dno (1..1024).
uint32_t TableEntry(const uint8_t* image, int dno);

// Where a record's body lies: `offset` of its DNO word in an image of
// `image_size` bytes. Checks that the DNO word and the 12-byte header are
// inside, L1 fits the bytes after it and the kind is 0..2. Returns false
// when the record is damaged.
bool CheckRecordAt(const uint8_t* header16, uint64_t offset, uint64_t image_size);

// One record found by the rewrite walk.
struct RecordSpan {
  uint32_t dno = 0;
  uint64_t offset = 0;  // of its DNO word
  uint64_t length = 0;  // 16 + L1
};
enum WalkStatus : int { kWalkOk = 0, kWalkDamaged = 1, kWalkBadDno = 2 };
// Walks the records of a whole image from 4112 to its end. A DNO outside
// 1..1024 gives kWalkBadDno with *bad_dno; a record that does not fit or has
// a kind outside 0..2 kWalkDamaged.
int WalkRecords(const uint8_t* image, size_t size, std::vector<RecordSpan>* out, uint32_t* bad_dno);

// ---- variable data (uncompressed) ----

struct VariableData {
  uint32_t type = 0;
  uint32_t n = 0;
  uint32_t dims[8] = {};
  uint32_t b = 0;
  const uint8_t* data = nullptr;  // b bytes
};
enum VarDataStatus : int {
  kVarDataOk = 0,
  kVarDataTooManyDims = 1,  // n above 8: 900000
  kVarDataTooLarge = 2,     // B above 40000000 or past the data: 108070
  kVarDataTruncated = 3,    // the fixed fields do not fit: the integrity prompt
};
// Parses the fields (type is returned as stored; the caller checks it).
int ParseVariableData(const uint8_t* p, size_t size, VariableData* out);

// ---- the memory-save bundle ----

struct BundleEntry {
  uint32_t u = 0;                 // uncompressed length
  uint32_t c = 0;                 // compressed length
  const uint8_t* data = nullptr;  // c bytes
};
// Checks the bundle body (header and 500 entries inside L1, every U within
// what its C bytes can expand to) and lists the entries. False: damaged.
bool ParseBundle(const uint8_t* body, size_t size, std::vector<BundleEntry>* out);

}  // namespace kavro::commands::save
