// SSE2 filter rows (the x86-64 baseline). Each works whole vectors and
// leaves the rest of the row to the scalar formula, byte for byte the same.
#include "graphics/filters_impl.h"

#if defined(KAVRO_X86_KERNELS)
#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace kavro::gfx::impl {

namespace {

// The unaligned forms are used because a row may begin at an address that is not a multiple of 16;
// the aligned ones would fault there.
inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline __m128i Load32(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store32(int32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// A row kind's scalar form over pixels [from, count).
FilterRow Tail(const FilterRow& r, int32_t from) {
  // The settings (a, b, table) are copied unchanged; just the row pointers and the count move. The
  // step is from * 4 for the pixel pointers and for sums alike, since sums holds four int32
  // channels where a pixel has four bytes. Null src2 and sums stay null, so the scalar code still
  // sees them as absent.
  FilterRow t = r;
  t.dst = r.dst + int64_t{from} * 4;
  t.src = r.src + int64_t{from} * 4;
  if (r.src2) t.src2 = r.src2 + int64_t{from} * 4;
  if (r.sums) t.sums = r.sums + int64_t{from} * 4;
  t.count = r.count - from;
  return t;
}

// Exact truncating division of four int32 sums by d (the quotients are small).
inline __m128i Divide(__m128i v, __m128d d) {
  // A double holds an int32 exactly, and a quotient that is not whole lies at least 1/d from the
  // next integer, far more than the rounding error. Truncation therefore matches integer division:
  // 1019 / 10 gives 101.9, then 101. The conversion reads the two low lanes, hence the 8-byte
  // shift for lanes 2 and 3.
  const __m128d lo = _mm_div_pd(_mm_cvtepi32_pd(v), d);
  const __m128d hi = _mm_div_pd(_mm_cvtepi32_pd(_mm_srli_si128(v, 8)), d);
  return _mm_unpacklo_epi64(_mm_cvttpd_epi32(lo), _mm_cvttpd_epi32(hi));
}

// Per pixel b + g + r (alpha weighted 0) of four pixels, as int32.
inline __m128i ColourSums(__m128i v, __m128i w) {
  // Bytes are widened against zero because madd multiplies signed 16-bit lanes; 255 would read as
  // -1 if left as a signed byte.
  const __m128i z = _mm_setzero_si128();
  const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi8(v, z), w);  // pixels 0, 1: (b*w0 + g*w1), (r*w2 + a*w3)
  const __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi8(v, z), w);
  // Add each pixel's two halves: lanes (0+1, 2+3) of lo and hi.
  const __m128i a = _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(lo), _mm_castsi128_ps(hi), _MM_SHUFFLE(2, 0, 2, 0)));
  // The even lanes gathered above hold b and g of pixels 0 to 3, these odd ones hold r and a, so
  // after the add lane k belongs to pixel k.
  const __m128i b = _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(lo), _mm_castsi128_ps(hi), _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm_add_epi32(a, b);
}

// SSE2 has no signed 32-bit maximum. The comparison gives an all-ones mask for positive lanes, and
// the AND turns the rest into 0.
inline __m128i Max0(__m128i v) { return _mm_and_si128(v, _mm_cmpgt_epi32(v, _mm_setzero_si128())); }

}  // namespace

