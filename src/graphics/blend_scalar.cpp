// Scalar rows of every kernel: the reference every SIMD row must match.
#include <algorithm>
#include <cstring>

#include "graphics/blend.h"
#include "graphics/blend_impl.h"
#include "graphics/blend_scalar.h"

namespace kavro::gfx {

namespace {

// Blends one row of 4-byte pixels from r.src into r.dst: fills, copies, lerps, numbered modes,
// masked and alpha-accumulating blends, and box filters. The pieces in impl take a byte range, so
// vector rows can hand them their heads and leftovers; the functions in scalar run those pieces or
// a template loop over the whole row. Where a row has a Part and a Tail, the split falls at
// SimdBytes(r.bytes) and the two can give different bytes for equal input, so moving the split
// changes the picture. Table-driven rows read g_blend, which must be filled before they run.
inline int Clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// F(d, s) of a mode through the tables.
template <int Mode> inline int F(int d, int s) {
  // For byte operands d + s and s - d + 255 both lie in 0..510; the 255 offset keeps the
  // difference from going negative. The two-dimensional tables take the source first, then the
  // destination.
  if constexpr (Mode == 0) return s;
  else if constexpr (Mode == 1) return g_blend.add[d + s];
  else if constexpr (Mode == 2) return g_blend.sub[s - d + 255];
  else return g_blend.mode[Mode][s][d];
}

}  // namespace

namespace impl {

// The branches below and above 128 both equal (d * (256 - a) + s * a) >> 8; only a == 128 depends
// on sse_set. For d = s = 255 the halves give 127 + 127 = 254 without the SSE set, while the
// rounded average gives 255.
void LerpPart(const PixelRow& r, int32_t from, int32_t to, bool sse_set) {
  const int a = r.opacity;
  for (int32_t i = from; i < to; ++i) {
    int d = r.dst[i], s = r.src[i];
    int v;
    if (a < 128) v = d + (((s - d) * a) >> 8);
    else if (a == 128) v = sse_set ? (d + s + 1) >> 1 : (d >> 1) + (s >> 1);
    else v = s + (((d - s) * (256 - a)) >> 8);
    r.dst[i] = static_cast<uint8_t>(v);
  }
}

// Has no special case for 128: d = s = 1 stays 1 here, where LerpPart without the SSE set gives 0.
// The shift floors negative products, so d = 10, s = 5, a = 64 gives -320 >> 8 = -2 and the result
// 8.
void LerpTail(const PixelRow& r, int32_t from, int32_t to) {
  const int a = r.opacity;
  for (int32_t i = from; i < to; ++i) {
    int d = r.dst[i], s = r.src[i];
    r.dst[i] = static_cast<uint8_t>(d + (((s - d) * a) >> 8));
  }
}

// The weights add up to 257, so the largest sum is 255 * 257 = 65535, which still fits an unsigned
// 16-bit lane. The alpha byte is blended too: destination alpha 255 under source alpha 128 becomes
// (255 * 128 + 128 * 129) >> 8 = 192.
void AlphaBlendPart(const PixelRow& r, int32_t from, int32_t to) {
  for (int32_t i = from; i + 4 <= to; i += 4) {
    int al = r.src[i + 3];
    for (int c = 0; c < 4; ++c)
      r.dst[i + c] = static_cast<uint8_t>((r.dst[i + c] * (256 - al) + r.src[i + c] * (al + 1)) >> 8);
  }
}

// Unlike AlphaBlendPart, this uses weights that add up to 256 and leaves the destination alpha
// alone. The range after SimdBytes is at most 7 bytes, so it holds one whole pixel at most; a
// partial pixel is not touched.
void AlphaBlendTail(const PixelRow& r, int32_t from, int32_t to) {
  for (int32_t i = from; i + 4 <= to; i += 4) {
    int b = r.src[i + 3] + 1;
    for (int c = 0; c < 3; ++c) {
      int d = r.dst[i + c];
      r.dst[i + c] = static_cast<uint8_t>(d + (((r.src[i + c] - d) * b) >> 8));
    }
  }
}

void AlphaBlendOpacityPart(const PixelRow& r, int32_t from, int32_t to) {
  const int a = r.opacity;
  for (int32_t i = from; i + 4 <= to; i += 4) {
    // Equals (a * (alpha + 1)) >> 8, so a = 256 gives alpha + 1 and an opaque source then replaces
    // the colour exactly. With a = 128 and alpha 127 the weight is 64.
    int b = (a * r.src[i + 3] + a) >> 8;
    for (int c = 0; c < 3; ++c) {
      int d = r.dst[i + c];
      r.dst[i + c] = static_cast<uint8_t>(d + (((r.src[i + c] - d) * b) >> 8));
    }
  }
}

void AddPart(const PixelRow& r, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) r.dst[i] = g_blend.add[r.dst[i] + r.src[i]];
}

void SubtractPart(const PixelRow& r, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) r.dst[i] = g_blend.sub[r.src[i] - r.dst[i] + 255];
}

