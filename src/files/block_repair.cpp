#include "files/block_repair.h"

#include <array>
#include <cstring>

#include "common/hash.h"
#include "files/pack_format.h"

namespace kavro::files {

namespace {

size_t BlockCount(size_t n) { return (n + kRepairBlockSize - 1) / kRepairBlockSize; }

uint16_t BlockCrc(const uint8_t* bytes, size_t n, size_t k) {
  size_t begin = k * kRepairBlockSize;
  size_t len = n - begin < kRepairBlockSize ? n - begin : kRepairBlockSize;
  return static_cast<uint16_t>(Crc32(bytes + begin, len) & 0xFFFF);
}

// XOR of all blocks, the short last block padded with zeros.
void XorBlocks(const uint8_t* bytes, size_t n, uint8_t* parity) {
  std::memset(parity, 0, kRepairBlockSize);
  for (size_t pos = 0; pos < n; pos += kRepairBlockSize) {
    size_t len = n - pos < kRepairBlockSize ? n - pos : kRepairBlockSize;
    for (size_t j = 0; j < len; ++j) parity[j] ^= bytes[pos + j];
  }
}

}  // namespace

size_t RepairRecordSize(size_t n) { return n == 0 ? 4 : 8 + 2 * BlockCount(n) + kRepairBlockSize; }

Bytes BuildRepairRecord(const uint8_t* stored, size_t n) {
  Bytes out;
  if (n == 0) {  // nothing to rebuild
    AppendLE32(out, 0);
    return out;
  }
  size_t blocks = BlockCount(n);
  out.reserve(RepairRecordSize(n));
  AppendLE32(out, static_cast<uint32_t>(kRepairBlockSize));
  AppendLE32(out, static_cast<uint32_t>(blocks));
  for (size_t k = 0; k < blocks; ++k) AppendLE16(out, BlockCrc(stored, n, k));
  size_t at = out.size();
  out.resize(at + kRepairBlockSize);
  XorBlocks(stored, n, out.data() + at);
  return out;
}

// The parity of the intact bytes minus the parity of the current bytes is the
// damage, when it sits in one block. Only blocks whose CRC disagrees are
// rewritten, and only at the positions where the two parities differ; the
// first parity is not recomputed between blocks, so a second damaged block
// cannot be rebuilt and the final checksum rejects it.
int VerifyAndRepair(uint8_t* bytes, size_t n, uint32_t checksum, const uint8_t* record, size_t record_size) {
  if (MurmurHash2(bytes, n, 0) == checksum) return 0;
  if (record_size < 4) return -1;
  uint32_t parity_length = ReadLE32(record);
  if (parity_length == 0) return -1;
  // A record that cannot belong to these bytes is not used.
  size_t blocks = BlockCount(n);
  if (parity_length != kRepairBlockSize || record_size < 8 || ReadLE32(record + 4) != blocks) return -1;
  if (record_size - 8 < 2 * blocks + kRepairBlockSize) return -1;
  const uint8_t* crcs = record + 8;
  const uint8_t* stored_parity = crcs + 2 * blocks;

  std::array<uint8_t, kRepairBlockSize> running{};  // parity of the bytes as read, fixed
  XorBlocks(bytes, n, running.data());
  std::array<uint8_t, kRepairBlockSize> live = running;  // parity of the bytes as rewritten so far

  for (size_t k = 0; k < blocks; ++k) {
    if (BlockCrc(bytes, n, k) == ReadLE16(crcs + 2 * k)) continue;
    size_t base = k * kRepairBlockSize;
    for (size_t j = 0; j < kRepairBlockSize; ++j) {
      if (running[j] == stored_parity[j]) continue;
      size_t pos = base + j;
      if (pos >= n) continue;
      // XOR of the other blocks at j = live parity without this block's byte.
      uint8_t others = static_cast<uint8_t>(live[j] ^ bytes[pos]);
      uint8_t value = static_cast<uint8_t>(stored_parity[j] ^ others);
      live[j] = static_cast<uint8_t>(others ^ value);
      bytes[pos] = value;
    }
  }
  return MurmurHash2(bytes, n, 0) == checksum ? 1 : -1;
}

}  // namespace kavro::files
