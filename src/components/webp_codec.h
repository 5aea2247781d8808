// WebP decoding and encoding on libwebp (the "KVWBP" contract).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavro::components {

// Size from the bitstream header (WebPGetInfo); nothing is decoded. 0 or -1.
int WebpGetInfo(const uint8_t* data, size_t size, int32_t* width, int32_t* height);
// Decodes into B, G, R, A rows `stride` bytes apart (WebPDecodeBGRAInto);
// the image must be width x height. 0 or -1.
int WebpDecodeBGRA(const uint8_t* data, size_t size, uint8_t* dst, int32_t width, int32_t height, int64_t stride);
// Encodes B, G, R, A pixels with `method` 0..6 at quality 0..100, or
// lossless for quality -1. libwebp sizes the output. 0 with *out, or -1.
int EncodeWebp(const uint8_t* bgra, int32_t width, int32_t height, int64_t stride, int method, int quality,
               std::vector<uint8_t>* out);

}  // namespace kavro::components
