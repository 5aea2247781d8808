// Composition throughput on a 1920 x 1080 screen. Prints one line per figure:
//   scene=NAME workers=N ms=MS_PER_FRAME mpix=MEGAPIXELS_PER_SECOND
// where mpix counts the layer pixels composed per second (layers x screen
// pixels / time). The pixman scene composes the same layers as "alpha" with
// PIXMAN_OP_OVER on premultiplied copies; "memcpy" is one copy of the screen.
// Never fails; figures only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/engine_state.h"
#include "common/report.h"
#include "graphics/blend.h"
#include "graphics/layers.h"
#include "graphics/pixel_workers.h"

#if defined(KAVRO_HAVE_PIXMAN)
#include <pixman.h>
#endif

using namespace kavro;
using namespace kavro::gfx;

namespace {

constexpr int kW = 1920, kH = 1080;
constexpr double kScreenPixels = double{kW} * kH;

using Clock = std::chrono::steady_clock;

// Runs fn repeatedly for about 0.4 s (at least 5 times) after one warm-up
// call and returns the mean milliseconds per call.
double TimeMs(const std::function<void()>& fn) {
  fn();
  int runs = 0;
  auto start = Clock::now();
  double elapsed = 0;
  do {
    fn();
    ++runs;
    elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  } while (runs < 5 || elapsed < 400.0);
  return elapsed / runs;
}

void Print(const char* scene, int workers, double ms, int layers) {
  double mpix = layers * kScreenPixels / (ms / 1000.0) / 1e6;
  std::printf("scene=%s workers=%d ms=%.3f mpix=%.1f\n", scene, workers, ms, mpix);
  std::fflush(stdout);
}

void FillRandom(LayerRecord* r, std::mt19937& rng, bool alpha) {
  const int64_t n = int64_t{r->width} * r->height * 4;
  for (int64_t i = 0; i < n; i += 4) {
    uint32_t v = rng();
    std::memcpy(r->base + i, &v, 4);
    if (!alpha) r->base[i + 3] = 255;
  }
}

struct Scene {
  const char* name;
  int layers;  // layers whose pixels are composed per frame
  void (*setup)(LayerNode* screen, std::mt19937& rng);
};

LayerNode* AddLayer(LayerNode* screen, const std::string& name, int64_t prio, std::mt19937& rng, bool alpha) {
  LayerNode* n = CreateLayerNode(screen, name, false, prio);
  LayerRecord* r = LayerOf(n);
  ReallocLayerImage(r, kW, kH);
  FillRandom(r, rng, alpha);
  r->has_alpha = alpha ? 1 : 0;
  return n;
}

const Scene kScenes[] = {
    {"opaque", 8,
     [](LayerNode* s, std::mt19937& rng) {
       // One pixel to the right, so no layer covers the screen and occlusion leaves all eight drawn.
       for (int i = 0; i < 8; ++i) LayerOf(AddLayer(s, "o" + std::to_string(i), i, rng, false))->x = 1;
     }},
    {"alpha", 8,
     [](LayerNode* s, std::mt19937& rng) {
       for (int i = 0; i < 8; ++i) AddLayer(s, "a" + std::to_string(i), i, rng, true);
     }},
    {"alpha-opacity", 8,
     [](LayerNode* s, std::mt19937& rng) {
       for (int i = 0; i < 8; ++i) LayerOf(AddLayer(s, "a" + std::to_string(i), i, rng, true))->opacity = 128;
     }},
    {"mask", 8,
     [](LayerNode* s, std::mt19937& rng) {
       LayerNode* m = AddLayer(s, "mask", -1, rng, false);
       LayerOf(m)->visible = 0;
       for (int i = 0; i < 8; ++i) {
         LayerRecord* r = LayerOf(AddLayer(s, "k" + std::to_string(i), i, rng, false));
         std::strcpy(r->mask_name, "W0/mask");
         r->mask_value = 128;
         r->mask_softness = 64;
         r->x = 1;
       }
     }},
    {"modes", kBlendModeCount,
     [](LayerNode* s, std::mt19937& rng) {
       for (int m = 0; m < kBlendModeCount; ++m)
         LayerOf(AddLayer(s, "m" + std::to_string(m), m, rng, false))->blend_mode = static_cast<int8_t>(m);
     }},
};

#if defined(KAVRO_HAVE_PIXMAN)
void PixmanAlpha() {
  std::mt19937 rng(1);
  std::vector<std::vector<uint32_t>> layers(8, std::vector<uint32_t>(size_t{kW} * kH));
  std::vector<pixman_image_t*> images;
  for (auto& l : layers) {
    for (auto& px : l) {
      uint32_t v = rng();
      uint32_t a = v >> 24;
      uint32_t r = ((v >> 16) & 0xFF) * a / 255, g = ((v >> 8) & 0xFF) * a / 255, b = (v & 0xFF) * a / 255;
      px = (a << 24) | (r << 16) | (g << 8) | b;  // premultiplied copy
    }
    images.push_back(pixman_image_create_bits(PIXMAN_a8r8g8b8, kW, kH, l.data(), kW * 4));
  }
  std::vector<uint32_t> screen(size_t{kW} * kH);
  pixman_image_t* dst = pixman_image_create_bits(PIXMAN_a8r8g8b8, kW, kH, screen.data(), kW * 4);
  double ms = TimeMs([&] {
    std::memset(screen.data(), 0, screen.size() * 4);
    for (auto* img : images) pixman_image_composite32(PIXMAN_OP_OVER, img, nullptr, dst, 0, 0, 0, 0, 0, 0, kW, kH);
  });
  Print("pixman-alpha", 1, ms, 8);
  pixman_image_unref(dst);
  for (auto* img : images) pixman_image_unref(img);
}
#endif

}  // namespace

// An optional argument limits the run to the scenes whose names contain it.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  auto wanted = [&](const char* name) { return only.empty() || std::string(name).find(only) != std::string::npos; };
  SelectPixelKernels();
  SetComposeThroughWindow(false);
  std::printf("# kernels level %d, AVX2 %s, SSE2 %s; mpix = layer pixels composed per second\n", PixelKernelLevel(),
              IsaEnabled(Isa::kAvx2) ? "on" : "off", IsaEnabled(Isa::kSse2) ? "on" : "off");
  for (const Scene& scene : kScenes) {
    if (!wanted(scene.name)) continue;
    std::mt19937 rng(1);
    LayerRecord* screen = CreateSizedLayer("W0", kW, kH, 0);
    if (!screen) return 0;
    LayerNode* node = FindLayer(LayerRoot(), "W0", 1);
    scene.setup(node, rng);
    for (int workers : {1, 4}) {
      StartPixelWorkers(1, 4, workers);
      double ms = TimeMs([&] { ComposeLayerFull(node); });
      Print(scene.name, workers, ms, scene.layers);
    }
    StopPixelWorkers();
    ShutdownLayerTree();
  }
#if defined(KAVRO_HAVE_PIXMAN)
  if (wanted("pixman-alpha")) PixmanAlpha();
#else
  std::printf("# pixman not found: no pixman-alpha figure\n");
#endif
  if (!wanted("memcpy")) return 0;
  std::vector<uint8_t> a(size_t{kW} * kH * 4, 1), b(size_t{kW} * kH * 4);
  double ms = TimeMs([&] {
    std::memcpy(b.data(), a.data(), a.size());
    a[0] = b[1];
  });
  Print("memcpy", 1, ms, 1);
  return 0;
}
