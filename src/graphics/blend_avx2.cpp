// AVX2 rows, chosen at run time. Same arithmetic as the SSE2 rows on 32-byte
// vectors; unpack and pack both work per 128-bit lane, so pixel order is kept.
// Nothing from the standard library is instantiated here: an inline template
// built with -mavx2 could be the copy the linker keeps for the whole program.
// Every row ends with _mm256_zeroupper before the scalar pieces and before it
// returns: with the upper halves left dirty, every later SSE instruction of
// the thread pays a transition penalty (seen as a 3.7x slowdown).
#include "graphics/blend_impl.h"

#if defined(KAVRO_X86_KERNELS)
#include <immintrin.h>

namespace kavro::gfx::impl {

namespace {

// Source rows stream from memory; asking for them 2 KiB ahead doubles the
// speed of a layer stack that does not fit in the caches.
inline void Prefetch(const uint8_t* p, int32_t i) {
  _mm_prefetch(reinterpret_cast<const char*>(p) + i + 2048, _MM_HINT_T0);
}

// Bytes before dst reaches a 32-byte boundary, in whole pixels and at most
// limit: the rows work that head with their scalar pieces, so that no vector
// store splits a cache line (a destination one pixel off would split every
// other store). A destination off by a part of a pixel keeps pixel steps.
inline int32_t Head(const uint8_t* dst, int32_t limit) {
  int32_t h = static_cast<int32_t>((32 - (reinterpret_cast<uintptr_t>(dst) & 31)) & 31) & ~3;
  return h < limit ? h : limit;
}

inline __m256i Load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void Store(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

inline __m256i Mix16(__m256i d, __m256i s, __m256i w) {
  const __m256i k256 = _mm256_set1_epi16(256);
  return _mm256_srli_epi16(
      _mm256_add_epi16(_mm256_mullo_epi16(d, _mm256_sub_epi16(k256, w)), _mm256_mullo_epi16(s, w)), 8);
}

inline __m256i SpreadAlpha(__m256i v16) {
  v16 = _mm256_shufflelo_epi16(v16, _MM_SHUFFLE(3, 3, 3, 3));
  return _mm256_shufflehi_epi16(v16, _MM_SHUFFLE(3, 3, 3, 3));
}

template <int Set>
void Lerp(const PixelRow& r) {
  const int32_t n8 = SimdBytes(r.bytes);
  const int a = r.opacity;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i w = _mm256_set1_epi16(static_cast<int16_t>(a));
  int32_t i = Head(r.dst, n8);
  LerpPart(r, 0, i, Set == 1);
  for (; i + 32 <= n8; i += 32) {
    Prefetch(r.src, i);
    __m256i d = Load(r.dst + i), s = Load(r.src + i), out;
    if (a == 128) {
      if (Set == 1) {
        out = _mm256_avg_epu8(d, s);
      } else {
        const __m256i m7f = _mm256_set1_epi8(0x7F);
        out = _mm256_add_epi8(_mm256_and_si256(_mm256_srli_epi16(d, 1), m7f),
                              _mm256_and_si256(_mm256_srli_epi16(s, 1), m7f));
      }
    } else {
      __m256i lo = Mix16(_mm256_unpacklo_epi8(d, zero), _mm256_unpacklo_epi8(s, zero), w);
      __m256i hi = Mix16(_mm256_unpackhi_epi8(d, zero), _mm256_unpackhi_epi8(s, zero), w);
      out = _mm256_packus_epi16(lo, hi);
    }
    Store(r.dst + i, out);
  }
  _mm256_zeroupper();
  LerpPart(r, i, n8, Set == 1);
  LerpTail(r, n8, r.bytes);
}

}  // namespace

void LerpMmxSet_avx2(const PixelRow& r) { Lerp<0>(r); }
void LerpSseSet_avx2(const PixelRow& r) { Lerp<1>(r); }

void AlphaBlend_avx2(const PixelRow& r) {
  const int32_t n8 = SimdBytes(r.bytes);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi16(1);
  const __m256i k256 = _mm256_set1_epi16(256);
  int32_t i = Head(r.dst, n8);
  AlphaBlendPart(r, 0, i);
  for (; i + 32 <= n8; i += 32) {
    Prefetch(r.src, i);
    __m256i d = Load(r.dst + i), s = Load(r.src + i);
    __m256i slo = _mm256_unpacklo_epi8(s, zero), shi = _mm256_unpackhi_epi8(s, zero);
    __m256i dlo = _mm256_unpacklo_epi8(d, zero), dhi = _mm256_unpackhi_epi8(d, zero);
    __m256i alo = SpreadAlpha(slo), ahi = SpreadAlpha(shi);
    __m256i lo = _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(dlo, _mm256_sub_epi16(k256, alo)),
                                                    _mm256_mullo_epi16(slo, _mm256_add_epi16(alo, one))), 8);
    __m256i hi = _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(dhi, _mm256_sub_epi16(k256, ahi)),
                                                    _mm256_mullo_epi16(shi, _mm256_add_epi16(ahi, one))), 8);
    Store(r.dst + i, _mm256_packus_epi16(lo, hi));
  }
  _mm256_zeroupper();
  AlphaBlendPart(r, i, n8);
  AlphaBlendTail(r, n8, r.bytes);
}

