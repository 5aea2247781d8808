/*
 * Compresses to zlib format in one call per buffer, with a libdeflate compressor cached for each
 * level.
 */
#include "components/zlib_codec.h"

#include <libdeflate.h>

namespace kavro::components {
namespace {

// One compressor per level, made on first use and kept for the run.
libdeflate_compressor* CompressorFor(int level) {
  static libdeflate_compressor* compressors[13] = {};
  if (level < 1 || level > 12) return nullptr;
  if (!compressors[level]) compressors[level] = libdeflate_alloc_compressor(level);
  return compressors[level];
}

}  // namespace

size_t ZlibCompressBound(size_t n, int level) {
  libdeflate_compressor* c = CompressorFor(level);
  // Without a compressor this is only an estimate (n = 800 gives 800 + 100 + 1024 = 1924);
  // ZlibCompress then fails anyway.
  return c ? libdeflate_zlib_compress_bound(c, n) : n + n / 8 + 1024;
}

int ZlibCompress(const uint8_t* in, size_t n, uint8_t* out, size_t* out_len, int level) {
  libdeflate_compressor* c = CompressorFor(level);
  if (!c) return -1;
  size_t written = libdeflate_zlib_compress(c, in, n, out, *out_len);
  // libdeflate returns 0 when the stream does not fit.
  if (written == 0) return -1;
  *out_len = written;
  return 0;
}

}  // namespace kavro::components
