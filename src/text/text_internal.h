// Shared inside the text module: the coverage cell, the gradient and the
// glyph cache.
#pragma once
#include <cstdint>
#include <vector>

#include "text/text.h"

namespace kavro::text {

// Every context back to its defaults with `font` (releases their faces).
void ResetContexts(int32_t font);
// A ninth context that TEXT_INFO measures with (keeps its face between calls).
TextContext& MeasureContext();

// One glyph reduced to the cell: size x cell height values, row-major. With
// smoothing they are alpha(coverage); without, 255 for ink and 0 for
// background. Rows from valid_rows on sampled outside the bitmap and are
// left as they are on the layer.
struct CoverageCell {
  int32_t width = 0, height = 0, valid_rows = 0;
  bool smoothed = true;
  GlyphMetrics metrics;
  std::vector<uint8_t> alpha;
};

// Reduces the context's bitmap (as RasterizeGlyph left it) into `cell`.
void ReduceBitmap(const TextContext& ctx, CoverageCell* cell);

// The cell of `ch` for the context's settings: from the cache, or
// rasterised and reduced (then cached). Null when the glyph failed.
const CoverageCell* GlyphCell(TextContext& ctx, uint16_t ch);

// The gradient colours of one placed cell (placed width x placed height,
// 0xRRGGBB), for the settings of a context.
struct Gradient {
  int32_t width = 0, height = 0;
  std::vector<uint32_t> colour;
};
void BuildGradient(const TextSettings& s, Gradient* out);

// Composes `cell` at (px, py) of dest with the gradient; false when the
// placed cell does not fit (nothing drawn).
bool StampCell(const CoverageCell& cell, const Gradient& g, const TextSettings& s, int64_t px, int64_t py,
               gfx::LayerRecord* dest);

// The glyph source installed by tests (nullptr: the fonts) and a number that
// changes whenever it does, so cached cells of another source are not reused.
GlyphSource CurrentGlyphSource();
uint32_t GlyphSourceGeneration();

}  // namespace kavro::text
