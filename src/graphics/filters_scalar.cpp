// The scalar filter rows (always present, always correct), the chains with
// the SIMD rows in front, and their choice.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "graphics/blend.h"
#include "graphics/filters.h"
#include "graphics/filters_impl.h"

namespace kavro::gfx {

// Holds the plain C++ filter rows and fills FilterRows, the table of row function pointers. A row
// kind has a chain of candidates, widest instruction set first and scalar last, and
// SelectFilterRows takes the first one that is enabled. Until it has run the pointers are null, so
// it must come before the first call through the table. RotateSpan and WeightsPart work on a
// range, which lets SIMD rows hand over their remaining pixels or bytes.
FilterRowFn FilterRows[kFilterRowCount];

namespace scalar_rows {

void Brightness(const FilterRow& r) {
  const int32_t d = r.a;
  for (int32_t i = 0; i < r.count * 4; i += 4) {
    // The sum is an int, so 250 + 20 reaches clamp as 270 and ends at 255 instead of wrapping to
    // 14.
    for (int c = 0; c < 3; ++c) r.dst[i + c] = static_cast<uint8_t>(std::clamp(r.src[i + c] + d, 0, 255));
    r.dst[i + 3] = r.src[i + 3];
  }
}

void Negative(const FilterRow& r) {
  for (int32_t i = 0; i < r.count * 4; i += 4) {
    for (int c = 0; c < 3; ++c) r.dst[i + c] = static_cast<uint8_t>(255 - r.src[i + c]);
    r.dst[i + 3] = r.src[i + 3];
  }
}

void Threshold(const FilterRow& r) {
  const int32_t t3 = 3 * r.a;
  for (int32_t i = 0; i < r.count * 4; i += 4) {
    // Comparing with 3a avoids dividing for an average: with a = 100, the colours 99, 100 and 101
    // add up to 300 and turn white.
    const uint8_t v = (r.src[i] + r.src[i + 1] + r.src[i + 2] >= t3) ? 255 : 0;
    r.dst[i] = r.dst[i + 1] = r.dst[i + 2] = v;
    r.dst[i + 3] = r.src[i + 3];
  }
}

void Sepia(const FilterRow& r) {
  for (int32_t i = 0; i < r.count * 4; i += 4) {
    const int64_t y = (117 * int64_t{r.src[i]} + 601 * int64_t{r.src[i + 1]} + 306 * int64_t{r.src[i + 2]}) * 1024;
    // The max must come before the cast: a grey of 30 gives -14 here, which would wrap to 242.
    r.dst[i] = static_cast<uint8_t>(std::max<int64_t>(0, (y - 46347025) / (1 << 20)));
    r.dst[i + 1] = static_cast<uint8_t>(std::max<int64_t>(0, (y - 287585) / (1 << 20)));
    r.dst[i + 2] = static_cast<uint8_t>(std::min<int64_t>(255, (y + 18748416) >> 20));
    r.dst[i + 3] = r.src[i + 3];
  }
}

void BoxSlide(const FilterRow& r) {
  // Moves the box one step: src enters the window and src2 leaves it. With a null src2 nothing
  // leaves, so the sums only grow.
  for (int32_t i = 0; i < r.count * 4; ++i) r.sums[i] += r.src[i] - (r.src2 ? r.src2[i] : 0);
}

void BoxDivide(const FilterRow& r) {
  for (int32_t i = 0; i < r.count * 4; ++i) r.dst[i] = static_cast<uint8_t>(r.sums[i] / r.a);
}

void Bilinear(const FilterRow& r) {
  const int32_t fy = r.a;
  for (int32_t i = 0; i < r.count; ++i) {
    const int32_t x = r.table[2 * i], fx = r.table[2 * i + 1];
    const uint8_t* t = r.src + int64_t{x} * 4;
    const uint8_t* b = r.src2 + int64_t{x} * 4;
    for (int c = 0; c < 4; ++c) {
      // Reads the pixel after x even when fx is 0, so the row needs one more readable pixel there.
      const int32_t top = t[c] * (256 - fx) + t[c + 4] * fx;
      const int32_t bot = b[c] * (256 - fx) + b[c + 4] * fx;
      // The two weightings scale by 256 * 256 = 65536, so adding 32768 rounds to nearest.
      r.dst[i * 4 + c] = static_cast<uint8_t>((top * (256 - fy) + bot * fy + 32768) >> 16);
    }
  }
}

void Rotate(const FilterRow& r) { impl::RotateSpan(r, 0, r.count); }

void WeightsV(const FilterRow& r) { impl::WeightsPart(r, 0, r.count * 4); }

}  // namespace scalar_rows

namespace impl {

void RotateSpan(const FilterRow& r, int32_t from, int32_t to) {
  const uint32_t fill = 0x01010101u * static_cast<uint8_t>(r.b);
  for (int32_t i = from; i < to; ++i) {
    // The shift rounds down, so -0.5 becomes -1 and is filled; a division would give 0 and repeat
    // the edge pixel. Source reads can land anywhere, so dst must not share memory with src.
    const int64_t sx = (r.x16 + r.dx16 * i) >> 16, sy = (r.y16 + r.dy16 * i) >> 16;
    if (sx >= 0 && sy >= 0 && sx < r.src_w && sy < r.src_h)
      std::memcpy(r.dst + int64_t{i} * 4, r.src + (sy * r.src_w + sx) * 4, 4);
    else
      std::memcpy(r.dst + int64_t{i} * 4, &fill, 4);
  }
}

void WeightsPart(const FilterRow& r, int32_t from, int32_t to) {
  // r.a is one less than the divisor: weights 1, 2, 1 with a = 3 turn 10, 20, 40 into 90 / 4 = 22.
  const int32_t den = r.a + 1;
  for (int32_t i = from; i < to; ++i) {
    int32_t sum = 0;
    // The sum is 32 bits wide, so the weights' magnitudes may total at most 8421504 with bytes of
    // 255.
    for (int32_t k = 0; k < r.b; ++k) sum += r.table[k] * r.rows[k][i];
    r.dst[i] = static_cast<uint8_t>(std::clamp(sum / den, 0, 255));
  }
}

}  // namespace impl

namespace {

#if defined(KAVRO_X86_KERNELS)
// The order matters, because the first enabled entry wins. The trailing comma lets the scalar
// entry follow.
#define FILTER_SIMD(name)                                                              \
  {static_cast<uint8_t>(Isa::kAvx2), impl::name##_avx2, #name "_avx2"},                \
      {static_cast<uint8_t>(Isa::kSse2), impl::name##_sse2, #name "_sse2"},
#else
#define FILTER_SIMD(name)
#endif
#define FILTER_SCALAR(name) {static_cast<uint8_t>(Isa::kScalar), scalar_rows::name, #name "_scalar"}

const FilterImpl kBrightness[] = {FILTER_SIMD(Brightness) FILTER_SCALAR(Brightness)};
const FilterImpl kNegative[] = {FILTER_SIMD(Negative) FILTER_SCALAR(Negative)};
const FilterImpl kThreshold[] = {FILTER_SIMD(Threshold) FILTER_SCALAR(Threshold)};
const FilterImpl kSepia[] = {FILTER_SIMD(Sepia) FILTER_SCALAR(Sepia)};
const FilterImpl kBoxSlide[] = {FILTER_SIMD(BoxSlide) FILTER_SCALAR(BoxSlide)};
const FilterImpl kBoxDivide[] = {FILTER_SIMD(BoxDivide) FILTER_SCALAR(BoxDivide)};
const FilterImpl kBilinear[] = {FILTER_SIMD(Bilinear) FILTER_SCALAR(Bilinear)};
const FilterImpl kRotate[] = {FILTER_SIMD(Rotate) FILTER_SCALAR(Rotate)};
const FilterImpl kWeightsV[] = {FILTER_SIMD(WeightsV) FILTER_SCALAR(WeightsV)};
#undef FILTER_SIMD
#undef FILTER_SCALAR

// Indexed by FilterRowKind.
const FilterChain kFilterChains[] = {
    {"filter-brightness", kBrightness}, {"filter-negative", kNegative},     {"filter-threshold", kThreshold},
    {"filter-sepia", kSepia},           {"filter-box-slide", kBoxSlide},    {"filter-box-divide", kBoxDivide},
    {"filter-bilinear", kBilinear},     {"filter-rotate", kRotate},         {"filter-weights-v", kWeightsV},
};
// Checks the number of chains only; their order must be kept in step with FilterRowKind by hand.
static_assert(std::size(kFilterChains) == kFilterRowCount, "one chain per filter row kind");

}  // namespace

std::span<const FilterChain> AllFilterChains() { return kFilterChains; }

void SelectFilterRows() {
  for (int k = 0; k < kFilterRowCount; ++k) {
    // Starts from the last entry, the scalar row, so the pointer is set even if no entry is
    // enabled. These are plain writes, so no other thread may be calling through the table
    // meanwhile.
    FilterRows[k] = kFilterChains[k].rows.back().fn;
    for (const FilterImpl& row : kFilterChains[k].rows)
      if (IsaEnabled(static_cast<Isa>(row.isa))) {
        FilterRows[k] = row.fn;
        // Without this a later, narrower entry would replace the choice.
        break;
      }
  }
}

}  // namespace kavro::gfx
