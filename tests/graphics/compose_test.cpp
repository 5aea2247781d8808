// The compositor: drawing order, occlusion, incremental rectangles, pure
// groups, masks, the derived buffer and the worker count.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "graphics/image.h"
#include "layer_fixture.h"

using namespace kavro;
using namespace kavro::gfx;
using kavro::gfx::testing::Captured;
using kavro::gfx::testing::LayerTest;

namespace {

// The full-opacity alpha blend: pixels of the SIMD part blend all four bytes,
// the odd last pixel of a row blends the colour bytes only.
uint32_t AlphaSimd(uint32_t d, uint32_t s) {
  uint32_t out = 0;
  int al = static_cast<int>(s >> 24);
  for (int sh = 0; sh < 32; sh += 8) {
    int dc = (d >> sh) & 0xFF, sc = (s >> sh) & 0xFF;
    // The weights 256 - al and al + 1 sum to 257, so the largest sum, 255 * 257 = 65535, still
    // fits a byte after the shift. A 0xFF over 0x10 with al = 128 gives (16 * 128 + 255 * 129) >>
    // 8 = 136.
    out |= static_cast<uint32_t>((dc * (256 - al) + sc * (al + 1)) >> 8) << sh;
  }
  return out;
}
// Keeps the destination alpha and scales the signed difference instead, which can round one lower
// than AlphaSimd: with alpha 128, 0 over 255 gives 255 + ((-255 * 129) >> 8) = 126 here but (255 *
// 128) >> 8 = 127 there. A test with alpha therefore has to know which pixels of a drawn row
// belong to which part.
uint32_t AlphaTail(uint32_t d, uint32_t s) {
  uint32_t out = d & 0xFF000000u;
  int b = static_cast<int>(s >> 24) + 1;
  for (int sh = 0; sh < 24; sh += 8) {
    int dc = (d >> sh) & 0xFF, sc = (s >> sh) & 0xFF;
    out |= static_cast<uint32_t>((dc + (((sc - dc) * b) >> 8)) & 0xFF) << sh;
  }
  return out;
}

}  // namespace

// Lower priorities are drawn first, and equal priorities are drawn in order of creation. Three
// opaque colours make the topmost layer of a pixel readable directly from the composed buffer.
TEST_F(LayerTest, OpaqueLayersInPriorityOrder) {
  LayerNode* screen = Group(nullptr, "W0", 6, 4);
  Leaf(screen, "a", 6, 4, 0, 0, 0xFF0000FF, 5);
  Leaf(screen, "b", 3, 2, 1, 1, 0xFF00FF00, 5);   // same priority, created later: above a
  Leaf(screen, "c", 2, 2, -1, 2, 0xFFFF0000, 1);  // lower priority: below a, never visible
  ASSERT_EQ(ComposeLayerFull(screen), 0);
  const LayerRecord* s = LayerOf(screen);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) {
      // Layer b is 3 x 2 at (1, 1), so it owns columns 1 to 3 of rows 1 and 2; a shows everywhere
      // else.
      uint32_t want = (x >= 1 && x <= 3 && y >= 1 && y <= 2) ? 0xFF00FF00u : 0xFF0000FFu;
      EXPECT_EQ(At(s, x, y), want) << x << "," << y;
    }
  // Raising c to priority 5 puts it after a and b.
  SetLayerPriority(FindLayer(LayerRoot(), "W0/c", 2), 5);
  ASSERT_EQ(ComposeLayerFull(screen), 0);
  // Layer c spans columns -1 and 0 of rows 2 and 3, so after clipping just these two pixels are
  // left of it. They do not touch b, so they prove the order against a alone.
  EXPECT_EQ(At(s, 0, 2), 0xFFFF0000u);
  EXPECT_EQ(At(s, 0, 3), 0xFFFF0000u);
  EXPECT_EQ(At(s, 1, 2), 0xFF00FF00u);  // c covers only column 0
}

