// Shared set-up of the layer tests: kernels chosen, reports captured, and a
// fresh layer tree for every test.
#pragma once
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/engine_state.h"
#include "common/report.h"
#include "graphics/blend.h"
#include "graphics/image.h"
#include "graphics/layers.h"
#include "graphics/pixel_workers.h"

namespace kavro::gfx::testing {

struct Reports {
  std::vector<int32_t> numbers;
  std::vector<std::string> boxes;
};
inline Reports& Captured() {
  static Reports r;
  return r;
}

class LayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SelectPixelKernels();
    Captured() = Reports{};
    ReportHandlers h;
    h.report = [](int32_t number, uint8_t, bool, va_list) { Captured().numbers.push_back(number); };
    h.message_box = [](const char*, const char* text) { Captured().boxes.push_back(text); };
    old_ = SetReportHandlers(h);
    ClearLastReportedError();
  }
  void TearDown() override {
    ShutdownLayerTree();
    SetReportHandlers(old_);
    StopRequested.store(0);
  }

  // A container of w x h below parent (or the root) at (x, y).
  LayerNode* Group(LayerNode* parent, const char* name, int w, int h, int64_t x = 0, int64_t y = 0, int64_t prio = 0) {
    LayerNode* n = CreateLayerNode(parent ? parent : LayerRoot(), name, true, prio);
    EXPECT_NE(n, nullptr);
    EXPECT_EQ(ReallocLayerImage(LayerOf(n), w, h), 0);
    LayerOf(n)->x = x;
    LayerOf(n)->y = y;
    return n;
  }
  // A leaf of w x h filled with one 0xAARRGGBB colour.
  LayerNode* Leaf(LayerNode* parent, const char* name, int w, int h, int64_t x, int64_t y, uint32_t argb,
                  int64_t prio = 0) {
    LayerNode* n = CreateLayerNode(parent, name, false, prio);
    EXPECT_NE(n, nullptr);
    LayerRecord* r = LayerOf(n);
    EXPECT_EQ(ReallocLayerImage(r, w, h), 0);
    r->x = x;
    r->y = y;
    Fill(r, argb);
    InvalidateLayer(n);
    return n;
  }
  static void Fill(LayerRecord* r, uint32_t argb) {
    for (int64_t i = 0; i < int64_t{r->width} * r->height; ++i) Put(r->base + i * 4, argb);
  }
  static void Put(uint8_t* p, uint32_t argb) {
    p[0] = static_cast<uint8_t>(argb);
    p[1] = static_cast<uint8_t>(argb >> 8);
    p[2] = static_cast<uint8_t>(argb >> 16);
    p[3] = static_cast<uint8_t>(argb >> 24);
  }
  static uint32_t At(const LayerRecord* r, int x, int y) {
    const uint8_t* p = r->base + (int64_t{y} * r->width + x) * 4;
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
  }

  // Compares two images of w x h; on a difference writes both and a diff
  // (white where they differ) as PNG files into the build folder.
  static bool SameImage(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, int w, int h,
                        const std::string& name) {
    if (got == want) return true;
    std::vector<uint8_t> diff(got.size(), 0);
    for (size_t i = 0; i + 4 <= got.size() && i + 4 <= want.size(); i += 4)
      if (std::memcmp(&got[i], &want[i], 4) != 0) diff[i] = diff[i + 1] = diff[i + 2] = diff[i + 3] = 255;
    const std::string base = std::string(KAVRO_BINARY_DIR) + "/graphics-" + name;
    WritePng(base + "-actual.png", ImageView{got.data(), w, h});
    WritePng(base + "-expected.png", ImageView{want.data(), w, h});
    WritePng(base + "-diff.png", ImageView{diff.data(), w, h});
    ADD_FAILURE() << name << ": images differ; see " << base << "-{actual,expected,diff}.png";
    return false;
  }

  ReportHandlers old_;
};

}  // namespace kavro::gfx::testing