void AlphaBlendOpacity_avx2(const PixelRow& r) {
  const int32_t n = r.bytes & ~3;
  const int a = r.opacity;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi16(1);
  const __m256i a8 = _mm256_set1_epi16(static_cast<int16_t>(a << 8));
  const __m256i colour = _mm256_set_epi16(0, -1, -1, -1, 0, -1, -1, -1, 0, -1, -1, -1, 0, -1, -1, -1);
  int32_t i = Head(r.dst, n);
  AlphaBlendOpacityPart(r, 0, i);
  for (; i + 32 <= n; i += 32) {
    Prefetch(r.src, i);
    __m256i d = Load(r.dst + i), s = Load(r.src + i);
    __m256i slo = _mm256_unpacklo_epi8(s, zero), shi = _mm256_unpackhi_epi8(s, zero);
    __m256i dlo = _mm256_unpacklo_epi8(d, zero), dhi = _mm256_unpackhi_epi8(d, zero);
    __m256i blo = _mm256_add_epi16(SpreadAlpha(slo), one), bhi = _mm256_add_epi16(SpreadAlpha(shi), one);
    if (a < 256) {
      blo = _mm256_mulhi_epu16(blo, a8);
      bhi = _mm256_mulhi_epu16(bhi, a8);
    }
    blo = _mm256_and_si256(blo, colour);
    bhi = _mm256_and_si256(bhi, colour);
    Store(r.dst + i, _mm256_packus_epi16(Mix16(dlo, slo, blo), Mix16(dhi, shi, bhi)));
  }
  _mm256_zeroupper();
  AlphaBlendOpacityPart(r, i, r.bytes);
}

void Add_avx2(const PixelRow& r) {
  int32_t i = Head(r.dst, r.bytes);
  AddPart(r, 0, i);
  for (; i + 32 <= r.bytes; i += 32) {
    Prefetch(r.src, i);
    Store(r.dst + i, _mm256_adds_epu8(Load(r.dst + i), Load(r.src + i)));
  }
  _mm256_zeroupper();
  AddPart(r, i, r.bytes);
}

void Subtract_avx2(const PixelRow& r) {
  int32_t i = Head(r.dst, r.bytes);
  SubtractPart(r, 0, i);
  for (; i + 32 <= r.bytes; i += 32) {
    Prefetch(r.src, i);
    Store(r.dst + i, _mm256_subs_epu8(Load(r.src + i), Load(r.dst + i)));
  }
  _mm256_zeroupper();
  SubtractPart(r, i, r.bytes);
}

void AddOpacity_avx2(const PixelRow& r) {
  const int32_t n8 = SimdBytes(r.bytes);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i w = _mm256_set1_epi16(static_cast<int16_t>(r.opacity));
  int32_t i = Head(r.dst, n8);
  AddOpacityPart(r, 0, i);
  for (; i + 32 <= n8; i += 32) {
    Prefetch(r.src, i);
    __m256i s = Load(r.src + i);
    __m256i lo = _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(s, zero), w), 8);
    __m256i hi = _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(s, zero), w), 8);
    Store(r.dst + i, _mm256_adds_epu8(Load(r.dst + i), _mm256_packus_epi16(lo, hi)));
  }
  _mm256_zeroupper();
  AddOpacityPart(r, i, n8);
  AddOpacityTail(r, n8, r.bytes);
}

