// SSE2 classification of 64-byte blocks for the CSV and text-line scanners.
#include "commands/text_scan_masks.h"

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>

namespace kavro::commands::scan {

namespace {

inline uint64_t Bits(__m128i eq, int shift) {
  // The mask is widened to 64 bits before the shift because shift reaches 48 for the last 16
  // bytes, more than a 32-bit value allows.
  return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(eq))) << shift;
}

// Bytes in [lo, hi], compared unsigned.
inline __m128i InRange(__m128i v, uint8_t lo, uint8_t hi) {
  // Subtracting lo wraps smaller bytes round to large values, so a saturating subtraction of hi -
  // lo leaves zero only for bytes in range. For 0x81..0x9F, 0x90 becomes 0x0F and then 0, while
  // 0x20 becomes 0x9F and then 0x81.
  __m128i t = _mm_sub_epi8(v, _mm_set1_epi8(static_cast<char>(lo)));
  return _mm_cmpeq_epi8(_mm_subs_epu8(t, _mm_set1_epi8(static_cast<char>(hi - lo))), _mm_setzero_si128());
}

}  // namespace

void ClassifySse2(const uint8_t* block64, BlockMasks* out) {
  BlockMasks m;
  for (int k = 0; k < 4; ++k) {
    // The unaligned load lets block64 start at any address.
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block64 + 16 * k));
    int s = 16 * k;
    m.comma |= Bits(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')), s);
    m.dquote |= Bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), s);
    m.squote |= Bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('\'')), s);
    m.cr |= Bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), s);
    m.lf |= Bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), s);
    m.blank |= Bits(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))), s);
    m.lead |= Bits(_mm_or_si128(InRange(v, 0x81, 0x9F), InRange(v, 0xE0, 0xFC)), s);
  }
  *out = m;
}

}  // namespace kavro::commands::scan

#endif