// A layer may hide what lies below it only if it replaces every pixel of the dirty area. Each row
// of the table breaks one condition, and the test checks both the occlusion count and the pixels,
// because skipping a layer wrongly would leave a hole.
TEST_F(LayerTest, OcclusionByACoveringOpaqueChild) {
  struct Case {
    const char* what;
    // Runs after the layer exists and edits its record directly, without invalidating it; the full
    // composition that follows picks the change up.
    void (*setup)(LayerRecord* top);
    int64_t x, y, w, h;
    bool occludes;
  };
  const Case kCases[] = {
      {"opaque and covering", [](LayerRecord*) {}, 0, 0, 8, 8, true},
      {"larger than the dirty area", [](LayerRecord*) {}, -2, -2, 12, 12, true},
      {"one pixel short", [](LayerRecord*) {}, 1, 0, 8, 8, false},
      {"opacity 255", [](LayerRecord* r) { r->opacity = 255; }, 0, 0, 8, 8, false},
      {"with alpha", [](LayerRecord* r) { r->has_alpha = 1; }, 0, 0, 8, 8, false},
      {"blend mode 1", [](LayerRecord* r) { r->blend_mode = 1; }, 0, 0, 8, 8, false},
      {"invisible", [](LayerRecord* r) { r->visible = 0; }, 0, 0, 8, 8, false},
      {"opacity 0", [](LayerRecord* r) { r->opacity = 0; }, 0, 0, 8, 8, false},
      {"mask value 0", [](LayerRecord* r) { std::strcpy(r->mask_name, "W0/m"); r->mask_value = 0; }, 0, 0, 8, 8, false},
      {"mask value 256", [](LayerRecord* r) { std::strcpy(r->mask_name, "W0/m"); }, 0, 0, 8, 8, true},
      {"drawn by the GPU path", [](LayerRecord* r) { r->texture_mode = 1; }, 0, 0, 8, 8, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    LayerNode* screen = Group(nullptr, "W0", 8, 8);
    // The mask candidate gets the rectangle of the top layer because a mask of another size stops
    // composition with an error. It has the lowest priority, so it is also an ordinary layer
    // hidden under "low".
    Leaf(screen, "m", c.w, c.h, c.x, c.y, 0xFF808080, -10);
    Leaf(screen, "low", 8, 8, 0, 0, 0xFF0000FF, 0);
    // The alpha byte 0x40 is a marker: a layer without has_alpha is copied with all four bytes, so
    // 0x4000FF00 must arrive unchanged, whereas a blend would alter it.
    LayerNode* top = Leaf(screen, "top", static_cast<int>(c.w), static_cast<int>(c.h), c.x, c.y, 0x4000FF00, 1);
    c.setup(LayerOf(top));
    ASSERT_EQ(ComposeLayerFull(screen), 0);
    // "low" always hides "m" below it; a covering top hides both.
    EXPECT_EQ(LastComposeStats().occluded, c.occludes ? 2 : 1);
    const LayerRecord* s = LayerOf(screen);
    // Where the top layer is not drawn, the low layer must show.
    const LayerRecord* t = LayerOf(top);
    // Repeats the conditions under which this compositor leaves the layer out altogether. Opacity
    // 255 and blend mode 1 are still drawn, they just do not occlude.
    bool top_drawn = t->visible && t->opacity > 0 && !(t->mask_name[0] && t->mask_value == 0) && !t->texture_mode;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        bool inside = x >= c.x && x < c.x + c.w && y >= c.y && y < c.y + c.h;
        // In the "one pixel short" case the top layer starts at column 1, so column 0 is outside
        // it and must show "low".
        if (!inside || !top_drawn) {
          EXPECT_EQ(At(s, x, y), 0xFF0000FFu) << x << "," << y;
        } else if (c.occludes) {
          EXPECT_EQ(At(s, x, y), 0x4000FF00u) << x << "," << y;
        }
      }
    // The next case uses the same names, and creating a node that exists returns the old one, so
    // the changed record would carry over without this.
    ShutdownLayerTree();
  }
}

