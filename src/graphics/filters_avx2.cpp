// AVX2 filter rows, chosen at run time; the only filter file built with
// -mavx2. Each row ends with _mm256_zeroupper so that SSE code after it pays
// no transition penalty, and finishes its row with the scalar formula.
#include "graphics/filters_impl.h"

#if defined(KAVRO_X86_KERNELS)
#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace kavro::gfx::impl {

namespace {

// Runs the filter rows on 256-bit vectors: brightness, negative, threshold, sepia, box sums,
// bilinear resampling, rotation and weighted sums of rows. A row works through the largest
// multiple of its step (eight pixels, or two for BoxSlide and Bilinear) and leaves the rest to a
// scalar loop, RotateSpan or WeightsPart. The rows keep no state of their own, so bands can run
// side by side while their outputs don't overlap. Packs and unpacks stay inside 128-bit halves,
// which decides the lane order throughout. Loads and stores are unaligned, so buffers need no
// special alignment.
inline __m256i Load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void Store(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline __m256i Load32(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void Store32(int32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Exact truncating division of eight int32 sums by d (the quotients are small).
inline __m256i Divide(__m256i v, __m256d d) {
  // A double holds an int32 without loss. A quotient that isn't whole lies at least 1 / d from the
  // next integer, far more than the rounding error of the division, so cutting the fraction
  // matches C++ integer division: 1004 / 5 = 200.8 becomes 200.
  const __m128i lo = _mm256_cvttpd_epi32(_mm256_div_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(v)), d));
  const __m128i hi = _mm256_cvttpd_epi32(_mm256_div_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1)), d));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// Eight int32 quotients of four vectors packed to 32 bytes in pixel order.
inline __m256i PackBytes(__m256i q0, __m256i q1, __m256i q2, __m256i q3) {
  // packs work per 128-bit half; the permutes put the halves back in order.
  const __m256i a = _mm256_packs_epi32(q0, q1), b = _mm256_packs_epi32(q2, q3);
  // Saturation does the limiting to 0..255. The 32-bit groups now hold the low halves of q0..q3,
  // then their high halves, so the index 0, 4, 1, 5 picks q0 low, q0 high, q1 low, q1 high.
  const __m256i bytes = _mm256_packus_epi16(a, b);
  return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Per pixel weighted channel sum of eight pixels (as SSE2's ColourSums).
inline __m256i ColourSums(__m256i v, __m256i w) {
  const __m256i z = _mm256_setzero_si256();
  // madd adds neighbouring products, so a pixel leaves two partial sums: B with G, and R with A.
  const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi8(v, z), w);
  const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi8(v, z), w);
  // Collects the B+G partials in a and the R+A partials in b, so that one add completes the
  // pixels.
  const __m256i a = _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(lo), _mm256_castsi256_ps(hi), _MM_SHUFFLE(2, 0, 2, 0)));
  const __m256i b = _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(lo), _mm256_castsi256_ps(hi), _MM_SHUFFLE(3, 1, 3, 1)));
  // Lanes per half: pixels 0, 1 (from lo), 2, 3 (from hi): pixel order.
  return _mm256_add_epi32(a, b);
}

}  // namespace

void Brightness_avx2(const FilterRow& r) {
  const int32_t n = r.count & ~7;
  const int32_t d = r.a;
  // The top byte stays 0, which leaves alpha alone. The limit of 255 keeps the amount inside its
  // byte: 300 is 0x12C and would carry into the next channel, while 255 already drives a colour to
  // its end.
  const uint32_t m = static_cast<uint32_t>(std::min(255, d < 0 ? -d : d)) * 0x010101u;
  const __m256i delta = _mm256_set1_epi32(static_cast<int32_t>(m));
  for (int32_t i = 0; i < n; i += 8) {
    const __m256i v = Load(r.src + i * 4);
    // The operands are unsigned, so a negative d becomes a subtraction of its magnitude: 20 with d
    // = -50 stops at 0.
    Store(r.dst + i * 4, d >= 0 ? _mm256_adds_epu8(v, delta) : _mm256_subs_epu8(v, delta));
  }
  _mm256_zeroupper();
  for (int32_t i = n * 4; i < r.count * 4; i += 4) {
    for (int c = 0; c < 3; ++c) r.dst[i + c] = static_cast<uint8_t>(std::clamp(r.src[i + c] + d, 0, 255));
    r.dst[i + 3] = r.src[i + 3];
  }
}

