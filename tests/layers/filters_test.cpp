// The image filters against results worked out by hand from their
// formulas, the SIMD rows against the scalar rows, and 1 worker against 4.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <vector>

#include "graphics/blend.h"
#include "graphics/filters.h"
#include "graphics/image.h"
#include "graphics/pixel_workers.h"

namespace kavro::gfx {
namespace {

using Pixels = std::vector<uint32_t>;  // 0xAARRGGBB words, rows top to bottom

std::vector<uint8_t> Bytes(const Pixels& p) {
  std::vector<uint8_t> b(p.size() * 4 + 64, 0);
  for (size_t i = 0; i < p.size(); ++i)
    for (int c = 0; c < 4; ++c) b[i * 4 + c] = static_cast<uint8_t>(p[i] >> (8 * c));
  return b;
}
Pixels Words(const std::vector<uint8_t>& b, size_t n) {
  Pixels p(n);
  for (size_t i = 0; i < n; ++i) p[i] = b[i * 4] | b[i * 4 + 1] << 8 | b[i * 4 + 2] << 16 | uint32_t{b[i * 4 + 3]} << 24;
  return p;
}

// Runs one PasteLayer code over the whole w x h image.
Pixels Filter(int code, const Pixels& in, int w, int h, FilterParams p, bool alpha = true, int* has = nullptr) {
  std::vector<uint8_t> src = Bytes(in);
  std::vector<uint8_t> dst = FilterKeepsWholeImage(code) ? src : std::vector<uint8_t>(src.size(), 0xEE);
  const int r = FilterPixels(code, src.data(), w, h, IRect{0, 0, w - 1, h - 1}, alpha, dst.data(), p);
  if (has) *has = r;
  return Words(dst, size_t(w) * h);
}
FilterParams Value(int64_t v) {
  FilterParams p;
  p.value = v;
  return p;
}

class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SelectPixelKernels();
    StartPixelWorkers(1, 1, 1);
  }
  void TearDown() override { StopPixelWorkers(); }
};

