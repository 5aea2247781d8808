// Image filter throughput on a 1920 x 1080 image, at 1 and 4 workers, next
// to pixman doing a comparable job. One line per figure:
//   bench=filters op=OP workers=N ms=MS peer=NAME peer_ms=MS ratio=R
// ratio = ms / peer_ms. Never fails; figures only.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "graphics/blend.h"
#include "graphics/filters.h"
#include "graphics/pixel_workers.h"

#if defined(KAVRO_HAVE_PIXMAN)
#include <pixman.h>
#endif

using namespace kavro::gfx;

namespace {

constexpr int kW = 1920, kH = 1080;
using Clock = std::chrono::steady_clock;

// Returns the mean milliseconds per call after one untimed warm-up call. Both limits must be met
// before it stops: a 100 ms job passes 300 ms after three runs but still does five, while a 1 ms
// job runs about 300 times.
double TimeMs(const std::function<void()>& fn) {
  fn();
  int runs = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    fn();
    ++runs;
    elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  } while (runs < 5 || elapsed < 300.0);
  return elapsed / runs;
}

// Source and destination shared by the engine's filters; main sizes both and fills the source
// before anything is timed. The pixman functions read the same source but write to buffers of
// their own.
std::vector<uint8_t> g_src;
std::vector<uint8_t> g_dst;

#if defined(KAVRO_HAVE_PIXMAN)
// The pixman image only points at the vector's memory, so the vector must neither be resized nor
// destroyed while the image is in use. The last argument is the row length in bytes.
pixman_image_t* Wrap(std::vector<uint8_t>& px, int w, int h) {
  return pixman_image_create_bits(PIXMAN_a8r8g8b8, w, h, reinterpret_cast<uint32_t*>(px.data()), w * 4);
}

// Times pixman scaling the first sw x sh pixels of the source, read as tightly packed rows, to dw
// x dh.
double PixmanScale(int sw, int sh, int dw, int dh, bool lanczos) {
  std::vector<uint8_t> out(size_t(dw) * dh * 4);
  pixman_image_t* s = Wrap(g_src, sw, sh);
  pixman_image_t* d = Wrap(out, dw, dh);
  pixman_transform_t t;
  // pixman's transform maps destination coordinates back to the source, so the factor is source
  // over destination: 1920 / 1280 = 1.5 when shrinking and 1280 / 1920 = 0.667 when enlarging.
  pixman_transform_init_scale(&t, pixman_double_to_fixed(double(sw) / dw), pixman_double_to_fixed(double(sh) / dh));
  pixman_image_set_transform(s, &t);
  int n = 0;
  pixman_fixed_t* params = nullptr;
  if (lanczos) {
    // Builds the filter table for the same scale factors and sets n to its number of values. The
    // two final 4s are subpixel bits, giving 16 phases on each axis.
    params = pixman_filter_create_separable_convolution(&n, pixman_double_to_fixed(double(sw) / dw),
                                                        pixman_double_to_fixed(double(sh) / dh), PIXMAN_KERNEL_LANCZOS2,
                                                        PIXMAN_KERNEL_LANCZOS2, PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX, 4, 4);
    pixman_image_set_filter(s, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, n);
  } else {
    pixman_image_set_filter(s, PIXMAN_FILTER_BILINEAR, nullptr, 0);
  }
  // PIXMAN_OP_SRC replaces the destination without blending, so the random alpha values do not
  // turn this into a blending test.
  const double ms = TimeMs([&] { pixman_image_composite32(PIXMAN_OP_SRC, s, nullptr, d, 0, 0, 0, 0, 0, 0, dw, dh); });
  // The table belongs to the caller. In the bilinear case the pointer is still null, which free
  // accepts.
  free(params);
  pixman_image_unref(s);
  pixman_image_unref(d);
  return ms;
}

double PixmanRotate(double degrees) {
  std::vector<uint8_t> out(size_t(kW) * kH * 4);
  pixman_image_t* s = Wrap(g_src, kW, kH);
  pixman_image_t* d = Wrap(out, kW, kH);
  pixman_transform_t t;
  pixman_transform_init_identity(&t);
  // Rotation turns about the origin, so the image centre (960, 540) is moved there first and moved
  // back afterwards. Changing the order of these three steps would swing the picture out of the
  // frame.
  pixman_transform_translate(&t, nullptr, pixman_int_to_fixed(-kW / 2), pixman_int_to_fixed(-kH / 2));
  const double rad = degrees * M_PI / 180;
  pixman_transform_rotate(&t, nullptr, pixman_double_to_fixed(std::cos(rad)), pixman_double_to_fixed(std::sin(rad)));
  pixman_transform_translate(&t, nullptr, pixman_int_to_fixed(kW / 2), pixman_int_to_fixed(kH / 2));
  pixman_image_set_transform(s, &t);
  // Nearest sampling reads one source pixel for each destination pixel, with no interpolation.
  pixman_image_set_filter(s, PIXMAN_FILTER_NEAREST, nullptr, 0);
  const double ms = TimeMs([&] { pixman_image_composite32(PIXMAN_OP_SRC, s, nullptr, d, 0, 0, 0, 0, 0, 0, kW, kH); });
  pixman_image_unref(s);
  pixman_image_unref(d);
  return ms;
}