// Scales the source first and clamps the sum afterwards: d = 200, s = 100, a = 128 gives 200 + 50
// = 250. AddOpacityTail gives 227 for the same input.
void AddOpacityPart(const PixelRow& r, int32_t from, int32_t to) {
  const int a = r.opacity;
  for (int32_t i = from; i < to; ++i) r.dst[i] = static_cast<uint8_t>(Clamp255(r.dst[i] + ((r.src[i] * a) >> 8)));
}

void AddOpacityTail(const PixelRow& r, int32_t from, int32_t to) {
  const int a = r.opacity;
  for (int32_t i = from; i < to; ++i) {
    int d = r.dst[i];
    // The sum is clamped before opacity applies. For d = 200, s = 100, a = 128 the step is 200 -
    // 255 = -55, then (-7040 + 255) >> 8 = -27, and the result is 227. Adding 255 turns the floor
    // into a ceiling, so the gain of 27.5 rounds down.
    r.dst[i] = static_cast<uint8_t>(d - ((a * (d - Clamp255(d + r.src[i])) + 255) >> 8));
  }
}

void MaskBlendPart(const PixelRow& r, int32_t from, int32_t to) {
  for (int32_t i = from; i + 4 <= to; i += 4) {
    int w = r.weights[r.mask[i]];
    // Weight 1 has to be skipped as well as 0: with d = 10 and s = 5, -5 >> 8 is -1 and the byte
    // would drop to 9.
    if (w <= 1) continue;
    for (int c = 0; c < 3; ++c) {
      int d = r.dst[i + c];
      r.dst[i + c] = static_cast<uint8_t>(d + (((r.src[i + c] - d) * w) >> 8));
    }
  }
}

// Variant 2, mode 0 at full opacity: the weight of every byte from the mask
// byte of the same channel, without the opacity step, on all four bytes.
void MaskBlendFullPart(const PixelRow& r, int32_t from, int32_t to) {
  const int c = r.mask_value, b = r.softness;
  for (int32_t i = from; i < to; ++i) {
    int m = r.mask[i];
    // Softness 256 is a hard threshold; otherwise the clamped ramp plus 1 gives 1..256, and 256
    // yields the source exactly. With c = 128 and b = 2 the ramp is 128 + 128 - 256 + m = m, so
    // the weight is m + 1 and a mask byte of 0 falls to the skip below.
    int w = b == 256 ? (m >= 256 - c ? 256 : 0) : Clamp255(c + c * (b >> 1) - 128 * b + (b >> 1) * m) + 1;
    if (w <= 1) continue;
    int d = r.dst[i];
    r.dst[i] = static_cast<uint8_t>(d + (((r.src[i] - d) * w) >> 8));
  }
}

