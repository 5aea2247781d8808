#include <libdeflate.h>

#include <memory>

#include "files/game_files.h"

namespace kavro::files {

namespace {

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One decompressor per thread: loads may run on the sound thread too.
libdeflate_decompressor* ThreadDecompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d;
  if (!d) d.reset(libdeflate_alloc_decompressor());
  return d.get();
}

}  // namespace

int InflateZlib(const uint8_t* in, size_t in_size, uint8_t* out, size_t* out_size) {
  libdeflate_decompressor* d = ThreadDecompressor();
  if (!d) return kInflateMemError;
  size_t actual = 0;
  switch (libdeflate_zlib_decompress(d, in, in_size, out, *out_size, &actual)) {
    case LIBDEFLATE_SUCCESS:
      *out_size = actual;
      return kInflateOk;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      return kInflateBufError;
    default:  // bad data, a truncated stream, a wrong Adler-32
      return kInflateDataError;
  }
}

}  // namespace kavro::files
