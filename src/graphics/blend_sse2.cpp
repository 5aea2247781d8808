// SSE2 rows (the x86-64 baseline). Each processes whole 16-byte vectors and
// hands the rest of the row to the scalar pieces, so it matches the scalar
// row byte for byte. Values stay in unsigned 16-bit lanes: every product sum
// used here is at most 65535.
#include "graphics/blend_impl.h"

#if defined(KAVRO_X86_KERNELS)
#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace kavro::gfx::impl {

namespace {

// Source rows stream from memory; asking for them 2 KiB ahead doubles the
// speed of a layer stack that does not fit in the caches.
inline void Prefetch(const uint8_t* p, int32_t i) {
  _mm_prefetch(reinterpret_cast<const char*>(p) + i + 2048, _MM_HINT_T0);
}

// Bytes before dst reaches a 16-byte boundary, in whole pixels and at most
// limit: the rows work that head with their scalar pieces, so that no vector
// store splits a cache line (a destination one pixel off would split every
// other store). A destination off by a part of a pixel keeps pixel steps.
inline int32_t Head(const uint8_t* dst, int32_t limit) {
  int32_t h = static_cast<int32_t>((16 - (reinterpret_cast<uintptr_t>(dst) & 15)) & 15) & ~3;
  return h < limit ? h : limit;
}

inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// (d * (256 - w) + s * w) >> 8 on 16-bit lanes.
inline __m128i Mix16(__m128i d, __m128i s, __m128i w) {
  const __m128i k256 = _mm_set1_epi16(256);
  return _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(d, _mm_sub_epi16(k256, w)), _mm_mullo_epi16(s, w)), 8);
}

// Broadcasts lane 3 (alpha) of each pixel to its four lanes.
inline __m128i SpreadAlpha(__m128i v16) {
  v16 = _mm_shufflelo_epi16(v16, _MM_SHUFFLE(3, 3, 3, 3));
  return _mm_shufflehi_epi16(v16, _MM_SHUFFLE(3, 3, 3, 3));
}

template <int Set>  // 0 MMX set, 1 SSE set
void Lerp(const PixelRow& r) {
  const int32_t n8 = SimdBytes(r.bytes);
  const int a = r.opacity;
  const __m128i zero = _mm_setzero_si128();
  const __m128i w = _mm_set1_epi16(static_cast<int16_t>(a));
  int32_t i = Head(r.dst, n8);
  LerpPart(r, 0, i, Set == 1);
  for (; i + 16 <= n8; i += 16) {
    Prefetch(r.src, i);
    __m128i d = Load(r.dst + i), s = Load(r.src + i), out;
    if (a == 128) {
      if (Set == 1) {
        out = _mm_avg_epu8(d, s);
      } else {
        const __m128i m7f = _mm_set1_epi8(0x7F);
        out = _mm_add_epi8(_mm_and_si128(_mm_srli_epi16(d, 1), m7f), _mm_and_si128(_mm_srli_epi16(s, 1), m7f));
      }
    } else {
      __m128i lo = Mix16(_mm_unpacklo_epi8(d, zero), _mm_unpacklo_epi8(s, zero), w);
      __m128i hi = Mix16(_mm_unpackhi_epi8(d, zero), _mm_unpackhi_epi8(s, zero), w);
      out = _mm_packus_epi16(lo, hi);
    }
    Store(r.dst + i, out);
  }
  LerpPart(r, i, n8, Set == 1);
  LerpTail(r, n8, r.bytes);
}

}  // namespace

void LerpMmxSet_sse2(const PixelRow& r) { Lerp<0>(r); }
void LerpSseSet_sse2(const PixelRow& r) { Lerp<1>(r); }

