// GIF decoding on giflib from memory: every frame composed onto the logical
// screen with its disposal, so each frame is a full canvas.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavro::components {

struct GifImageFrame {
  std::vector<uint8_t> pixels;  // width * height * 4, B, G, R, A
  int32_t delay_ms = 0;
};
struct GifImage {
  int32_t width = 0, height = 0;
  bool has_alpha = false;  // some frame leaves pixels transparent
  std::vector<GifImageFrame> frames;
};

constexpr int kGifOk = 0;
constexpr int kGifBadData = -1;   // damaged, truncated, bad LZW, no frame
constexpr int kGifTooLarge = -2;  // logical screen above max_side
constexpr int kGifNoMemory = -3;  // the composed frames would pass max_bytes

// Decodes up to max_frames frames (later ones are ignored). Extension blocks
// read: graphic control (delay, disposal, transparent index); comment,
// application and plain text blocks are skipped.
int DecodeGif(const uint8_t* data, size_t size, int32_t max_side, int32_t max_frames, size_t max_bytes,
              GifImage* out);

}  // namespace kavro::components
