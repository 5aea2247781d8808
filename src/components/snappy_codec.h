// Snappy raw blocks (the "KVSNP" contract): compressed-length bound,
// compress, uncompressed-length query and a length-checked uncompress.
// Used by save data and ".kcg" images.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kavro::components {

// Status values, as Snappy's own.
constexpr int kSnappyOk = 0;
constexpr int kSnappyInvalidInput = 1;
constexpr int kSnappyBufferTooSmall = 2;

// Largest compressed size of n input bytes.
size_t SnappyMaxCompressedLength(size_t n);
// Compresses n bytes into out (capacity *out_len, at least
// SnappyMaxCompressedLength(n)); *out_len receives the compressed size.
int SnappyCompress(const uint8_t* in, size_t n, uint8_t* out, size_t* out_len);
// The uncompressed size a block declares in its header.
int SnappyUncompressedLength(const uint8_t* in, size_t n, size_t* len);
// Uncompresses a block into out (capacity *out_len). The declared size is
// checked against the capacity first and the block is validated, so a lying
// header never writes past out; *out_len receives the size written.
int SnappyUncompress(const uint8_t* in, size_t n, uint8_t* out, size_t* out_len);

}  // namespace kavro::components