void AlphaBlend_sse2(const PixelRow& r) {
  const int32_t n8 = SimdBytes(r.bytes);
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(1);
  int32_t i = Head(r.dst, n8);
  AlphaBlendPart(r, 0, i);
  for (; i + 16 <= n8; i += 16) {
    Prefetch(r.src, i);
    __m128i d = Load(r.dst + i), s = Load(r.src + i);
    __m128i slo = _mm_unpacklo_epi8(s, zero), shi = _mm_unpackhi_epi8(s, zero);
    __m128i dlo = _mm_unpacklo_epi8(d, zero), dhi = _mm_unpackhi_epi8(d, zero);
    // (d * (256 - alpha) + s * (alpha + 1)) >> 8 = Mix16 with w = alpha + 1 plus d... written out:
    __m128i alo = SpreadAlpha(slo), ahi = SpreadAlpha(shi);
    const __m128i k256 = _mm_set1_epi16(256);
    __m128i lo = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(dlo, _mm_sub_epi16(k256, alo)),
                                              _mm_mullo_epi16(slo, _mm_add_epi16(alo, one))), 8);
    __m128i hi = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(dhi, _mm_sub_epi16(k256, ahi)),
                                              _mm_mullo_epi16(shi, _mm_add_epi16(ahi, one))), 8);
    Store(r.dst + i, _mm_packus_epi16(lo, hi));
  }
  AlphaBlendPart(r, i, n8);
  AlphaBlendTail(r, n8, r.bytes);
}

void AlphaBlendOpacity_sse2(const PixelRow& r) {
  const int32_t n = r.bytes & ~3;
  const int a = r.opacity;
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(1);
  const __m128i a8 = _mm_set1_epi16(static_cast<int16_t>(a << 8));
  const __m128i colour = _mm_set_epi16(0, -1, -1, -1, 0, -1, -1, -1);
  int32_t i = Head(r.dst, n);
  AlphaBlendOpacityPart(r, 0, i);
  for (; i + 16 <= n; i += 16) {
    Prefetch(r.src, i);
    __m128i d = Load(r.dst + i), s = Load(r.src + i);
    __m128i slo = _mm_unpacklo_epi8(s, zero), shi = _mm_unpackhi_epi8(s, zero);
    __m128i dlo = _mm_unpacklo_epi8(d, zero), dhi = _mm_unpackhi_epi8(d, zero);
    __m128i blo = _mm_add_epi16(SpreadAlpha(slo), one), bhi = _mm_add_epi16(SpreadAlpha(shi), one);
    if (a < 256) {  // (a * alpha + a) >> 8
      blo = _mm_mulhi_epu16(blo, a8);
      bhi = _mm_mulhi_epu16(bhi, a8);
    }
    blo = _mm_and_si128(blo, colour);  // weight 0 keeps the destination alpha
    bhi = _mm_and_si128(bhi, colour);
    Store(r.dst + i, _mm_packus_epi16(Mix16(dlo, slo, blo), Mix16(dhi, shi, bhi)));
  }
  AlphaBlendOpacityPart(r, i, r.bytes);
}

void Add_sse2(const PixelRow& r) {
  int32_t i = Head(r.dst, r.bytes);
  AddPart(r, 0, i);
  for (; i + 16 <= r.bytes; i += 16) {
    Prefetch(r.src, i);
    Store(r.dst + i, _mm_adds_epu8(Load(r.dst + i), Load(r.src + i)));
  }
  AddPart(r, i, r.bytes);
}

void Subtract_sse2(const PixelRow& r) {
  int32_t i = Head(r.dst, r.bytes);
  SubtractPart(r, 0, i);
  for (; i + 16 <= r.bytes; i += 16) {
    Prefetch(r.src, i);
    Store(r.dst + i, _mm_subs_epu8(Load(r.src + i), Load(r.dst + i)));
  }
  SubtractPart(r, i, r.bytes);
}

void AddOpacity_sse2(const PixelRow& r) {
  const int32_t n8 = SimdBytes(r.bytes);
  const __m128i zero = _mm_setzero_si128();
  const __m128i w = _mm_set1_epi16(static_cast<int16_t>(r.opacity));
  int32_t i = Head(r.dst, n8);
  AddOpacityPart(r, 0, i);
  for (; i + 16 <= n8; i += 16) {
    Prefetch(r.src, i);
    __m128i s = Load(r.src + i);
    __m128i lo = _mm_srli_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(s, zero), w), 8);
    __m128i hi = _mm_srli_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(s, zero), w), 8);
    Store(r.dst + i, _mm_adds_epu8(Load(r.dst + i), _mm_packus_epi16(lo, hi)));
  }
  AddOpacityPart(r, i, n8);
  AddOpacityTail(r, n8, r.bytes);
}

