// Internal to the filter files: the scalar pieces SIMD rows finish with, and
// the SIMD rows.
#pragma once
#include <cstdint>

#include "graphics/blend_impl.h"
#include "graphics/filters.h"

namespace kavro::gfx::impl {

// Pixels [from, to) of a rotation row.
void RotateSpan(const FilterRow& r, int32_t from, int32_t to);
// Bytes [from, to) of a weighted row.
void WeightsPart(const FilterRow& r, int32_t from, int32_t to);

#if defined(KAVRO_X86_KERNELS)
#define KAVRO_FILTER_ROWS(X) X(Brightness) X(Negative) X(Threshold) X(Sepia) X(BoxSlide) X(BoxDivide) \
  X(Bilinear) X(Rotate) X(WeightsV)
#define KAVRO_DECLARE_FILTER_ROW(name) void name##_sse2(const FilterRow& r); void name##_avx2(const FilterRow& r);
KAVRO_FILTER_ROWS(KAVRO_DECLARE_FILTER_ROW)
#undef KAVRO_DECLARE_FILTER_ROW
#endif

}  // namespace kavro::gfx::impl