void Negative_avx2(const FilterRow& r) {
  const int32_t n = r.count & ~7;
  // c xor 0xFF equals 255 - c, and the zero top byte passes alpha through.
  const __m256i x = _mm256_set1_epi32(0x00FFFFFF);
  for (int32_t i = 0; i < n; i += 8) Store(r.dst + i * 4, _mm256_xor_si256(Load(r.src + i * 4), x));
  _mm256_zeroupper();
  for (int32_t i = n * 4; i < r.count * 4; i += 4) {
    for (int c = 0; c < 3; ++c) r.dst[i + c] = static_cast<uint8_t>(255 - r.src[i + c]);
    r.dst[i + 3] = r.src[i + 3];
  }
}

void Threshold_avx2(const FilterRow& r) {
  const int32_t n = r.count & ~7;
  // Arguments run from the highest lane down, so the 0 of each group of four falls on alpha.
  const __m256i w = _mm256_set_epi16(0, 1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1);
  // The vector compare is strictly greater, hence the minus 1. With a = 128 the limit is 383: a
  // sum of 384 turns white and 383 black, as >= 384 does in the tail.
  const __m256i limit = _mm256_set1_epi32(3 * r.a - 1);
  const __m256i colour = _mm256_set1_epi32(0x00FFFFFF), alpha = _mm256_set1_epi32(static_cast<int32_t>(0xFF000000u));
  for (int32_t i = 0; i < n; i += 8) {
    const __m256i v = Load(r.src + i * 4);
    const __m256i white = _mm256_cmpgt_epi32(ColourSums(v, w), limit);
    Store(r.dst + i * 4, _mm256_or_si256(_mm256_and_si256(white, colour), _mm256_and_si256(v, alpha)));
  }
  _mm256_zeroupper();
  const int32_t t3 = 3 * r.a;
  for (int32_t i = n * 4; i < r.count * 4; i += 4) {
    const uint8_t v = (r.src[i] + r.src[i + 1] + r.src[i + 2] >= t3) ? 255 : 0;
    r.dst[i] = r.dst[i + 1] = r.dst[i + 2] = v;
    r.dst[i + 3] = r.src[i + 3];
  }
}

void Sepia_avx2(const FilterRow& r) {
  const int32_t n = r.count & ~7;
  // The weights add up to 1024, so with the shift by 10 below y is the grey level times 2^20. Its
  // largest value, 255 * 2^20, fits an int32 even with the red offset added.
  const __m256i w = _mm256_set_epi16(0, 306, 601, 117, 0, 306, 601, 117, 0, 306, 601, 117, 0, 306, 601, 117);
  // Offsets in the same scale: about 44.2 off blue, 0.27 off green and 17.9 onto red. A grey of
  // 100 gives b = 55, g = 99 and r = 117.
  const __m256i kb = _mm256_set1_epi32(46347025), kg = _mm256_set1_epi32(287585), kr = _mm256_set1_epi32(18748416);
  const __m256i k255 = _mm256_set1_epi32(255), z = _mm256_setzero_si256();
  const __m256i alpha = _mm256_set1_epi32(static_cast<int32_t>(0xFF000000u));
  for (int32_t i = 0; i < n; i += 8) {
    const __m256i v = Load(r.src + i * 4);
    const __m256i y = _mm256_slli_epi32(ColourSums(v, w), 10);
    // The limit to 0 must come before the logical shift, which would turn a negative difference
    // into a large positive number. The tail divides first and limits afterwards, with the same
    // result.
    const __m256i b = _mm256_srli_epi32(_mm256_max_epi32(_mm256_sub_epi32(y, kb), z), 20);
    const __m256i g = _mm256_srli_epi32(_mm256_max_epi32(_mm256_sub_epi32(y, kg), z), 20);
    // Red can pass 255 (white gives 272) and must be cut before it moves into place, or its ninth
    // bit would land in alpha.
    const __m256i red = _mm256_min_epi32(_mm256_srli_epi32(_mm256_add_epi32(y, kr), 20), k255);
    const __m256i px = _mm256_or_si256(_mm256_or_si256(b, _mm256_slli_epi32(g, 8)), _mm256_slli_epi32(red, 16));
    Store(r.dst + i * 4, _mm256_or_si256(px, _mm256_and_si256(v, alpha)));
  }
  _mm256_zeroupper();
  for (int32_t i = n * 4; i < r.count * 4; i += 4) {
    const int64_t y = (117 * int64_t{r.src[i]} + 601 * int64_t{r.src[i + 1]} + 306 * int64_t{r.src[i + 2]}) * 1024;
    r.dst[i] = static_cast<uint8_t>(std::max<int64_t>(0, (y - 46347025) / (1 << 20)));
    r.dst[i + 1] = static_cast<uint8_t>(std::max<int64_t>(0, (y - 287585) / (1 << 20)));
    r.dst[i + 2] = static_cast<uint8_t>(std::min<int64_t>(255, (y + 18748416) >> 20));
    r.dst[i + 3] = r.src[i + 3];
  }
}