void MaskBlend_sse2(const PixelRow& r) {
  const int32_t n = r.bytes & ~3;
  const __m128i zero = _mm_setzero_si128();
  int32_t i = Head(r.dst, n);
  MaskBlendPart(r, 0, i);
  for (; i + 16 <= n; i += 16) {
    Prefetch(r.src, i);
    Prefetch(r.mask, i);
    int16_t w[4];
    for (int p = 0; p < 4; ++p) {
      int v = r.weights[r.mask[i + 4 * p]];
      w[p] = static_cast<int16_t>(v <= 1 ? 0 : v);  // weight 0 leaves the pixel as it is
    }
    __m128i wlo = _mm_set_epi16(0, w[1], w[1], w[1], 0, w[0], w[0], w[0]);
    __m128i whi = _mm_set_epi16(0, w[3], w[3], w[3], 0, w[2], w[2], w[2]);
    __m128i d = Load(r.dst + i), s = Load(r.src + i);
    __m128i lo = Mix16(_mm_unpacklo_epi8(d, zero), _mm_unpacklo_epi8(s, zero), wlo);
    __m128i hi = Mix16(_mm_unpackhi_epi8(d, zero), _mm_unpackhi_epi8(s, zero), whi);
    Store(r.dst + i, _mm_packus_epi16(lo, hi));
  }
  MaskBlendPart(r, i, r.bytes);
}

void Multiply_sse2(const PixelRow& r) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(1);
  int32_t i = Head(r.dst, r.bytes);
  MultiplyPart(r, 0, i);
  for (; i + 16 <= r.bytes; i += 16) {
    Prefetch(r.src, i);
    __m128i d = Load(r.dst + i), s = Load(r.src + i);
    __m128i lo = _mm_mullo_epi16(_mm_unpacklo_epi8(d, zero), _mm_unpacklo_epi8(s, zero));
    __m128i hi = _mm_mullo_epi16(_mm_unpackhi_epi8(d, zero), _mm_unpackhi_epi8(s, zero));
    // x / 255 exactly for x <= 65025: (x + 1 + (x >> 8)) >> 8
    lo = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(lo, one), _mm_srli_epi16(lo, 8)), 8);
    hi = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(hi, one), _mm_srli_epi16(hi, 8)), 8);
    Store(r.dst + i, _mm_packus_epi16(lo, hi));
  }
  MultiplyPart(r, i, r.bytes);
}

// Mode 0 of the mask variant at full opacity: a weight per byte,
// w = clamp(c + c * (b >> 1) - 128 * b + (b >> 1) * m, 0, 255) + 1, or the hard
// threshold at softness 256. The constant part is limited to the 16-bit range
// first: beyond 255 it saturates the result the same way.
void MaskBlendFull_sse2(const PixelRow& r) {
  const int32_t n8 = SimdBytes(r.bytes);
  const int c = r.mask_value, b = r.softness;
  if (b < 0 || b > 256 || c < -256 || c > 512) {  // products beyond 16 bits: the scalar pieces
    MaskBlendFullPart(r, 0, n8);
    MaskBlendFullTail(r, n8, r.bytes);
    return;
  }
  const int k = std::clamp(c + c * (b >> 1) - 128 * b, -32768, 32767);
  const __m128i zero = _mm_setzero_si128();
  const __m128i kconst = _mm_set1_epi16(static_cast<int16_t>(k));
  const __m128i half = _mm_set1_epi16(static_cast<int16_t>(b >> 1));
  const __m128i one = _mm_set1_epi16(1), top = _mm_set1_epi16(255), full = _mm_set1_epi16(256);
  const __m128i threshold = _mm_set1_epi16(static_cast<int16_t>(255 - c));
  auto weights = [&](__m128i m16) {
    if (b == 256) return _mm_and_si128(_mm_cmpgt_epi16(m16, threshold), full);
    __m128i v = _mm_adds_epi16(kconst, _mm_mullo_epi16(m16, half));
    v = _mm_add_epi16(_mm_min_epi16(_mm_max_epi16(v, zero), top), one);
    return _mm_and_si128(v, _mm_cmpgt_epi16(v, one));  // weight 1: byte left as it is
  };
  int32_t i = Head(r.dst, n8);
  MaskBlendFullPart(r, 0, i);
  for (; i + 16 <= n8; i += 16) {
    Prefetch(r.src, i);
    Prefetch(r.mask, i);
    __m128i m = Load(r.mask + i), d = Load(r.dst + i), s = Load(r.src + i);
    __m128i lo = Mix16(_mm_unpacklo_epi8(d, zero), _mm_unpacklo_epi8(s, zero), weights(_mm_unpacklo_epi8(m, zero)));
    __m128i hi = Mix16(_mm_unpackhi_epi8(d, zero), _mm_unpackhi_epi8(s, zero), weights(_mm_unpackhi_epi8(m, zero)));
    Store(r.dst + i, _mm_packus_epi16(lo, hi));
  }
  MaskBlendFullPart(r, i, n8);
  MaskBlendFullTail(r, n8, r.bytes);
}

