/*
 * Turns little-endian save bytes into structs and back, and hands failures to the caller as status
 * codes or false. An image must pass CheckImageHeader before TableEntry, which reads without a
 * bounds check. WalkRecords steps from record to record and relies on CheckRecordAt for each one,
 * while record bodies are parsed separately as variable data or a bundle. Parsed results point
 * into the caller's buffer, so it must outlive them.
 */
#include "commands/save_format.h"

#include "common/bytes.h"

namespace kavro::commands::save {

BodyHeader ReadBodyHeader(const uint8_t* p) {
  BodyHeader h;
  h.kind = p[0];
  h.format = p[1];
  h.variable = ReadLE16(p + 2);
  h.l1 = ReadLE32(p + 4);
  h.l2 = ReadLE32(p + 8);
  return h;
}

void WriteBodyHeader(uint8_t* p, const BodyHeader& h) {
  p[0] = h.kind;
  p[1] = h.format;
  p[2] = static_cast<uint8_t>(h.variable);
  p[3] = static_cast<uint8_t>(h.variable >> 8);
  WriteLE32(p + 4, h.l1);
  WriteLE32(p + 8, h.l2);
}

uint64_t SnappyExpansionBound(uint64_t n) { return n * 22 + 64; }
uint64_t ZlibExpansionBound(uint64_t n) { return n * 1032 + 1024; }

int CheckImageHeader(const uint8_t* data, size_t size) {
  if (size < 4 || ReadLE32(data) != kMagic) return kImageBadMagic;
  if (size < 8 || ReadLE32(data + 4) != kVersion) return kImageBadVersion;
  if (size < kRecordsOffset) return kImageDamaged;
  return kImageOk;
}

// DNO is 1-based: 1 reads offset 16 and 1024 reads 4108, the last word before the records.
uint32_t TableEntry(const uint8_t* image, int dno) { return ReadLE32(image + kTableOffset + 4 * (dno - 1)); }

bool CheckRecordAt(const uint8_t* header16, uint64_t offset, uint64_t image_size) {
  // Testing offset against image_size first keeps the unsigned subtraction from wrapping.
  if (offset < kRecordsOffset || offset > image_size || image_size - offset < 4 + kBodyHeaderSize) return false;
  BodyHeader h = ReadBodyHeader(header16 + 4);
  if (h.kind > kRecordGroup) return false;
  return h.l1 <= image_size - offset - 4 - kBodyHeaderSize;
}

int WalkRecords(const uint8_t* image, size_t size, std::vector<RecordSpan>* out, uint32_t* bad_dno) {
  out->clear();
  uint64_t pos = kRecordsOffset;
  while (pos < size) {
    if (size - pos < 4 + kBodyHeaderSize) return kWalkDamaged;
    uint32_t dno = ReadLE32(image + pos);
    if (dno == 0 || dno > kTableEntries) {
      *bad_dno = dno;
      return kWalkBadDno;
    }
    if (!CheckRecordAt(image + pos, pos, size)) return kWalkDamaged;
    // L1 sits 8 bytes past the DNO word; L1 = 100 gives length 116 and moves the walk from 4112 to
    // 4228.
    uint64_t length = 4 + kBodyHeaderSize + ReadLE32(image + pos + 8);
    out->push_back({dno, pos, length});
    pos += length;
  }
  return kWalkOk;
}

int ParseVariableData(const uint8_t* p, size_t size, VariableData* out) {
  if (size < 8) return kVarDataTruncated;
  out->type = ReadLE32(p);
  out->n = ReadLE32(p + 4);
  if (out->n > 8) return kVarDataTooManyDims;
  size_t pos = 8;
  // The cap of 8 on n also keeps this sum from overflowing.
  if (size - pos < 4u * out->n + 4) return kVarDataTruncated;
  for (uint32_t i = 0; i < out->n; ++i, pos += 4) out->dims[i] = ReadLE32(p + pos);
  out->b = ReadLE32(p + pos);
  pos += 4;
  if (out->b > kMaxStoredBytes || out->b > size - pos) return kVarDataTooLarge;
  out->data = p + pos;
  return kVarDataOk;
}

bool ParseBundle(const uint8_t* body, size_t size, std::vector<BundleEntry>* out) {
  out->clear();
  if (size < kBodyHeaderSize) return false;
  const uint32_t l1 = ReadLE32(body + 4);
  if (l1 > size - kBodyHeaderSize) return false;
  const uint8_t* p = body + kBodyHeaderSize;
  uint64_t pos = 0;
  for (int m = 0; m < kMemorySaveCount; ++m) {
    // Each payload is checked before pos advances, so pos never passes l1 and this cannot wrap.
    if (l1 - pos < 8) return false;
    BundleEntry e;
    e.u = ReadLE32(p + pos);
    e.c = ReadLE32(p + pos + 4);
    pos += 8;
    if (e.c > l1 - pos) return false;
    // For c = 10, u may be at most 11344.
    if (e.u > ZlibExpansionBound(e.c)) return false;
    e.data = p + pos;
    pos += e.c;
    out->push_back(e);
  }
  return true;
}

}  // namespace kavro::commands::save
