#include "components/theora/yuv_convert.h"

namespace kavro::components {
namespace {

inline uint8_t Clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

}  // namespace

void YuvToBgraRow(const uint8_t* y, const uint8_t* u, const uint8_t* v, int chroma_x0, int chroma_shift_x,
                  int width, bool full_range, uint8_t* out) {
  // Limited range scales luma by 255/219 (298/256) and chroma by 255/224;
  // full range keeps luma and uses the unscaled chroma factors.
  const int ky = full_range ? 256 : 298, y0 = full_range ? 0 : 16;
  const int krv = full_range ? 359 : 409, kgu = full_range ? 88 : 100, kgv = full_range ? 183 : 208,
            kbu = full_range ? 454 : 516;
  for (int x = 0; x < width; ++x) {
    const int c = (chroma_x0 + x) >> chroma_shift_x;
    const int l = ky * (y[x] - y0) + 128;
    const int d = u[c] - 128, e = v[c] - 128;
    out[4 * x + 0] = Clamp8((l + kbu * d) >> 8);
    out[4 * x + 1] = Clamp8((l - kgu * d - kgv * e) >> 8);
    out[4 * x + 2] = Clamp8((l + krv * e) >> 8);
    out[4 * x + 3] = 255;
  }
}

}  // namespace kavro::components