void Brightness_sse2(const FilterRow& r) {
  // Rounds down to a multiple of four: of 10 pixels, 8 go through vectors and 2 through the scalar
  // loop.
  const int32_t n = r.count & ~3;
  const int32_t d = r.a;
  // The magnitude is copied into the three colour bytes and the alpha byte stays 0, so alpha
  // passes through unchanged: -40 gives 0x282828. Without the cap at 255 a larger value would
  // spill into the neighbouring channel; 255 already saturates a whole byte.
  const uint32_t m = static_cast<uint32_t>(std::min(255, d < 0 ? -d : d)) * 0x010101u;
  const __m128i delta = _mm_set1_epi32(static_cast<int32_t>(m));
  for (int32_t i = 0; i < n; i += 4) {
    const __m128i v = Load(r.src + i * 4);
    // The saturating forms clamp at 255 and 0 just as std::clamp does below: 230 + 40 gives 255,
    // and 30 - 40 gives 0.
    Store(r.dst + i * 4, d >= 0 ? _mm_adds_epu8(v, delta) : _mm_subs_epu8(v, delta));
  }
  const FilterRow t = Tail(r, n);
  for (int32_t i = 0; i < t.count * 4; i += 4) {
    for (int c = 0; c < 3; ++c) t.dst[i + c] = static_cast<uint8_t>(std::clamp(t.src[i + c] + d, 0, 255));
    t.dst[i + 3] = t.src[i + 3];
  }
}

void Negative_sse2(const FilterRow& r) {
  const int32_t n = r.count & ~3;
  // XOR with 0xFF equals 255 - v for a byte (200 gives 55), and the zero top byte keeps alpha.
  const __m128i x = _mm_set1_epi32(0x00FFFFFF);
  for (int32_t i = 0; i < n; i += 4) Store(r.dst + i * 4, _mm_xor_si128(Load(r.src + i * 4), x));
  for (int32_t i = n * 4; i < r.count * 4; i += 4) {
    for (int c = 0; c < 3; ++c) r.dst[i + c] = static_cast<uint8_t>(255 - r.src[i + c]);
    r.dst[i + 3] = r.src[i + 3];
  }
}

void Threshold_sse2(const FilterRow& r) {
  const int32_t n = r.count & ~3;
  // Arguments run from the highest lane down, so the zeros land on lanes 3 and 7, the alpha of
  // each pixel.
  const __m128i w = _mm_set_epi16(0, 1, 1, 1, 0, 1, 1, 1);
  // The average is compared without dividing, as sum >= 3 * a. SSE2 offers greater-than, so the
  // limit is one lower: with a = 128 it is 383, and a sum of 384 turns white in both loops.
  const __m128i limit = _mm_set1_epi32(3 * r.a - 1);
  const __m128i colour = _mm_set1_epi32(0x00FFFFFF), alpha = _mm_set1_epi32(static_cast<int32_t>(0xFF000000u));
  for (int32_t i = 0; i < n; i += 4) {
    const __m128i v = Load(r.src + i * 4);
    const __m128i white = _mm_cmpgt_epi32(ColourSums(v, w), limit);
    Store(r.dst + i * 4, _mm_or_si128(_mm_and_si128(white, colour), _mm_and_si128(v, alpha)));
  }
  const int32_t t3 = 3 * r.a;
  for (int32_t i = n * 4; i < r.count * 4; i += 4) {
    const uint8_t v = (r.src[i] + r.src[i + 1] + r.src[i + 2] >= t3) ? 255 : 0;
    r.dst[i] = r.dst[i + 1] = r.dst[i + 2] = v;
    r.dst[i + 3] = r.src[i + 3];
  }
}

