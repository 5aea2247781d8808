// Where the game image sits in a window, how pointer positions map onto it,
// the CPU presenting path on the headless surface, and the full-screen
// display size.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "platform/display.h"
#include "platform/headless/headless.h"

namespace kavro::platform {
namespace {

TEST(DisplayGeometry, PlacementsTable) {
  struct Case {
    const char* what;
    int32_t dw, dh, gw, gh, placement;
    // Offsets are the left and top borders in drawable pixels, negative when the game is cropped;
    // scales are percentages, so 1440 / 640 gives 225.
    int32_t drawn_w, drawn_h, off_x, off_y, scale_x, scale_y;
  };
  // Fit takes the smaller ratio: for 1920 x 1080 that is 1080 / 480 = 2.25, so the width is 1440
  // and the border (1920 - 1440) / 2 = 240. Integer rounds the ratio down to 2, giving 1280 x 960
  // at 320, 60. Cropping gives (320 - 640) / 2 = -160. With no drawable area the result is the
  // unscaled game, so the scale does not become 0.
  const Case kCases[] = {
      {"fit, pillar-boxed", 1920, 1080, 640, 480, kPlacementFit, 1440, 1080, 240, 0, 225, 225},
      {"fit, letter-boxed", 1280, 1024, 640, 480, kPlacementFit, 1280, 960, 0, 32, 200, 200},
      {"fit, one pixel wider: no scaling", 641, 480, 640, 480, kPlacementFit, 640, 480, 0, 0, 100, 100},
      {"fit, smaller than the game", 320, 300, 640, 480, kPlacementFit, 320, 240, 0, 30, 50, 50},
      {"stretch", 1920, 1080, 640, 480, kPlacementStretch, 1920, 1080, 0, 0, 300, 225},
      {"integer multiple", 1920, 1080, 640, 480, kPlacementInteger, 1280, 960, 320, 60, 200, 200},
      {"integer, smaller than the game: fit", 320, 240, 640, 480, kPlacementInteger, 320, 240, 0, 0, 50, 50},
      {"unscaled, centred", 1920, 1080, 640, 480, kPlacementUnscaled, 640, 480, 640, 300, 100, 100},
      {"unscaled, cropped", 320, 240, 640, 480, kPlacementUnscaled, 640, 480, -160, -120, 100, 100},
      {"no drawable area yet", 0, 0, 640, 480, kPlacementFit, 640, 480, 0, 0, 100, 100},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    DisplayGeometry g = ComputeDisplayGeometry(c.dw, c.dh, c.gw, c.gh, c.placement);
    EXPECT_EQ(g.drawn_width, c.drawn_w);
    EXPECT_EQ(g.drawn_height, c.drawn_h);
    EXPECT_EQ(g.offset_x, c.off_x);
    EXPECT_EQ(g.offset_y, c.off_y);
    EXPECT_EQ(g.scale_x, c.scale_x);
    EXPECT_EQ(g.scale_y, c.scale_y);
  }
  // The band takes 20 of the 500 rows, and the remaining 480 hold the game exactly, so it stays
  // unscaled.
  DisplayGeometry band = ComputeDisplayGeometry(640, 500, 640, 480, kPlacementFit, 20);
  EXPECT_EQ(band.offset_y, 20) << "a menu band pushes the game down";
  EXPECT_TRUE(band.one_to_one());
}

TEST(DisplayGeometry, MappingBothWaysByFloorDivision) {
  // A 640-wide game drawn 1280 wide from x 80 (1440 x 960, fit).
  DisplayGeometry g = ComputeDisplayGeometry(1440, 960, 640, 480, kPlacementFit);
  // The case table below is worked out for a scale of 2 and an offset of 80; with any other
  // geometry its numbers would mean nothing, so the test stops here.
  ASSERT_EQ(g.drawn_width, 1280);
  ASSERT_EQ(g.offset_x, 80);
  int32_t x = 0, y = 0;
  // 100 * 2 + 80 = 280 across, and 10 * 2 + 0 = 20 down.
  MapToDrawable(g, 100, 10, &x, &y);
  EXPECT_EQ(x, 280) << "a cursor warp to game x 100";
  EXPECT_EQ(y, 20);
  struct Case {
    int32_t x, want;
  };
  // Column 79 lies one pixel left of the image: (79 - 80) / 2 must round down to -1. Truncation
  // would give 0 and take a border pixel for the first game column. 77 gives -3 / 2, so -2.
  // Results are not clamped: 1360 gives 640, one past the last column.
  const Case kCases[] = {{280, 100}, {281, 100}, {282, 101}, {80, 0}, {81, 0}, {79, -1}, {78, -1}, {77, -2},
                         {0, -40},   {1359, 639}, {1360, 640}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.x);
    int32_t gx = 0;
    // Null is accepted for an axis the caller does not want.
    MapToGame(g, c.x, 0, &gx, nullptr);
    EXPECT_EQ(gx, c.want);
  }
}

TEST(FullscreenMode, MatchingModeTable) {
  // 1280 x 720 is listed at both 32 and 16 bits and is the one 16-bit mode. The list is not sorted
  // by size, so the smallest fitting mode has to be searched for, not taken by position.
  const std::vector<DisplayMode> modes = {{1920, 1080, 32, 60}, {1600, 900, 32, 60}, {1280, 720, 32, 60},
                                          {1280, 720, 16, 60},  {1024, 768, 32, 60}, {800, 600, 32, 60},
                                          {1366, 768, 32, 60}};
  struct Case {
    const char* what;
    int32_t w, h;
    bool matching;
    int32_t bits;
    int32_t want_w, want_h;
  };
  // The shape to match is the monitor's, not the game's: 800 x 600 is listed but is passed over.
  // Shapes compare as width * 1000 / height: 1920 x 1080, 1600 x 900 and 1280 x 720 all give 1777,
  // while 1366 x 768 gives 1778. That is why a 1300 x 700 game goes on to 1600 x 900. When nothing
  // fits, the monitor's own size is the answer.
  const Case kCases[] = {
      {"the smallest 16:9 mode not below the game", 800, 600, true, 32, 1280, 720},
      {"the game's own height needs the next mode", 1280, 800, true, 32, 1600, 900},
      {"without matching: the monitor", 800, 600, false, 32, 1920, 1080},
      {"a 16-bit desktop has no 16:9 mode above 800 x 600 but 1280 x 720", 800, 600, true, 16, 1280, 720},
      {"a game larger than every mode: the monitor", 2000, 1200, true, 32, 1920, 1080},
      {"1366 x 768 is not 16:9 by the thousandths", 1300, 700, true, 32, 1600, 900},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    DisplayMode m = ChooseFullscreenMode(modes, 1920, 1080, c.bits, c.w, c.h, c.matching);
    EXPECT_EQ(m.width, c.want_w);
    EXPECT_EQ(m.height, c.want_h);
  }
  EXPECT_TRUE(ModeListed(modes, 1280, 720, 16));
  // The depth must match as well: the size is listed, but not at 24 bits.
  EXPECT_FALSE(ModeListed(modes, 1280, 720, 24));
}

// ---- the CPU path on the headless surface ----

class PresentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseHeadless();
    h_ = Headless();
    // What was last presented is remembered outside the fixture. Without this, the first present
    // of a test could send just its dirty rectangle and leave the rest of the surface unset.
    for (int i = 0; i < kWindowCount; ++i) InvalidatePresent(i);
  }
  // Pseudo-random pixels, so that a shifted or swapped pixel shows. The same seed gives the same
  // picture on every run. Rows are w * 4 bytes without padding.
  std::vector<uint8_t> Screen(int32_t w, int32_t hgt, uint32_t seed) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * hgt * 4);
    std::mt19937 rng(seed);
    for (auto& b : px) b = static_cast<uint8_t>(rng());
    return px;
  }
  // Reads one pixel of window 0 as a 32-bit value; x and y must lie inside the frame. The copy
  // avoids an unaligned read from the byte buffer.
  uint32_t SurfacePixel(int32_t x, int32_t y) {
    HeadlessFrame f = h_->Frame(0);
    uint32_t v;
    std::memcpy(&v, f.bgra.data() + (static_cast<size_t>(y) * f.width + x) * 4, 4);
    return v;
  }
  HeadlessPlatform* h_ = nullptr;
};