// A 17 x 17 box as pixman's separable convolution (17 taps each way, no
// subpixel phases).
double PixmanBox17() {
  std::vector<uint8_t> out(size_t(kW) * kH * 4);
  pixman_image_t* s = Wrap(g_src, kW, kH);
  pixman_image_t* d = Wrap(out, kW, kH);
  // Holds 4 header values and 17 weights for each axis, 38 in all. Everything is filled with 1/17
  // and the header is then overwritten. In 16.16 fixed point a weight is 3855, so 17 of them add
  // up to 65535, just under 1.0.
  std::vector<pixman_fixed_t> params(4 + 17 + 17, pixman_double_to_fixed(1.0 / 17));
  params[0] = pixman_int_to_fixed(17);
  params[1] = pixman_int_to_fixed(17);
  // Zero phase bits on each axis mean a single set of weights, which is why 17 values per axis are
  // enough.
  params[2] = 0;
  params[3] = 0;
  pixman_image_set_filter(s, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params.data(), static_cast<int>(params.size()));
  const double ms = TimeMs([&] { pixman_image_composite32(PIXMAN_OP_SRC, s, nullptr, d, 0, 0, 0, 0, 0, 0, kW, kH); });
  pixman_image_unref(s);
  pixman_image_unref(d);
  return ms;
}
#endif

// A peer time of 0 means that no peer was measured; the ratio is then printed as 0.000 instead of
// dividing by zero.
void Line(const char* op, int workers, double ms, const char* peer, double peer_ms) {
  std::printf("bench=filters op=%s workers=%d ms=%.3f peer=%s peer_ms=%.3f ratio=%.3f\n", op, workers, ms, peer, peer_ms,
              peer_ms > 0 ? ms / peer_ms : 0.0);
  std::fflush(stdout);
}

// Source sizes are always passed in hundredths of a pixel, but target sizes only for kinds 21 and
// 41: a width of 1280 becomes 128000 for kind 21 and stays 1280 for kind 51. The real pixel sizes
// go to ResizePixels separately.
double Resize(int kind, int sw, int sh, int dw, int dh) {
  ResizeRequest q;
  q.kind = kind;
  q.sw100 = int64_t{sw} * 100;
  q.sh100 = int64_t{sh} * 100;
  const bool hundredths = kind == 21 || kind == 41;
  q.tw = hundredths ? int64_t{dw} * 100 : dw;
  q.th = hundredths ? int64_t{dh} * 100 : dh;
  return TimeMs([&] { ResizePixels(g_src.data(), sw, sh, q, g_dst.data(), dw, dh); });
}

double Blur(int r) {
  FilterParams p;
  p.value = r;
  // The rectangle's last two values are the last column and row, hence the minus one to cover the
  // full image.
  return TimeMs([&] { FilterPixels(5, g_src.data(), kW, kH, IRect{0, 0, kW - 1, kH - 1}, true, g_dst.data(), p); });
}

}  // namespace

int main() {
  // Comes before the first filter call so that all figures use the same choice of kernels.
  SelectPixelKernels();
  std::mt19937 rng(7);
  g_src.resize(size_t(kW) * kH * 4 + 64);
  g_dst.resize(size_t(kW) * kH * 4 * 2 + 64);
  // A fixed seed gives the same noise image in every run, alpha bytes included. It must be ready
  // before the pixman timings below, which read it.
  for (auto& b : g_src) b = static_cast<uint8_t>(rng());
  double peer_down = 0, peer_up = 0, peer_lanczos = 0, peer_rotate = 0, peer_box = 0;
  const char* peer = "none";
#if defined(KAVRO_HAVE_PIXMAN)
  peer = "pixman";
  // The pixman times are taken once and reused for both worker counts, so a ratio at 4 workers
  // sets four workers against the same peer time as the ratio at 1.
  peer_down = PixmanScale(kW, kH, 1280, 720, false);
  peer_up = PixmanScale(1280, 720, kW, kH, false);
  peer_lanczos = PixmanScale(kW, kH, 1280, 720, true);
  peer_rotate = PixmanRotate(30);
  peer_box = PixmanBox17();
#endif
  for (int workers : {1, 4}) {
    StartPixelWorkers(1, workers, workers);
    Line("resize21-down", workers, Resize(21, kW, kH, 1280, 720), peer, peer_down);
    Line("resize21-up", workers, Resize(21, 1280, 720, kW, kH), peer, peer_up);
    Line("resize51-down", workers, Resize(51, kW, kH, 1280, 720), peer, peer_lanczos);
    Line("rotate30", workers,
         TimeMs([&] { RotatePixels(g_src.data(), kW, kH, 30, 0, g_dst.data()); }), peer, peer_rotate);
    // All three blur radii are held against the one 17 x 17 box time, so the growth of the ratio
    // from r2 to r64 shows how the engine's own cost changes with the radius.
    Line("blur5-r2", workers, Blur(2), peer, peer_box);
    Line("blur5-r8", workers, Blur(8), peer, peer_box);
    Line("blur5-r64", workers, Blur(64), peer, peer_box);
  }
  StopPixelWorkers();
  return 0;
}