void Sepia_sse2(const FilterRow& r) {
  const int32_t n = r.count & ~3;
  // The weights for b, g and r add up to 1024, so a grey of 100 sums to 102400. The later shift by
  // 10 brings this to a scale of 2^20 per level.
  const __m128i w = _mm_set_epi16(0, 306, 601, 117, 0, 306, 601, 117);
  // On the 2^20 scale these take about 44.2 levels from blue and 0.27 from green, and add about
  // 17.88 to red.
  const __m128i kb = _mm_set1_epi32(46347025), kg = _mm_set1_epi32(287585), kr = _mm_set1_epi32(18748416);
  const __m128i k255 = _mm_set1_epi32(255);
  const __m128i alpha = _mm_set1_epi32(static_cast<int32_t>(0xFF000000u));
  for (int32_t i = 0; i < n; i += 4) {
    const __m128i v = Load(r.src + i * 4);
    // The largest value is 255 * 2^20 = 267386880, so this and the addition of kr fit a signed
    // int32.
    const __m128i y = _mm_slli_epi32(ColourSums(v, w), 10);
    // Negative values must become 0 before the logical shift, which would otherwise turn them into
    // large numbers. A grey of 30 is below 44.2 and gives blue 0. Subtraction cannot exceed 255,
    // so blue and green need no upper clamp.
    const __m128i b = _mm_srli_epi32(Max0(_mm_sub_epi32(y, kb)), 20);
    const __m128i g = _mm_srli_epi32(Max0(_mm_sub_epi32(y, kg)), 20);
    __m128i red = _mm_srli_epi32(_mm_add_epi32(y, kr), 20);
    // Red can pass 255: white gives 272, which would run into the alpha byte when shifted by 16.
    const __m128i over = _mm_cmpgt_epi32(red, k255);
    red = _mm_or_si128(_mm_andnot_si128(over, red), _mm_and_si128(over, k255));
    // With each channel within 0..255 the fields cannot overlap. Grey 100 ends as b 55, g 99, r
    // 117.
    const __m128i px = _mm_or_si128(_mm_or_si128(b, _mm_slli_epi32(g, 8)), _mm_slli_epi32(red, 16));
    Store(r.dst + i * 4, _mm_or_si128(px, _mm_and_si128(v, alpha)));
  }
  for (int32_t i = n * 4; i < r.count * 4; i += 4) {
    const int64_t y = (117 * int64_t{r.src[i]} + 601 * int64_t{r.src[i + 1]} + 306 * int64_t{r.src[i + 2]}) * 1024;
    r.dst[i] = static_cast<uint8_t>(std::max<int64_t>(0, (y - 46347025) / (1 << 20)));
    r.dst[i + 1] = static_cast<uint8_t>(std::max<int64_t>(0, (y - 287585) / (1 << 20)));
    r.dst[i + 2] = static_cast<uint8_t>(std::min<int64_t>(255, (y + 18748416) >> 20));
    r.dst[i + 3] = r.src[i + 3];
  }
}

void BoxSlide_sse2(const FilterRow& r) {
  // Keeps running totals per channel, alpha included: the row at src is added and the row at src2
  // taken out. BoxDivide_sse2 later turns such totals into pixels.
  const int32_t n = r.count & ~3;
  const __m128i z = _mm_setzero_si128();
  for (int32_t i = 0; i < n; i += 4) {
    const __m128i a = Load(r.src + i * 4), b = Load(r.src2 + i * 4);
    const __m128i a0 = _mm_unpacklo_epi8(a, z), a1 = _mm_unpackhi_epi8(a, z);
    const __m128i b0 = _mm_unpacklo_epi8(b, z), b1 = _mm_unpackhi_epi8(b, z);
    const __m128i d0 = _mm_sub_epi16(a0, b0), d1 = _mm_sub_epi16(a1, b1);  // -255..255
    int32_t* s = r.sums + i * 4;
    // SSE2 lacks a sign-extending unpack. Pairing a 16-bit value with itself puts it in the upper
    // half, and the arithmetic shift then fills in the sign: -5 becomes 0xFFFBFFFB, then
    // 0xFFFFFFFB.
    Store32(s, _mm_add_epi32(Load32(s), _mm_srai_epi32(_mm_unpacklo_epi16(d0, d0), 16)));
    Store32(s + 4, _mm_add_epi32(Load32(s + 4), _mm_srai_epi32(_mm_unpackhi_epi16(d0, d0), 16)));
    Store32(s + 8, _mm_add_epi32(Load32(s + 8), _mm_srai_epi32(_mm_unpacklo_epi16(d1, d1), 16)));
    Store32(s + 12, _mm_add_epi32(Load32(s + 12), _mm_srai_epi32(_mm_unpackhi_epi16(d1, d1), 16)));
  }
  for (int32_t i = n * 4; i < r.count * 4; ++i) r.sums[i] += r.src[i] - r.src2[i];
}

