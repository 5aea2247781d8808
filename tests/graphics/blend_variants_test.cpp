// The four variants with both opacity slots, the over kernels, fills and box
// averages, against expected rows worked out here from the formulas. Rows of
// five pixels: the first four are the SIMD part, the fifth the scalar tail.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "graphics/blend.h"

using namespace kavro::gfx;

namespace {

// Whole pixel rows are run through the selected kernels and compared byte by byte with values
// computed from formulas in the tests. RunRow takes fresh copies of the fixed source and
// destination rows, fills in a PixelRow, calls the kernel that BlendFor picked for a variant, mode
// and opacity, and returns the changed destination. The over, fill and box kernels are called
// through PixelKernels instead. SIMD and scalar code may round differently, so some expectations
// depend on whether a byte lies in the first 16 or in the last pixel. The kernel choice is shared
// state and is reset around each test.
constexpr int kPixels = 5;
constexpr int kBytes = kPixels * 4;
constexpr int kSimdBytes = 16;

using Row = std::vector<uint8_t>;

// Destination and source rows with a spread of values, alpha included.
Row Dst() { return {10, 200, 128, 255, 0, 255, 64, 0, 90, 91, 92, 128, 250, 5, 77, 33, 200, 130, 17, 1}; }
// The source alphas are 128, 255, 0, 200 and 99, so opaque, transparent and partial pixels all
// occur, and the scalar tail gets a partial one.
Row Src() { return {240, 15, 128, 128, 255, 0, 200, 255, 91, 90, 93, 0, 1, 250, 78, 200, 30, 190, 230, 99}; }
// In most pixels the first byte differs from the others. A kernel that uses one weight per pixel
// therefore gives a different row from one that uses a weight per byte.
Row MaskRow() { return {255, 0, 0, 0, 0, 255, 255, 255, 130, 9, 200, 0, 128, 128, 128, 128, 200, 0, 0, 0}; }

// The result is returned as a new row, so the runs of a loop do not build on each other. Without a
// mask the mask pointer stays null, which suits the variants that do not read one.
Row RunRow(RowKernel k, int opacity, const Row* mask = nullptr, const int32_t* weights = nullptr, int c = 256,
        int b = 0) {
  Row d = Dst(), s = Src();
  PixelRow row;
  row.dst = d.data();
  row.src = s.data();
  row.mask = mask ? mask->data() : nullptr;
  row.weights = weights;
  row.bytes = kBytes;
  row.opacity = opacity;
  row.mask_value = c;
  row.softness = b;
  k(row);
  return d;
}

class Variants : public ::testing::Test {
 protected:
  void SetUp() override { SelectPixelKernels(); }
  // OpacityHalfDiffersBetweenKernelSets switches to other kernel sets; selecting again here keeps
  // that choice from reaching later tests.
  void TearDown() override { SelectPixelKernels(); }
};

}  // namespace

TEST_F(Variants, OpaqueSourceBothSlots) {
  const Row d = Dst(), s = Src();
  for (int mode = 0; mode < kBlendModeCount; ++mode) {
    SCOPED_TRACE(mode);
    Row full = RunRow(BlendFor(kVariantOpaque, mode, 256), 256);
    for (int i = 0; i < kBytes; ++i) EXPECT_EQ(full[i], BlendModeFormula(mode, d[i], s[i]) & 0xFF) << i;
    for (int a : {0, 1, 77, 129, 255}) {
      Row out = RunRow(BlendFor(kVariantOpaque, mode, a), a);
      for (int i = 0; i < kBytes; ++i) {
        int want;
        // Below full opacity, add has two forms. The SIMD part scales the source before the
        // saturating add, while the tail adds first and scales the change. With d 130, s 190 and
        // opacity 77 the first would give 130 + 57 = 187, the second saturates to 255 and gives
        // 167.
        if (mode == 1 && i < kSimdBytes) want = std::min(255, d[i] + ((s[i] * a) >> 8));
        else if (mode == 1) want = d[i] - ((a * (d[i] - std::min(255, d[i] + s[i])) + 255) >> 8);
        else if (mode == 0 && a > 128 && i < kSimdBytes) want = s[i] + (((d[i] - s[i]) * (256 - a)) >> 8);
        else want = d[i] + (((BlendModeFormula(mode, d[i], s[i]) - d[i]) * a) >> 8);
        ASSERT_EQ(out[i], want & 0xFF) << "a " << a << " byte " << i;
      }
    }
  }
}

