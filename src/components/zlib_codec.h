// zlib-format streams (the "ZIDED" compress contract) through libdeflate's
// one-shot compressor. Inflating goes through files::InflateZlib.
// Main thread only: the compressors are kept between calls.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kavro::components {

// Largest zlib stream of n input bytes at `level` (1..12).
size_t ZlibCompressBound(size_t n, int level);
// Compresses n bytes into out (capacity *out_len) as one zlib stream.
// Returns 0 with *out_len set to the stream size; -1 when the compressor
// cannot be made (memory) or the capacity is too small.
int ZlibCompress(const uint8_t* in, size_t n, uint8_t* out, size_t* out_len, int level);

}  // namespace kavro::components
