// Blend mode arithmetic, the lookup tables and the mask weight table.
#include <gtest/gtest.h>

#include "graphics/blend.h"

using namespace kavro::gfx;

namespace {

// Fixed points of the blending arithmetic are checked here as plain numbers, so a change in
// rounding, clamping or wrapping shows up as a wrong value. The mode cases are used twice, first
// on BlendModeFormula and then through the full-opacity opaque kernels, while the lookup tables
// for modes 3 and up are compared with the formula over every pair of byte values. Those tests
// read shared tables and kernels, which SelectPixelKernels has to set up first. The mask weight,
// tone and saturation tests call their functions directly and need no such setup.
struct ModeCase {
  int mode, d, s, want;
  const char* what;
};

// Values worked out by hand from the mode formulas.
const ModeCase kModeCases[] = {
    {0, 10, 200, 200, "normal takes the source"},
    {1, 200, 100, 255, "add saturates"},
    {1, 20, 30, 50, "add"},
    {2, 200, 100, 0, "difference from below: darker source gives 0"},
    {2, 100, 200, 100, "difference from below subtracts the destination"},
    {3, 128, 128, 64, "multiply truncates"},
    {3, 255, 255, 255, "multiply white"},
    {4, 0, 1, 255, "divide by a zero destination, nonzero source"},
    {4, 0, 0, 0, "divide zero by zero"},
    {4, 100, 50, 127, "divide"},
    {4, 10, 200, 255, "divide limited to 255"},
    {5, 100, 100, 161, "screen"},
    {6, 30, 40, 40, "lighten"},
    {7, 30, 40, 30, "darken"},
    {8, 30, 200, 170, "difference"},
    {9, 100, 100, 122, "exclusion"},
    {9, 255, 255, 0, "exclusion white on white"},
    {10, 192, 0, 127, "overlay wraps modulo 256"},
    {10, 255, 0, 253, "overlay wraps at white"},
    {10, 200, 255, 255, "overlay 511 modulo 256"},
    {10, 128, 77, 77, "overlay at 128 takes the source"},
    {10, 64, 255, 128, "overlay dark half"},
    {11, 100, 255, 255, "colour dodge with divisor 1"},
    {11, 100, 128, 200, "colour dodge"},
    {11, 100, 0, 100, "colour dodge black source"},
    {12, 100, 0, 0, "colour burn limited at 0"},
    {12, 200, 255, 200, "colour burn white source"},
    {12, 255, 0, 255, "colour burn white destination"},
    {13, 100, 100, 0, "linear burn clamps at 0"},
    {13, 200, 200, 145, "linear burn"},
    {14, 0, 192, 127, "hard light is overlay with d and s exchanged"},
    {14, 77, 128, 77, "hard light at s = 128 takes the destination"},
    {15, 0, 0, 0, "soft light"},
    {15, 0, 255, 15, "soft light dark destination branch"},
    {15, 32, 255, 65, "soft light last d of the dark branch"},
    {15, 33, 255, 64, "soft light first d of the light branch"},
    {15, 100, 50, 61, "soft light dark source"},
    {15, 200, 255, 231, "soft light"},
    {15, 255, 0, 191, "soft light white destination"},
    {15, 10, 127, 9, "soft light just below 128"},
    {16, 123, 255, 255, "vivid light white"},
    {16, 123, 0, 0, "vivid light black"},
    {16, 100, 128, 100, "vivid light at 128"},
    {16, 100, 64, 0, "vivid light negative quotient"},
    {16, 200, 100, 184, "vivid light dark source"},
    {17, 100, 100, 44, "linear light"},
    {17, 0, 0, 0, "linear light clamps at 0"},
    {17, 255, 255, 255, "linear light clamps at 255"},
    {18, 100, 30, 60, "pin light dark source"},
    {18, 100, 200, 145, "pin light light source"},
    {18, 200, 100, 200, "pin light keeps the destination"},
};

// The selection is made once for the suite, as its tests read the tables and run kernels but do
// not change the choice.
class BlendTablesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SelectPixelKernels(); }
};

}  // namespace