// The rest of the row takes the table weight of each byte's mask byte.
void MaskBlendFullTail(const PixelRow& r, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) {
    int w = r.weights[r.mask[i]];
    if (w <= 1) continue;
    int d = r.dst[i];
    r.dst[i] = static_cast<uint8_t>(d + (((r.src[i] - d) * w) >> 8));
  }
}

void MaskAlphaBlendPart(const PixelRow& r, int32_t from, int32_t to) {
  for (int32_t i = from; i + 4 <= to; i += 4) {
    int w = r.weights[r.mask[i]];
    if (w <= 1) continue;
    // There is no + 1 on alpha here, so alpha 0 leaves the pixel unchanged, and alpha 255 stops
    // just short of the source: weight 256, d = 0, s = 255 gives (255 * 65280) >> 16 = 254.
    int wp = w * r.src[i + 3];
    for (int c = 0; c < 3; ++c) {
      int d = r.dst[i + c];
      r.dst[i + c] = static_cast<uint8_t>(d + (((r.src[i + c] - d) * wp) >> 16));
    }
  }
}

void CopyTail(const PixelRow& r, int32_t from) {
  // from must not exceed r.bytes, because a negative length would turn into a huge size_t.
  std::memmove(r.dst + from, r.src + from, static_cast<size_t>(r.bytes - from));
}

// Reads four bytes beyond to in both source rows, for the right-hand neighbour pixel. Bytes go in
// ascending order, so with dst equal to src the inputs are still unwritten when read. Adding 2
// rounds to nearest: 1 + 2 + 2 + 2 gives 9 >> 2 = 2.
void BoxAveragePart(const PixelRow& r, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i)
    r.dst[i] = static_cast<uint8_t>((r.src[i] + r.src[i + 4] + r.src2[i] + r.src2[i + 4] + 2) >> 2);
}

bool BoxRowsOverlap(const PixelRow& r) {
  // Half-open interval test; the extra 4 bytes are the neighbour pixel read past the end of the
  // row. In an overlap, a vector step may load bytes that the byte-by-byte order would already
  // have rewritten.
  auto overlaps = [&](const uint8_t* s) { return r.dst < s + r.bytes + 4 && s < r.dst + r.bytes; };
  return overlaps(r.src) || overlaps(r.src2);
}

void BoxHalvePart(const PixelRow& r, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) {
    // Each output pixel takes 8 source bytes, and i & 3 keeps the channel: i = 5 gives j = 9,
    // which averages bytes 9 and 13 of both rows.
    int32_t j = (i >> 2) * 8 + (i & 3);
    r.dst[i] = static_cast<uint8_t>((r.src[j] + r.src[j + 4] + r.src2[j] + r.src2[j + 4] + 2) >> 2);
  }
}

bool BoxHalveRowsOverlap(const PixelRow& r) {
  // Widening to 64 bits keeps the doubled length from overflowing. The extra 4 covers a row that
  // ends inside a pixel: with bytes = 5, i = 4 reads up to index 12, past 2 * 5.
  auto overlaps = [&](const uint8_t* s) { return r.dst < s + int64_t{r.bytes} * 2 + 4 && s < r.dst + r.bytes; };
  return overlaps(r.src) || overlaps(r.src2);
}

void MultiplyPart(const PixelRow& r, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) r.dst[i] = g_blend.mode[3][r.src[i]][r.dst[i]];
}

namespace {
// Run-time counterpart of F for pieces that get the mode as an argument. It has no branch
// returning s for mode 0, so callers must pass 1 or higher.
inline int TableF(int mode, int d, int s) {
  if (mode == 1) return g_blend.add[d + s];
  if (mode == 2) return g_blend.sub[s - d + 255];
  return g_blend.mode[mode][s][d];
}
}  // namespace

void OpacityModePart(const PixelRow& r, int32_t from, int32_t to, int mode) {
  const int a = r.opacity;
  for (int32_t i = from; i < to; ++i) {
    int d = r.dst[i];
    r.dst[i] = static_cast<uint8_t>(d + (((TableF(mode, d, r.src[i]) - d) * a) >> 8));
  }
}