void MaskBlend_avx2(const PixelRow& r) {
  const int32_t n = r.bytes & ~3;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one32 = _mm256_set1_epi32(1);
  const __m256i low_byte = _mm256_set1_epi32(0xFF);
  const __m256i colour = _mm256_set_epi16(0, -1, -1, -1, 0, -1, -1, -1, 0, -1, -1, -1, 0, -1, -1, -1);
  int32_t i = Head(r.dst, n);
  MaskBlendPart(r, 0, i);
  for (; i + 32 <= n; i += 32) {
    Prefetch(r.src, i);
    Prefetch(r.mask, i);
    __m256i idx = _mm256_and_si256(Load(r.mask + i), low_byte);
    __m256i w = _mm256_i32gather_epi32(reinterpret_cast<const int*>(r.weights), idx, 4);
    w = _mm256_and_si256(w, _mm256_cmpgt_epi32(w, one32));     // weight <= 1: pixel left as it is
    w = _mm256_or_si256(w, _mm256_slli_epi32(w, 16));          // [w, w] per pixel in 16-bit lanes
    __m256i wlo = _mm256_and_si256(_mm256_unpacklo_epi32(w, w), colour);
    __m256i whi = _mm256_and_si256(_mm256_unpackhi_epi32(w, w), colour);
    __m256i d = Load(r.dst + i), s = Load(r.src + i);
    __m256i lo = Mix16(_mm256_unpacklo_epi8(d, zero), _mm256_unpacklo_epi8(s, zero), wlo);
    __m256i hi = Mix16(_mm256_unpackhi_epi8(d, zero), _mm256_unpackhi_epi8(s, zero), whi);
    Store(r.dst + i, _mm256_packus_epi16(lo, hi));
  }
  _mm256_zeroupper();
  MaskBlendPart(r, i, r.bytes);
}

void Multiply_avx2(const PixelRow& r) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi16(1);
  int32_t i = Head(r.dst, r.bytes);
  MultiplyPart(r, 0, i);
  for (; i + 32 <= r.bytes; i += 32) {
    Prefetch(r.src, i);
    __m256i d = Load(r.dst + i), s = Load(r.src + i);
    __m256i lo = _mm256_mullo_epi16(_mm256_unpacklo_epi8(d, zero), _mm256_unpacklo_epi8(s, zero));
    __m256i hi = _mm256_mullo_epi16(_mm256_unpackhi_epi8(d, zero), _mm256_unpackhi_epi8(s, zero));
    lo = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(lo, one), _mm256_srli_epi16(lo, 8)), 8);
    hi = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(hi, one), _mm256_srli_epi16(hi, 8)), 8);
    Store(r.dst + i, _mm256_packus_epi16(lo, hi));
  }
  _mm256_zeroupper();
  MultiplyPart(r, i, r.bytes);
}

// Mode 0 of the mask variant at full opacity; see the SSE2 row.
void MaskBlendFull_avx2(const PixelRow& r) {
  const int32_t n8 = SimdBytes(r.bytes);
  const int c = r.mask_value, b = r.softness;
  if (b < 0 || b > 256 || c < -256 || c > 512) {  // products beyond 16 bits: the scalar pieces
    MaskBlendFullPart(r, 0, n8);
    MaskBlendFullTail(r, n8, r.bytes);
    return;
  }
  int k = c + c * (b >> 1) - 128 * b;
  k = k < -32768 ? -32768 : (k > 32767 ? 32767 : k);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i kconst = _mm256_set1_epi16(static_cast<int16_t>(k));
  const __m256i half = _mm256_set1_epi16(static_cast<int16_t>(b >> 1));
  const __m256i one = _mm256_set1_epi16(1), top = _mm256_set1_epi16(255), full = _mm256_set1_epi16(256);
  const __m256i threshold = _mm256_set1_epi16(static_cast<int16_t>(255 - c));
  auto weights = [&](__m256i m16) {
    if (b == 256) return _mm256_and_si256(_mm256_cmpgt_epi16(m16, threshold), full);
    __m256i v = _mm256_adds_epi16(kconst, _mm256_mullo_epi16(m16, half));
    v = _mm256_add_epi16(_mm256_min_epi16(_mm256_max_epi16(v, zero), top), one);
    return _mm256_and_si256(v, _mm256_cmpgt_epi16(v, one));  // weight 1: byte left as it is
  };
  int32_t i = Head(r.dst, n8);
  MaskBlendFullPart(r, 0, i);
  for (; i + 32 <= n8; i += 32) {
    Prefetch(r.src, i);
    Prefetch(r.mask, i);
    __m256i m = Load(r.mask + i), d = Load(r.dst + i), s = Load(r.src + i);
    __m256i lo = Mix16(_mm256_unpacklo_epi8(d, zero), _mm256_unpacklo_epi8(s, zero), weights(_mm256_unpacklo_epi8(m, zero)));
    __m256i hi = Mix16(_mm256_unpackhi_epi8(d, zero), _mm256_unpackhi_epi8(s, zero), weights(_mm256_unpackhi_epi8(m, zero)));
    Store(r.dst + i, _mm256_packus_epi16(lo, hi));
  }
  _mm256_zeroupper();
  MaskBlendFullPart(r, i, n8);
  MaskBlendFullTail(r, n8, r.bytes);
}