TEST_F(BlendTablesTest, ModeFormulasAtHandWorkedPoints) {
  for (const auto& c : kModeCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(BlendModeFormula(c.mode, c.d, c.s), c.want) << "mode " << c.mode << " d " << c.d << " s " << c.s;
  }
}

TEST_F(BlendTablesTest, EveryModeTableMatchesItsFormulaAndKernelRows) {
  // Modes 0 to 2 are left out of the table comparison and are reached through the kernel rows
  // below. The table is indexed by source before destination, the reverse of the formula's
  // argument order; swapping them would go unnoticed in symmetric modes such as multiply but not
  // in overlay.
  for (int mode = 3; mode < kBlendModeCount; ++mode)
    for (int s = 0; s < 256; ++s)
      for (int d = 0; d < 256; ++d)
        ASSERT_EQ(g_blend.mode[mode][s][d], BlendModeFormula(mode, d, s) & 0xFF) << mode << " " << d << " " << s;
  // Every mode through the full-opacity opaque row, one byte per (d, s) pair.
  for (const auto& c : kModeCases) {
    SCOPED_TRACE(c.what);
    // The same value fills all four bytes, so the alpha byte must come out blended as well: the
    // opaque variant treats it like a colour byte.
    uint8_t dst[4] = {static_cast<uint8_t>(c.d), static_cast<uint8_t>(c.d), static_cast<uint8_t>(c.d),
                      static_cast<uint8_t>(c.d)};
    uint8_t src[4] = {static_cast<uint8_t>(c.s), static_cast<uint8_t>(c.s), static_cast<uint8_t>(c.s),
                      static_cast<uint8_t>(c.s)};
    PixelRow row;
    row.dst = dst;
    row.src = src;
    row.bytes = 4;
    // An opacity of 256 stands for full strength.
    BlendFor(kVariantOpaque, c.mode, 256)(row);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(dst[i], c.want) << "mode " << c.mode;
  }
}

// These tables replace a clamp or a division by a lookup. The index of sub and the second index of
// prod are shifted by 255 so that negative operands can be looked up: sub[255 - 40] is the entry
// for -40 and gives 0. div[c][k] is k * 256 / c, for example 100 * 256 / 200 = 128, with 0 for a
// zero divisor.
TEST_F(BlendTablesTest, ProductAndDivisionTables) {
  EXPECT_EQ(g_blend.add[300], 255);
  EXPECT_EQ(g_blend.add[254], 254);
  EXPECT_EQ(g_blend.sub[255 + 40], 40);
  EXPECT_EQ(g_blend.sub[255 - 40], 0);
  EXPECT_EQ(g_blend.div[0][200], 0);
  EXPECT_EQ(g_blend.div[200][100], 128);
  EXPECT_EQ(g_blend.div[1][255], 65280);
  EXPECT_EQ(g_blend.prod[128][255 + 255], 128);   // a * 255 / 255
  EXPECT_EQ(g_blend.prod[100][255 - 200], -78);   // truncated toward zero, not -79
  // The second operand goes up to 256, not 255: 256 * 256 / 255 truncates to 257.
  EXPECT_EQ(g_blend.prod[256][511], 257);
  EXPECT_EQ(g_blend.byte_prod[128][128], 64);
}