namespace {
// Modes 5..9, 13, 17 and 18 at full opacity on all four bytes. None rounds
// differently from its table, so the rest of a row is the table's.
template <int Mode>
inline __m128i ModeOp(__m128i d, __m128i s) {
  const __m128i zero = _mm_setzero_si128();
  if constexpr (Mode == 6) return _mm_max_epu8(d, s);
  if constexpr (Mode == 7) return _mm_min_epu8(d, s);
  if constexpr (Mode == 8) return _mm_or_si128(_mm_subs_epu8(d, s), _mm_subs_epu8(s, d));
  if constexpr (Mode == 13) return _mm_subs_epu8(d, _mm_xor_si128(s, _mm_set1_epi8(-1)));  // d - (255 - s), floor 0
  auto half = [&](__m128i d16, __m128i s16) {
    if constexpr (Mode == 5 || Mode == 9) {
      __m128i x = _mm_mullo_epi16(d16, s16);
      __m128i q = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, _mm_set1_epi16(1)), _mm_srli_epi16(x, 8)), 8);
      __m128i sum = _mm_add_epi16(d16, s16);
      return Mode == 5 ? _mm_sub_epi16(sum, q) : _mm_sub_epi16(sum, _mm_add_epi16(q, q));
    } else if constexpr (Mode == 17) {  // d + 2s - 256, limited by the pack
      return _mm_sub_epi16(_mm_add_epi16(d16, _mm_add_epi16(s16, s16)), _mm_set1_epi16(256));
    } else {  // 18: s < 128: min(d, 2s); else max(d, 2s - 255)
      __m128i t = _mm_add_epi16(s16, s16);
      __m128i low = _mm_min_epi16(d16, t), high = _mm_max_epi16(d16, _mm_sub_epi16(t, _mm_set1_epi16(255)));
      __m128i dark = _mm_cmplt_epi16(s16, _mm_set1_epi16(128));
      return _mm_or_si128(_mm_and_si128(dark, low), _mm_andnot_si128(dark, high));
    }
  };
  if constexpr (Mode == 5 || Mode == 9 || Mode == 17 || Mode == 18) {
    __m128i lo = half(_mm_unpacklo_epi8(d, zero), _mm_unpacklo_epi8(s, zero));
    __m128i hi = half(_mm_unpackhi_epi8(d, zero), _mm_unpackhi_epi8(s, zero));
    return _mm_packus_epi16(lo, hi);
  }
  return d;
}

template <int Mode>
void ModeRow(const PixelRow& r) {
  int32_t i = Head(r.dst, r.bytes);
  TableModePart(r, 0, i, Mode);
  for (; i + 16 <= r.bytes; i += 16) {
    Prefetch(r.src, i);
    Store(r.dst + i, ModeOp<Mode>(Load(r.dst + i), Load(r.src + i)));
  }
  TableModePart(r, i, r.bytes, Mode);
}


