// JPEG decoding and encoding on TurboJPEG.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavro::components {

// Size of a JPEG stream. 0, or -1 when the header cannot be read.
int JpegReadHeader(const uint8_t* data, size_t size, int32_t* width, int32_t* height);
// Decodes into B, G, R, A rows (alpha 255), `stride` bytes apart; the buffer
// holds width x height pixels as JpegReadHeader gave them. 0 or -1.
int JpegDecodeBGRA(const uint8_t* data, size_t size, uint8_t* dst, int32_t width, int32_t height, int64_t stride);
// Decodes into one grey byte per pixel (frame masks). 0 or -1.
int JpegDecodeGrey(const uint8_t* data, size_t size, uint8_t* dst, int32_t width, int32_t height, int64_t stride);
// Encodes the R, G, B channels of B, G, R, A pixels at quality 1..100
// (clamped), 4:2:0 subsampling. 0 with the bytes in *out, or -1.
int EncodeJpeg(const uint8_t* bgra, int32_t width, int32_t height, int64_t stride, int quality,
               std::vector<uint8_t>* out);

}  // namespace kavro::components
