// Shared set-up of the text tests: a plain layer record to draw into, reports
// captured, and a glyph source that draws a pattern instead of a font.
#pragma once
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/engine_state.h"
#include "common/report.h"
#include "graphics/image.h"
#include "graphics/layers.h"
#include "text/text.h"

namespace kavro::text::testing {

// A layer record of its own (no tree), cleared to `fill` (0xAARRGGBB).
struct TestLayer {
  gfx::LayerRecord rec;
  TestLayer(int32_t w, int32_t h, uint32_t fill = 0) {
    rec.pixels = rec.base = gfx::AllocImage(nullptr, w, h);
    rec.width = w;
    rec.height = h;
    for (int32_t i = 0; i < w * h; ++i) Set(i % w, i / w, fill);
  }
  ~TestLayer() { gfx::FreeImage(rec.base); }
  TestLayer(const TestLayer&) = delete;
  TestLayer& operator=(const TestLayer&) = delete;
  uint32_t At(int32_t x, int32_t y) const {
    const uint8_t* p = rec.pixels + (static_cast<size_t>(y) * rec.width + x) * 4;
    return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
  }
  void Set(int32_t x, int32_t y, uint32_t argb) {
    uint8_t* p = rec.pixels + (static_cast<size_t>(y) * rec.width + x) * 4;
    p[0] = argb & 0xFF;
    p[1] = (argb >> 8) & 0xFF;
    p[2] = (argb >> 16) & 0xFF;
    p[3] = argb >> 24;
  }
  std::vector<uint8_t> Bytes() const {
    return std::vector<uint8_t>(rec.pixels, rec.pixels + static_cast<size_t>(rec.width) * rec.height * 4);
  }
};

// Ink of the injected glyph: a predicate on bitmap pixel (x, y); `scale` is 4
// when smoothing (bitmap pixels per cell pixel), else 1.
using InkPattern = std::function<bool(int x, int y, int scale)>;
inline InkPattern& Ink() {
  static InkPattern p;
  return p;
}
inline void PatternSource(const TextContext& ctx, uint16_t, int32_t, uint8_t* bits, int32_t edge) {
  const int scale = ctx.s.smoothing == 1 ? 4 : 1;
  for (int y = 0; y < edge; ++y)
    for (int x = 0; x < edge; ++x)
      if (Ink() && Ink()(x, y, scale)) bits[y * (edge / 8) + x / 8] &= static_cast<uint8_t>(~(0x80 >> (x % 8)));
}

inline std::vector<int32_t>& Reported() {
  static std::vector<int32_t> r;
  return r;
}

class TextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Reported().clear();
    ReportHandlers h;
    h.report = [](int32_t number, uint8_t, bool, va_list) { Reported().push_back(number); };
    h.message_box = [](const char*, const char*) {};
    old_ = SetReportHandlers(h);
    ClearLastReportedError();
  }
  void TearDown() override {
    SetGlyphSource(nullptr);
    Ink() = nullptr;
    SetGlyphCacheEnabled(true);
    ShutdownText();
    SetReportHandlers(old_);
    StopRequested.store(0);
  }
  ReportHandlers old_;
};

}  // namespace kavro::text::testing