namespace {
// Modes 5..9, 13, 17 and 18 at full opacity; see the SSE2 rows.
template <int Mode>
inline __m256i ModeOp(__m256i d, __m256i s) {
  const __m256i zero = _mm256_setzero_si256();
  if constexpr (Mode == 6) return _mm256_max_epu8(d, s);
  if constexpr (Mode == 7) return _mm256_min_epu8(d, s);
  if constexpr (Mode == 8) return _mm256_or_si256(_mm256_subs_epu8(d, s), _mm256_subs_epu8(s, d));
  if constexpr (Mode == 13) return _mm256_subs_epu8(d, _mm256_xor_si256(s, _mm256_set1_epi8(-1)));  // d - (255 - s), floor 0
  auto half = [&](__m256i d16, __m256i s16) {
    if constexpr (Mode == 5 || Mode == 9) {
      __m256i x = _mm256_mullo_epi16(d16, s16);
      __m256i q = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(x, _mm256_set1_epi16(1)), _mm256_srli_epi16(x, 8)), 8);
      __m256i sum = _mm256_add_epi16(d16, s16);
      return Mode == 5 ? _mm256_sub_epi16(sum, q) : _mm256_sub_epi16(sum, _mm256_add_epi16(q, q));
    } else if constexpr (Mode == 17) {  // d + 2s - 256, limited by the pack
      return _mm256_sub_epi16(_mm256_add_epi16(d16, _mm256_add_epi16(s16, s16)), _mm256_set1_epi16(256));
    } else {  // 18: s < 128: min(d, 2s); else max(d, 2s - 255)
      __m256i t = _mm256_add_epi16(s16, s16);
      __m256i low = _mm256_min_epi16(d16, t), high = _mm256_max_epi16(d16, _mm256_sub_epi16(t, _mm256_set1_epi16(255)));
      __m256i dark = _mm256_cmpgt_epi16(_mm256_set1_epi16(128), s16);
      return _mm256_or_si256(_mm256_and_si256(dark, low), _mm256_andnot_si256(dark, high));
    }
  };
  if constexpr (Mode == 5 || Mode == 9 || Mode == 17 || Mode == 18) {
    __m256i lo = half(_mm256_unpacklo_epi8(d, zero), _mm256_unpacklo_epi8(s, zero));
    __m256i hi = half(_mm256_unpackhi_epi8(d, zero), _mm256_unpackhi_epi8(s, zero));
    return _mm256_packus_epi16(lo, hi);
  }
  return d;
}

template <int Mode>
void ModeRow(const PixelRow& r) {
  int32_t i = Head(r.dst, r.bytes);
  TableModePart(r, 0, i, Mode);
  for (; i + 32 <= r.bytes; i += 32) {
    Prefetch(r.src, i);
    Store(r.dst + i, ModeOp<Mode>(Load(r.dst + i), Load(r.src + i)));
  }
  _mm256_zeroupper();
  TableModePart(r, i, r.bytes, Mode);
}