// Incremental composition may write only inside the dirty rectangle. The screen is filled with a
// marker value after the first composition, so any pixel touched outside that rectangle shows up
// as a lost marker.
TEST_F(LayerTest, IncrementalCompositionTouchesOnlyTheDirtyArea) {
  SetComposeThroughWindow(false);
  LayerNode* screen = Group(nullptr, "W0", 10, 6);
  LayerNode* bg = Leaf(screen, "bg", 10, 6, 0, 0, 0xFF101010);
  LayerNode* sprite = Leaf(screen, "sprite", 4, 4, 3, 1, 0x80FFFFFF);
  LayerOf(sprite)->has_alpha = 1;
  ASSERT_EQ(ComposeLayerFull(screen), 0);
  LayerRecord* s = LayerOf(screen);
  EXPECT_EQ(s->dirty, 0);
  // The blend includes the alpha byte here: 255 under 128 becomes (255 * 128 + 128 * 129) >> 8 =
  // 192, so the expected pixel is 0xC0888888.
  EXPECT_EQ(At(s, 4, 2), AlphaSimd(0xFF101010, 0x80FFFFFF));  // a row of 4 sprite pixels: all SIMD part
  // Mark every screen pixel, then change one pixel row of bg and hand up just that area.
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 10; ++x) Put(s->base + (y * 10 + x) * 4, 0x12345678);
  LayerRecord* b = LayerOf(bg);
  // The whole row changes, but the rectangle below names columns 2 to 5 only, with both ends
  // included. The other columns must keep the marker although their source pixels differ now.
  for (int x = 0; x < 10; ++x) Put(b->base + (2 * 10 + x) * 4, 0xFF202020);
  b->dirty_rect = Rect64{2, 2, 5, 2};
  InvalidateLayerArea(bg);
  // The default Rect64 is empty and so adds no clip; the area comes from the dirty rectangle that
  // the layer below handed up.
  ASSERT_EQ(ComposeLayer(screen, -1, 0, 0, Rect64{}), 0);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 10; ++x) {
      uint32_t want = 0x12345678;
      // The sprite's overlap is 3 pixels wide now: two SIMD pixels and a tail pixel.
      if (y == 2 && x == 2) want = 0xFF202020u;
      // Both formulas give 0x90 for the colour bytes, 0x20 under 0xFF. They differ in alpha: 0xC0
      // in the SIMD part, 0xFF kept in the tail.
      if (y == 2 && (x == 3 || x == 4)) want = AlphaSimd(0xFF202020, 0x80FFFFFF);
      if (y == 2 && x == 5) want = AlphaTail(0xFF202020, 0x80FFFFFF);
      EXPECT_EQ(At(s, x, y), want) << x << "," << y;
    }
  // Nothing dirty: nothing recomposed.
  ASSERT_EQ(ComposeLayer(screen, -1, 0, 0, Rect64{}), 0);
  EXPECT_EQ(LastComposeStats().drawn, 0);
  // A clip alone does not make a clean layer set dirty ...
  ASSERT_EQ(ComposeLayer(screen, -1, 0, 0, Rect64{0, 0, 0, 0}), 0);
  EXPECT_EQ(At(s, 0, 0), 0x12345678u);
  // ... but is merged with the dirty rectangle when there is one.
  b->dirty_rect = Rect64{9, 5, 9, 5};
  InvalidateLayerArea(bg);
  ASSERT_EQ(ComposeLayer(screen, -1, 0, 0, Rect64{0, 0, 0, 0}), 0);
  EXPECT_EQ(At(s, 0, 0), 0xFF101010u);
  // This pixel is in neither the clip (0, 0) nor the dirty pixel (9, 5). It is redrawn because the
  // two merge into one bounding rectangle, here the whole screen.
  EXPECT_EQ(At(s, 1, 0), 0xFF101010u);  // inside the union
  EXPECT_EQ(At(s, 9, 5), 0xFF101010u);
}

// A group of size 0 x 0 has no image of its own, so its children go straight into the parent's
// buffer, moved by the group's position. A group with a size is composed into its own buffer first
// and then drawn like a layer.
TEST_F(LayerTest, PureGroupsDrawIntoTheirParentWithTheirOffset) {
  LayerNode* screen = Group(nullptr, "W0", 8, 8);
  Leaf(screen, "bg", 8, 8, 0, 0, 0xFF000000);
  LayerNode* pure = Group(screen, "pure", 0, 0, 2, 3);
  Leaf(pure, "dot", 2, 2, 1, 1, 0xFFFFFFFF);
  LayerNode* nested = Group(screen, "nested", 4, 4, 4, 4);
  Leaf(nested, "fill", 4, 4, 0, 0, 0xFF00FF00);
  LayerOf(nested)->has_alpha = 0;
  ASSERT_EQ(ComposeLayerFull(screen), 0);
  const LayerRecord* s = LayerOf(screen);
  EXPECT_EQ(At(s, 3, 4), 0xFFFFFFFFu);  // (2 + 1, 3 + 1)
  EXPECT_EQ(At(s, 3, 5), 0xFFFFFFFFu);
  // The dot covers columns 3 and 4 of rows 4 and 5, and the nested container starts at (4, 4), so
  // they overlap here and the drawing order decides.
  EXPECT_EQ(At(s, 4, 5), 0xFF00FF00u);  // the nested container, created later, is above the dot
  EXPECT_EQ(At(s, 5, 5), 0xFF00FF00u);
  EXPECT_EQ(At(s, 7, 7), 0xFF00FF00u);
  // The origin of the pure group stays background, since the dot has its own offset of (1, 1)
  // within it.
  EXPECT_EQ(At(s, 2, 3), 0xFF000000u);
  EXPECT_EQ(At(LayerOf(nested), 0, 0), 0xFF00FF00u);
}