TEST_F(PresentTest, OneToOneCopiesOnlyTheDirtyRectangle) {
  ASSERT_TRUE(h_->CreateWindow(0, WindowDesc{8, 6, "t"}));
  std::vector<uint8_t> px = Screen(8, 6, 1);
  // The dirty rectangle is empty, yet the whole picture must arrive, because nothing has been
  // presented since SetUp.
  ASSERT_EQ(PresentScreen(0, px.data(), 8, 6, 32, Rect32{}, {}), 0);
  EXPECT_EQ(h_->Frame(0).bgra, px) << "the first present draws everything";
  // Two pixels change; only one lies in the dirty rectangle.
  uint32_t inside, outside;
  std::memcpy(&inside, px.data() + (2 * 8 + 3) * 4, 4);
  // The old value is kept because the surface must still show it after the partial present.
  std::memcpy(&outside, px.data() + (5 * 8 + 7) * 4, 4);
  std::memset(px.data() + (2 * 8 + 3) * 4, 0x11, 4);
  std::memset(px.data() + (5 * 8 + 7) * 4, 0x22, 4);
  // The rectangle is x, y, width, height, so it covers just the pixel at 3, 2 and not the changed
  // one at 7, 5.
  ASSERT_EQ(PresentScreen(0, px.data(), 8, 6, 32, Rect32{3, 2, 1, 1}, {}), 0);
  EXPECT_EQ(SurfacePixel(3, 2), 0x11111111u);
  EXPECT_EQ(SurfacePixel(7, 5), outside) << "outside the dirty rectangle nothing is sent";
  EXPECT_EQ(h_->Frame(0).count, 2u);
  // An invalidation (exposed window) sends all of it again.
  InvalidatePresent(0);
  ASSERT_EQ(PresentScreen(0, px.data(), 8, 6, 32, Rect32{}, {}), 0);
  EXPECT_EQ(SurfacePixel(7, 5), 0x22222222u);
  (void)inside;
}

