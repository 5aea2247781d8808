// Integrity check and single-block repair of a pack entry's stored bytes,
// shared by the engine's loads and `kpf verify`.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

namespace kavro::files {

// Builds the repair record that follows an entry's stored bytes: parity
// length (1024, or 0 for an empty entry), block count, the low 16 bits of the
// CRC-32 of each 1024-byte block, and the XOR parity of all blocks.
Bytes BuildRepairRecord(const uint8_t* stored, size_t n);

// Size in bytes of the repair record BuildRepairRecord writes for n bytes.
size_t RepairRecordSize(size_t n);

// Checks `bytes` (n of them) against `checksum` and, when they differ, tries
// to rebuild one damaged block from the repair record `record` (the bytes
// that follow the stored bytes, `record_size` of them available).
// Returns 0 intact, 1 repaired (bytes changed in place), -1 not repairable
// (no repair data, a record that does not fit or does not match n, or more
// than one damaged block). Bytes at or beyond n are never written.
int VerifyAndRepair(uint8_t* bytes, size_t n, uint32_t checksum, const uint8_t* record, size_t record_size);

}  // namespace kavro::files