template <int Mode>
inline __m256i FOp(__m256i d, __m256i s) {
  if constexpr (Mode == 1) {
    return _mm256_adds_epu8(d, s);
  } else if constexpr (Mode == 2) {
    return _mm256_subs_epu8(s, d);
  } else if constexpr (Mode == 3) {
    const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi16(1);
    __m256i lo = _mm256_mullo_epi16(_mm256_unpacklo_epi8(d, zero), _mm256_unpacklo_epi8(s, zero));
    __m256i hi = _mm256_mullo_epi16(_mm256_unpackhi_epi8(d, zero), _mm256_unpackhi_epi8(s, zero));
    lo = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(lo, one), _mm256_srli_epi16(lo, 8)), 8);
    hi = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(hi, one), _mm256_srli_epi16(hi, 8)), 8);
    return _mm256_packus_epi16(lo, hi);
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
    const __m256i zero = _mm256_setzero_si256();
    const __m256i w = _mm256_set1_epi16(static_cast<int16_t>(a));
    for (; i + 32 <= r.bytes; i += 32) {
      Prefetch(r.src, i);
      __m256i d = Load(r.dst + i), f = FOp<Mode>(d, Load(r.src + i));
      __m256i lo = Mix16(_mm256_unpacklo_epi8(d, zero), _mm256_unpacklo_epi8(f, zero), w);
      __m256i hi = Mix16(_mm256_unpackhi_epi8(d, zero), _mm256_unpackhi_epi8(f, zero), w);
      Store(r.dst + i, _mm256_packus_epi16(lo, hi));
    }
  }
  _mm256_zeroupper();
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
    const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi16(1);
    const __m256i a8 = _mm256_set1_epi16(static_cast<int16_t>(a << 8));
    const __m256i colour = _mm256_set_epi16(0, -1, -1, -1, 0, -1, -1, -1, 0, -1, -1, -1, 0, -1, -1, -1);
    for (; i + 32 <= n; i += 32) {
      Prefetch(r.src, i);
      __m256i d = Load(r.dst + i), s = Load(r.src + i), f = FOp<Mode>(d, s);
      __m256i blo = _mm256_add_epi16(SpreadAlpha(_mm256_unpacklo_epi8(s, zero)), one);
      __m256i bhi = _mm256_add_epi16(SpreadAlpha(_mm256_unpackhi_epi8(s, zero)), one);
      if (!Full && a < 256) {
        blo = _mm256_mulhi_epu16(blo, a8);
        bhi = _mm256_mulhi_epu16(bhi, a8);
      }
      blo = _mm256_and_si256(blo, colour);
      bhi = _mm256_and_si256(bhi, colour);
      __m256i lo = Mix16(_mm256_unpacklo_epi8(d, zero), _mm256_unpacklo_epi8(f, zero), blo);
      __m256i hi = Mix16(_mm256_unpackhi_epi8(d, zero), _mm256_unpackhi_epi8(f, zero), bhi);
      Store(r.dst + i, _mm256_packus_epi16(lo, hi));
    }
  }
  _mm256_zeroupper();
  AlphaModePart(r, i, r.bytes, Mode, Full);
}

}  // namespace

void Screen_avx2(const PixelRow& r) { ModeRow<5>(r); }
void Lighten_avx2(const PixelRow& r) { ModeRow<6>(r); }
void Darken_avx2(const PixelRow& r) { ModeRow<7>(r); }
void Difference_avx2(const PixelRow& r) { ModeRow<8>(r); }
void Exclusion_avx2(const PixelRow& r) { ModeRow<9>(r); }
void LinearBurn_avx2(const PixelRow& r) { ModeRow<13>(r); }
void LinearLight_avx2(const PixelRow& r) { ModeRow<17>(r); }
void PinLight_avx2(const PixelRow& r) { ModeRow<18>(r); }

