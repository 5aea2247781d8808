/*
 * Wraps libwebp's one-shot calls for BGRA pixels and turns their results into 0 or -1. Decoding
 * reads the header first and goes on only when the picture has the size the caller expects.
 * Encoding imports the pixels into a picture and collects the output in the caller's vector
 * through a writer callback.
 */
#include "components/webp_codec.h"

#include <webp/decode.h>
#include <webp/encode.h>

#include <climits>

namespace kavro::components {

int WebpGetInfo(const uint8_t* data, size_t size, int32_t* width, int32_t* height) {
  int w = 0, h = 0;
  if (!data || !WebPGetInfo(data, size, &w, &h) || w <= 0 || h <= 0) return -1;
  *width = w;
  *height = h;
  return 0;
}

int WebpDecodeBGRA(const uint8_t* data, size_t size, uint8_t* dst, int32_t width, int32_t height, int64_t stride) {
  int32_t w = 0, h = 0;
  if (WebpGetInfo(data, size, &w, &h) != 0 || w != width || h != height || stride > INT_MAX) return -1;
  // The last row needs only its pixels, not a whole stride: 10 x 3 at stride 64 gives 64 * 2 + 40
  // = 168 bytes.
  const size_t bytes = static_cast<size_t>(stride) * static_cast<size_t>(height - 1) + size_t(width) * 4;
  return WebPDecodeBGRAInto(data, size, dst, bytes, static_cast<int>(stride)) ? 0 : -1;
}

namespace {
int WriteToVector(const uint8_t* data, size_t size, const WebPPicture* pic) {
  auto* out = static_cast<std::vector<uint8_t>*>(pic->custom_ptr);
  out->insert(out->end(), data, data + size);
  return 1;
}
}  // namespace

int EncodeWebp(const uint8_t* bgra, int32_t width, int32_t height, int64_t stride, int method, int quality,
               std::vector<uint8_t>* out) {
  if (!bgra || width <= 0 || height <= 0 || width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION || !out ||
      stride > INT_MAX)
    return -1;
  WebPConfig config;
  if (!WebPConfigInit(&config)) return -1;
  if (quality < 0) {
    config.lossless = 1;
    config.quality = 100;
  } else {
    config.quality = static_cast<float>(quality > 100 ? 100 : quality);
  }
  config.method = method < 0 ? 0 : (method > 6 ? 6 : method);
  config.exact = 1;  // keep the colour of transparent pixels
  WebPPicture pic;
  if (!WebPPictureInit(&pic)) return -1;
  // Must be set before the import, which otherwise converts to YUV and loses colour even in
  // lossless mode.
  pic.use_argb = 1;
  pic.width = width;
  pic.height = height;
  if (!WebPPictureImportBGRA(&pic, bgra, static_cast<int>(stride))) {
    WebPPictureFree(&pic);
    return -1;
  }
  out->clear();
  pic.writer = WriteToVector;
  pic.custom_ptr = out;
  int ok = WebPEncode(&config, &pic);
  WebPPictureFree(&pic);
  if (!ok) {
    // The writer may have appended part of the stream before the failure.
    out->clear();
    return -1;
  }
  return 0;
}

}  // namespace kavro::components
