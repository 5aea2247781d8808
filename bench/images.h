// Benchmark pictures made in code, so every run measures the same pixels:
//   sprite: 1920 x 1080 B, G, R, A; a soft-edged disc of smooth colour on a
//           fully transparent ground (a typical character or UI sprite);
//   photo:  1920 x 1080 opaque, gradients with fine noise and texture (a
//           typical background photograph or painting).
#pragma once
#include <cmath>
#include <cstdint>
#include <vector>

namespace kavro::bench {

constexpr int32_t kPicWidth = 1920, kPicHeight = 1080;

struct Picture {
  const char* name;
  int32_t width, height;
  bool alpha;
  std::vector<uint8_t> bgra;  // width * height * 4
};

inline Picture MakeSprite() {
  Picture p{"sprite", kPicWidth, kPicHeight, true, std::vector<uint8_t>(size_t(kPicWidth) * kPicHeight * 4, 0)};
  const double cx = kPicWidth / 2.0, cy = kPicHeight / 2.0, r = kPicHeight * 0.45;
  for (int32_t y = 0; y < kPicHeight; ++y)
    for (int32_t x = 0; x < kPicWidth; ++x) {
      const double d = std::hypot(x - cx, y - cy);
      if (d > r + 2) continue;
      uint8_t* px = &p.bgra[(size_t(y) * kPicWidth + x) * 4];
      const double edge = d < r - 2 ? 1.0 : (r + 2 - d) / 4.0;
      px[0] = uint8_t(128 + 100 * std::sin(x * 0.01));
      px[1] = uint8_t(128 + 100 * std::cos(y * 0.013));
      px[2] = uint8_t((x + y) / 12 % 256);
      px[3] = uint8_t(255 * edge);
    }
  return p;
}

inline Picture MakePhoto() {
  Picture p{"photo", kPicWidth, kPicHeight, false, std::vector<uint8_t>(size_t(kPicWidth) * kPicHeight * 4)};
  uint32_t seed = 12345;
  for (int32_t y = 0; y < kPicHeight; ++y)
    for (int32_t x = 0; x < kPicWidth; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int noise = int(seed >> 28) - 8;
      uint8_t* px = &p.bgra[(size_t(y) * kPicWidth + x) * 4];
      const double t = 40 * std::sin(x * 0.02 + y * 0.005) + 30 * std::cos(y * 0.031);
      auto clamp = [](double v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); };
      px[0] = clamp(90 + y * 0.1 + t + noise);
      px[1] = clamp(120 + t * 0.5 + noise);
      px[2] = clamp(60 + x * 0.08 - t + noise);
      px[3] = 255;
    }
  return p;
}

}  // namespace kavro::bench
