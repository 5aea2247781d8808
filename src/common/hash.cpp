/*
 * Computes a 32-bit MurmurHash2 and a zlib CRC-32 over byte buffers.
 */
#include "common/hash.h"

#include <zlib.h>

#include <cstring>

namespace kavro {

uint32_t MurmurHash2(const void* data, size_t len, uint32_t seed) {
  const uint32_t m = 0x5BD1E995;
  const int r = 24;
  uint32_t h = seed ^ static_cast<uint32_t>(len);
  const auto* p = static_cast<const unsigned char*>(data);
  while (len >= 4) {
    uint32_t k;
    // Copying with memcpy allows data at any alignment.
    std::memcpy(&k, p, 4);  // little-endian host
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
    p += 4;
    len -= 4;
  }
  // The one to three bytes left over are xored in and multiplied once; a length divisible by four
  // skips this.
  switch (len) {
    case 3: h ^= static_cast<uint32_t>(p[2]) << 16; [[fallthrough]];
    case 2: h ^= static_cast<uint32_t>(p[1]) << 8; [[fallthrough]];
    case 1: h ^= p[0]; h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

uint32_t Crc32(const void* data, size_t len, uint32_t crc) {
  const auto* p = static_cast<const Bytef*>(data);
  while (len > 0) {  // zlib takes uInt lengths
    uInt chunk = len > 0x40000000u ? 0x40000000u : static_cast<uInt>(len);
    // Each result is the starting value of the next chunk, which gives the same CRC as one pass
    // over the whole buffer.
    crc = static_cast<uint32_t>(::crc32(crc, p, chunk));
    p += chunk;
    len -= chunk;
  }
  return crc;
}

}  // namespace kavro