TEST_F(PresentTest, FullScreenScalesIntoThePlacementWithBlackBorders) {
  ASSERT_TRUE(h_->CreateWindow(0, WindowDesc{64, 48, "t"}));
  // 108 / 48 = 2.25 is the smaller ratio, so the 64 columns are drawn 144 wide with (192 - 144) /
  // 2 = 24 pixels of border on either side.
  h_->SetDisplay(DisplayInfo{192, 108, 32, 60});
  ASSERT_TRUE(h_->SetWindowState(0, WindowState::kFullscreen));
  std::vector<uint8_t> px = Screen(64, 48, 2);
  DisplayGeometry g;
  ASSERT_EQ(PresentScreen(0, px.data(), 64, 48, 256, Rect32{}, {}, &g), 0);
  EXPECT_EQ(g.drawn_width, 144);
  EXPECT_EQ(g.offset_x, 24);
  HeadlessFrame f = h_->Frame(0);
  ASSERT_EQ(f.width, 192);
  ASSERT_EQ(f.height, 108);
  // 23 is the last column before the image and 168 = 24 + 144 the first after it. The mask leaves
  // alpha out of the comparison.
  EXPECT_EQ(SurfacePixel(23, 50) & 0xFFFFFF, 0u) << "left border";
  EXPECT_EQ(SurfacePixel(168, 50) & 0xFFFFFF, 0u) << "right border";
  // Nearest: drawn pixel d shows source (2d + 1) * 64 / (2 * 144).
  for (int32_t d : {0, 1, 2, 77, 143}) {
    SCOPED_TRACE(d);
    // 288 is 2 * 144 and 216 is 2 * 108. For d = 77 the column is 155 * 64 / 288 = 34, and drawn
    // row 40 shows source row 81 * 48 / 216 = 18.
    int32_t sx = (2 * d + 1) * 64 / 288, sy = (2 * 40 + 1) * 48 / 216;
    uint32_t want;
    std::memcpy(&want, px.data() + (static_cast<size_t>(sy) * 64 + sx) * 4, 4);
    EXPECT_EQ(SurfacePixel(24 + d, 40), want);
  }
  // Back to the window: the geometry changes, the surface is the client size again.
  ASSERT_TRUE(h_->SetWindowState(0, WindowState::kNormal));
  // Neither the pixels nor the empty dirty rectangle call for drawing; the changed geometry alone
  // must cause a full present.
  ASSERT_EQ(PresentScreen(0, px.data(), 64, 48, 256, Rect32{}, {}, &g), 0);
  EXPECT_TRUE(g.one_to_one());
  EXPECT_EQ(h_->Frame(0).bgra, px);
}