void BoxSlide_avx2(const FilterRow& r) {
  const int32_t n = r.count & ~1;
  for (int32_t i = 0; i < n; i += 2) {  // two pixels: eight sums
    // Loads exactly 8 bytes, so the last pair doesn't read past the row.
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r.src + i * 4));
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r.src2 + i * 4));
    // Widening before the subtraction keeps the sign: 10 entering and 200 leaving changes a sum by
    // -190.
    const __m256i d = _mm256_sub_epi32(_mm256_cvtepu8_epi32(a), _mm256_cvtepu8_epi32(b));
    int32_t* s = r.sums + i * 4;
    Store32(s, _mm256_add_epi32(Load32(s), d));
  }
  _mm256_zeroupper();
  for (int32_t i = n * 4; i < r.count * 4; ++i) r.sums[i] += r.src[i] - r.src2[i];
}

// r.a must not be 0. The vector path saturates while the tail's cast keeps the low 8 bits, so the
// two agree for quotients of 0 to 255, which holds when the sums cover at most r.a pixels.
void BoxDivide_avx2(const FilterRow& r) {
  const int32_t n = r.count & ~7;
  const __m256d d = _mm256_set1_pd(static_cast<double>(r.a));
  for (int32_t i = 0; i < n; i += 8) {
    const int32_t* s = r.sums + i * 4;
    Store(r.dst + i * 4, PackBytes(Divide(Load32(s), d), Divide(Load32(s + 8), d), Divide(Load32(s + 16), d),
                                   Divide(Load32(s + 24), d)));
  }
  _mm256_zeroupper();
  for (int32_t i = n * 4; i < r.count * 4; ++i) r.dst[i] = static_cast<uint8_t>(r.sums[i] / r.a);
}