// Variant 3, mode 0: w' = w * alpha per pixel (w from the mask's first byte,
// 0 when w <= 1), colour bytes d + (((s - d) * w') >> 16) in 32-bit lanes,
// two pixels per step; the destination alpha is kept.
void MaskAlphaBlend_avx2(const PixelRow& r) {
  const int32_t n = r.bytes & ~3;
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i low_byte = _mm256_set1_epi32(0xFF);
  const __m256i colour = _mm256_set_epi32(0, -1, -1, -1, 0, -1, -1, -1);
  int32_t i = Head(r.dst, n);
  MaskAlphaBlendPart(r, 0, i);
  for (; i + 32 <= n; i += 32) {
    Prefetch(r.src, i);
    Prefetch(r.mask, i);
    __m256i idx = _mm256_and_si256(Load(r.mask + i), low_byte);
    __m256i w = _mm256_i32gather_epi32(reinterpret_cast<const int*>(r.weights), idx, 4);
    w = _mm256_and_si256(w, _mm256_cmpgt_epi32(w, one));
    __m256i wa = _mm256_mullo_epi32(w, _mm256_srli_epi32(Load(r.src + i), 24));  // per pixel, <= 65280
    __m256i out[4];
    for (int k = 0; k < 4; ++k) {  // pixels 2k and 2k + 1
      const __m256i pick = _mm256_setr_epi32(2 * k, 2 * k, 2 * k, 2 * k, 2 * k + 1, 2 * k + 1, 2 * k + 1, 2 * k + 1);
      __m256i wk = _mm256_and_si256(_mm256_permutevar8x32_epi32(wa, pick), colour);
      __m256i d = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r.dst + i + 8 * k)));
      __m256i sv = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r.src + i + 8 * k)));
      __m256i t = _mm256_add_epi32(_mm256_slli_epi32(d, 16), _mm256_mullo_epi32(_mm256_sub_epi32(sv, d), wk));
      out[k] = _mm256_srai_epi32(t, 16);
    }
    // 32-bit lanes back to bytes: packs work per 128-bit lane, the permute restores the order.
    __m256i p01 = _mm256_packus_epi32(out[0], out[1]);
    __m256i p23 = _mm256_packus_epi32(out[2], out[3]);
    __m256i bytes = _mm256_packus_epi16(p01, p23);
    Store(r.dst + i, _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
  }
  _mm256_zeroupper();
  MaskAlphaBlendPart(r, i, r.bytes);
}

// The copy with the source asked for ahead; overlapping rows go to the
// scalar row (memmove).
void Copy_avx2(const PixelRow& r) {
  if (r.dst < r.src + r.bytes && r.src < r.dst + r.bytes) {
    CopyTail(r, 0);
    return;
  }
  // Whole-line stores: a destination one pixel off would split every other store.
  int32_t i = static_cast<int32_t>((32 - (reinterpret_cast<uintptr_t>(r.dst) & 31)) & 31);
  if (i > r.bytes) i = r.bytes;
  for (int32_t k = 0; k < i; ++k) r.dst[k] = r.src[k];
  for (; i + 32 <= r.bytes; i += 32) {
    Prefetch(r.src, i);
    _mm256_store_si256(reinterpret_cast<__m256i*>(r.dst + i), Load(r.src + i));
  }
  _mm256_zeroupper();
  CopyTail(r, i);
}

// (a + b + c + d + 2) >> 2 of each byte with its right-hand neighbour pixel
// in both rows: 16 bytes of each input widened to 16-bit lanes per half.
void BoxAverage_avx2(const PixelRow& r) {
  if (BoxRowsOverlap(r)) {
    BoxAveragePart(r, 0, r.bytes);
    return;
  }
  const __m256i two = _mm256_set1_epi16(2);
  auto half = [&](int32_t at) {
    auto widen = [](const uint8_t* p) {
      return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    };
    __m256i sum = _mm256_add_epi16(_mm256_add_epi16(widen(r.src + at), widen(r.src + at + 4)),
                                   _mm256_add_epi16(widen(r.src2 + at), widen(r.src2 + at + 4)));
    return _mm256_srli_epi16(_mm256_add_epi16(sum, two), 2);
  };
  int32_t i = 0;
  for (; i + 32 <= r.bytes; i += 32) {
    const __m256i packed = _mm256_packus_epi16(half(i), half(i + 16));  // lanes: lo 0-7, hi 0-7, lo 8-15, hi 8-15
    Store(r.dst + i, _mm256_permute4x64_epi64(packed, 0xD8));
  }
  _mm256_zeroupper();
  BoxAveragePart(r, i, r.bytes);
}

#define KAVRO_DEFINE_MODE_ROWS(M)                                                      \
  void Mode##M##Opacity_avx2(const PixelRow& r) { OpacityModeRow<M>(r); }            \
  void Mode##M##Alpha_avx2(const PixelRow& r) { AlphaModeRow<M, true>(r); }          \
  void Mode##M##AlphaOpacity_avx2(const PixelRow& r) { AlphaModeRow<M, false>(r); }
KAVRO_SIMD_MODES(KAVRO_DEFINE_MODE_ROWS)
#undef KAVRO_DEFINE_MODE_ROWS


}  // namespace kavro::gfx::impl

#endif  // KAVRO_X86_KERNELS