TEST_F(LayerTest, MaskJobsAndMaskLookup) {
  LayerNode* screen = Group(nullptr, "W0", 4, 1);
  Leaf(screen, "bg", 4, 1, 0, 0, 0xFF000000);
  LayerNode* mask = Leaf(screen, "m", 4, 1, 0, 0, 0, -100);
  LayerRecord* m = LayerOf(mask);
  const uint8_t mvals[4] = {0, 100, 200, 255};
  // The mask value sits in the blue byte, with green and red 0. With opacity below 256 that one
  // byte must weight the whole pixel, which is why the expected colour below is the same in all
  // three channels.
  for (int x = 0; x < 4; ++x) Put(m->base + x * 4, 0xFF000000u | mvals[x]);
  // A hidden layer still works as a mask; hiding it merely keeps it from being drawn itself.
  m->visible = 0;
  LayerNode* top = Leaf(screen, "top", 4, 1, 0, 0, 0xFFC8C8C8);
  LayerRecord* t = LayerOf(top);
  std::strcpy(t->mask_name, "W0/m");
  t->mask_value = 128;
  t->mask_softness = 64;
  t->opacity = 200;
  ASSERT_EQ(ComposeLayerFull(screen), 0);
  int32_t w[256];
  BuildMaskWeights(w, 200, 128, 64);
  const LayerRecord* s = LayerOf(screen);
  for (int x = 0; x < 4; ++x) {
    int wt = w[mvals[x]];
    // A weight of 1 or less leaves the black background. By the formula in
    // JobChoiceByAlphaAndMask, mask bytes 0 and 100 fall under that limit, while 200 and 255 reach
    // 256 * 200 >> 8 = 200, which gives 200 * 200 >> 8 = 156.
    int c = wt <= 1 ? 0 : (0xC8 * wt) >> 8;
    EXPECT_EQ(At(s, x, 0), 0xFF000000u | c | (c << 8) | (c << 16)) << x;
  }
  // A mask name that resolves to nothing: drawn without a mask.
  std::strcpy(t->mask_name, "W0/none");
  ASSERT_EQ(ComposeLayerFull(screen), 0);
  const int c = (0xC8 * 200) >> 8;  // the opacity lerp with a = 200 over black
  EXPECT_EQ(At(s, 0, 0), 0xFF000000u | c | (c << 8) | (c << 16));
  // A mask of another size stops composition with error 100310, naming both
  // layers with their sizes (the message's arguments are %s %d %d %s %d %d).
  static std::string args;
  args.clear();
  ReportHandlers h;
  // The handler captures nothing and reaches args because that is static. The arguments must be
  // read in exactly the order the message passes them, and the names are copied into a string
  // before the call returns.
  h.report = [](int32_t number, uint8_t, bool, va_list ap) {
    Captured().numbers.push_back(number);
    const char* layer = va_arg(ap, const char*);
    int lw = va_arg(ap, int), lh = va_arg(ap, int);
    const char* mask = va_arg(ap, const char*);
    int mw = va_arg(ap, int), mh = va_arg(ap, int);
    args = std::string(layer) + " " + std::to_string(lw) + "x" + std::to_string(lh) + " " + mask + " " +
           std::to_string(mw) + "x" + std::to_string(mh);
  };
  ReportHandlers before = SetReportHandlers(h);
  std::strcpy(t->mask_name, "W0/m");
  ASSERT_EQ(ReallocLayerImage(m, 3, 1), 0);
  EXPECT_EQ(ComposeLayerFull(screen), -1);
  // Puts the fixture's handlers back before checking, so that later reports and TearDown work as
  // in the other tests.
  SetReportHandlers(before);
  // Exactly one number is expected, so the composition with the unresolvable mask name must not
  // have reported anything.
  EXPECT_EQ(Captured().numbers, std::vector<int32_t>{kErrMaskSizeMismatch});
  EXPECT_EQ(args, "top 4x1 m 3x1");
}