// Opacity 128 has its own averaging kernels. The first set halves both bytes before adding and
// loses their low bits; the other sets average with rounding up. For d 200 and s 15 that is 100 +
// 7 = 107 against (200 + 15 + 1) >> 1 = 108.
TEST_F(Variants, OpacityHalfDiffersBetweenKernelSets) {
  const Row d = Dst(), s = Src();
  // BlendFor is called again after each selection, since the kernel it returns has to come from
  // the set chosen last.
  ASSERT_EQ(SelectPixelKernels(false, false), 1);
  Row mmx = RunRow(BlendFor(kVariantOpaque, 0, 128), 128);
  ASSERT_EQ(SelectPixelKernels(true, true), 3);
  Row sse = RunRow(BlendFor(kVariantOpaque, 0, 128), 128);
  ASSERT_EQ(SelectPixelKernels(true, false), 2);
  Row sse_level2 = RunRow(BlendFor(kVariantOpaque, 0, 128), 128);
  ASSERT_EQ(SelectPixelKernels(false, true), 3);  // the SSE2 setting alone is enough
  Row sse2_only = RunRow(BlendFor(kVariantOpaque, 0, 128), 128);
  bool differ = false;
  for (int i = 0; i < kBytes; ++i) {
    if (i < kSimdBytes) {
      EXPECT_EQ(mmx[i], (d[i] >> 1) + (s[i] >> 1)) << i;
      EXPECT_EQ(sse[i], (d[i] + s[i] + 1) >> 1) << i;
    } else {  // the tail pixel uses the scalar formula in both sets
      EXPECT_EQ(mmx[i], d[i] + (((s[i] - d[i]) * 128) >> 8)) << i;
      EXPECT_EQ(sse[i], mmx[i]) << i;
    }
    differ |= mmx[i] != sse[i];
  }
  // Guards the test itself: if the rows held no byte on which the two roundings disagree, the
  // comparison would prove nothing about the selection.
  EXPECT_TRUE(differ);
  EXPECT_EQ(sse_level2, sse);
  EXPECT_EQ(sse2_only, sse);
}

TEST_F(Variants, SourceAlphaBothSlots) {
  const Row d = Dst(), s = Src();
  for (int mode = 0; mode < kBlendModeCount; ++mode) {
    SCOPED_TRACE(mode);
    for (int a : {256, 0, 100, 128, 255}) {
      Row out = RunRow(BlendFor(kVariantAlpha, mode, a), a);
      for (int p = 0; p < kPixels; ++p) {
        int al = s[p * 4 + 3];
        // The weights 256 - al and al + 1 add up to 257, which makes both ends exact: alpha 255
        // gives the source byte and alpha 0 the destination byte. The largest sum, 255 * 257,
        // still shifts down to 255. Destination alpha is blended here too, unlike on the path
        // below.
        if (mode == 0 && a == 256 && p * 4 < kSimdBytes) {  // the SIMD alpha blend: all four bytes
          for (int c = 0; c < 4; ++c) {
            int i = p * 4 + c;
            ASSERT_EQ(out[i], (d[i] * (256 - al) + s[i] * (al + 1)) >> 8) << "pixel " << p << " byte " << c;
          }
          continue;
        }
        // At full opacity a transparent pixel still has weight 1. Because the shift rounds down, a
        // mode result below the destination then lowers the byte by 1: multiply on the third pixel
        // turns 91 into 90.
        int b = a == 256 ? al + 1 : (a * al + a) >> 8;
        for (int c = 0; c < 3; ++c) {
          int i = p * 4 + c;
          int want = d[i] + (((BlendModeFormula(mode, d[i], s[i]) - d[i]) * b) >> 8);
          ASSERT_EQ(out[i], want & 0xFF) << "a " << a << " pixel " << p << " byte " << c;
        }
        ASSERT_EQ(out[p * 4 + 3], d[p * 4 + 3]) << "destination alpha is kept, pixel " << p;
      }
    }
  }
}