void BoxDivide_sse2(const FilterRow& r) {
  const int32_t n = r.count & ~3;
  // The divisor a must not be 0; the scalar loop below divides by it as an integer.
  const __m128d d = _mm_set1_pd(static_cast<double>(r.a));
  for (int32_t i = 0; i < n; i += 4) {
    const int32_t* s = r.sums + i * 4;
    const __m128i q0 = Divide(Load32(s), d), q1 = Divide(Load32(s + 4), d);
    const __m128i q2 = Divide(Load32(s + 8), d), q3 = Divide(Load32(s + 12), d);
    // These packs saturate while the scalar cast below wraps, so the two agree as long as the
    // quotients lie in 0..255, as they do when sums holds totals of a bytes.
    Store(r.dst + i * 4, _mm_packus_epi16(_mm_packs_epi32(q0, q1), _mm_packs_epi32(q2, q3)));
  }
  for (int32_t i = n * 4; i < r.count * 4; ++i) r.dst[i] = static_cast<uint8_t>(r.sums[i] / r.a);
}

void Bilinear_sse2(const FilterRow& r) {
  const __m128i z = _mm_setzero_si128();
  const int32_t fy = r.a;
  const __m128i round = _mm_set1_epi32(32768);
  // Handles one output pixel per turn, with its four channels in the lanes, so no scalar tail is
  // needed. The table holds a pair per pixel: the left source column x and the fraction fx in
  // 1/256.
  for (int32_t i = 0; i < r.count; ++i) {
    const int32_t x = r.table[2 * i], fx = r.table[2 * i + 1];
    const __m128i wx = _mm_set1_epi32((fx << 16) | (256 - fx));
    // Eight bytes cover pixels x and x + 1, even when fx is 0. At the right edge this reads past
    // the row, so the source must have readable bytes there; image buffers carry a spare row and
    // four bytes for it.
    const __m128i t = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r.src + int64_t{x} * 4)), z);
    const __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r.src2 + int64_t{x} * 4)), z);
    // (p0, p1) pairs per channel, then weighted by (256 - fx, fx).
    const __m128i top = _mm_madd_epi16(_mm_unpacklo_epi16(t, _mm_srli_si128(t, 8)), wx);
    // With fx = 64, the values 100 and 200 give 100 * 192 + 200 * 64 = 32000, which is 125 on a
    // scale of 256.
    const __m128i bot = _mm_madd_epi16(_mm_unpacklo_epi16(b, _mm_srli_si128(b, 8)), wx);
    // top * (256 - fy) + bot * fy = top * 256 + (bot - top) * fy; the
    // products stay below 2^31 and are formed in two 32 x 32 -> 64 halves.
    const __m128i diff = _mm_sub_epi32(bot, top);
    const __m128i f = _mm_set1_epi32(fy);
    // Signed products by an unsigned fy: (diff * fy) = sign-corrected mul_epu32.
    const __m128i neg = _mm_srai_epi32(diff, 31);
    // SSE2 multiplies 32-bit lanes as unsigned only, so the magnitude is used: XOR with an
    // all-ones mask and subtracting it negates, while a zero mask changes nothing. The same step
    // restores the sign after the product.
    const __m128i absd = _mm_sub_epi32(_mm_xor_si128(diff, neg), neg);
    const __m128i p02 = _mm_mul_epu32(absd, f);
    // mul_epu32 reads lanes 0 and 2, so lanes 1 and 3 are moved down for a second product; the
    // shuffles then put the low halves back in order.
    const __m128i p13 = _mm_mul_epu32(_mm_srli_si128(absd, 4), f);
    const __m128i prod = _mm_unpacklo_epi32(_mm_shuffle_epi32(p02, _MM_SHUFFLE(0, 0, 2, 0)),
                                            _mm_shuffle_epi32(p13, _MM_SHUFFLE(0, 0, 2, 0)));
    const __m128i sprod = _mm_sub_epi32(_mm_xor_si128(prod, neg), neg);
    // The scale is now 2^16 and 32768 rounds to nearest. For top 32000 (125), bottom 19200 (75)
    // and fy 128: 8192000 - 1638400 = 6553600, which shifts down to 100.
    const __m128i sum = _mm_add_epi32(_mm_add_epi32(_mm_slli_epi32(top, 8), sprod), round);
    const __m128i v = _mm_srli_epi32(sum, 16);
    const __m128i px = _mm_packus_epi16(_mm_packs_epi32(v, z), z);
    const int32_t word = _mm_cvtsi128_si32(px);
    std::memcpy(r.dst + int64_t{i} * 4, &word, 4);
  }
}