// While tone and saturation are neutral, pixels points at base and no second buffer is needed.
// Otherwise it points at a derived copy, which is rebuilt when the tone, the saturation or the
// base image has changed, and reused when none of them has.
TEST_F(LayerTest, DerivedBufferRebuiltOnlyWhenStale) {
  LayerNode* screen = Group(nullptr, "W0", 2, 1);
  LayerNode* n = Leaf(screen, "a", 2, 1, 0, 0, 0xFF643264);  // B 100, G 50, R 100
  LayerRecord* r = LayerOf(n);
  ASSERT_EQ(ComposeLayerFull(screen), 0);
  EXPECT_EQ(r->pixels, r->base);
  EXPECT_EQ(LastComposeStats().derived_builds, 0);
  // Green 0x80 is neutral and keeps 50, red 0xFF lifts 100 to 253 and blue 0 pulls 100 down to 0.
  // The change is noticed without an invalidation.
  r->tone = 0xFF8000;
  ASSERT_EQ(ComposeLayerFull(screen), 0);
  EXPECT_EQ(LastComposeStats().derived_builds, 1);
  EXPECT_EQ(r->pixels, r->derived);
  EXPECT_EQ(At(LayerOf(screen), 1, 0), 0xFFFD3200u);  // R 253, G 50, B 0
  ASSERT_EQ(ComposeLayerFull(screen), 0);
  EXPECT_EQ(LastComposeStats().derived_builds, 0);  // nothing changed
  r->saturation = 0;
  ASSERT_EQ(ComposeLayerFull(screen), 0);
  EXPECT_EQ(LastComposeStats().derived_builds, 1);
  // Saturation applies to the toned colour: (253 + 50 + 0) / 3 = 101. Taken from the base colour,
  // the mean would be (100 + 50 + 100) / 3 = 83.
  const uint32_t grey = (253 + 50 + 0) / 3;
  EXPECT_EQ(At(LayerOf(screen), 0, 0), 0xFF000000u | grey | (grey << 8) | (grey << 16));
  Fill(r, 0xFF000000);
  // Tone and saturation stay the same here, so the invalidation is what tells the compositor that
  // the derived copy is out of date.
  InvalidateLayer(n);  // the base changed
  ASSERT_EQ(ComposeLayerFull(screen), 0);
  EXPECT_EQ(LastComposeStats().derived_builds, 1);
  r->tone = 0x808080;
  r->saturation = 128;
  ASSERT_EQ(ComposeLayerFull(screen), 0);
  EXPECT_EQ(r->pixels, r->base);
}

TEST_F(LayerTest, ClearTransparentPixelsGreysOnlyAlphaZero) {
  LayerNode* n = Leaf(LayerRoot(), "a", 2, 1, 0, 0, 0x00FF0000);
  LayerRecord* r = LayerOf(n);
  // Alpha 1 is the smallest value that still counts as visible, so the second pixel must keep its
  // colour.
  Put(r->base + 4, 0x01FF0000);
  ClearTransparentPixels(r);
  EXPECT_EQ(At(r, 0, 0), 0x00808080u);
  EXPECT_EQ(At(r, 1, 0), 0x01FF0000u);
}

TEST_F(LayerTest, ComposeThroughWindowDrawsIntoTheScreen) {
  SetComposeThroughWindow(true);
  LayerNode* set = Group(nullptr, "W0", 4, 4);
  Leaf(set, "a", 2, 2, 1, 1, 0xFF00FF00);
  // Holds the image plus one spare row and one spare pixel, the same size ImageBytes gives for 4 x
  // 4. The 0xEE fill makes pixels that were never written stand out.
  std::vector<uint8_t> screen(4 * 4 * 4 + 4 * 4 + 4, 0xEE);
  WindowScreen& w = WindowScreenOf(0);
  w = WindowScreen{set, screen.data(), 4, 4};
  LayerOf(set)->whole_dirty = 1;
  ASSERT_EQ(ComposeLayer(set, 0, 0, 0, Rect64{}), 0);
  auto px = [&](int x, int y) {
    const uint8_t* p = &screen[(y * 4 + x) * 4];
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
  };
  EXPECT_EQ(px(1, 1), 0xFF00FF00u);
  // Reads 0 and not 0xEEEEEEEE: the dirty area is cleared before the layers are drawn, also where
  // no layer lies.
  EXPECT_EQ(px(0, 0), 0u);
  EXPECT_EQ(At(LayerOf(set), 1, 1), 0u);  // the layer set's own buffer is not the target
  // A window without a screen draws nothing.
  WindowScreenOf(1) = WindowScreen{};
  EXPECT_EQ(ComposeLayer(set, 1, 0, 0, Rect64{0, 0, 3, 3}), 0);
}

// Composes one fixed scene with different numbers of workers and expects identical bytes. The 37
// rows cannot be split evenly among 2, 3 or 4 workers, and the layers reach over the edges, so
// uneven shares and clipping are both exercised.
TEST_F(LayerTest, ResultsDoNotDependOnTheWorkerCount) {
  std::mt19937 rng(7);
  LayerNode* screen = Group(nullptr, "W0", 61, 37);
  for (int i = 0; i < 6; ++i) {
    std::string name = "l" + std::to_string(i);
    LayerNode* n = Leaf(screen, name.c_str(), 40, 25, static_cast<int>(rng() % 30) - 5, static_cast<int>(rng() % 20) - 5,
                        0, i);
    LayerRecord* r = LayerOf(n);
    for (int64_t p = 0; p < 40 * 25 * 4; ++p) r->base[p] = static_cast<uint8_t>(rng());
    r->has_alpha = i % 2;
    // The bottom layer is at full opacity, the others at 90, 120, 150, 180 and 210, so the copying
    // and the weighted code both run.
    r->opacity = static_cast<int16_t>(i == 0 ? 256 : 60 + 30 * i);
    r->blend_mode = static_cast<int8_t>((i * 5) % kBlendModeCount);
  }
  std::vector<std::vector<uint8_t>> results;
  for (int workers : {0, 1, 2, 3, 4}) {
    // Zero stands for no workers at all; that first result is the reference for the others.
    if (workers == 0) StopPixelWorkers();
    else EXPECT_EQ(StartPixelWorkers(1, 4, workers), workers);
    ASSERT_EQ(ComposeLayerFull(screen), 0);
    const LayerRecord* s = LayerOf(screen);
    // Copied out because the next composition writes into the same buffer.
    results.emplace_back(s->base, s->base + 61 * 37 * 4);
  }
  StopPixelWorkers();
  for (size_t i = 1; i < results.size(); ++i)
    SameImage(results[i], results[0], 61, 37, "workers-" + std::to_string(i));
}

