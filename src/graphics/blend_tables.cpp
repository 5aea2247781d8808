// The blend lookup tables, the mode formulas they are built from, the mask
// weight table and the tone and saturation operations.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "graphics/blend.h"

namespace kavro::gfx {

// Builds the lookup data in g_blend and offers per-pixel tone and saturation passes over four-byte
// pixels. BuildBlendTables runs its body once: it fills the arithmetic tables, then the mode table
// from BlendModeFormula, then rewrites the two overlay modes from prod, so prod has to exist by
// then. In the mode table the source byte s is indexed ahead of the destination byte d. The mask,
// tone and saturation functions don't touch g_blend and write to the caller's buffers.
BlendTables g_blend;

namespace {

inline int Clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Overlay: the result is reduced modulo 256, never clamped.
int Overlay(int d, int s) {
  if (d < 128) return ((2 * d * s) / 255) & 0xFF;
  if (d == 128) return s;
  // For d above 128 the sum lies between 257 and 511, so the mask takes off exactly 256: d = 129
  // gives 1 for s = 0 and 255 for s = 255.
  return (2 * d - 1 + (s * (512 - 2 * d)) / 255) & 0xFF;
}

// Moves d down for s below 128 and up above it. With d = 100 and s = 0, v is 16371 and the shift
// yields -64, so r is 36.
int SoftLight(int d, int s) {
  int r;
  if (s < 128) {
    int v = static_cast<int>(16384.0 - std::sqrt(256.0 - d));
    r = d + (((s - 128) * v) >> 15);
  } else if (d <= 32) {
    int v = static_cast<int>(16384.0 - std::sqrt(256.0 - d) * (768.0 - 8.0 * d));
    r = d + (((s - 128) * v) >> 15);
  } else {
    int v = static_cast<int>(16384.0 - std::sqrt(256.0 - d));
    r = d + (((s - 128) * v) >> 16);
  }
  return Clamp255(r);
}

int VividLight(int d, int s) {
  if (s == 255) return 255;
  if (s >= 128) return std::min(255, (255 * d) / (510 - 2 * s));
  if (s == 0) return 0;
  // Before truncation this is 255 - 255 * (255 - d) / (2 * s), so it can't pass 255 and needs just
  // the lower bound. The early return for s == 0 protects the division.
  int q = (510 * s - 65025 + 255 * d) / (2 * s);
  return q >= 0 ? q : 0;
}

}  // namespace

int BlendModeFormula(int mode, int d, int s) {
  switch (mode) {
    case 0: return s;
    case 1: return Clamp255(d + s);
    case 2: return std::max(0, s - d);
    case 3: return d * s / 255;
    case 4: return d == 0 ? (s > 0 ? 255 : 0) : std::min(255, s * 255 / d);
    case 5: return d + s - d * s / 255;
    case 6: return std::max(d, s);
    case 7: return std::min(d, s);
    case 8: return std::abs(d - s);
    case 9: return d + s - 2 * (d * s / 255);
    case 10: return Overlay(d, s);
    case 11: return std::min(255, d * 256 / (256 - s));
    case 12: return std::max(0, 255 - (255 - d) * 256 / (s + 1));
    case 13: return Clamp255(d + s - 255);
    case 14: return Overlay(s, d);
    case 15: return SoftLight(d, s);
    case 16: return VividLight(d, s);
    case 17: return Clamp255(d + 2 * s - 256);
    case 18: return s < 128 ? std::min(d, 2 * s) : std::max(d, 2 * s - 255);
    default: return s;
  }
}

void BuildBlendTables() {
  static std::once_flag once;
  std::call_once(once, [] {
    BlendTables& t = g_blend;
    for (int k = 0; k < 511; ++k) {
      t.add[k] = static_cast<uint8_t>(std::min(k, 255));
      t.sub[k] = static_cast<uint8_t>(std::max(0, k - 255));
    }
    // The second index carries a signed factor, j - 255, so prod[128][255] is 0 and prod[256][0]
    // is -256.
    for (int i = 0; i <= 256; ++i)
      for (int j = 0; j < 512; ++j) t.prod[i][j] = static_cast<int16_t>((i * (j - 255)) / 255);
    for (int a = 0; a < 256; ++a)
      for (int b = 0; b < 256; ++b) t.byte_prod[a][b] = static_cast<uint8_t>(a * b / 255);
    for (int k = 0; k < 256; ++k) t.div[0][k] = 0;
    for (int c = 1; c < 256; ++c)
      for (int k = 0; k < 256; ++k) t.div[c][k] = static_cast<uint16_t>((k * 256) / c);
    for (int mode = 0; mode < kBlendModeSlots; ++mode)
      for (int s = 0; s < 256; ++s)
        for (int d = 0; d < 256; ++d)
          t.mode[mode][s][d] = static_cast<uint8_t>(mode < kBlendModeCount ? BlendModeFormula(mode, d, s) : s);
    // Overlay from the signed product table, as the SIMD-era tables were built.
    for (int s = 0; s < 256; ++s)
      for (int d = 0; d < 256; ++d) {
        // Index 767 - 2 * d selects the factor 512 - 2 * d, and the byte cast wraps as the mask in
        // Overlay does, so the results agree with the formula.
        int v = d < 128 ? t.prod[s][2 * d + 255] : d == 128 ? s : t.prod[s][767 - 2 * d] + 2 * d - 1;
        t.mode[10][s][d] = static_cast<uint8_t>(v);
        int h = s < 128 ? t.prod[d][2 * s + 255] : s == 128 ? d : t.prod[d][767 - 2 * s] + 2 * s - 1;
        t.mode[14][s][d] = static_cast<uint8_t>(h);
      }
  });
}

// With b = 2 and c = 128 the ramp reduces to i + 1. b = 256 gives a hard step instead: c = 64
// passes mask bytes from 192 up. The last loop scales by a, where 256 means unchanged.
void BuildMaskWeights(int32_t* w, int32_t a, int32_t c, int32_t b) {
  if (b == 256) {
    for (int i = 0; i < 256; ++i) w[i] = (i >= 256 - c) ? 256 : 0;
  } else {
    for (int i = 0; i < 256; ++i) w[i] = std::min(255, ((i * b) >> 1) + (b >> 1) * c + c - 128 * b) + 1;
  }
  for (int i = 0; i < 256; ++i) w[i] = (w[i] * a) >> 8;
}

void ApplyToneTable(uint8_t* dst, const uint8_t* src, int64_t pixels, uint32_t tone) {
  uint8_t table[3][256];  // by byte position: blue, green, red
  for (int ch = 0; ch < 3; ++ch) {
    int v = static_cast<int>((tone >> (8 * ch)) & 0xFF);
    // A tone byte of 128 makes both f and g zero and leaves the channel alone. v = 64 gives g = 64
    // and turns 200 into 100.
    int f = std::max(0, v - 128), g = std::max(0, 128 - v);
    for (int i = 0; i < 256; ++i) {
      int delta = (((255 - i) * f) >> 7) - ((i * g) >> 7);
      table[ch][i] = static_cast<uint8_t>((i + delta) & 0xFF);
    }
  }
  for (int64_t p = 0; p < pixels; ++p, src += 4, dst += 4) {
    dst[0] = table[0][src[0]];
    dst[1] = table[1][src[1]];
    dst[2] = table[2][src[2]];
    dst[3] = src[3];
  }
}

void ApplySaturation(uint8_t* dst, const uint8_t* src, int64_t pixels, int32_t h) {
  for (int64_t p = 0; p < pixels; ++p, src += 4, dst += 4) {
    // Copied before the writes, so dst may be src, as when PixelsToDraw saturates its toned
    // buffer.
    int x[3] = {src[0], src[1], src[2]};
    int grey = (x[0] + x[1] + x[2]) / 3;
    if (h < 128) {
      for (int ch = 0; ch < 3; ++ch) dst[ch] = static_cast<uint8_t>(x[ch] + (((grey - x[ch]) * (128 - h)) >> 7));
    } else {
      const int full = h - 128;
      int k = full;
      for (int ch = 0; ch < 3; ++ch) {
        int diff = x[ch] - grey;
        if (diff == 0) continue;
        int moved = x[ch] + ((diff * full) >> 7);
        // The three channels share one k, lowered until none leaves the byte range. For (250, 100,
        // 100) with h = 256 the grey is 150 and k drops from 128 to 6, giving (254, 97, 97).
        if (moved > 255) k = std::min(k, ((255 - x[ch]) * 128) / diff);
        else if (moved < 0) k = std::min(k, (x[ch] * -128) / diff);
      }
      for (int ch = 0; ch < 3; ++ch) dst[ch] = static_cast<uint8_t>(x[ch] + (((x[ch] - grey) * k) >> 7));
    }
    dst[3] = src[3];
  }
}

}  // namespace kavro::gfx
