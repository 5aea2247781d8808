/*
 * Wraps TurboJPEG behind plain 0 or -1 results. Both decoders share one helper that reads the
 * header again before it writes pixels, and the encoder compresses into a library buffer that is
 * then copied out. Handles are created on a thread's first use and live until that thread ends; if
 * creation fails, every call on that thread returns -1.
 */
#include "components/jpeg_codec.h"

#include <turbojpeg.h>

#include <climits>

namespace kavro::components {

namespace {

// One handle per thread and direction: TurboJPEG handles are not shared.
struct Handle {
  tjhandle h = nullptr;
  explicit Handle(bool compress) : h(compress ? tjInitCompress() : tjInitDecompress()) {}
  ~Handle() {
    if (h) tjDestroy(h);
  }
};
tjhandle Decompressor() {
  thread_local Handle handle(false);
  return handle.h;
}
tjhandle Compressor() {
  thread_local Handle handle(true);
  return handle.h;
}

int Decode(const uint8_t* data, size_t size, uint8_t* dst, int32_t width, int32_t height, int64_t stride, int format) {
  tjhandle h = Decompressor();
  // The casts below narrow size to unsigned long, which is 32 bits on some platforms, and stride
  // to int, so larger values are refused instead of cut.
  if (!h || !data || size == 0 || size > ULONG_MAX || stride > INT_MAX) return -1;
  int w = 0, hh = 0, sub = 0, cs = 0;
  if (tjDecompressHeader3(h, data, static_cast<unsigned long>(size), &w, &hh, &sub, &cs) != 0) return -1;
  // The caller sized dst for width x height, and TurboJPEG would scale a larger picture down to
  // fit: a 1280x960 stream offered for 640x480 fails here instead.
  if (w != width || hh != height) return -1;
  // Corrupt-data warnings still give a full image; only hard errors fail.
  if (tjDecompress2(h, data, static_cast<unsigned long>(size), dst, width, static_cast<int>(stride), height, format, 0) != 0 &&
      tjGetErrorCode(h) != TJERR_WARNING)
    return -1;
  return 0;
}

}  // namespace

int JpegReadHeader(const uint8_t* data, size_t size, int32_t* width, int32_t* height) {
  tjhandle h = Decompressor();
  if (!h || !data || size == 0 || size > ULONG_MAX) return -1;
  int w = 0, hh = 0, sub = 0, cs = 0;
  if (tjDecompressHeader3(h, data, static_cast<unsigned long>(size), &w, &hh, &sub, &cs) != 0) return -1;
  if (w <= 0 || hh <= 0) return -1;
  *width = w;
  *height = hh;
  return 0;
}

int JpegDecodeBGRA(const uint8_t* data, size_t size, uint8_t* dst, int32_t width, int32_t height, int64_t stride) {
  return Decode(data, size, dst, width, height, stride, TJPF_BGRA);
}

int JpegDecodeGrey(const uint8_t* data, size_t size, uint8_t* dst, int32_t width, int32_t height, int64_t stride) {
  return Decode(data, size, dst, width, height, stride, TJPF_GRAY);
}

int EncodeJpeg(const uint8_t* bgra, int32_t width, int32_t height, int64_t stride, int quality,
               std::vector<uint8_t>* out) {
  tjhandle h = Compressor();
  if (!h || !bgra || width <= 0 || height <= 0 || !out || stride > INT_MAX) return -1;
  quality = quality < 1 ? 1 : (quality > 100 ? 100 : quality);
  // Starting from null lets TurboJPEG allocate and grow the buffer, so both exits release it with
  // tjFree. On failure *out keeps its old contents.
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  if (tjCompress2(h, bgra, width, static_cast<int>(stride), height, TJPF_BGRA, &buf, &len, TJSAMP_420, quality,
                  TJFLAG_ACCURATEDCT) != 0) {
    tjFree(buf);
    return -1;
  }
  out->assign(buf, buf + len);
  tjFree(buf);
  return 0;
}

}  // namespace kavro::components
