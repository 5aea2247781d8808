// Little-endian reads and writes over byte buffers, with bounds the caller checks.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kavro {

using Bytes = std::vector<uint8_t>;

inline uint16_t ReadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t ReadLE32(const uint8_t* p) {
  // Each byte is widened before its shift, since a p[3] of 0x80 or more shifted by 24 would not
  // fit a signed int.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t ReadLE64(const uint8_t* p) { return ReadLE32(p) | (static_cast<uint64_t>(ReadLE32(p + 4)) << 32); }

inline void AppendLE16(Bytes& b, uint16_t v) { b.push_back(v & 0xFF); b.push_back(v >> 8); }
// The low byte goes first: 0x12345678 appends 78 56 34 12.
inline void AppendLE32(Bytes& b, uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF); }
inline void AppendLE64(Bytes& b, uint64_t v) { for (int i = 0; i < 8; ++i) b.push_back((v >> (8 * i)) & 0xFF); }
// Overwrites in place, so four bytes must already exist at p; the Append functions grow the vector
// instead.
inline void WriteLE32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xFF; }

}  // namespace kavro