void Rotate_sse2(const FilterRow& r) {
  // Lanes hold 32-bit positions; a row whose positions leave that range is
  // left to the scalar form.
  const int64_t last = int64_t{r.count};
  // Positions run linearly along the row, so checking both ends bounds those between. They are in
  // 1/65536 pixel, which puts the limit near 16384 pixels either way.
  const int64_t xs[2] = {r.x16, r.x16 + r.dx16 * last}, ys[2] = {r.y16, r.y16 + r.dy16 * last};
  for (int64_t v : {xs[0], xs[1], ys[0], ys[1]})
    if (v < INT32_MIN / 2 || v > INT32_MAX / 2) {
      RotateSpan(r, 0, r.count);
      return;
    }
  const int32_t n = r.count & ~3;
  const __m128i w = _mm_set1_epi32(r.src_w), h = _mm_set1_epi32(r.src_h), minus1 = _mm_set1_epi32(-1);
  // Repeats the low byte of b in four bytes, alpha included: 0x80 gives 0x80808080.
  const __m128i fill = _mm_set1_epi32(static_cast<int32_t>(0x01010101u * static_cast<uint8_t>(r.b)));
  const int32_t dx = static_cast<int32_t>(r.dx16), dy = static_cast<int32_t>(r.dy16);
  // Lane k starts at pixel k; adding four steps per turn keeps that order.
  __m128i px = _mm_add_epi32(_mm_set1_epi32(static_cast<int32_t>(r.x16)), _mm_set_epi32(3 * dx, 2 * dx, dx, 0));
  __m128i py = _mm_add_epi32(_mm_set1_epi32(static_cast<int32_t>(r.y16)), _mm_set_epi32(3 * dy, 2 * dy, dy, 0));
  const __m128i sx4 = _mm_set1_epi32(4 * dx), sy4 = _mm_set1_epi32(4 * dy);
  const uint32_t* src = reinterpret_cast<const uint32_t*>(r.src);
  for (int32_t i = 0; i < n; i += 4) {
    // The arithmetic shift rounds down, so a position just left of or above the image becomes -1
    // and fails the range test, where truncation would give 0.
    const __m128i x = _mm_srai_epi32(px, 16), y = _mm_srai_epi32(py, 16);
    const __m128i in = _mm_and_si128(_mm_and_si128(_mm_cmpgt_epi32(x, minus1), _mm_cmpgt_epi32(w, x)),
                                     _mm_and_si128(_mm_cmpgt_epi32(y, minus1), _mm_cmpgt_epi32(h, y)));
    alignas(16) int32_t xi[4], yi[4], ok[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(xi), x);
    _mm_store_si128(reinterpret_cast<__m128i*>(yi), y);
    _mm_store_si128(reinterpret_cast<__m128i*>(ok), in);
    alignas(16) uint32_t got[4];
    // SSE2 has no gather, so pixels are fetched singly. The mask must be tested first, since an
    // outside position would index beyond src.
    for (int k = 0; k < 4; ++k) got[k] = ok[k] ? src[int64_t{yi[k]} * r.src_w + xi[k]] : 0;
    const __m128i g = _mm_load_si128(reinterpret_cast<const __m128i*>(got));
    Store(r.dst + int64_t{i} * 4, _mm_or_si128(_mm_and_si128(in, g), _mm_andnot_si128(in, fill)));
    px = _mm_add_epi32(px, sx4);
    py = _mm_add_epi32(py, sy4);
  }
  RotateSpan(r, n, r.count);
}