template <int Mode>
inline __m128i FOp(__m128i d, __m128i s) {
  if constexpr (Mode == 1) {
    return _mm_adds_epu8(d, s);
  } else if constexpr (Mode == 2) {
    return _mm_subs_epu8(s, d);
  } else if constexpr (Mode == 3) {
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
    __m128i lo = _mm_mullo_epi16(_mm_unpacklo_epi8(d, zero), _mm_unpacklo_epi8(s, zero));
    __m128i hi = _mm_mullo_epi16(_mm_unpackhi_epi8(d, zero), _mm_unpackhi_epi8(s, zero));
    lo = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(lo, one), _mm_srli_epi16(lo, 8)), 8);
    hi = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(hi, one), _mm_srli_epi16(hi, 8)), 8);
    return _mm_packus_epi16(lo, hi);
  } else {
    return ModeOp<Mode>(d, s);
  }
}

// Variant 0 with opacity a: d + (((F - d) * a) >> 8) on every byte.
template <int Mode>
void OpacityModeRow(const PixelRow& r) {
  const int a = r.opacity;
  int32_t i = Head(r.dst, r.bytes);
  OpacityModePart(r, 0, i, Mode);
  if (a >= 0 && a <= 256) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i w = _mm_set1_epi16(static_cast<int16_t>(a));
    for (; i + 16 <= r.bytes; i += 16) {
      Prefetch(r.src, i);
      __m128i d = Load(r.dst + i), f = FOp<Mode>(d, Load(r.src + i));
      __m128i lo = Mix16(_mm_unpacklo_epi8(d, zero), _mm_unpacklo_epi8(f, zero), w);
      __m128i hi = Mix16(_mm_unpackhi_epi8(d, zero), _mm_unpackhi_epi8(f, zero), w);
      Store(r.dst + i, _mm_packus_epi16(lo, hi));
    }
  }
  OpacityModePart(r, i, r.bytes, Mode);
}

// Variant 1: colour bytes d + (((F - d) * b) >> 8), b = alpha + 1 or
// (a * alpha + a) >> 8; the destination alpha is kept.
template <int Mode, bool Full>
void AlphaModeRow(const PixelRow& r) {
  const int a = r.opacity;
  const int32_t n = r.bytes & ~3;
  int32_t i = Head(r.dst, n);
  AlphaModePart(r, 0, i, Mode, Full);
  if (Full || (a >= 0 && a <= 256)) {
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
    const __m128i a8 = _mm_set1_epi16(static_cast<int16_t>(a << 8));
    const __m128i colour = _mm_set_epi16(0, -1, -1, -1, 0, -1, -1, -1);
    for (; i + 16 <= n; i += 16) {
      Prefetch(r.src, i);
      __m128i d = Load(r.dst + i), s = Load(r.src + i), f = FOp<Mode>(d, s);
      __m128i blo = _mm_add_epi16(SpreadAlpha(_mm_unpacklo_epi8(s, zero)), one);
      __m128i bhi = _mm_add_epi16(SpreadAlpha(_mm_unpackhi_epi8(s, zero)), one);
      if (!Full && a < 256) {
        blo = _mm_mulhi_epu16(blo, a8);
        bhi = _mm_mulhi_epu16(bhi, a8);
      }
      blo = _mm_and_si128(blo, colour);
      bhi = _mm_and_si128(bhi, colour);
      __m128i lo = Mix16(_mm_unpacklo_epi8(d, zero), _mm_unpacklo_epi8(f, zero), blo);
      __m128i hi = Mix16(_mm_unpackhi_epi8(d, zero), _mm_unpackhi_epi8(f, zero), bhi);
      Store(r.dst + i, _mm_packus_epi16(lo, hi));
    }
  }
  AlphaModePart(r, i, r.bytes, Mode, Full);
}

}  // namespace

void Screen_sse2(const PixelRow& r) { ModeRow<5>(r); }
void Lighten_sse2(const PixelRow& r) { ModeRow<6>(r); }
void Darken_sse2(const PixelRow& r) { ModeRow<7>(r); }
void Difference_sse2(const PixelRow& r) { ModeRow<8>(r); }
void Exclusion_sse2(const PixelRow& r) { ModeRow<9>(r); }
void LinearBurn_sse2(const PixelRow& r) { ModeRow<13>(r); }
void LinearLight_sse2(const PixelRow& r) { ModeRow<17>(r); }
void PinLight_sse2(const PixelRow& r) { ModeRow<18>(r); }

