// Internal to the kernel files: the scalar pieces that SIMD rows finish their
// rows with, and the SIMD rows themselves.
//
// A "part" piece computes the SIMD formula over bytes [from, to) (a SIMD row
// does the same over the first whole vectors and leaves the rest of
// [0, bytes & ~7) to it); a "tail" piece computes the scalar formula over the
// bytes from bytes & ~7 to the end.
#pragma once
#include <cstdint>

#include "graphics/blend.h"

namespace kavro::gfx::impl {

static inline int32_t SimdBytes(int32_t bytes) { return bytes & ~7; }

void LerpPart(const PixelRow& r, int32_t from, int32_t to, bool sse_set);
void LerpTail(const PixelRow& r, int32_t from, int32_t to);
void AlphaBlendPart(const PixelRow& r, int32_t from, int32_t to);
void AlphaBlendTail(const PixelRow& r, int32_t from, int32_t to);
void AlphaBlendOpacityPart(const PixelRow& r, int32_t from, int32_t to);  // same formula everywhere
void AddPart(const PixelRow& r, int32_t from, int32_t to);
void SubtractPart(const PixelRow& r, int32_t from, int32_t to);
void AddOpacityPart(const PixelRow& r, int32_t from, int32_t to);
void AddOpacityTail(const PixelRow& r, int32_t from, int32_t to);
void MaskBlendPart(const PixelRow& r, int32_t from, int32_t to);     // variant 2 mode 0, table weights
void MaskAlphaBlendPart(const PixelRow& r, int32_t from, int32_t to);  // variant 3 mode 0
void MaskBlendFullPart(const PixelRow& r, int32_t from, int32_t to);
void MaskBlendFullTail(const PixelRow& r, int32_t from, int32_t to);
void MultiplyPart(const PixelRow& r, int32_t from, int32_t to);
void CopyTail(const PixelRow& r, int32_t from);
// Box average of bytes from..to of a row.
void BoxAveragePart(const PixelRow& r, int32_t from, int32_t to);
// True when dst overlaps the bytes a box average reads from src or src2; the
// SIMD rows then leave the whole row to the scalar piece.
bool BoxRowsOverlap(const PixelRow& r);
// The same two for the halving box (each output pixel from two source pixels).
void BoxHalvePart(const PixelRow& r, int32_t from, int32_t to);
bool BoxHalveRowsOverlap(const PixelRow& r);  // memmove of bytes [from, bytes)
void TableModePart(const PixelRow& r, int32_t from, int32_t to, int mode);  // F from the mode table
// Variant 0 with opacity and variant 1 (full or with opacity) of any mode but 0.
void OpacityModePart(const PixelRow& r, int32_t from, int32_t to, int mode);
void AlphaModePart(const PixelRow& r, int32_t from, int32_t to, int mode, bool full);

// The modes whose F has a SIMD form, for the opacity and alpha rows.
#define KAVRO_SIMD_MODES(X) X(1) X(2) X(3) X(5) X(6) X(7) X(8) X(9) X(13) X(17) X(18)

#if defined(__x86_64__) || defined(__i386__)
#define KAVRO_X86_KERNELS 1
void LerpMmxSet_sse2(const PixelRow& r);
void LerpSseSet_sse2(const PixelRow& r);
void AlphaBlend_sse2(const PixelRow& r);
void AlphaBlendOpacity_sse2(const PixelRow& r);
void Add_sse2(const PixelRow& r);
void Subtract_sse2(const PixelRow& r);
void AddOpacity_sse2(const PixelRow& r);
void MaskBlend_sse2(const PixelRow& r);
void Multiply_sse2(const PixelRow& r);
void MaskBlendFull_sse2(const PixelRow& r);
void Copy_sse2(const PixelRow& r);
void BoxAverage_sse2(const PixelRow& r);
void BoxHalve_sse2(const PixelRow& r);
#define KAVRO_DECLARE_MODE_ROWS_SSE2(M)                   \
  void Mode##M##Opacity_sse2(const PixelRow& r);          \
  void Mode##M##Alpha_sse2(const PixelRow& r);            \
  void Mode##M##AlphaOpacity_sse2(const PixelRow& r);
KAVRO_SIMD_MODES(KAVRO_DECLARE_MODE_ROWS_SSE2)
#undef KAVRO_DECLARE_MODE_ROWS_SSE2
void Screen_sse2(const PixelRow& r);
void Lighten_sse2(const PixelRow& r);
void Darken_sse2(const PixelRow& r);
void Difference_sse2(const PixelRow& r);
void Exclusion_sse2(const PixelRow& r);
void LinearBurn_sse2(const PixelRow& r);
void LinearLight_sse2(const PixelRow& r);
void PinLight_sse2(const PixelRow& r);

void LerpMmxSet_avx2(const PixelRow& r);
void LerpSseSet_avx2(const PixelRow& r);
void AlphaBlend_avx2(const PixelRow& r);
void AlphaBlendOpacity_avx2(const PixelRow& r);
void Add_avx2(const PixelRow& r);
void Subtract_avx2(const PixelRow& r);
void AddOpacity_avx2(const PixelRow& r);
void MaskBlend_avx2(const PixelRow& r);
void Multiply_avx2(const PixelRow& r);
void MaskBlendFull_avx2(const PixelRow& r);
void MaskAlphaBlend_avx2(const PixelRow& r);
void Copy_avx2(const PixelRow& r);
void BoxAverage_avx2(const PixelRow& r);
#define KAVRO_DECLARE_MODE_ROWS_AVX2(M)                   \
  void Mode##M##Opacity_avx2(const PixelRow& r);          \
  void Mode##M##Alpha_avx2(const PixelRow& r);            \
  void Mode##M##AlphaOpacity_avx2(const PixelRow& r);
KAVRO_SIMD_MODES(KAVRO_DECLARE_MODE_ROWS_AVX2)
#undef KAVRO_DECLARE_MODE_ROWS_AVX2
void Screen_avx2(const PixelRow& r);
void Lighten_avx2(const PixelRow& r);
void Darken_avx2(const PixelRow& r);
void Difference_avx2(const PixelRow& r);
void Exclusion_avx2(const PixelRow& r);
void LinearBurn_avx2(const PixelRow& r);
void LinearLight_avx2(const PixelRow& r);
void PinLight_avx2(const PixelRow& r);
#endif

}  // namespace kavro::gfx::impl