// Bilinear against a double model of the same sampling (pixel centres,
// edges clamped): within 1 of the exact value.
TEST_F(PresentTest, BilinearFollowsTheModel) {
  // Neither 13 / 5 nor 7 / 3 is a whole number, so the blend weights differ from pixel to pixel.
  const int32_t gw = 5, gh = 3, dw = 13, dh = 7;
  std::vector<uint8_t> px = Screen(gw, gh, 3);
  std::vector<uint8_t> out(static_cast<size_t>(dw) * dh * 4);
  // The scaler is called directly, without a window or surface. Strides are in bytes, and col_end
  // is one past the last column, so the job covers the full width.
  ScaleJob j;
  j.src = px.data();
  j.src_width = gw;
  j.src_height = gh;
  j.src_stride = gw * 4;
  j.dst = out.data();
  j.dst_stride = dw * 4;
  j.drawn_width = dw;
  j.drawn_height = dh;
  j.col_first = 0;
  j.col_end = dw;
  j.bilinear = true;
  ScaleRowsScalar(j, 0, dh);
  // Clamping lets the sums below ask for x0 + 1 and y0 + 1 at the last column and row, where the
  // edge pixel is used again.
  auto at = [&](int x, int y, int k) { return double(px[(size_t(std::clamp(y, 0, gh - 1)) * gw + std::clamp(x, 0, gw - 1)) * 4 + k]); };
  int worst = 0;
  for (int y = 0; y < dh; ++y)
    for (int x = 0; x < dw; ++x)
      for (int k = 0; k < 4; ++k) {
        // Pixel centres are mapped, hence the two halves. x = 6 gives 6.5 * 5 / 13 - 0.5 = 2.0,
        // the exact middle column. x = 0 gives about -0.31 and is raised to 0, which also keeps
        // the weights from going negative and makes the int conversion round down.
        double sx = std::max(0.0, (x + 0.5) * gw / dw - 0.5), sy = std::max(0.0, (y + 0.5) * gh / dh - 0.5);
        int x0 = int(sx), y0 = int(sy);
        double fx = sx - x0, fy = sy - y0;
        double v = (at(x0, y0, k) * (1 - fx) + at(x0 + 1, y0, k) * fx) * (1 - fy) +
                   (at(x0, y0 + 1, k) * (1 - fx) + at(x0 + 1, y0 + 1, k) * fx) * fy;
        worst = std::max(worst, std::abs(int(out[(size_t(y) * dw + x) * 4 + k]) - int(std::lround(v))));
      }
  EXPECT_LE(worst, 1);
}

TEST_F(PresentTest, NoSurfaceNoPresent) {
  std::vector<uint8_t> px = Screen(4, 4, 4);
  EXPECT_EQ(PresentScreen(0, px.data(), 4, 4, 16, Rect32{}, {}), -1) << "no window";
  ASSERT_TRUE(h_->CreateWindow(0, WindowDesc{4, 4, "t"}));
  // Four pixels need 16 bytes per row, so 15 must be refused even though the window now exists.
  EXPECT_EQ(PresentScreen(0, px.data(), 4, 4, 15, Rect32{}, {}), -1) << "a stride below width * 4";
  EXPECT_EQ(PresentScreen(0, nullptr, 4, 4, 16, Rect32{}, {}), -1);
  // Window 0 is the one created here, so index 1 has no surface to write out.
  EXPECT_EQ(WriteSurfacePng(1, "/tmp/never.png"), -1);
}

}  // namespace
}  // namespace kavro::platform