TEST_F(LayerTest, WritePngWritesTheLayer) {
  LayerNode* n = Leaf(LayerRoot(), "a", 3, 2, 0, 0, 0x80FF0000);
  const LayerRecord* r = LayerOf(n);
  std::string path = std::string(KAVRO_BINARY_DIR) + "/graphics_write_png_test.png";
  std::string err;
  ASSERT_EQ(WritePng(path, ImageView{r->pixels, r->width, r->height}, &err), 0) << err;
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  uint8_t sig[8] = {};
  EXPECT_EQ(std::fread(sig, 1, 8, f), 8u);
  std::fclose(f);
  // These eight bytes are the fixed signature at the start of every PNG file; the image data
  // itself is not decoded here.
  EXPECT_EQ(std::memcmp(sig, "\x89PNG\r\n\x1a\n", 8), 0);
  // A file that cannot be created is reported as -1, and the error string may be left out.
  EXPECT_EQ(WritePng("/nonexistent-dir/x.png", ImageView{r->pixels, r->width, r->height}), -1);
  std::remove(path.c_str());
}

// Positions come as 64-bit values, so adding a width can overflow. Layers this far out must be
// clipped away without disturbing the background.
TEST_F(LayerTest, ExtremePositionsAreHarmless) {
  LayerNode* screen = Group(nullptr, "W0", 4, 4);
  Leaf(screen, "bg", 4, 4, 0, 0, 0xFF0000FF);
  // With INT64_MAX - 2 and a width of 3, the last column x + 2 is just representable while the end
  // x + 3 is not; the first two values are the limits themselves.
  const int64_t kFar[] = {INT64_MAX, INT64_MIN, INT64_MAX - 2, -(int64_t{1} << 62)};
  for (int64_t far : kFar) {
    LayerNode* n = Leaf(screen, "far", 3, 3, 0, 0, 0xFFFFFFFF);
    LayerOf(n)->x = far;
    LayerOf(n)->y = far;
    InvalidateLayer(n);
    ASSERT_EQ(ComposeLayerFull(screen), 0);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) EXPECT_EQ(At(LayerOf(screen), x, y), 0xFF0000FFu) << far;
    DeleteLayerNode(n);
  }
}

namespace {
// A zero in either dimension is enough to make a group pure.
bool IsPureForTest(const LayerNode* n) { return LayerOf(n)->width == 0 || LayerOf(n)->height == 0; }

// Marks the containers below n at every depth, but not n itself. Their buffers keep earlier
// results, so without the marks a recomposition of the screen could reuse a stale nested image and
// agree with a wrong incremental one.
void MarkAllContainersWhole(LayerNode* n) {
  ForEachChild(n, [](LayerNode* c) {
    if (c->container()) {
      LayerOf(c)->whole_dirty = 1;
      MarkAllContainersWhole(c);
    }
  });
}
}  // namespace

