/*
 * Adds capacity checks to Snappy's C API and passes its status codes through. *out_len is the
 * capacity on entry and the byte count on success.
 */
#include "components/snappy_codec.h"

#include <snappy-c.h>

namespace kavro::components {

size_t SnappyMaxCompressedLength(size_t n) { return snappy_max_compressed_length(n); }

int SnappyCompress(const uint8_t* in, size_t n, uint8_t* out, size_t* out_len) {
  if (*out_len < snappy_max_compressed_length(n)) return kSnappyBufferTooSmall;
  return snappy_compress(reinterpret_cast<const char*>(in), n, reinterpret_cast<char*>(out), out_len);
}

int SnappyUncompressedLength(const uint8_t* in, size_t n, size_t* len) {
  return snappy_uncompressed_length(reinterpret_cast<const char*>(in), n, len);
}

int SnappyUncompress(const uint8_t* in, size_t n, uint8_t* out, size_t* out_len) {
  size_t declared = 0;
  const char* src = reinterpret_cast<const char*>(in);
  if (snappy_uncompressed_length(src, n, &declared) != SNAPPY_OK) return kSnappyInvalidInput;
  if (declared > *out_len) return kSnappyBufferTooSmall;
  // Walks the whole block without writing, so damage after the header is found while out is still
  // untouched.
  if (snappy_validate_compressed_buffer(src, n) != SNAPPY_OK) return kSnappyInvalidInput;
  // A local copy, so *out_len still holds the capacity after a failure and the caller can retry
  // with it.
  size_t written = *out_len;
  int status = snappy_uncompress(src, n, reinterpret_cast<char*>(out), &written);
  if (status != SNAPPY_OK) return status;
  *out_len = written;
  return kSnappyOk;
}

}  // namespace kavro::components