// The arguments after the table are opacity, mask value and softness. A weight of 256 means the
// full effect.
TEST(MaskWeights, HardThresholdAndSoftEdges) {
  int32_t w[256];
  // Softness 256: a hard threshold at 256 - c.
  BuildMaskWeights(w, 256, 100, 256);
  EXPECT_EQ(w[155], 0);
  EXPECT_EQ(w[156], 256);
  EXPECT_EQ(w[255], 256);
  BuildMaskWeights(w, 256, 256, 256);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(w[i], 256) << i;
  BuildMaskWeights(w, 256, 0, 256);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(w[i], 0) << i;
  // Threshold, then the opacity step.
  BuildMaskWeights(w, 128, 100, 256);
  EXPECT_EQ(w[156], 128);

  struct Case { int a, c, b, index, want; };
  // For mask value 128 and softness 64 the value at index i is 128 + 128 * 32 - 128 * 64 + 32 * i,
  // capped at 255, plus 1. Index 125 gives 32 + 1 = 33, and each further index adds 32 until the
  // cap. Opacity 200 then turns 33 into (33 * 200) >> 8 = 25.
  const Case kCases[] = {
      {256, 100, 0, 0, 101},       // softness 0: c + 1 everywhere
      {256, 100, 0, 255, 101},
      {128, 100, 0, 17, 50},       // (101 * 128) >> 8
      {256, 128, 64, 0, -3967},    // no lower limit
      {256, 128, 64, 124, 1},
      {256, 128, 64, 125, 33},
      {256, 128, 64, 131, 225},
      {256, 128, 64, 132, 256},    // limited to 255, plus 1
      {200, 128, 64, 125, 25},
      {200, 128, 64, 0, -3100},    // arithmetic shift rounds toward minus infinity
  };
  for (const auto& c : kCases) {
    BuildMaskWeights(w, c.a, c.c, c.b);
    EXPECT_EQ(w[c.index], c.want) << "a " << c.a << " c " << c.c << " b " << c.b << " i " << c.index;
  }
}

// The tone is written as 0xRRGGBB while pixels are stored B, G, R, A, so its lowest byte acts on
// the first pixel byte. 0x80 leaves a channel alone, lower values scale it towards 0 and higher
// ones towards 255: red 100 with 0xFF becomes 100 + ((155 * 127) >> 7) = 253. Alpha is copied.
TEST(ColourOperations, ToneTable) {
  struct Case { uint32_t tone; uint8_t in[4], want[4]; };
  const Case kCases[] = {
      {0xFF8000, {100, 50, 100, 7}, {0, 50, 253, 7}},      // blue to 0, green kept, red towards 255
      {0xFF8000, {255, 50, 255, 9}, {0, 50, 255, 9}},
      {0x808040, {101, 101, 101, 0}, {51, 101, 101, 0}},   // blue halved: 101 - (101 * 64 >> 7)
      {0x808080, {1, 2, 3, 4}, {1, 2, 3, 4}},
  };
  for (const auto& c : kCases) {
    uint8_t out[4];
    ApplyToneTable(out, c.in, 1, c.tone);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], c.want[i]) << std::hex << c.tone << " byte " << i;
  }
}

// Each colour byte moves along its distance from the grey, which in these cases is the mean of the
// three, and 128 is the neutral level. At level 192, blue 150 with grey 100 gives 100 + ((50 *
// 192) >> 7) = 175.
TEST(ColourOperations, Saturation) {
  struct Case { int level; uint8_t in[4], want[4]; const char* what; };
  // In the last case the grey is 160 and blue may rise by 95 at most, from a distance of 80. That
  // cuts the factor from 256 to 152, which also applies to the other channels: 160 + ((-40 * 152)
  // >> 7) = 112. One factor for the three channels keeps their proportions.
  const Case kCases[] = {
      {0, {200, 100, 0, 5}, {100, 100, 100, 5}, "level 0 gives grey"},
      {64, {200, 100, 0, 5}, {150, 100, 50, 5}, "half way to grey"},
      {128, {200, 100, 0, 5}, {200, 100, 0, 5}, "128 unchanged"},
      {256, {200, 100, 0, 5}, {200, 100, 0, 5}, "a channel at 0 blocks any increase"},
      {192, {150, 100, 50, 5}, {175, 100, 25, 5}, "away from grey"},
      {255, {150, 100, 50, 5}, {199, 100, 0, 5}, "rounding toward minus infinity"},
      {256, {240, 120, 120, 5}, {255, 112, 112, 5}, "factor reduced to keep blue at 255"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    uint8_t out[4];
    ApplySaturation(out, c.in, 1, c.level);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], c.want[i]) << "byte " << i;
  }
}