void WeightsV_sse2(const FilterRow& r) {
  const int32_t bytes = r.count * 4;
  // Counts bytes, not pixels: a tap has one weight for the whole row, so channels need no separate
  // treatment. WeightsPart takes its range in bytes too.
  const int32_t n = bytes & ~15;
  const __m128i z = _mm_setzero_si128();
  // Adding 1.0 as a double avoids integer overflow for a large a.
  const __m128d den = _mm_set1_pd(static_cast<double>(r.a) + 1.0);
  for (int32_t i = 0; i < n; i += 16) {
    __m128i acc[4] = {z, z, z, z};
    int32_t k = 0;
    // Two taps at once: each weight split into w = hi * 32768 + lo with
    // lo in 0..32767, so both halves are signed 16-bit multipliers.
    for (; k + 1 < r.b; k += 2) {
      const int32_t w0 = r.table[k], w1 = r.table[k + 1];
      const __m128i lo = _mm_set1_epi32(((w1 & 0x7FFF) << 16) | (w0 & 0x7FFF));
      // The arithmetic shift keeps negative weights right: -1 splits into hi -1 and lo 32767, and
      // -32768 + 32767 = -1. A weight of 100000 splits into 3 and 1696; for a byte of 200 that is
      // 19660800 + 339200 = 20000000.
      const __m128i hi = _mm_set1_epi32((static_cast<int32_t>(static_cast<uint32_t>(w1 >> 15) << 16)) | ((w0 >> 15) & 0xFFFF));
      const __m128i a = Load(r.rows[k] + i), b = Load(r.rows[k + 1] + i);
      const __m128i a0 = _mm_unpacklo_epi8(a, z), a1 = _mm_unpackhi_epi8(a, z);
      const __m128i b0 = _mm_unpacklo_epi8(b, z), b1 = _mm_unpackhi_epi8(b, z);
      const __m128i p[4] = {_mm_unpacklo_epi16(a0, b0), _mm_unpackhi_epi16(a0, b0), _mm_unpacklo_epi16(a1, b1),
                            _mm_unpackhi_epi16(a1, b1)};
      for (int q = 0; q < 4; ++q)
        acc[q] = _mm_add_epi32(acc[q], _mm_add_epi32(_mm_madd_epi16(p[q], lo), _mm_slli_epi32(_mm_madd_epi16(p[q], hi), 15)));
    }
    // An odd last tap is paired with zeros, so the same multiply and add serves it.
    for (; k < r.b; ++k) {
      const int32_t w0 = r.table[k];
      const __m128i lo = _mm_set1_epi32(w0 & 0x7FFF);
      const __m128i hi = _mm_set1_epi32((w0 >> 15) & 0xFFFF);
      const __m128i a = Load(r.rows[k] + i);
      const __m128i a0 = _mm_unpacklo_epi8(a, z), a1 = _mm_unpackhi_epi8(a, z);
      const __m128i p[4] = {_mm_unpacklo_epi16(a0, z), _mm_unpackhi_epi16(a0, z), _mm_unpacklo_epi16(a1, z),
                            _mm_unpackhi_epi16(a1, z)};
      for (int q = 0; q < 4; ++q)
        acc[q] = _mm_add_epi32(acc[q], _mm_add_epi32(_mm_madd_epi16(p[q], lo), _mm_slli_epi32(_mm_madd_epi16(p[q], hi), 15)));
    }
    const __m128i q0 = Divide(acc[0], den), q1 = Divide(acc[1], den), q2 = Divide(acc[2], den), q3 = Divide(acc[3], den);
    // Saturation clamps here: a quotient below 0 gives 0, and one above 255 gives 255.
    Store(r.dst + i, _mm_packus_epi16(_mm_packs_epi32(q0, q1), _mm_packs_epi32(q2, q3)));
  }
  WeightsPart(r, n, bytes);
}

}  // namespace kavro::gfx::impl

#endif
