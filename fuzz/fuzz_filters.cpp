// Random filter operations on random images: a code or resize kind or
// rotation, a rectangle (possibly outside the image) and parameters, all
// taken from the input. Nothing may read or write outside the buffers; the
// sanitizers watch. Every layer operation runs on the real layer tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdint>
#include <cstring>

#include "common/report.h"
#include "graphics/blend.h"
#include "graphics/filters.h"
#include "graphics/image.h"
#include "graphics/layers.h"
#include "graphics/pixel_workers.h"

using namespace kavro;
using namespace kavro::gfx;

namespace {

// Hands out the input from front to back. Once it runs out, reads give zero instead of failing, so
// even a very short input yields a full set of parameters.
struct Reader {
  const uint8_t* p;
  size_t n;
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(Byte()) << (8 * i);
    return v;
  }
  uint8_t Byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  // Both ends are included and lo must not exceed hi. Range(-60, 60) has 121 values, so a raw 130
  // gives 130 % 121 = 9 and returns -51; exhausted input gives lo.
  int32_t Range(int32_t lo, int32_t hi) { return lo + static_cast<int32_t>(U32() % uint32_t(hi - lo + 1)); }
};

const int kCodes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 19, 20, 21, 22, 23, 24, 27, 28, 30, 38, 39, 40};

// Takes size, pixels, alpha flag and opacity from the reader in that order, so the size decides
// where in the input all later parameters start. Returns nullptr if the node or its image can't be
// made.
LayerNode* MakeLayer(const char* name, Reader& in) {
  LayerNode* n = CreateLayerNode(LayerRoot(), name, false, 1);
  if (!n) return nullptr;
  const int32_t w = in.Range(1, 48), h = in.Range(1, 40);
  if (ReallocLayerImage(LayerOf(n), w, h) != 0) return nullptr;
  uint8_t* px = LayerOf(n)->base;
  // Four bytes per pixel, at most 48 * 40 * 4 = 7680; pixels past the end of the input become
  // zero.
  for (int64_t i = 0; i < int64_t{w} * h * 4; ++i) px[i] = in.Byte();
  LayerOf(n)->has_alpha = in.Byte() & 1;
  LayerOf(n)->opacity = static_cast<int16_t>(in.Range(0, 256));
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    SelectPixelKernels();
    StartPixelWorkers(1, 2, 2);
    std::atexit([] { StopPixelWorkers(); });  // joined before the pool is destroyed
    ReportHandlers quiet;
    quiet.report = [](int32_t, uint8_t, bool, va_list) {};
    quiet.message_box = [](const char*, const char*) {};
    SetReportHandlers(quiet);
    return true;
  }();
  (void)ready;
  Reader in{data, size};
  LayerNode* root = CreateLayerNode(LayerRoot(), "W0", true, 0);
  if (!root) return 0;
  LayerNode* a = MakeLayer("W0/a", in);
  LayerNode* b = MakeLayer("W0/b", in);
  if (a && b) {
    // The destination may be layer a, which is also the source below, so operations also run with
    // both on the same layer.
    LayerNode* dest = (in.Byte() & 1) ? a : b;
    const int32_t x = in.Range(-60, 60), y = in.Range(-60, 60);
    // Zero and negative sizes are intended: x = 10 with w = 0 gives a right edge of 9, left of the
    // start.
    const int32_t w = in.Range(-5, 80), h = in.Range(-5, 80);
    // The cast to signed comes before the remainder, giving -4999..4999.
    int64_t value = static_cast<int32_t>(in.U32()) % 5000;
    const uint8_t extreme = in.Byte();  // now and then the ends of the 64-bit range
    if (extreme == 0xFF) value = INT64_MAX;
    if (extreme == 0xFE) value = INT64_MIN;
    // Filters own two of the nine values, so they're picked twice as often as any other operation.
    switch (in.Byte() % 9) {
      case 0:
      case 1: {
        FilterParams p;
        p.value = value;
        p.fill_type = in.Range(1, 3);
        p.start = extreme == 0xFD ? INT64_MIN : in.Range(-60, 60);
        p.end = extreme == 0xFC ? INT64_MAX : in.Range(-60, 60);
        p.phase = in.Range(-400, 400);
        p.seed = in.U32();
        PasteLayer(kCodes[in.Byte() % (sizeof kCodes / sizeof kCodes[0])], dest, a, IRect{x, y, x + w - 1, y + h - 1}, p);
        break;
      }
      case 2: {
        static const int kKinds[] = {10, 21, 31, 41, 51};
        ResizeRequest q;
        q.kind = kKinds[in.Byte() % 5];
        q.sx100 = extreme == 0xFD ? INT64_MAX : in.Range(-6000, 6000);
        q.sy100 = in.Range(-6000, 6000);
        q.sw100 = extreme == 0xFC ? INT64_MAX : in.Range(-100, 9000);
        q.sh100 = in.Range(-100, 9000);
        q.tw = in.Range(-100, 12000);
        q.th = in.Range(-100, 12000);
        // For these kinds the range shrinks from -100..12000 to -1..120.
        if (q.kind != 21 && q.kind != 41) q.tw /= 100, q.th /= 100;
        q.in_place = in.Byte() & 1;
        q.sharp = in.Byte() & 1;
        ResizeLayer(dest, a, q);
        break;
      }
      case 3: RotateLayer(dest, a, static_cast<int32_t>(in.U32()) % 100000, in.Byte()); break;
      case 4: DrawLayerInto(dest, a, x, y, in.Byte() & 1); break;
      case 5: MixLayers(dest, a, b, x, y, value); break;
      case 6: CompareLayers(dest, a, x, y, in.Byte() & 1); break;
      case 7: TrimLayer(dest, a, in.Range(-1, 256), in.Range(0, 15)); break;
      case 8: CaptureLayerCpu(dest, a); break;
    }
  }
  // Runs even when a layer couldn't be made, so the next input can build the same names afresh.
  ShutdownLayerTree();
  return 0;
}