void Bilinear_avx2(const FilterRow& r) {
  // Two output pixels per step, one in each 128-bit half; the arithmetic is
  // SSE2's: pairs per channel weighted by (256 - fx, fx), then
  // top * 256 + (bottom - top) * fy + 32768, shifted by 16.
  const int32_t n = r.count & ~1;
  const int32_t fy = r.a;
  const __m256i f = _mm256_set1_epi32(fy), round = _mm256_set1_epi32(32768);
  for (int32_t i = 0; i < n; i += 2) {
    const int32_t x0 = r.table[2 * i], f0 = r.table[2 * i + 1], x1 = r.table[2 * i + 2], f1 = r.table[2 * i + 3];
    auto pairs = [](const uint8_t* row, int32_t xa, int32_t xb) {
      // The 8 bytes are pixel xa and the one after it, so a row needs one readable pixel past the
      // last position in the table.
      const __m128i a = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + int64_t{xa} * 4)));
      const __m128i b = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + int64_t{xb} * 4)));
      // Interleaves left and right per channel, the pairs madd needs for left * (256 - fx) + right
      // * fx.
      const __m128i pa = _mm_unpacklo_epi16(a, _mm_srli_si128(a, 8)), pb = _mm_unpacklo_epi16(b, _mm_srli_si128(b, 8));
      return _mm256_inserti128_si256(_mm256_castsi128_si256(pa), pb, 1);
    };
    const __m256i wx = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi32((f0 << 16) | (256 - f0))),
                                               _mm_set1_epi32((f1 << 16) | (256 - f1)), 1);
    const __m256i top = _mm256_madd_epi16(pairs(r.src, x0, x1), wx);
    const __m256i bot = _mm256_madd_epi16(pairs(r.src2, x0, x1), wx);
    // Equals top * (256 - fy) + bottom * fy with a single multiply. With 100 and 200 in the top
    // row, 60 and 60 below, fx = 64 and fy = 128, top is 32000 and bottom 15360; the exact 92.5
    // becomes 93.
    const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(top, 8),
                                                          _mm256_mullo_epi32(_mm256_sub_epi32(bot, top), f)), round);
    const __m256i v = _mm256_srli_epi32(sum, 16);
    // Leaves one finished pixel in the low four bytes of each half.
    const __m256i p = _mm256_packus_epi16(_mm256_packs_epi32(v, v), _mm256_setzero_si256());
    const int32_t w0 = _mm256_cvtsi256_si32(p), w1 = _mm_cvtsi128_si32(_mm256_extracti128_si256(p, 1));
    std::memcpy(r.dst + int64_t{i} * 4, &w0, 4);
    std::memcpy(r.dst + int64_t{i} * 4 + 4, &w1, 4);
  }
  _mm256_zeroupper();
  for (int32_t i = n; i < r.count; ++i) {
    const int32_t x = r.table[2 * i], fx = r.table[2 * i + 1];
    const uint8_t* t = r.src + int64_t{x} * 4;
    const uint8_t* b = r.src2 + int64_t{x} * 4;
    for (int c = 0; c < 4; ++c) {
      const int32_t top = t[c] * (256 - fx) + t[c + 4] * fx;
      const int32_t bot = b[c] * (256 - fx) + b[c + 4] * fx;
      r.dst[i * 4 + c] = static_cast<uint8_t>((top * (256 - fy) + bot * fy + 32768) >> 16);
    }
  }
}

void Rotate_avx2(const FilterRow& r) {
  const int64_t last = int64_t{r.count};
  // Positions change linearly, so checking both ends bounds the whole row. Staying within about
  // 16384 pixels of 0 keeps the 32-bit lanes from overflowing, and the size test does the same for
  // the pixel index. Otherwise the 64-bit scalar code takes the whole row.
  for (int64_t v : {r.x16, r.x16 + r.dx16 * last, r.y16, r.y16 + r.dy16 * last})
    if (v < INT32_MIN / 2 || v > INT32_MAX / 2 || int64_t{r.src_w} * r.src_h > INT32_MAX) {
      RotateSpan(r, 0, r.count);
      return;
    }
  const int32_t n = r.count & ~7;
  const __m256i w = _mm256_set1_epi32(r.src_w), h = _mm256_set1_epi32(r.src_h), minus1 = _mm256_set1_epi32(-1);
  const __m256i fill = _mm256_set1_epi32(static_cast<int32_t>(0x01010101u * static_cast<uint8_t>(r.b)));
  const int32_t dx = static_cast<int32_t>(r.dx16), dy = static_cast<int32_t>(r.dy16);
  const __m256i steps = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  // Lane k starts k steps along, and the loop then adds eight steps at a time. Integer steps don't
  // drift, so RotateSpan continues at n with the same positions.
  __m256i px = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(r.x16)), _mm256_mullo_epi32(steps, _mm256_set1_epi32(dx)));
  __m256i py = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(r.y16)), _mm256_mullo_epi32(steps, _mm256_set1_epi32(dy)));
  const __m256i sx8 = _mm256_set1_epi32(8 * dx), sy8 = _mm256_set1_epi32(8 * dy);
  const int* src = reinterpret_cast<const int*>(r.src);
  for (int32_t i = 0; i < n; i += 8) {
    // The arithmetic shift rounds down, so a position of -0.5 becomes -1 and counts as outside.
    const __m256i x = _mm256_srai_epi32(px, 16), y = _mm256_srai_epi32(py, 16);
    const __m256i in = _mm256_and_si256(_mm256_and_si256(_mm256_cmpgt_epi32(x, minus1), _mm256_cmpgt_epi32(w, x)),
                                        _mm256_and_si256(_mm256_cmpgt_epi32(y, minus1), _mm256_cmpgt_epi32(h, y)));
    const __m256i index = _mm256_add_epi32(_mm256_mullo_epi32(y, w), x);
    // Lanes outside the source aren't read and keep the fill value, so their meaningless index
    // does no harm.
    const __m256i got = _mm256_mask_i32gather_epi32(fill, src, index, in, 4);
    Store(r.dst + int64_t{i} * 4, got);
    px = _mm256_add_epi32(px, sx8);
    py = _mm256_add_epi32(py, sy8);
  }
  _mm256_zeroupper();
  RotateSpan(r, n, r.count);
}