// Random scenes changed step by step: every incremental composition must give
// the pixels of a recomposition from scratch. Only operations whose rounding
// does not depend on the drawn width are used (opaque copies, alpha with the
// table modes), so the two must agree exactly.
TEST_F(LayerTest, IncrementalCompositionMatchesFullRecomposition) {
  SetComposeThroughWindow(false);
  for (uint32_t seed : {99u, 7u, 2026u}) {
    std::mt19937 rng(seed);
    LayerNode* screen = Group(nullptr, "W0", 48, 40);
    // The screen is entry 0, so it can be picked as a parent; the group move below starts at index
    // 1 to leave it in place.
    std::vector<LayerNode*> leaves, groups{screen};
    for (int i = 0; i < 4; ++i) {
      // Groups 1 and 3 are pure, 0 and 2 have their own buffer, and any of them can end up inside
      // an earlier one.
      bool pure = i % 2 == 1;
      LayerNode* parent = groups[rng() % groups.size()];
      std::string name = "g" + std::to_string(i);
      groups.push_back(Group(parent, name.c_str(), pure ? 0 : 20 + static_cast<int>(rng() % 20),
                             pure ? 0 : 20 + static_cast<int>(rng() % 20), static_cast<int>(rng() % 30) - 10,
                             static_cast<int>(rng() % 30) - 10, rng() % 3));
    }
    for (int i = 0; i < 14; ++i) {
      LayerNode* parent = groups[rng() % groups.size()];
      std::string name = "l" + std::to_string(i);
      LayerNode* n = Leaf(parent, name.c_str(), 3 + static_cast<int>(rng() % 25), 3 + static_cast<int>(rng() % 25),
                          static_cast<int>(rng() % 50) - 10, static_cast<int>(rng() % 50) - 10, 0, rng() % 4);
      LayerRecord* r = LayerOf(n);
      for (int64_t p = 0; p < int64_t{r->width} * r->height * 4; ++p) r->base[p] = static_cast<uint8_t>(rng());
      if (rng() % 2) {
        r->has_alpha = 1;
        // Picks modes 3 to 18. Mode 0 with alpha is left out because AlphaSimd and AlphaTail round
        // differently, so the same pixel could change with the width of the dirty area.
        r->blend_mode = static_cast<int8_t>(3 + rng() % 16);
      }
      InvalidateLayer(n);
      leaves.push_back(n);
    }
    ASSERT_EQ(ComposeLayerFull(screen), 0);
    for (int step = 0; step < 60; ++step) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
      LayerNode* n = leaves[rng() % leaves.size()];
      LayerRecord* r = LayerOf(n);
      switch (rng() % 4) {
        case 0:  // move
          // Invalidated before and after the move: the first call covers the place it leaves, the
          // second the place it enters. Without the first, the old picture would stay on the
          // screen.
          InvalidateLayer(n);
          r->x += static_cast<int>(rng() % 11) - 5;
          r->y += static_cast<int>(rng() % 11) - 5;
          InvalidateLayer(n);
          break;
        case 1: {  // repaint a part
          int x0 = static_cast<int>(rng() % r->width), y0 = static_cast<int>(rng() % r->height);
          for (int y = y0; y < r->height; ++y)
            for (int x = x0; x < r->width; ++x) Put(r->base + (y * r->width + x) * 4, rng());
          // The rectangle is in the leaf's own coordinates with both ends included, hence the - 1.
          r->dirty_rect = Rect64{x0, y0, r->width - 1, r->height - 1};
          InvalidateLayerArea(n);
          break;
        }
        case 2:  // show or hide
          r->visible = !r->visible;
          // The area has to be handed up even when the leaf has just been hidden, or its pixels
          // would remain in the parent.
          InvalidateLayer(n);
          break;
        default:  // move a whole group
          if (LayerNode* g = groups[1 + rng() % (groups.size() - 1)]; !IsPureForTest(g)) {
            InvalidateLayer(g);
            LayerOf(g)->x += static_cast<int>(rng() % 7) - 3;
            InvalidateLayer(g);
          }
      }
      // Composes after every third step, so the dirty areas of up to three changes have to merge
      // correctly; 60 steps give 20 comparisons.
      if (step % 3 != 2) continue;
      ASSERT_EQ(ComposeLayer(screen, -1, 0, 0, Rect64{}), 0);
      const LayerRecord* s = LayerOf(screen);
      // Both results come from the same buffer, so this one is saved before the full composition
      // overwrites it.
      std::vector<uint8_t> incremental(s->base, s->base + 48 * 40 * 4);
      MarkAllContainersWhole(screen);
      ASSERT_EQ(ComposeLayerFull(screen), 0);
      std::vector<uint8_t> full(s->base, s->base + 48 * 40 * 4);
      // Stops this seed at the first difference, since later steps would mostly repeat it; the
      // next seed still runs.
      if (!SameImage(incremental, full, 48, 40, "incremental-seed" + std::to_string(seed) + "-step" + std::to_string(step))) break;
    }
    ShutdownLayerTree();
  }
}