TEST_F(Variants, TransitionMaskBothSlots) {
  const Row d = Dst(), s = Src(), m = MaskRow();
  int32_t w[256];
  for (int mode = 0; mode < kBlendModeCount; ++mode) {
    SCOPED_TRACE(mode);
    struct P { int a, c, b; };
    for (P p : {P{256, 128, 64}, P{200, 128, 64}, P{256, 100, 256}, P{256, 130, 0}, P{90, 200, 30}}) {
      // The table must be rebuilt for each case, and the same mask value and softness also go to
      // the kernel, which may work from them directly.
      BuildMaskWeights(w, p.a, p.c, p.b);
      Row out = RunRow(BlendFor(kVariantMask, mode, p.a), p.a, &m, w, p.c, p.b);
      for (int px = 0; px < kPixels; ++px) {
        if (mode == 0 && p.a == 256) {  // weights per byte from the same channel's mask byte
          for (int c = 0; c < 4; ++c) {
            int i = px * 4 + c;
            int wb;
            if (i >= kSimdBytes) wb = w[m[i]];
            else if (p.b == 256) wb = m[i] >= 256 - p.c ? 256 : 0;
            else wb = std::clamp(p.c + p.c * (p.b >> 1) - 128 * p.b + (p.b >> 1) * m[i], 0, 255) + 1;
            int want = wb <= 1 ? d[i] : d[i] + (((s[i] - d[i]) * wb) >> 8);
            ASSERT_EQ(out[i], want & 0xFF) << "byte " << i;
          }
          continue;
        }
        // Outside normal mode at full opacity, the first mask byte of a pixel decides for the
        // whole pixel, and destination alpha is kept.
        int wp = w[m[px * 4]];
        for (int c = 0; c < 4; ++c) {
          int i = px * 4 + c;
          int want = (wp <= 1 || c == 3) ? d[i] : d[i] + (((BlendModeFormula(mode, d[i], s[i]) - d[i]) * wp) >> 8);
          ASSERT_EQ(out[i], want & 0xFF) << "a " << p.a << " c " << p.c << " b " << p.b << " byte " << i;
        }
      }
    }
  }
}

TEST_F(Variants, AlphaAndMask) {
  const Row d = Dst(), s = Src(), m = MaskRow();
  int32_t w[256];
  for (int mode = 0; mode < kBlendModeCount; ++mode) {
    SCOPED_TRACE(mode);
    for (int a : {256, 150}) {
      // With mask value 140 and softness 40, mask byte 0 gives a negative weight and the other
      // leading bytes of the row reach the cap. The second pixel is thus left alone, and the rest
      // get weight 256, or 150 at the lower opacity.
      BuildMaskWeights(w, a, 140, 40);
      Row out = RunRow(BlendFor(kVariantMaskAlpha, mode, a), a, &m, w, 140, 40);
      for (int px = 0; px < kPixels; ++px) {
        int wt = w[m[px * 4]], al = s[px * 4 + 3];
        // Normal mode multiplies by alpha, the other modes by alpha + 1. At weight 256 and alpha
        // 255, normal mode reaches 65280 of 65536, so a source of 255 over 0 gives 254, while the
        // other modes apply their result in full.
        int wp = mode == 0 ? wt * al : wt * al + wt;
        for (int c = 0; c < 4; ++c) {
          int i = px * 4 + c;
          int want = (wt <= 1 || c == 3) ? d[i] : d[i] + (((BlendModeFormula(mode, d[i], s[i]) - d[i]) * wp) >> 16);
          ASSERT_EQ(out[i], want & 0xFF) << "a " << a << " byte " << i;
        }
      }
    }
  }
}

// A weight of 1 has to be skipped explicitly: multiplied by a negative difference and shifted, it
// would lower the byte by 1. The opacity is below 256 because normal mode at full opacity takes
// SIMD weights from the mask value and softness, which would bypass this hand-made table.
TEST_F(Variants, MaskWeightOfOneOrLessLeavesThePixel) {
  int32_t w[256];
  for (int i = 0; i < 256; ++i) w[i] = (i & 1) ? 1 : -5;
  const Row m = MaskRow();
  for (int v = 2; v <= 3; ++v)
    for (int mode : {0, 1, 10}) {
      Row out = RunRow(BlendFor(v, mode, 200), 200, &m, w, 100, 10);
      EXPECT_EQ(out, Dst()) << "variant " << v << " mode " << mode;
    }
}

