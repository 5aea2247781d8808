// AVX2 classification of 64-byte blocks for the CSV and text-line scanners
// (built with -mavx2; called only when the processor has AVX2).
#include "commands/text_scan_masks.h"

#if defined(__AVX2__)
#include <immintrin.h>

namespace kavro::commands::scan {

namespace {

// Turns 64 bytes into one bit mask per byte class, with bit i standing for byte i. ClassifyAvx2
// compares two 32-byte halves, and Bits packs each result and shifts the second half up by 32, so
// byte 40 lands in bit 40. The lead mask holds candidates only, since trail bytes can fall in the
// same ranges.
inline uint64_t Bits(__m256i eq, int shift) {
  return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(eq))) << shift;
}

// Unsigned range test: subtracting lo wraps smaller bytes to large values, and the saturating
// subtraction leaves zero only for 0 to hi - lo.
inline __m256i InRange(__m256i v, uint8_t lo, uint8_t hi) {
  __m256i t = _mm256_sub_epi8(v, _mm256_set1_epi8(static_cast<char>(lo)));
  return _mm256_cmpeq_epi8(_mm256_subs_epu8(t, _mm256_set1_epi8(static_cast<char>(hi - lo))), _mm256_setzero_si256());
}

}  // namespace

void ClassifyAvx2(const uint8_t* block64, BlockMasks* out) {
  BlockMasks m;
  for (int k = 0; k < 2; ++k) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block64 + 32 * k));
    int s = 32 * k;
    m.comma |= Bits(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(',')), s);
    m.dquote |= Bits(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')), s);
    m.squote |= Bits(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\'')), s);
    m.cr |= Bits(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r')), s);
    m.lf |= Bits(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n')), s);
    m.blank |= Bits(_mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(' ')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\t'))), s);
    m.lead |= Bits(_mm256_or_si256(InRange(v, 0x81, 0x9F), InRange(v, 0xE0, 0xFC)), s);
  }
  *out = m;
}

}  // namespace kavro::commands::scan

#endif