// The copy with the source asked for ahead; overlapping rows go to memmove.
void Copy_sse2(const PixelRow& r) {
  if (r.dst < r.src + r.bytes && r.src < r.dst + r.bytes) {
    std::memmove(r.dst, r.src, static_cast<size_t>(r.bytes));
    return;
  }
  int32_t i = 0;
  for (; i + 16 <= r.bytes; i += 16) {
    Prefetch(r.src, i);
    Store(r.dst + i, Load(r.src + i));
  }
  std::memcpy(r.dst + i, r.src + i, static_cast<size_t>(r.bytes - i));
}

// (a + b + c + d + 2) >> 2 of each byte with its right-hand neighbour pixel
// in both rows, on 16-bit lanes.
void BoxAverage_sse2(const PixelRow& r) {
  if (BoxRowsOverlap(r)) {
    BoxAveragePart(r, 0, r.bytes);
    return;
  }
  const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi16(2);
  int32_t i = 0;
  for (; i + 16 <= r.bytes; i += 16) {
    const __m128i a = Load(r.src + i), b = Load(r.src + i + 4), c = Load(r.src2 + i), d = Load(r.src2 + i + 4);
    __m128i lo = _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero)),
                               _mm_add_epi16(_mm_unpacklo_epi8(c, zero), _mm_unpacklo_epi8(d, zero)));
    __m128i hi = _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero)),
                               _mm_add_epi16(_mm_unpackhi_epi8(c, zero), _mm_unpackhi_epi8(d, zero)));
    lo = _mm_srli_epi16(_mm_add_epi16(lo, two), 2);
    hi = _mm_srli_epi16(_mm_add_epi16(hi, two), 2);
    Store(r.dst + i, _mm_packus_epi16(lo, hi));
  }
  BoxAveragePart(r, i, r.bytes);
}

// Sums of the two pixels of each pair in 16 source bytes (four pixels), as
// 16-bit lanes: lanes 0-3 the first pair, 4-7 the second.
inline __m128i PairSums(__m128i v) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
  return _mm_unpacklo_epi64(_mm_add_epi16(lo, _mm_srli_si128(lo, 8)), _mm_add_epi16(hi, _mm_srli_si128(hi, 8)));
}

// Four output pixels per step from eight pixels of each source row.
void BoxHalve_sse2(const PixelRow& r) {
  if (BoxHalveRowsOverlap(r)) {
    BoxHalvePart(r, 0, r.bytes);
    return;
  }
  const __m128i two = _mm_set1_epi16(2);
  int32_t i = 0;
  for (; i + 16 <= r.bytes; i += 16) {
    const uint8_t* a = r.src + 2 * i;
    const uint8_t* b = r.src2 + 2 * i;
    __m128i first = _mm_add_epi16(PairSums(Load(a)), PairSums(Load(b)));
    __m128i second = _mm_add_epi16(PairSums(Load(a + 16)), PairSums(Load(b + 16)));
    first = _mm_srli_epi16(_mm_add_epi16(first, two), 2);
    second = _mm_srli_epi16(_mm_add_epi16(second, two), 2);
    Store(r.dst + i, _mm_packus_epi16(first, second));
  }
  BoxHalvePart(r, i, r.bytes);
}

#define KAVRO_DEFINE_MODE_ROWS(M)                                                      \
  void Mode##M##Opacity_sse2(const PixelRow& r) { OpacityModeRow<M>(r); }            \
  void Mode##M##Alpha_sse2(const PixelRow& r) { AlphaModeRow<M, true>(r); }          \
  void Mode##M##AlphaOpacity_sse2(const PixelRow& r) { AlphaModeRow<M, false>(r); }
KAVRO_SIMD_MODES(KAVRO_DEFINE_MODE_ROWS)
#undef KAVRO_DEFINE_MODE_ROWS


}  // namespace kavro::gfx::impl

#endif  // KAVRO_X86_KERNELS
