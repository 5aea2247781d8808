// YUV to BGRA, BT.601 in integers: limited range (Y 16..235, chroma
// 16..240) or full range, for 4:2:0, 4:2:2 and 4:4:4 pictures.
#pragma once
#include <cstdint>

namespace kavro::components {

// One row of `width` pixels: y points at the row's first luma sample, which
// is column `chroma_x0` of its frame (the picture's left edge); u and v point
// at the start (column 0) of the chroma rows of that line, one sample per
// `1 << chroma_shift_x` luma columns (shift 0 or 1). Writes B, G, R, 255.
void YuvToBgraRow(const uint8_t* y, const uint8_t* u, const uint8_t* v, int chroma_x0, int chroma_shift_x,
                  int width, bool full_range, uint8_t* out);

}  // namespace kavro::components