void AlphaModePart(const PixelRow& r, int32_t from, int32_t to, int mode, bool full) {
  const int a = r.opacity;
  for (int32_t i = from; i + 4 <= to; i += 4) {
    int al = r.src[i + 3];
    // With full set, r.opacity has no effect on the result; the vector rows must pass the same
    // choice for their head and leftovers as for their vectors.
    int b = full ? al + 1 : (a * al + a) >> 8;
    for (int c = 0; c < 3; ++c) {
      int d = r.dst[i + c];
      r.dst[i + c] = static_cast<uint8_t>(d + (((TableF(mode, d, r.src[i + c]) - d) * b) >> 8));
    }
  }
}

void TableModePart(const PixelRow& r, int32_t from, int32_t to, int mode) {
  // Goes straight to the two-dimensional table, without the sum and difference tables that TableF
  // uses for modes 1 and 2.
  const auto& t = g_blend.mode[mode];
  for (int32_t i = from; i < to; ++i) r.dst[i] = t[r.src[i]][r.dst[i]];
}

}  // namespace impl

namespace scalar {

using namespace impl;

void ZeroFill(const PixelRow& r) { std::memset(r.dst, 0, static_cast<size_t>(r.bytes)); }

void ColorFill(const PixelRow& r) {
  // The lowest byte of the colour goes first in memory: 0x11223344 is written as 44 33 22 11. A
  // partial pixel at the end of the row is filled as well.
  uint8_t px[4] = {static_cast<uint8_t>(r.color), static_cast<uint8_t>(r.color >> 8),
                   static_cast<uint8_t>(r.color >> 16), static_cast<uint8_t>(r.color >> 24)};
  for (int32_t i = 0; i < r.bytes; ++i) r.dst[i] = px[i & 3];
}

void ColorFillKeepAlpha(const PixelRow& r) {
  uint8_t px[4] = {static_cast<uint8_t>(r.color), static_cast<uint8_t>(r.color >> 8),
                   static_cast<uint8_t>(r.color >> 16), 0};
  for (int32_t i = 0; i < r.bytes; ++i)
    if ((i & 3) != 3) r.dst[i] = px[i & 3];
}

void Copy(const PixelRow& r) { std::memmove(r.dst, r.src, static_cast<size_t>(r.bytes)); }

// Differs from LerpSseSet only at opacity 128, and only before the split: a 12-byte row runs 8
// bytes through LerpPart and 4 through LerpTail.
void LerpMmxSet(const PixelRow& r) {
  LerpPart(r, 0, SimdBytes(r.bytes), false);
  LerpTail(r, SimdBytes(r.bytes), r.bytes);
}
void LerpSseSet(const PixelRow& r) {
  LerpPart(r, 0, SimdBytes(r.bytes), true);
  LerpTail(r, SimdBytes(r.bytes), r.bytes);
}
void AlphaBlend(const PixelRow& r) {
  AlphaBlendPart(r, 0, SimdBytes(r.bytes));
  AlphaBlendTail(r, SimdBytes(r.bytes), r.bytes);
}
void AlphaBlendOpacity(const PixelRow& r) { AlphaBlendOpacityPart(r, 0, r.bytes); }
void Add(const PixelRow& r) { AddPart(r, 0, r.bytes); }
void Subtract(const PixelRow& r) { SubtractPart(r, 0, r.bytes); }
void AddOpacity(const PixelRow& r) {
  AddOpacityPart(r, 0, SimdBytes(r.bytes));
  AddOpacityTail(r, SimdBytes(r.bytes), r.bytes);
}
void MaskBlend(const PixelRow& r) { MaskBlendPart(r, 0, r.bytes); }
void Multiply(const PixelRow& r) { MultiplyPart(r, 0, r.bytes); }

// Asks for the source 2 KiB ahead once per cache line: many layers streaming
// at once outrun the hardware prefetcher.
inline void PrefetchLine(const uint8_t* p, int32_t i) {
  // The test counts from the start of the row, not from an aligned address. Near the end of a row
  // the hint points past it, which is harmless because a prefetch does not fault.
  if ((i & 63) == 0) __builtin_prefetch(p + i + 2048);
}

// Variant 0 at full opacity, any mode: F on all four bytes.
template <int Mode> void OpaqueFull(const PixelRow& r) {
  for (int32_t i = 0; i < r.bytes; ++i) {
    PrefetchLine(r.src, i);
    r.dst[i] = static_cast<uint8_t>(F<Mode>(r.dst[i], r.src[i]));
  }
}
// Variant 0 with opacity (modes 2..19): d + (((F - d) * a) >> 8) on all bytes.
template <int Mode> void OpaqueOpacity(const PixelRow& r) {
  const int a = r.opacity;
  for (int32_t i = 0; i < r.bytes; ++i) {
    int d = r.dst[i];
    r.dst[i] = static_cast<uint8_t>(d + (((F<Mode>(d, r.src[i]) - d) * a) >> 8));
  }
}
// Variant 1: colour channels only, b = alpha + 1 (Full) or (a * alpha + a) >> 8.
template <int Mode, bool Full> void Alpha(const PixelRow& r) {
  const int a = r.opacity;
  for (int32_t i = 0; i + 4 <= r.bytes; i += 4) {
    int al = r.src[i + 3];
    int b = Full ? al + 1 : (a * al + a) >> 8;
    for (int c = 0; c < 3; ++c) {
      int d = r.dst[i + c];
      r.dst[i + c] = static_cast<uint8_t>(d + (((F<Mode>(d, r.src[i + c]) - d) * b) >> 8));
    }
  }
}
// Variant 2: table weight of the mask pixel's first byte, colour channels.
template <int Mode> void Mask(const PixelRow& r) {
  for (int32_t i = 0; i + 4 <= r.bytes; i += 4) {
    // The mask is indexed with the pixel's own byte offset, so it must have four bytes per pixel
    // like the source.
    int w = r.weights[r.mask[i]];
    if (w <= 1) continue;
    for (int c = 0; c < 3; ++c) {
      int d = r.dst[i + c];
      r.dst[i + c] = static_cast<uint8_t>(d + (((F<Mode>(d, r.src[i + c]) - d) * w) >> 8));
    }
  }
}
// Variant 3: weight times source alpha (plus the weight from mode 1 up), >> 16.
template <int Mode> void MaskAlpha(const PixelRow& r) {
  for (int32_t i = 0; i + 4 <= r.bytes; i += 4) {
    int w = r.weights[r.mask[i]];
    if (w <= 1) continue;
    int al = r.src[i + 3];
    // The added w lets weight 256 with alpha 255 reach 65536, so F comes through exactly after the
    // shift by 16; mode 0 keeps the product of MaskAlphaBlendPart.
    int wp = Mode == 0 ? w * al : w * al + w;
    for (int c = 0; c < 3; ++c) {
      int d = r.dst[i + c];
      r.dst[i + c] = static_cast<uint8_t>(d + (((F<Mode>(d, r.src[i + c]) - d) * wp) >> 16));
    }
  }
}

void MaskBlendFull(const PixelRow& r) {
  MaskBlendFullPart(r, 0, SimdBytes(r.bytes));
  MaskBlendFullTail(r, SimdBytes(r.bytes), r.bytes);
}

void MaskAlphaBlend(const PixelRow& r) { MaskAlphaBlendPart(r, 0, r.bytes); }
void Screen(const PixelRow& r) { OpaqueFull<5>(r); }
void Lighten(const PixelRow& r) { OpaqueFull<6>(r); }
void Darken(const PixelRow& r) { OpaqueFull<7>(r); }
void Difference(const PixelRow& r) { OpaqueFull<8>(r); }
void Exclusion(const PixelRow& r) { OpaqueFull<9>(r); }
void LinearBurn(const PixelRow& r) { OpaqueFull<13>(r); }
void LinearLight(const PixelRow& r) { OpaqueFull<17>(r); }
void PinLight(const PixelRow& r) { OpaqueFull<18>(r); }
#define KAVRO_DEFINE_MODE_ROWS(M)                                                \
  void Mode##M##Opacity(const PixelRow& r) { OpaqueOpacity<M>(r); }            \
  void Mode##M##Alpha(const PixelRow& r) { Alpha<M, true>(r); }                \
  void Mode##M##AlphaOpacity(const PixelRow& r) { Alpha<M, false>(r); }
KAVRO_SIMD_MODES(KAVRO_DEFINE_MODE_ROWS)
#undef KAVRO_DEFINE_MODE_ROWS
void AddAlpha(const PixelRow& r) { Alpha<1, true>(r); }
void AddAlphaOpacity(const PixelRow& r) { Alpha<1, false>(r); }
void SubtractOpacity(const PixelRow& r) { OpaqueOpacity<2>(r); }
void SubtractAlpha(const PixelRow& r) { Alpha<2, true>(r); }
void SubtractAlphaOpacity(const PixelRow& r) { Alpha<2, false>(r); }
void MultiplyOpacity(const PixelRow& r) { OpaqueOpacity<3>(r); }

// Alpha-accumulating over kernels. The colour results are clamped to a byte:
// where the accumulated alpha comes out below the source alpha the weight
// exceeds 256 and the plain formula would wrap (black over a grey transparent
// pixel would turn white).
void Over(const PixelRow& r) {
  for (int32_t i = 0; i + 4 <= r.bytes; i += 4) {
    int da = r.dst[i + 3], al = r.src[i + 3];
    // The second index of prod is offset by 255, so a source alpha lands in 255..510. The new
    // alpha must be known before the colours, since it selects the row of div.
    int nda = da + al - g_blend.prod[da][al + 255];
    int w = g_blend.div[nda][al];
    for (int c = 0; c < 3; ++c) {
      int d = r.dst[i + c];
      // For example, weight 300 with d = 100 and s = 0 gives 100 - 118 = -18, stored as 0 rather
      // than wrapped to 238.
      r.dst[i + c] = static_cast<uint8_t>(Clamp255(d + (((r.src[i + c] - d) * w) >> 8)));
    }
    r.dst[i + 3] = static_cast<uint8_t>(nda);
  }
}

void OverOpacity(const PixelRow& r) {
  const int a = r.opacity;
  for (int32_t i = 0; i + 4 <= r.bytes; i += 4) {
    int da = r.dst[i + 3], al = r.src[i + 3];
    // Opacity scales the alpha gain, and the + 255 rounds that gain down. At a = 256 this reduces
    // to da + al - prod, and the colour step below also matches Over.
    int nda = da - ((a * (g_blend.prod[da][al + 255] - al) + 255) >> 8);
    int f = a * g_blend.div[nda][al];
    for (int c = 0; c < 3; ++c) {
      int d = r.dst[i + c];
      r.dst[i + c] = static_cast<uint8_t>(Clamp255(d + (((r.src[i + c] - d) * f) >> 16)));
    }
    r.dst[i + 3] = static_cast<uint8_t>(nda);
  }
}

void OverFade(const PixelRow& r) {
  const int a = r.opacity;
  for (int32_t i = 0; i + 4 <= r.bytes; i += 4) {
    // Opacity fades the alpha already in the destination, not the source: a = 128 turns a stored
    // 200 into 100 before accumulation.
    int da = (a * r.dst[i + 3]) >> 8, al = r.src[i + 3];
    // The mask keeps the value within a byte, as the index into div and the stored alpha both
    // need.
    int nda = (da + al - g_blend.prod[da][al + 255]) & 0xFF;
    int w = g_blend.div[nda][al];
    for (int c = 0; c < 3; ++c) {
      int d = r.dst[i + c];
      r.dst[i + c] = static_cast<uint8_t>(Clamp255(d + (((r.src[i + c] - d) * w) >> 8)));
    }
    r.dst[i + 3] = static_cast<uint8_t>(nda);
  }
}

void OverFadeOpacity(const PixelRow& r) {
  const int a = r.opacity, b = r.opacity2;
  for (int32_t i = 0; i + 4 <= r.bytes; i += 4) {
    int da = (a * r.dst[i + 3]) >> 8, al = r.src[i + 3];
    // opacity fades the destination alpha and opacity2 scales the source's contribution. With da =
    // 100, al = 255, b = 128: 255 - 100 = 155, then 155 * 128 >> 8 = 77, so e = 177.
    int e = da + ((b * (al - ((da * (al + 1)) >> 8))) >> 8);
    // Clamping before the colour loop keeps the divisor e + 1 within 1..256, so it cannot be zero.
    e = Clamp255(e);
    for (int c = 0; c < 3; ++c) {
      int d = r.dst[i + c];
      // The division truncates toward zero, unlike the shift before it. With e = 177, al = 255, b
      // = 128, d = 100, s = 200 the step is 50 * 255 / 178 = 71, giving 171.
      r.dst[i + c] = static_cast<uint8_t>(Clamp255(d + ((((r.src[i + c] - d) * b) >> 8) * al) / (e + 1)));
    }
    r.dst[i + 3] = static_cast<uint8_t>(e);
  }
}

void BoxAverage(const PixelRow& r) { BoxAveragePart(r, 0, r.bytes); }

void BoxHalve(const PixelRow& r) { BoxHalvePart(r, 0, r.bytes); }

// The per-mode rows of the blend function table for modes without a kernel
// of their own.
#define KAVRO_MODE_ROWS(M) \
  {OpaqueOpacity<M>, OpaqueFull<M>}, {Alpha<M, false>, Alpha<M, true>}, {Mask<M>, Mask<M>}, {MaskAlpha<M>, MaskAlpha<M>}
// Slot 0 is the row with opacity, slot 1 the full one. The position in the list is the mode
// number, so entries must stay in order. Mask and MaskAlpha fill both slots because they do not
// read r.opacity. A null entry must be replaced before it is called.
const RowKernel kModeRows[kBlendModeSlots][4][2] = {
    {{nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}},  // 0: chosen kernels
    {{nullptr, nullptr}, {nullptr, nullptr}, {Mask<1>, Mask<1>}, {MaskAlpha<1>, MaskAlpha<1>}},
    {{nullptr, nullptr}, {nullptr, nullptr}, {Mask<2>, Mask<2>}, {MaskAlpha<2>, MaskAlpha<2>}},
    {{nullptr, nullptr}, {Alpha<3, false>, Alpha<3, true>}, {Mask<3>, Mask<3>}, {MaskAlpha<3>, MaskAlpha<3>}},
    {KAVRO_MODE_ROWS(4)},  {KAVRO_MODE_ROWS(5)},  {KAVRO_MODE_ROWS(6)},  {KAVRO_MODE_ROWS(7)},
    {KAVRO_MODE_ROWS(8)},  {KAVRO_MODE_ROWS(9)},  {KAVRO_MODE_ROWS(10)}, {KAVRO_MODE_ROWS(11)},
    {KAVRO_MODE_ROWS(12)}, {KAVRO_MODE_ROWS(13)}, {KAVRO_MODE_ROWS(14)}, {KAVRO_MODE_ROWS(15)},
    {KAVRO_MODE_ROWS(16)}, {KAVRO_MODE_ROWS(17)}, {KAVRO_MODE_ROWS(18)}, {KAVRO_MODE_ROWS(19)},
};
#undef KAVRO_MODE_ROWS

}  // namespace scalar

}  // namespace kavro::gfx
