// The byte classes of one 64-byte block, as the CSV and text-line scanners
// use them; filled by the SSE2 or AVX2 classifier. (Kept apart from the
// scanners so that the AVX2 file compiles nothing else.)
#pragma once
#include <cstdint>

namespace kavro::commands::scan {

// Bit i describes byte i of a 64-byte block.
struct BlockMasks {
  uint64_t comma = 0, dquote = 0, squote = 0, cr = 0, lf = 0;
  uint64_t blank = 0;  // space or tab
  uint64_t lead = 0;   // 0x81..0x9F or 0xE0..0xFC (a lead byte unless it is itself a trail)
};
// Defined only on x86 builds; called only when the processor has the set.
void ClassifySse2(const uint8_t* block64, BlockMasks* out);
void ClassifyAvx2(const uint8_t* block64, BlockMasks* out);

}  // namespace kavro::commands::scan