TEST_F(Variants, OverKernels) {
  const Row d = Dst(), s = Src();
  // These two helpers repeat the prod and div lookup tables as direct arithmetic, including
  // truncation toward zero and the result 0 for a zero divisor.
  auto P = [](int i, int j) { return (i * (j - 255)) / 255; };
  auto Div = [](int c, int k) { return c == 0 ? 0 : (k * 256) / c; };
  auto Clamp = [](int v) { return std::clamp(v, 0, 255); };
  for (int a : {256, 200, 128, 1}) {
    PixelRow row;
    Row o1 = d, o2 = d, o3 = d, o4 = d;
    row.src = s.data();
    row.bytes = kBytes;
    row.opacity = a;
    // Just the last of the four expectations uses this second opacity.
    row.opacity2 = 170;
    row.dst = o1.data();
    PixelKernels[kKernOver](row);
    row.dst = o2.data();
    PixelKernels[kKernOverOpacity](row);
    row.dst = o3.data();
    PixelKernels[kKernOverFade](row);
    row.dst = o4.data();
    PixelKernels[kKernOverFadeOpacity](row);
    for (int px = 0; px < kPixels; ++px) {
      const int i = px * 4, da = d[i + 3], al = s[i + 3];
      // The new alpha is the sum less the product of both alphas, and the source weight is its
      // share of that. For destination alpha 1 and source alpha 99 the new alpha is 100 and the
      // weight 99 * 256 / 100 = 253.
      int n1 = da + al - P(da, al + 255), w1 = Div(n1, al);
      int n2 = da - ((a * (P(da, al + 255) - al) + 255) >> 8), f2 = a * Div(n2, al);
      // The fading kernels scale the destination's alpha by the opacity before the source is laid
      // over it.
      int da3 = (a * da) >> 8, n3 = da3 + al - P(da3, al + 255), w3 = Div(n3, al);
      int e4 = da3 + ((170 * (al - ((da3 * (al + 1)) >> 8))) >> 8);
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(o1[i + c], Clamp(d[i + c] + (((s[i + c] - d[i + c]) * w1) >> 8)));
        EXPECT_EQ(o2[i + c], Clamp(d[i + c] + (((s[i + c] - d[i + c]) * f2) >> 16)));
        EXPECT_EQ(o3[i + c], Clamp(d[i + c] + (((s[i + c] - d[i + c]) * w3) >> 8)));
        // Dividing by e4 + 1 keeps the divisor above 0 when both pixels are transparent.
        EXPECT_EQ(o4[i + c], Clamp(d[i + c] + ((((s[i + c] - d[i + c]) * 170) >> 8) * al) / (e4 + 1)));
      }
      EXPECT_EQ(o1[i + 3], n1);
      EXPECT_EQ(o2[i + 3], n2);
      EXPECT_EQ(o3[i + 3], n3);
      EXPECT_EQ(o4[i + 3], e4);
    }
  }
  // Black over a grey transparent pixel at half opacity stays black instead of wrapping to white.
  uint8_t dst[4] = {0x80, 0x80, 0x80, 0}, src[4] = {0, 0, 0, 255};
  PixelRow row;
  row.dst = dst;
  row.src = src;
  row.bytes = 4;
  row.opacity = 128;
  // The new alpha is 127, so the weight is 128 * (255 * 256 / 127) = 65792, slightly more than
  // 65536. The colour works out at 128 - 129 = -1, which is why the result has to be clamped.
  PixelKernels[kKernOverOpacity](row);
  EXPECT_EQ(dst[0], 0);
  EXPECT_EQ(dst[3], 127);
}

TEST_F(Variants, FillsCopiesAndBoxAverages) {
  Row d = Dst(), s = Src(), s2 = Dst();
  // The box kernels read the pixel to the right of each one they average, so the source rows must
  // extend past the last destination pixel.
  s.resize(kBytes + 8, 0);
  s2.resize(kBytes + 8, 0);
  PixelRow row;
  row.dst = d.data();
  row.bytes = kBytes;
  row.color = 0x11223344;
  PixelKernels[kKernColorFill](row);
  for (int i = 0; i < kBytes; i += 4) EXPECT_EQ(std::vector<uint8_t>(d.begin() + i, d.begin() + i + 4), (Row{0x44, 0x33, 0x22, 0x11}));
  d = Dst();
  // The assignment above may give the vector a new buffer, so the pointer in the row has to be set
  // again.
  row.dst = d.data();
  PixelKernels[kKernColorFillKeepAlpha](row);
  for (int i = 0; i < kBytes; i += 4) {
    EXPECT_EQ(d[i], 0x44);
    EXPECT_EQ(d[i + 3], Dst()[i + 3]);
  }
  PixelKernels[kKernZeroFill](row);
  EXPECT_EQ(d, Row(kBytes, 0));
  row.src = s.data();
  PixelKernels[kKernCopy](row);
  EXPECT_TRUE(std::equal(d.begin(), d.end(), s.begin()));
  row.src2 = s2.data();
  // Each output byte averages a 2 by 2 block, rounded to nearest, and the block moves on by one
  // pixel. The first byte is (240 + 255 + 10 + 0 + 2) >> 2 = 126.
  PixelKernels[kKernBoxAverage](row);
  for (int i = 0; i < kBytes; ++i) EXPECT_EQ(d[i], (s[i] + s[i + 4] + s2[i] + s2[i + 4] + 2) >> 2) << i;
  // The length counts destination bytes: two output pixels here use up four source pixels from
  // each row.
  row.bytes = 8;
  PixelKernels[kKernBoxHalve](row);
  for (int i = 0; i < 8; ++i) {
    // Each output pixel starts two source pixels after the previous one, so byte 5 reads from
    // source byte 9 and its neighbour at 13.
    int j = (i / 4) * 8 + i % 4;
    EXPECT_EQ(d[i], (s[j] + s[j + 4] + s2[j] + s2[j + 4] + 2) >> 2) << i;
  }
}
