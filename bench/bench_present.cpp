// Presenting figures at full HD on the headless surface: the CPU path's
// full and quarter presents, its scaling rows (one worker, four workers,
// pixman's when built with it) from 1280 x 720, and the GL cases (skipped
// here: the GL path is not built yet). One line per case:
//   case=NAME ms=MS peer=PEER peer_ms=MS ratio=R
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "graphics/pixel_workers.h"
#include "graphics/renderer.h"
#include "platform/display.h"
#include "platform/headless/headless.h"

#if defined(KAVRO_HAVE_PIXMAN)
#include <pixman.h>
#endif

using namespace kavro;

namespace {

// One untimed call comes first, so first-touch costs such as page faults on a fresh buffer stay
// out of the mean. The clock is read only around the whole loop, so reps must be at least 1.
double Ms(const std::function<void()>& f, int reps) {
  f();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) f();
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(t1 - t0).count() / reps;
}

// A peer that was not measured comes in as 0 ms, and the ratio then prints as 0.00 instead of
// dividing by zero.
void Line(const char* name, double ms, const char* peer, double peer_ms) {
  std::printf("case=%s ms=%.3f peer=%s peer_ms=%.3f ratio=%.2f\n", name, ms, peer, peer_ms,
              peer_ms > 0 ? ms / peer_ms : 0.0);
}

// The fixed seed gives the same noise on every run. Rows are packed at w * 4 bytes with no
// padding, which the strides passed below rely on.
std::vector<uint8_t> Image(int32_t w, int32_t h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  std::mt19937 rng(7);
  for (auto& b : px) b = static_cast<uint8_t>(rng());
  return px;
}

}  // namespace

int main() {
  platform::UseHeadless();
  platform::HeadlessPlatform* h = platform::Headless();
  const int32_t W = 1920, H = 1080;
  platform::WindowDesc d{W, H, "bench"};
  h->CreateWindow(0, d);
  std::vector<uint8_t> screen = Image(W, H), copy(screen.size());
  // The floor for a full present: one plain copy of 1920 * 1080 * 4 = 8,294,400 bytes.
  double memcpy_full = Ms([&] { std::memcpy(copy.data(), screen.data(), screen.size()); }, 50);

  platform::PresentOptions o;
  // An untimed present with an empty rectangle list goes first; the timed ones name their
  // rectangle.
  platform::PresentScreen(0, screen.data(), W, H, W * 4, {}, o);
  double full = Ms([&] { platform::PresentScreen(0, screen.data(), W, H, W * 4, {0, 0, W, H}, o); }, 50);
  // 960 x 540 is a quarter of the pixels, so against the full present a ratio near 0.25 means the
  // cost follows the area.
  double quarter = Ms([&] { platform::PresentScreen(0, screen.data(), W, H, W * 4, {0, 0, W / 2, H / 2}, o); }, 50);
  Line("cpu_present_full", full, "memcpy_full", memcpy_full);
  Line("cpu_present_quarter", quarter, "cpu_present_full", full);

  // Scaling from 1280 x 720 into full HD.
  const int32_t gw = 1280, gh = 720;
  std::vector<uint8_t> src = Image(gw, gh), dst(static_cast<size_t>(W) * H * 4);
  // The job covers every column; the row range is passed separately at each call. Strides are in
  // bytes, 5,120 for the source and 7,680 for the destination.
  platform::ScaleJob j;
  j.src = src.data();
  j.src_width = gw;
  j.src_height = gh;
  j.src_stride = gw * 4;
  j.dst = dst.data();
  j.dst_stride = W * 4;
  j.drawn_width = W;
  j.drawn_height = H;
  j.col_first = 0;
  j.col_end = W;
  // These stay 0 in a build without pixman, and Line then prints a ratio of 0.00.
  double peer_bilinear = 0, peer_nearest = 0;
#if defined(KAVRO_HAVE_PIXMAN)
  auto pixman_scale = [&](pixman_filter_t filter) {
    pixman_image_t* s = pixman_image_create_bits(PIXMAN_a8r8g8b8, gw, gh, reinterpret_cast<uint32_t*>(src.data()), gw * 4);
    pixman_image_t* t = pixman_image_create_bits(PIXMAN_a8r8g8b8, W, H, reinterpret_cast<uint32_t*>(dst.data()), W * 4);
    pixman_transform_t tr;
    // pixman's transform maps destination to source, so the factors are 1280 / 1920 = 0.667 and
    // not 1.5.
    pixman_transform_init_scale(&tr, pixman_double_to_fixed(double(gw) / W), pixman_double_to_fixed(double(gh) / H));
    pixman_image_set_transform(s, &tr);
    pixman_image_set_filter(s, filter, nullptr, 0);
    double ms = Ms([&] { pixman_image_composite32(PIXMAN_OP_SRC, s, nullptr, t, 0, 0, 0, 0, 0, 0, W, H); }, 10);
    // The images only wrap src and dst, so dropping them leaves both buffers alive for the
    // engine's turn.
    pixman_image_unref(s);
    pixman_image_unref(t);
    return ms;
  };
  peer_bilinear = pixman_scale(PIXMAN_FILTER_BILINEAR);
  peer_nearest = pixman_scale(PIXMAN_FILTER_NEAREST);
#endif
  for (bool bilinear : {true, false}) {
    j.bilinear = bilinear;
    // With the workers stopped, the row function is called directly on this thread for all 1,080
    // rows. That time is the base of the four-worker row, and the workers stop again before the
    // next filter is measured.
    gfx::StopPixelWorkers();
    double one = Ms([&] { gfx::CpuScaleRows()(j, 0, H); }, 10);
    gfx::StartPixelWorkers(4, 4, 4);
    double four = Ms([&] { gfx::RunScaleOnWorkers(j, 0, H, gfx::CpuScaleRows()); }, 10);
    gfx::StopPixelWorkers();
    Line(bilinear ? "cpu_bilinear" : "cpu_nearest", one, "pixman", bilinear ? peer_bilinear : peer_nearest);
    Line(bilinear ? "cpu_bilinear_4_workers" : "cpu_nearest_4_workers", four, "one_worker", one);
  }
  for (const char* name : {"upload_full", "upload_quarter", "tiles_4096", "gl_nearest", "gl_pass2", "gl_pass3", "handoff"})
    std::printf("case=%s skipped=no-gl\n", name);
  return 0;
}