void WeightsV_avx2(const FilterRow& r) {
  const int32_t bytes = r.count * 4;
  // Counts bytes, not pixels, since a tap's weight is the same for the four channels.
  const int32_t n = bytes & ~31;
  const __m256i z = _mm256_setzero_si256();
  const __m256d den = _mm256_set1_pd(static_cast<double>(r.a) + 1.0);
  for (int32_t i = 0; i < n; i += 32) {
    __m256i acc[4] = {z, z, z, z};
    int32_t k = 0;
    for (; k + 1 < r.b; k += 2) {
      const int32_t w0 = r.table[k], w1 = r.table[k + 1];
      // madd takes signed 16-bit factors, so a weight is split into its low 15 bits and the rest.
      // 100000 is 3 * 32768 + 1696; for a byte of 200 that gives 339200 + (600 << 15) = 20000000.
      // This is exact for weights from -2^30 up to 2^30 - 1.
      const __m256i lo = _mm256_set1_epi32(((w1 & 0x7FFF) << 16) | (w0 & 0x7FFF));
      const __m256i hi = _mm256_set1_epi32((static_cast<int32_t>(static_cast<uint32_t>(w1 >> 15) << 16)) | ((w0 >> 15) & 0xFFFF));
      const __m256i a = Load(r.rows[k] + i), b = Load(r.rows[k + 1] + i);
      const __m256i a0 = _mm256_unpacklo_epi8(a, z), a1 = _mm256_unpackhi_epi8(a, z);
      const __m256i b0 = _mm256_unpacklo_epi8(b, z), b1 = _mm256_unpackhi_epi8(b, z);
      const __m256i p[4] = {_mm256_unpacklo_epi16(a0, b0), _mm256_unpackhi_epi16(a0, b0), _mm256_unpacklo_epi16(a1, b1),
                            _mm256_unpackhi_epi16(a1, b1)};
      for (int q = 0; q < 4; ++q)
        acc[q] = _mm256_add_epi32(acc[q], _mm256_add_epi32(_mm256_madd_epi16(p[q], lo), _mm256_slli_epi32(_mm256_madd_epi16(p[q], hi), 15)));
    }
    // An odd tap count leaves one tap, which is paired with zeros.
    for (; k < r.b; ++k) {
      const int32_t w0 = r.table[k];
      const __m256i lo = _mm256_set1_epi32(w0 & 0x7FFF);
      const __m256i hi = _mm256_set1_epi32((w0 >> 15) & 0xFFFF);
      const __m256i a = Load(r.rows[k] + i);
      const __m256i a0 = _mm256_unpacklo_epi8(a, z), a1 = _mm256_unpackhi_epi8(a, z);
      const __m256i p[4] = {_mm256_unpacklo_epi16(a0, z), _mm256_unpackhi_epi16(a0, z), _mm256_unpacklo_epi16(a1, z),
                            _mm256_unpackhi_epi16(a1, z)};
      for (int q = 0; q < 4; ++q)
        acc[q] = _mm256_add_epi32(acc[q], _mm256_add_epi32(_mm256_madd_epi16(p[q], lo), _mm256_slli_epi32(_mm256_madd_epi16(p[q], hi), 15)));
    }
    // acc[0..3] hold, per 128-bit half, bytes 0-3, 4-7, 8-11, 12-15 of that
    // half; packing per half restores the byte order inside each half.
    const __m256i q0 = Divide(acc[0], den), q1 = Divide(acc[1], den), q2 = Divide(acc[2], den), q3 = Divide(acc[3], den);
    // The two saturating packs do the limiting that WeightsPart does with clamp.
    Store(r.dst + i, _mm256_packus_epi16(_mm256_packs_epi32(q0, q1), _mm256_packs_epi32(q2, q3)));
  }
  _mm256_zeroupper();
  WeightsPart(r, n, bytes);
}

}  // namespace kavro::gfx::impl

#endif