TEST_F(FilterTest, ColourOperationsFollowTheirFormulas) {
  struct Case {
    const char* what;
    int code;
    int64_t value;
    uint32_t in, want;
  } cases[] = {
      {"sepia of white", 39, 0, 0x7FFFFFFF, 0x7FFFFED2},  // B 210, G 254, R 255, alpha kept
      {"sepia of black", 39, 0, 0xFF000000, 0xFF110000},  // R = 18748416 >> 20 = 17
      {"threshold 0 makes white", 19, 0, 0x40000000, 0x40FFFFFF},
      {"threshold 256 makes black", 19, 256, 0x40FFFFFF, 0x40000000},
      {"threshold below the sum", 19, 100, 0xFF643264, 0xFF000000},  // 100 + 50 + 100 < 300
      {"threshold at the sum", 19, 50, 0xFF323232, 0xFFFFFFFF},      // 150 >= 150
      {"brightness 128 keeps", 1, 128, 0x80123456, 0x80123456},
      {"brightness 0 subtracts 128", 1, 0, 0x80FF7F10, 0x807F0000},
      {"brightness 256 adds 128", 1, 256, 0x80FF7F10, 0x80FFFF90},
      {"negative", 28, 0, 0x33102030, 0x33EFDFCF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Enough pixels for whole SIMD vectors and a scalar tail.
    const Pixels in(19, c.in);
    const Pixels out = Filter(c.code, in, 19, 1, Value(c.value));
    EXPECT_EQ(out, Pixels(19, c.want));
  }
}

TEST_F(FilterTest, BlurKernelsAndWindows) {
  int32_t k[17];
  SoftShadowKernel(8, k);
  const int32_t want[17] = {16, 32, 64, 128, 256, 512, 512, 512, 512, 512, 512, 512, 256, 128, 64, 32, 16};
  EXPECT_EQ(std::vector<int32_t>(k, k + 17), std::vector<int32_t>(want, want + 17));

  // One bright pixel in a row: each output is its tap's share of 255.
  Pixels impulse(17, 0xFF000000);
  impulse[8] = 0xFFFFFFFF;
  const Pixels blurred = Filter(2, impulse, 17, 1, Value(8));
  for (int x = 0; x < 17; ++x) {
    const uint32_t v = static_cast<uint32_t>(want[16 - x] * 255 / 4576);  // 4576 = sum of the weights
    EXPECT_EQ(blurred[size_t(x)], 0xFF000000u | v * 0x010101u) << "x " << x;
  }

  // Box blur, the window shrinking at the ends: (0 + 30) / 2, (0 + 30 + 60) / 3, ...
  const Pixels row = {0xFF000000, 0xFF00001E, 0xFF00003C, 0xFF00005A};
  EXPECT_EQ(Filter(3, row, 4, 1, Value(1)), (Pixels{0xFF00000F, 0xFF00001E, 0xFF00003C, 0xFF00004B}));
  // The vertical blur of a column is the horizontal blur of a row.
  EXPECT_EQ(Filter(4, row, 1, 4, Value(1)), (Pixels{0xFF00000F, 0xFF00001E, 0xFF00003C, 0xFF00004B}));
  // Without alpha the alpha bytes stay the source's.
  const Pixels mixed_alpha = {0x10000000, 0x20000000, 0x30000000};
  EXPECT_EQ(Filter(5, mixed_alpha, 3, 1, Value(4), false), mixed_alpha);
  // Soft shadow: colours 0, alpha blurred.
  const Pixels shadow = Filter(6, Pixels(5, 0xFFFFFFFF), 5, 1, Value(2));
  EXPECT_EQ(shadow, Pixels(5, 0xFF000000));
}

TEST_F(FilterTest, MosaicBlocksMeetAtTheCentre) {
  // 5 wide, r = 2, centre x = 2: blocks [0, 1], [2, 3], [4].
  const Pixels in = {0x01000010, 0x02000020, 0x03000030, 0x04000051, 0x05000077};
  EXPECT_EQ(Filter(20, in, 5, 1, Value(2)), (Pixels{0x01000018, 0x02000018, 0x03000040, 0x04000040, 0x05000077}));
}

TEST_F(FilterTest, FillTypesSetHasAlpha) {
  struct Case {
    int type;
    int64_t value;
    bool whole;
    int want_alpha;
    uint32_t want_pixel;
  } cases[] = {
      {1, 0x123456, true, 0, 0xFF123456},  {2, 255, true, 0, 0xFF000010}, {2, 255, false, 1, 0xFF000010},
      {2, 0x40, true, 1, 0x40000010},      {3, 0x80ABCDEF, true, 1, 0x80ABCDEF}, {3, 0xFFABCDEF, true, 0, 0xFFABCDEF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type * 1000 + c.value);
    std::vector<uint8_t> px = Bytes(Pixels(4, 0x80000010));
    FilterParams p = Value(c.value);
    p.fill_type = c.type;
    const IRect rect = c.whole ? IRect{0, 0, 3, 0} : IRect{1, 0, 2, 0};
    const int has = FilterPixels(24, px.data(), 4, 1, rect, false, px.data(), p);
    EXPECT_EQ(has, c.want_alpha);
    EXPECT_EQ(Words(px, 4)[1], c.want_pixel);
    if (!c.whole) {
      EXPECT_EQ(Words(px, 4)[0], 0x80000010u);
    }
  }
}

TEST_F(FilterTest, GradientRampAndHardEdge) {
  FilterParams p;
  p.start = 1;
  p.end = 3;
  const Pixels out = Filter(27, Pixels(5, 0xFF000000), 5, 1, p);
  // ramp (x - 1) * 255 / 2 limited to 0..255: 0, 0, 127, 255, 255
  EXPECT_EQ(out, (Pixels{0x00000000, 0x00000000, 0x7F000000, 0xFF000000, 0xFF000000}));
  p.end = p.start = 2;
  EXPECT_EQ(Filter(27, Pixels(4, 0xFF000000), 4, 1, p), (Pixels{0, 0, 0xFF000000, 0xFF000000}));
}

TEST_F(FilterTest, GeometryRoundTripsAndQuarterTurn) {
  const Pixels in = {1, 2, 3, 4, 5, 6};  // 3 x 2
  EXPECT_EQ(Filter(11, in, 3, 2, {}), (Pixels{3, 2, 1, 6, 5, 4}));
  EXPECT_EQ(Filter(38, in, 3, 2, {}), (Pixels{4, 5, 6, 1, 2, 3}));
  EXPECT_EQ(Filter(11, Filter(11, in, 3, 2, {}), 3, 2, {}), in);

  const Pixels sq = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<uint8_t> src = Bytes(sq), dst(src.size());
  RotatePixels(src.data(), 3, 3, 90, 0, dst.data());
  EXPECT_EQ(Words(dst, 9), (Pixels{7, 4, 1, 8, 5, 2, 9, 6, 3}));  // a quarter turn clockwise
  RotatePixels(src.data(), 3, 3, 450, 0, dst.data());               // reduced to 90
  EXPECT_EQ(Words(dst, 9), (Pixels{7, 4, 1, 8, 5, 2, 9, 6, 3}));
  RotatePixels(src.data(), 3, 3, 0, 0, dst.data());
  EXPECT_EQ(Words(dst, 9), sq);
  // A 4 x 2 image turned 90 degrees leaves most of the square empty: fill byte.
  std::vector<uint8_t> wide = Bytes(Pixels(8, 0xFFFFFFFF)), out(wide.size());
  RotatePixels(wide.data(), 4, 2, 90, 0x11, out.data());
  EXPECT_EQ(Words(out, 8)[0], 0x11111111u);
  EXPECT_EQ(Words(out, 8)[2], 0xFFFFFFFFu);
}

TEST_F(FilterTest, TrimEdges) {
  Pixels img(5 * 4, 0x00FFFFFF);  // 5 x 4, alpha 0
  img[1 * 5 + 2] = 0x80FFFFFF;
  img[2 * 5 + 3] = 0x30FFFFFF;
  std::vector<uint8_t> b = Bytes(img);
  auto same = [](IRect a, IRect b) { return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom; };
  EXPECT_TRUE(same(TrimRect(b.data(), 5, 4, 0, 15), IRect{2, 1, 3, 2}));
  EXPECT_TRUE(same(TrimRect(b.data(), 5, 4, 0x30, 15), IRect{2, 1, 2, 1}));  // above T only
  EXPECT_TRUE(same(TrimRect(b.data(), 5, 4, 0, 1), IRect{2, 0, 4, 3}));      // left edge only
  EXPECT_TRUE(same(TrimRect(b.data(), 5, 4, 0, 8 | 2), IRect{0, 1, 4, 2}));  // top and bottom
  EXPECT_TRUE(TrimRect(b.data(), 5, 4, 0x80, 15).empty());                   // nothing above T
}

TEST_F(FilterTest, NearestResizeTables) {
  const Pixels row = {10, 11, 12, 13};
  std::vector<uint8_t> src = Bytes(row), dst(64);
  ResizeRequest q;
  q.kind = 10;
  q.sw100 = 400;
  q.sh100 = 100;
  ASSERT_EQ(ResizePixels(src.data(), 4, 1, q, dst.data(), 2, 1), 0);
  EXPECT_EQ(Words(dst, 2), (Pixels{10, 12}));  // step (4 << 16) / 2
  q.sw100 = 300;
  std::vector<uint8_t> up(64);
  ASSERT_EQ(ResizePixels(src.data(), 4, 1, q, up.data(), 5, 1), 0);
  EXPECT_EQ(Words(up, 5), (Pixels{10, 10, 11, 11, 12}));  // step 39321: 0, 0, 1, 1, 2
  q.kind = 22;
  EXPECT_EQ(ResizePixels(src.data(), 4, 1, q, up.data(), 5, 1), -1);
}

TEST_F(FilterTest, SmoothResizesAlignTheirEnds) {
  // Bilinear, endpoint-aligned: 2 pixels to 3 put the middle one half-way.
  const Pixels two = {0xFF000000, 0xFF0000C8};
  std::vector<uint8_t> src = Bytes(two), dst(64);
  ResizeRequest q;
  q.kind = 21;
  q.sw100 = 200;
  q.sh100 = 100;
  q.tw = 300;  // hundredths
  q.th = 100;
  ASSERT_EQ(ResizePixels(src.data(), 2, 1, q, dst.data(), 3, 1), 0);
  EXPECT_EQ(Words(dst, 3), (Pixels{0xFF000000, 0xFF000064, 0xFF0000C8}));
  // Bicubic at the same size (a power of two) lands on every source pixel:
  // the taps weigh 0, 256, 0, 0 and the image comes back unchanged.
  Pixels img(8 * 4);
  for (size_t i = 0; i < img.size(); ++i) img[i] = 0xFF000000u | uint32_t(i * 0x070503u);
  std::vector<uint8_t> s8 = Bytes(img), d8(img.size() * 4 + 64);
  ResizeRequest c;
  c.kind = 31;
  c.sw100 = 800;
  c.sh100 = 400;
  c.tw = 8;
  c.th = 4;
  ASSERT_EQ(ResizePixels(s8.data(), 8, 4, c, d8.data(), 8, 4), 0);
  EXPECT_EQ(Words(d8, img.size()), img);
}

TEST_F(FilterTest, LanczosLimitsItsLobes) {
  // A hard step enlarged: the negative lobes must stop at 0 and the
  // overshoot at 255 instead of wrapping around.
  const Pixels step = {0xFF000000, 0xFF000000, 0xFF000000, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  std::vector<uint8_t> src = Bytes(step), dst(size_t(24) * 4 + 64);
  ResizeRequest q;
  q.kind = 51;
  q.sw100 = 600;
  q.sh100 = 100;
  ASSERT_EQ(ResizePixels(src.data(), 6, 1, q, dst.data(), 24, 1), 0);
  const Pixels out = Words(dst, 24);
  // Each pass divides by the weight sum + 1, so a flat 255 reads 253 after both.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[size_t(i)] & 0xFF, 0u) << i;         // dark side: 0, not ~250
  for (int i = 16; i < 24; ++i) EXPECT_GE(out[size_t(i)] & 0xFF, 253u) << i;     // bright side: not ~2
  for (uint32_t v : out) EXPECT_EQ(v >> 24, 255u);  // alpha above 252 reads 255
  // A one-pixel target still resamples (the scale falls back to target / source).
  std::vector<uint8_t> one(64);
  ASSERT_EQ(ResizePixels(src.data(), 6, 1, q, one.data(), 1, 1), 0);
}

// ---- SIMD rows against the scalar row ----

TEST_F(FilterTest, SimdRowsMatchScalar) {
  const uint32_t seed = std::random_device{}();
  std::printf("filter rows seed %u\n", seed);
  std::mt19937 rng(seed);
  auto bytes = [&](size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  };
  for (int kind = 0; kind < kFilterRowCount; ++kind) {
    const FilterChain& chain = AllFilterChains()[size_t(kind)];
    const FilterRowFn scalar = chain.rows.back().fn;
    for (const FilterImpl& impl : chain.rows) {
      if (impl.fn == scalar || !IsaSupported(static_cast<Isa>(impl.isa))) continue;
      SCOPED_TRACE(impl.name);
      for (int trial = 0; trial < 40; ++trial) {
        const int32_t count = 1 + static_cast<int32_t>(rng() % 77);
        const int32_t w = count + 1 + static_cast<int32_t>(rng() % 5), h = 3 + static_cast<int32_t>(rng() % 6);
        std::vector<uint8_t> src = bytes(size_t(w) * h * 4 + 64), src2 = bytes(size_t(w) * 4 + 64);
        std::vector<uint8_t> a(size_t(count) * 4 + 64, 0x5A), b = a;
        std::vector<int32_t> sums_a(size_t(count) * 4 + 16), table(size_t(count) * 2 + 16);
        std::vector<const uint8_t*> rows;
        for (auto& s : sums_a) s = static_cast<int32_t>(rng() % 100000);
        std::vector<int32_t> sums_b = sums_a;
        FilterRow r;
        r.src = src.data();
        r.src2 = src2.data();
        r.count = count;
        switch (kind) {
          case kRowBrightness: r.a = static_cast<int32_t>(rng() % 257) - 128; break;
          case kRowThreshold: r.a = static_cast<int32_t>(rng() % 257); break;
          case kRowBoxDivide:
            r.a = 1 + static_cast<int32_t>(rng() % 400);
            for (auto& v : sums_a) v = static_cast<int32_t>(rng() % uint32_t(256 * r.a));  // averages of bytes
            sums_b = sums_a;
            break;
          case kRowBilinear:
            r.a = static_cast<int32_t>(rng() % 257);
            for (int32_t i = 0; i < count; ++i) {
              table[size_t(2 * i)] = static_cast<int32_t>(rng() % uint32_t(w - 1));
              table[size_t(2 * i + 1)] = static_cast<int32_t>(rng() % 257);
            }
            r.table = table.data();
            break;
          case kRowRotate: {
            r.src_w = w;
            r.src_h = h;
            r.b = static_cast<int32_t>(rng() & 255);
            r.x16 = static_cast<int64_t>(rng() % (uint32_t(w) << 16)) - (int64_t{w} << 15);
            r.y16 = static_cast<int64_t>(rng() % (uint32_t(h) << 16));
            r.dx16 = static_cast<int32_t>(rng() % 131072) - 65536;
            r.dy16 = static_cast<int32_t>(rng() % 131072) - 65536;
            break;
          }
          case kRowWeightsV: {
            const int32_t taps = 1 + static_cast<int32_t>(rng() % 7);
            int32_t sum = 0;
            for (int32_t k = 0; k < taps; ++k) {
              table[size_t(k)] = static_cast<int32_t>(rng() % 90000) - 20000;
              sum += table[size_t(k)];
              rows.push_back(src.data() + size_t(rng() % uint32_t(h)) * w * 4);
            }
            r.table = table.data();
            r.rows = rows.data();
            r.b = taps;
            r.a = std::max(0, sum);
            break;
          }
          default: break;
        }
        FilterRow ra = r, rb = r;
        ra.dst = a.data();
        rb.dst = b.data();
        ra.sums = sums_a.data();
        rb.sums = sums_b.data();
        impl.fn(ra);
        scalar(rb);
        ASSERT_EQ(a, b) << "count " << count << " trial " << trial;
        ASSERT_EQ(sums_a, sums_b) << "count " << count << " trial " << trial;
      }
    }
  }
}

// ---- worker counts ----

TEST_F(FilterTest, OneAndFourWorkersGiveTheSameImages) {
  const uint32_t seed = 12345;
  std::mt19937 rng(seed);
  const int32_t w = 97, h = 61;
  std::vector<uint8_t> src(size_t(w) * h * 4 + 64);
  for (auto& b : src) b = static_cast<uint8_t>(rng());
  auto run_all = [&] {
    std::vector<std::vector<uint8_t>> out;
    for (int code : {2, 3, 4, 5, 6, 7, 10, 12, 20, 21, 23, 30, 39, 40}) {
      std::vector<uint8_t> d(src.size());
      FilterParams p = Value(code == 12 ? 0x80A040 : 7);
      p.seed = 99;
      FilterPixels(code, src.data(), w, h, IRect{3, 2, w - 4, h - 3}, true, d.data(), p);
      out.push_back(d);
    }
    for (int kind : {10, 21, 31, 41, 51}) {
      ResizeRequest q;
      q.kind = kind;
      q.sx100 = 150;
      q.sy100 = 250;
      q.sw100 = (w - 3) * 100;
      q.sh100 = (h - 4) * 100;
      const bool hundredths = kind == 21 || kind == 41;
      q.tw = hundredths ? 4100 : 41;
      q.th = hundredths ? 13700 : 137;
      std::vector<uint8_t> d(size_t(41) * 137 * 4 + 64);
      ResizePixels(src.data(), w, h, q, d.data(), 41, 137);
      out.push_back(d);
    }
    std::vector<uint8_t> d(src.size());
    RotatePixels(src.data(), w, h, 30, 7, d.data());
    out.push_back(d);
    return out;
  };
  StartPixelWorkers(1, 1, 1);
  const auto one = run_all();
  StartPixelWorkers(1, 4, 4);
  const auto four = run_all();
  ASSERT_EQ(one.size(), four.size());
  for (size_t i = 0; i < one.size(); ++i) EXPECT_EQ(one[i], four[i]) << "operation " << i;
}

}  // namespace
}  // namespace kavro::gfx
