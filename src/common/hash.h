// Hashes shared by the engine and the tools.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavro {

// MurmurHash2, 32-bit (multiplier 0x5BD1E995, shift 24, final mix 13/15).
uint32_t MurmurHash2(const void* data, size_t len, uint32_t seed);
inline uint32_t MurmurHash2(std::string_view s, uint32_t seed) { return MurmurHash2(s.data(), s.size(), seed); }

// CRC-32 as zlib computes it (reflected 0xEDB88320, initial and final inversion).
uint32_t Crc32(const void* data, size_t len, uint32_t crc = 0);

}  // namespace kavro