// Which job a layer gets (plain, mask, alpha, alpha and mask) seen through one
// composed pixel. A one-pixel row has no SIMD part, so every byte takes the
// per-byte formulas; the expected bytes are worked out here from them.
TEST_F(LayerTest, JobChoiceByAlphaAndMask) {
  constexpr int kD[4] = {0x10, 0x20, 0x30, 0xFF};  // bg: B, G, R, A
  constexpr int kS[4] = {0xC8, 0x64, 0x32, 0x80};  // top: B, G, R, A (alpha 128)
  constexpr int kMaskByte = 150;                    // every byte of the mask pixel
  enum Job { kPlain, kMask, kAlpha, kAlphaMask };
  struct Case {
    const char* what;
    bool alpha;
    const char* mask_name;
    int mask_value, softness, opacity;
    Job job;
  };
  const Case kCases[] = {
      {"plain copy", false, "", 256, 0, 256, kPlain},
      {"plain with opacity", false, "", 256, 0, 100, kPlain},
      {"alpha", true, "", 256, 0, 256, kAlpha},
      {"alpha with opacity", true, "", 256, 0, 100, kAlpha},
      {"mask value 256 is no mask job", false, "W0/m", 256, 40, 256, kPlain},
      {"missing mask is no mask", false, "W0/none", 100, 40, 256, kPlain},
      {"missing mask with alpha", true, "W0/none", 100, 40, 256, kAlpha},
      {"mask", false, "W0/m", 100, 40, 256, kMask},
      {"mask with opacity", false, "W0/m", 100, 40, 180, kMask},
      {"hard mask edge", false, "W0/m", 120, 256, 256, kMask},
      {"alpha and mask", true, "W0/m", 100, 40, 256, kAlphaMask},
      {"alpha and mask with opacity", true, "W0/m", 100, 40, 180, kAlphaMask},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    LayerNode* screen = Group(nullptr, "W0", 1, 1);
    Leaf(screen, "bg", 1, 1, 0, 0, 0xFF000000u | kD[2] << 16 | kD[1] << 8 | kD[0], 0);
    // Multiplying by 0x01010101 puts 150 into all four bytes, so it does not matter which mask
    // byte a job reads.
    Leaf(screen, "m", 1, 1, 0, 0, 0x01010101u * kMaskByte, -5);
    LayerOf(FindLayer(LayerRoot(), "W0/m", 2))->visible = 0;
    LayerNode* top = Leaf(screen, "top", 1, 1, 0, 0, uint32_t{kS[3]} << 24 | kS[2] << 16 | kS[1] << 8 | kS[0], 1);
    LayerRecord* t = LayerOf(top);
    t->has_alpha = c.alpha;
    std::strcpy(t->mask_name, c.mask_name);
    t->mask_value = static_cast<int16_t>(c.mask_value);
    t->mask_softness = static_cast<int16_t>(c.softness);
    t->opacity = static_cast<int16_t>(c.opacity);
    ASSERT_EQ(ComposeLayerFull(screen), 0);

    const int a = c.opacity, mv = c.mask_value, b = c.softness;
    // Softness 256 is a hard edge: with mask value 120 the limit is 136, and 150 passes with
    // weight 256. With value 100 and softness 40 the sum is 3000 + 2000 + 100 - 5120 = -20, so the
    // weight is -19 and the background stays.
    int w = b == 256 ? (kMaskByte >= 256 - mv ? 256 : 0)
                     : std::min(255, ((kMaskByte * b) >> 1) + (b >> 1) * mv + mv - 128 * b) + 1;
    w = (w * a) >> 8;
    int want[4];
    for (int i = 0; i < 4; ++i) {
      const int d = kD[i], s = kS[i];
      switch (c.job) {
        // Plain opacity blends the alpha byte as well: 255 towards 128 at opacity 100 gives 255 -
        // 50 = 205, as the shift rounds -49.6 down.
        case kPlain: want[i] = a == 256 ? s : d + (((s - d) * a) >> 8); break;
        case kAlpha: {
          // Full opacity gives the weight 128 + 1 = 129, so blue goes from 16 to 16 + (184 * 129
          // >> 8) = 108. Opacity 100 gives (12800 + 100) >> 8 = 50 and blue 51.
          const int bw = a == 256 ? kS[3] + 1 : (a * kS[3] + a) >> 8;
          want[i] = i == 3 ? d : d + (((s - d) * bw) >> 8);
          break;
        }
        case kMask:  // full opacity: the weight of each byte's own mask byte, alpha included
          if (a == 256) want[i] = w <= 1 ? d : d + (((s - d) * w) >> 8);
          else want[i] = (w <= 1 || i == 3) ? d : d + (((s - d) * w) >> 8);
          break;
        case kAlphaMask:
          // The mask weight and the layer's alpha are multiplied first and shifted once by 16,
          // which avoids rounding twice. The background alpha is kept.
          want[i] = (w <= 1 || i == 3) ? d : d + (((s - d) * (w * kS[3])) >> 16);
          break;
      }
    }
    const uint32_t got = At(LayerOf(screen), 0, 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(static_cast<int>((got >> (8 * i)) & 0xFF), want[i] & 0xFF) << "byte " << i;
    // A missing mask is tolerated silently, so no case of the table may report an error.
    EXPECT_TRUE(Captured().numbers.empty());
    ShutdownLayerTree();
  }
}
