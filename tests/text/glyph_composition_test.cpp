// Glyph composition from an injected 1-bit bitmap (no font involved): the
// 4 x 4 reduction, the row stretch, the gradient, both overlays with and
// without smoothing, the orientations, the stamps of outlines and shadows,
// cells that do not fit, and the degenerate sizes.
#include <cstring>
#include <string>

#include "text_fixture.h"

namespace kavro::text::testing {
namespace {

constexpr uint32_t kRed = 0xFF0000, kBlue = 0x0000FF, kMid = 0x80007F;

struct Probe {
  int x, y;
  uint32_t want;  // 0xAARRGGBB
};

struct Case {
  const char* what;
  InkPattern ink;
  TextSettings s;
  int64_t x = 0, y = 0, edge = 0;
  int32_t w = 64, h = 64;
  uint32_t fill = 0;  // layer before drawing
  const char* text = "\x82\xA0";  // "あ"
  int64_t want_pen;   // pen after the text
  std::vector<Probe> probes;
};

TextSettings Style(int size, int cell, int32_t a, int32_t b, int dir, int orient, int overlay, int smooth = 1) {
  TextSettings s;
  s.size = size;
  s.cell_height = cell;
  s.colour_a = a;
  s.colour_b = b;
  s.direction = static_cast<uint8_t>(dir);
  s.orientation = static_cast<uint8_t>(orient);
  s.overlay = static_cast<uint8_t>(overlay);
  s.smoothing = static_cast<uint8_t>(smooth);
  return s;
}

const InkPattern kFull = [](int, int, int) { return true; };
// Two of every four columns: 8 of 16 samples per cell pixel.
const InkPattern kHalfColumns = [](int x, int, int) { return x % 4 < 2; };
InkPattern Rows(int from, int to) {
  return [=](int, int y, int) { return y >= from && y <= to; };
}
// The left ten cell columns.
const InkPattern kLeftTen = [](int x, int, int scale) { return x < 10 * scale; };

std::vector<Case> Cases() {
  std::vector<Case> c;
  c.push_back({"full coverage replaces with alpha 255", kFull, Style(20, 20, 0xFFFFFF, -1, 0, 0, 0), 0, 0, 0, 64, 64,
               0x12345678, "\x82\xA0", 20,
               {{0, 0, 0xFFFFFFFF}, {19, 19, 0xFFFFFFFF}, {20, 0, 0x12345678}, {0, 20, 0x12345678}}});
  c.push_back({"coverage 8 gives alpha 144", kHalfColumns, Style(20, 20, 0x204060, -1, 0, 0, 0), 0, 0, 0, 64, 64, 0,
               "\x82\xA0", 20, {{5, 5, 0x90204060}}});
  c.push_back({"no coverage replaces with alpha 0", nullptr, Style(20, 20, 0x204060, -1, 0, 0, 0), 0, 0, 0, 64, 64,
               0xFFFFFFFF, "\x82\xA0", 4, {{5, 5, 0x00204060}}});
  // K = 100 * cell / size: cell row r reads bitmap rows 400 r / K .. + 3.
  c.push_back({"cell 10 at size 20 reads rows 8r", Rows(8, 11), Style(20, 10, 0xFFFFFF, -1, 0, 0, 0), 0, 0, 0, 64, 64, 0,
               "\x82\xA0", 20, {{3, 0, 0x00FFFFFF}, {3, 1, 0xFFFFFFFF}, {3, 2, 0x00FFFFFF}, {3, 10, 0}}});
  c.push_back({"cell 20 at size 20 reads rows 4r", Rows(4, 7), Style(20, 20, 0xFFFFFF, -1, 0, 0, 0), 0, 0, 0, 64, 64, 0,
               "\x82\xA0", 20, {{3, 0, 0x00FFFFFF}, {3, 1, 0xFFFFFFFF}, {3, 2, 0x00FFFFFF}}});
  c.push_back({"cell 40 at size 20 reads rows 2r", Rows(0, 3), Style(20, 40, 0xFFFFFF, -1, 0, 0, 0), 0, 0, 0, 64, 64, 0,
               "\x82\xA0", 20,
               {{3, 0, 0xFFFFFFFF}, {3, 1, 0x90FFFFFF}, {3, 2, 0x00FFFFFF}, {3, 39, 0x00FFFFFF}, {3, 40, 0}}});
  // The nine gradient directions, corners of a 20 x 20 cell.
  const uint32_t corners[9][4] = {
      {kRed, kRed, kRed, kRed},   {kRed, kRed, kBlue, kBlue}, {kBlue, kBlue, kRed, kRed},
      {kRed, kBlue, kRed, kBlue}, {kBlue, kRed, kBlue, kRed}, {kRed, kMid, kMid, kBlue},
      {kMid, kRed, kBlue, kMid},  {kBlue, kMid, kMid, kRed},  {kMid, kBlue, kRed, kMid},
  };
  static const char* const kDirNames[9] = {"direction 0", "direction 1", "direction 2", "direction 3", "direction 4",
                                           "direction 5", "direction 6", "direction 7", "direction 8"};
  for (int d = 0; d < 9; ++d)
    c.push_back({kDirNames[d], kFull, Style(20, 20, kRed, kBlue, d, 0, 0), 0, 0, 0, 64, 64, 0, "\x82\xA0", 20,
                 {{0, 0, 0xFF000000 | corners[d][0]},
                  {19, 0, 0xFF000000 | corners[d][1]},
                  {0, 19, 0xFF000000 | corners[d][2]},
                  {19, 19, 0xFF000000 | corners[d][3]}}});
  c.push_back({"direction above 8 draws as 0", kFull, Style(20, 20, kRed, kBlue, 9, 0, 0), 0, 0, 0, 64, 64, 0,
               "\x82\xA0", 20, {{19, 19, 0xFF000000 | kRed}}});
  // Overlay 1 at its edge values.
  c.push_back({"blend full coverage onto transparent", kFull, Style(20, 20, 0x336699, -1, 0, 0, 1), 0, 0, 0, 64, 64, 0,
               "\x82\xA0", 20, {{7, 7, 0xFF336699}}});
  c.push_back({"blend coverage 8 onto opaque black", kHalfColumns, Style(20, 20, 0xFFFFFF, -1, 0, 0, 1), 0, 0, 0, 64, 64,
               0xFF000000, "\x82\xA0", 20, {{7, 7, 0xFF909090}}});
  c.push_back({"blend coverage 8 onto opaque white, darker ink", kHalfColumns, Style(20, 20, 0x000000, -1, 0, 0, 1), 0, 0,
               0, 64, 64, 0xFFFFFFFF, "\x82\xA0", 20, {{7, 7, 0xFF6F6F6F}}});
  c.push_back({"blend no coverage onto opaque keeps it", nullptr, Style(20, 20, 0x000000, -1, 0, 0, 1), 0, 0, 0, 64, 64,
               0xFF102030, "\x82\xA0", 4, {{7, 7, 0xFF102030}}});
  // Smoothing off: one bitmap pixel per cell pixel, ink or not.
  c.push_back({"unsmoothed replace", kLeftTen, Style(20, 20, 0x00FF00, -1, 0, 0, 0, 0), 0, 0, 0, 64, 64, 0x11223344,
               "\x82\xA0", 13, {{0, 0, 0xFF00FF00}, {9, 19, 0xFF00FF00}, {10, 0, 0xFF000000}, {20, 0, 0x11223344}}});
  c.push_back({"unsmoothed blend keeps the background", kLeftTen, Style(20, 20, 0x00FF00, -1, 0, 0, 1, 0), 0, 0, 0, 64,
               64, 0x11223344, "\x82\xA0", 13, {{9, 0, 0xFF00FF00}, {10, 0, 0x11223344}}});
  // Orientations: ink on the cell's left ten columns; the gradient (A top,
  // B bottom) stays as seen on the layer.
  c.push_back({"orientation 0", kLeftTen, Style(20, 12, kRed, kBlue, 1, 0, 0), 0, 0, 0, 64, 64, 0, "\x82\xA0", 13,
               {{0, 0, 0xFF000000 | kRed}, {9, 11, 0xFF000000 | kBlue}, {10, 0, 0x00000000 | kRed}, {0, 12, 0}}});
  c.push_back({"orientation 1 turns clockwise", kLeftTen, Style(20, 12, kRed, kBlue, 1, 1, 0), 0, 0, 0, 64, 64, 0,
               "\x82\xA0", 13,
               {{0, 0, 0xFF000000 | kRed}, {11, 9, 0xFF870078}, {0, 10, 0x00790086},
                {11, 19, 0x00000000 | kBlue}, {12, 0, 0}, {0, 20, 0}}});
  c.push_back({"orientation 2 turns half", kLeftTen, Style(20, 12, kRed, kBlue, 1, 2, 0), 0, 0, 0, 64, 64, 0,
               "\x82\xA0", 13, {{19, 0, 0xFF000000 | kRed}, {9, 0, 0x00000000 | kRed}, {10, 11, 0xFF000000 | kBlue}}});
  c.push_back({"orientation 3 turns anticlockwise", kLeftTen, Style(20, 12, kRed, kBlue, 1, 3, 0), 0, 0, 0, 64, 64, 0,
               "\x82\xA0", 13, {{0, 19, 0xFF000000 | kBlue}, {0, 9, 0x00870078}, {11, 10, 0xFF790086}}});
  c.push_back({"orientation above 3 draws as 0", kLeftTen, Style(20, 12, kRed, kBlue, 1, 4, 0), 0, 0, 0, 64, 64, 0,
               "\x82\xA0", 13, {{0, 0, 0xFF000000 | kRed}, {10, 0, kRed}}});
  // Stamps: an outline of 2 is five cells around the pen; a shadow of 13
  // is three cells offset by 3, none at the pen itself.
  c.push_back({"edge 2 stamps five cells", kFull, Style(4, 4, 0xFFFFFF, -1, 0, 0, 0), 10, 10, 2, 32, 32, 0, "A", 4,
               {{8, 10, 0xFFFFFFFF}, {15, 13, 0xFFFFFFFF}, {10, 8, 0xFFFFFFFF}, {13, 15, 0xFFFFFFFF},
                {8, 8, 0}, {14, 8, 0}, {15, 14, 0}, {7, 10, 0}}});
  c.push_back({"edge 13 stamps three shadow cells", kFull, Style(4, 4, 0xFFFFFF, -1, 0, 0, 0), 10, 10, 13, 32, 32, 0, "A",
               4, {{10, 10, 0}, {13, 10, 0xFFFFFFFF}, {10, 13, 0xFFFFFFFF}, {16, 16, 0xFFFFFFFF}, {17, 17, 0}}});
  c.push_back({"an outline stamp outside the layer is skipped alone", kFull, Style(4, 4, 0xFFFFFF, -1, 0, 0, 0), 0, 10,
               2, 32, 32, 0, "A", 4, {{0, 10, 0xFFFFFFFF}, {2, 10, 0xFFFFFFFF}, {0, 8, 0xFFFFFFFF}}});
  // A cell one pixel past the right edge is not drawn; the pen still moves.
  c.push_back({"cell one past the edge", kFull, Style(20, 20, 0xFFFFFF, -1, 0, 0, 0), 0, 0, 0, 39, 30, 0,
               "\x82\xA0\x82\xA0", 40, {{19, 0, 0xFFFFFFFF}, {20, 0, 0}, {38, 19, 0}}});
  // Degenerate sizes.
  c.push_back({"size 0 draws nothing and does not advance", kFull, Style(0, 20, 0xFFFFFF, -1, 0, 0, 0), 0, 0, 0, 16, 16,
               0, "\x82\xA0", 0, {{0, 0, 0}}});
  c.push_back({"cell height 0 draws nothing", kFull, Style(8, 0, 0xFFFFFF, -1, 0, 0, 0), 0, 0, 0, 16, 16, 0, "A", 8,
               {{0, 0, 0}}});
  c.push_back({"cell height below size / 100 reads row 400 r", kFull, Style(256, 2, 0xFFFFFF, -1, 0, 0, 0), 0, 0, 0, 300,
               4, 0, "A", 256, {{255, 1, 0xFFFFFFFF}, {0, 2, 0}}});
  c.push_back({"cell 1 high takes the first colour", kFull, Style(4, 1, kRed, kBlue, 1, 0, 0), 0, 0, 0, 8, 8, 0, "A", 4,
               {{0, 0, 0xFF000000 | kRed}, {3, 0, 0xFF000000 | kRed}}});
  c.push_back({"cell 1 wide takes the first colour", kFull, Style(1, 4, kRed, kBlue, 3, 0, 0), 0, 0, 0, 8, 8, 0, "A", 1,
               {{0, 0, 0xFF000000 | kRed}, {0, 3, 0xFF000000 | kRed}}});
  return c;
}

class GlyphComposition : public TextTest {};

TEST_F(GlyphComposition, FromInjectedBitmap) {
  SetGlyphSource(PatternSource);
  for (bool cached : {true, false}) {
    SetGlyphCacheEnabled(cached);
    for (const Case& c : Cases()) {
      SCOPED_TRACE(std::string(c.what) + (cached ? " (cached)" : " (uncached)"));
      Ink() = c.ink;
      ClearGlyphCache();  // the pattern changes behind the source
      TestLayer layer(c.w, c.h, c.fill);
      Context(0).s = c.s;
      int64_t pen = DrawText(Context(0), c.text, std::strlen(c.text), c.x, c.y, c.edge, &layer.rec);
      EXPECT_EQ(pen, c.x + c.want_pen);
      for (const Probe& p : c.probes)
        EXPECT_EQ(layer.At(p.x, p.y), p.want) << std::hex << "at (" << std::dec << p.x << ", " << p.y << ")";
      EXPECT_TRUE(Reported().empty());
    }
  }
}

// The pixels beyond every placed cell stay untouched, whatever the settings
// and the pen: nothing is ever written outside the cells that fit.
TEST_F(GlyphComposition, NothingOutsideTheFittingCells) {
  SetGlyphSource(PatternSource);
  Ink() = kFull;
  for (int orient = 0; orient < 4; ++orient) {
    for (int64_t x : {-5, 0, 7, 12}) {
      SCOPED_TRACE("orientation " + std::to_string(orient) + " x " + std::to_string(x));
      TestLayer layer(20, 14, 0x01020304);
      Context(0).s = Style(6, 9, 0xFFFFFF, -1, 0, orient, 0);
      const bool turned = orient == 1 || orient == 3;
      const int pw = turned ? 9 : 6, ph = turned ? 6 : 9;
      DrawText(Context(0), "A", 1, x, 2, 0, &layer.rec);
      const bool fits = x >= 0 && x + pw <= 20 && 2 + ph <= 14;
      for (int py = 0; py < 14; ++py)
        for (int px = 0; px < 20; ++px) {
          const bool inside = fits && px >= x && px < x + pw && py >= 2 && py < 2 + ph;
          ASSERT_EQ(layer.At(px, py) == 0x01020304, !inside) << px << "," << py;
        }
    }
  }
}

}  // namespace
}  // namespace kavro::text::testing
