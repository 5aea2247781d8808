// Internal: the scalar rows (the last row of every kernel chain).
#pragma once
#include "graphics/blend.h"

namespace kavro::gfx::scalar {

void ZeroFill(const PixelRow& r);
void ColorFill(const PixelRow& r);
void ColorFillKeepAlpha(const PixelRow& r);
void Copy(const PixelRow& r);
void LerpMmxSet(const PixelRow& r);
void LerpSseSet(const PixelRow& r);
void AlphaBlend(const PixelRow& r);
void AlphaBlendOpacity(const PixelRow& r);
void MaskBlend(const PixelRow& r);
void MaskBlendFull(const PixelRow& r);
void MaskAlphaBlend(const PixelRow& r);
void Add(const PixelRow& r);
void AddOpacity(const PixelRow& r);
void AddAlpha(const PixelRow& r);
void AddAlphaOpacity(const PixelRow& r);
void Subtract(const PixelRow& r);
void SubtractOpacity(const PixelRow& r);
void SubtractAlpha(const PixelRow& r);
void SubtractAlphaOpacity(const PixelRow& r);
void Multiply(const PixelRow& r);
void MultiplyOpacity(const PixelRow& r);
void Over(const PixelRow& r);
void OverOpacity(const PixelRow& r);
void OverFade(const PixelRow& r);
void OverFadeOpacity(const PixelRow& r);
void Screen(const PixelRow& r);       // variant 0 at full opacity, modes 5..9, 13, 17, 18
void Lighten(const PixelRow& r);
void Darken(const PixelRow& r);
void Difference(const PixelRow& r);
void Exclusion(const PixelRow& r);
void LinearBurn(const PixelRow& r);
void LinearLight(const PixelRow& r);
void PinLight(const PixelRow& r);
// Variant 0 with opacity and variant 1 in both slots, by mode (see KAVRO_SIMD_MODES).
#define KAVRO_DECLARE_SCALAR_MODE_ROWS(M)          \
  void Mode##M##Opacity(const PixelRow& r);        \
  void Mode##M##Alpha(const PixelRow& r);          \
  void Mode##M##AlphaOpacity(const PixelRow& r);
KAVRO_DECLARE_SCALAR_MODE_ROWS(1) KAVRO_DECLARE_SCALAR_MODE_ROWS(2) KAVRO_DECLARE_SCALAR_MODE_ROWS(3)
KAVRO_DECLARE_SCALAR_MODE_ROWS(5) KAVRO_DECLARE_SCALAR_MODE_ROWS(6) KAVRO_DECLARE_SCALAR_MODE_ROWS(7)
KAVRO_DECLARE_SCALAR_MODE_ROWS(8) KAVRO_DECLARE_SCALAR_MODE_ROWS(9) KAVRO_DECLARE_SCALAR_MODE_ROWS(13)
KAVRO_DECLARE_SCALAR_MODE_ROWS(17) KAVRO_DECLARE_SCALAR_MODE_ROWS(18)
#undef KAVRO_DECLARE_SCALAR_MODE_ROWS
void BoxAverage(const PixelRow& r);
void BoxHalve(const PixelRow& r);

// [mode][variant][slot] rows for the modes without a kernel-table entry;
// null where PixelKernels supplies the row.
extern const RowKernel kModeRows[kBlendModeSlots][4][2];

}  // namespace kavro::gfx::scalar
