// The font list under pinned font folders, the Windows cell geometry of the
// installed Japanese font, advances of both pitch classes, the "@" faces,
// the glyph cache, and the text operation of the layer filter command.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "command_ids.h"
#include "common/cp932.h"
#include "platform/fonts.h"
#include "text_fixture.h"
#include "vm/command_contract.h"

namespace kavro::text::testing {
namespace {

namespace fs = std::filesystem;

const char* const kGothicDir = "/usr/share/fonts/opentype/ipafont-gothic";
const char* const kMinchoDir = "/usr/share/fonts/opentype/ipafont-mincho";
const char* const kDejaVuDir = "/usr/share/fonts/truetype/dejavu";

std::string Sjis(const char* utf8) { return Utf8ToCp932(utf8); }

int FontIndex(const char* utf8_name) {
  const std::string name = Sjis(utf8_name);
  const auto& list = FontList();
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].name == name) return static_cast<int>(i);
  return -1;
}

uint16_t Code(const char* utf8) {
  std::string s = Sjis(utf8);
  return s.size() == 2 ? static_cast<uint16_t>(static_cast<uint8_t>(s[0]) << 8 | static_cast<uint8_t>(s[1]))
                       : static_cast<uint8_t>(s[0]);
}

class Fonts : public TextTest {
 protected:
  void SetUp() override {
    TextTest::SetUp();
    if (!fs::exists(std::string(kGothicDir) + "/ipag.ttf")) GTEST_SKIP() << "fonts-ipafont-gothic is not installed";
  }
};

TEST_F(Fonts, ListUnderAFontFolder) {
  ASSERT_EQ(BuildFontList({kGothicDir}), 12);
  struct Want {
    const char* name;
    int flag, pitch;
    const char* file;
    bool yen, vertical;
  };
  const Want want[] = {
      {"ＭＳ ゴシック", 0, 0, "ipag.ttf", true, false},    {"@ＭＳ ゴシック", 0, 0, "ipag.ttf", true, true},
      {"ＭＳ Ｐゴシック", 0, 1, "ipagp.ttf", true, false}, {"@ＭＳ Ｐゴシック", 0, 1, "ipagp.ttf", true, true},
      {"標準ゴシック", 0, 0, "ipag.ttf", true, false},     {"@標準ゴシック", 0, 0, "ipag.ttf", true, true},
      {"メイリオ", 0, 1, "ipagp.ttf", true, false},        {"@メイリオ", 0, 1, "ipagp.ttf", true, true},
      {"IPA Pゴシック", 0, 1, "ipagp.ttf", false, false},  {"@IPA Pゴシック", 0, 1, "ipagp.ttf", false, true},
      {"IPAゴシック", 0, 0, "ipag.ttf", false, false},     {"@IPAゴシック", 0, 0, "ipag.ttf", false, true},
  };
  const auto& list = FontList();
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(list[i].name, Sjis(want[i].name));
    EXPECT_EQ(list[i].script_flag, want[i].flag);
    EXPECT_EQ(list[i].pitch, want[i].pitch);
    EXPECT_EQ(fs::path(list[i].file).filename(), want[i].file);
    EXPECT_EQ(list[i].yen, want[i].yen);
    EXPECT_EQ(list[i].vertical, want[i].vertical);
  }
  // Every context starts on the first fallback name present.
  for (int n = 0; n < kContextCount; ++n) EXPECT_EQ(Context(n).s.font, 0);

  // The mincho folder alone: the gothic names fall back on fontconfig's
  // Japanese match, the mincho names on their own families; "ＭＳ ゴシック"
  // is still the contexts' font.
  BuildFontList({kMinchoDir});
  ASSERT_GE(FontIndex("ＭＳ 明朝"), 0);
  EXPECT_EQ(fs::path(FontList()[FontIndex("ＭＳ 明朝")].file).filename(), "ipam.ttf");
  EXPECT_EQ(FontList()[FontIndex("ＭＳ Ｐ明朝")].pitch, 1);
  EXPECT_EQ(FontIndex("ＭＳ Ｐゴシック"), -1);  // no proportional gothic and no pattern behind it
  EXPECT_EQ(Context(0).s.font, FontIndex("ＭＳ ゴシック"));
}

TEST_F(Fonts, NoJapaneseFontPrintsOneLineAndStillDraws) {
  if (!fs::exists(kDejaVuDir)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
  ::testing::internal::CaptureStderr();
  int n = BuildFontList({kDejaVuDir});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_GT(n, 0);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  for (const char* pkg : {"fonts-ipafont-gothic", "fonts-noto-cjk", "fonts-vlgothic"})
    EXPECT_NE(err.find(pkg), std::string::npos) << pkg;
  for (const FontEntry& e : FontList()) {
    EXPECT_EQ(e.script_flag, 1) << e.name;
    EXPECT_NE(e.name[0], '@') << e.name;
  }
  EXPECT_EQ(Context(0).s.font, -1);
  TestLayer layer(40, 40);
  EXPECT_GT(DrawText(Context(0), "A", 1, 0, 0, 0, &layer.rec), 0);
  EXPECT_TRUE(Reported().empty());
  bool ink = false;
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) ink |= (layer.At(x, y) >> 24) != 0;
  EXPECT_TRUE(ink);
}

TEST_F(Fonts, NoFaceAtAllIs102040) {
  fs::path empty = fs::temp_directory_path() / ("kavro-nofonts-" + std::to_string(::getpid()));
  fs::create_directories(empty);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(BuildFontList({empty.string()}), 0);
  ::testing::internal::GetCapturedStderr();
  fs::remove_all(empty);
  GlyphMetrics m = RasterizeGlyph(Context(0), 'A');
  EXPECT_EQ(m.advance, 0);
  EXPECT_EQ(m.height, 0);
  EXPECT_EQ(Reported(), std::vector<int32_t>{102040});
}

// GDI's cell geometry taken from the face's Windows metrics (ipag.ttf:
// 2048 units per em, usWinAscent 1802, usWinDescent 401).
TEST_F(Fonts, WindowsCellGeometryOfIpaGothic) {
  struct Row {
    int32_t height, ppem, ascent, descent, leading;
  };
  for (const Row& r : {Row{80, 74, 65, 15, 6}, Row{96, 89, 79, 17, 7}, Row{20, 19, 16, 4, 1}}) {
    SCOPED_TRACE(r.height);
    platform::FontFaceRequest req;
    req.file = std::string(kGothicDir) + "/ipag.ttf";
    req.height = r.height;
    platform::FontFace* f = platform::OpenFontFace(req);
    ASSERT_NE(f, nullptr);
    platform::FontMetrics m = platform::FaceMetrics(f);
    EXPECT_EQ(m.ppem, r.ppem);
    EXPECT_EQ(m.ascent, r.ascent);
    EXPECT_EQ(m.descent, r.descent);
    EXPECT_EQ(m.internal_leading, r.leading);
    platform::CloseFontFace(f);
  }
}

// Fixed pitch: half the size for a byte, the size for a pair, the cell
// height. Measured: from the ink, min(size, R / 4 + 4) (R + 4 unsmoothed),
// and the height from the bitmap's bottom edge up to the highest ink, so
// even "." is as high as the cell. The measured rows hold for ipagp.ttf
// 00303 under FreeType 2.12.1; "　" has no ink and advances 4.
TEST_F(Fonts, AdvancesOfBothPitchClasses) {
  BuildFontList({kGothicDir});
  struct Row {
    const char* font;
    const char* ch;
    int smoothing;
    int32_t advance, height;
  };
  const Row rows[] = {
      {"ＭＳ ゴシック", "A", 1, 10, 20},     {"ＭＳ ゴシック", "あ", 1, 20, 20},
      {"ＭＳ ゴシック", "A", 0, 10, 20},     {"ＭＳ ゴシック", "　", 1, 20, 20},
      {"@ＭＳ ゴシック", "あ", 1, 20, 20},   {"ＭＳ Ｐゴシック", "　", 1, 4, 4},
      {"ＭＳ Ｐゴシック", "　", 0, 4, 4},    {"ＭＳ Ｐゴシック", "あ", 1, 19, 20},
      {"ＭＳ Ｐゴシック", "i", 1, 7, 20},    {"ＭＳ Ｐゴシック", "i", 0, 7, 20},
      {"ＭＳ Ｐゴシック", "W", 1, 20, 20},   {"ＭＳ Ｐゴシック", ".", 1, 7, 20},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.font) + " '" + r.ch + "' smoothing " + std::to_string(r.smoothing));
    TextContext& ctx = Context(1);
    ctx.s = TextSettings{};
    ctx.s.font = FontIndex(r.font);
    ASSERT_GE(ctx.s.font, 0);
    ctx.s.smoothing = static_cast<uint8_t>(r.smoothing);
    GlyphMetrics m = RasterizeGlyph(ctx, Code(r.ch));
    EXPECT_EQ(m.advance, r.advance);
    EXPECT_EQ(m.height, r.height);
  }
  EXPECT_TRUE(Reported().empty());
}

// Ink bounds of a glyph drawn alone (cell coordinates).
struct Bounds {
  int left = 1 << 20, top = 1 << 20, right = -1, bottom = -1;
};
Bounds InkBounds(const TestLayer& l, int w, int h) {
  Bounds b;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if ((l.At(x, y) >> 24) >= 128) {
        b.left = std::min(b.left, x);
        b.right = std::max(b.right, x);
        b.top = std::min(b.top, y);
        b.bottom = std::max(b.bottom, y);
      }
  return b;
}

TEST_F(Fonts, VerticalTwinsTurnDoubleByteCharactersOnly) {
  BuildFontList({kGothicDir});
  auto draw = [&](const char* font, const char* ch, TestLayer* l) {
    Context(0).s = TextSettings{};
    Context(0).s.font = FontIndex(font);
    Context(0).s.size = 40;
    Context(0).s.cell_height = 40;
    std::string t = Sjis(ch);
    DrawText(Context(0), t.data(), t.size(), 0, 0, 0, &l->rec);
  };
  // The long vowel mark is a horizontal bar. The "@" face takes its
  // vertical form (a vertical bar) and turns it a quarter, so it lies
  // horizontal again: upright once the layer is turned for vertical text.
  // Without the vertical form the turn alone would make it vertical.
  TestLayer h(40, 40), v(40, 40);
  draw("IPAゴシック", "ー", &h);
  draw("@IPAゴシック", "ー", &v);
  Bounds bh = InkBounds(h, 40, 40), bv = InkBounds(v, 40, 40);
  EXPECT_GT(bh.right - bh.left, 4 * (bh.bottom - bh.top));
  EXPECT_GT(bv.right - bv.left, 4 * (bv.bottom - bv.top));
  // The kanji "一" has no vertical form: turned, it stands vertical.
  TestLayer one(40, 40);
  draw("@IPAゴシック", "一", &one);
  Bounds bo = InkBounds(one, 40, 40);
  EXPECT_GT(bo.bottom - bo.top, 4 * (bo.right - bo.left));
  // A single-byte character is the same in both.
  TestLayer a(40, 40), b(40, 40);
  draw("IPAゴシック", "A", &a);
  draw("@IPAゴシック", "A", &b);
  EXPECT_EQ(a.Bytes(), b.Bytes());
  // "あ" turned a quarter anticlockwise is not "あ".
  TestLayer c(40, 40), d(40, 40);
  draw("IPAゴシック", "あ", &c);
  draw("@IPAゴシック", "あ", &d);
  EXPECT_NE(c.Bytes(), d.Bytes());
}

TEST_F(Fonts, WindowsNamesDrawTheYenSignAndBoldAddsInk) {
  BuildFontList({kGothicDir});
  auto draw = [&](const char* font, uint16_t ch, int bold, TestLayer* l) {
    Context(0).s = TextSettings{};
    Context(0).s.font = FontIndex(font);
    Context(0).s.bold = static_cast<uint8_t>(bold);
    DrawGlyph(Context(0), ch, 0, 0, 0, &l->rec);
  };
  TestLayer yen(20, 20), backslash(20, 20), plain(20, 20), bold(20, 20);
  draw("ＭＳ ゴシック", 0x5C, 0, &yen);
  draw("IPAゴシック", 0x5C, 0, &backslash);
  EXPECT_NE(yen.Bytes(), backslash.Bytes());
  draw("IPAゴシック", Code("あ"), 0, &plain);
  draw("IPAゴシック", Code("あ"), 1, &bold);
  auto ink = [](const TestLayer& l) {
    long sum = 0;
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 20; ++x) sum += l.At(x, y) >> 24;
    return sum;
  };
  EXPECT_GT(ink(bold), ink(plain) * 11 / 10);
}

TEST_F(Fonts, CacheOnAndOffDrawTheSame) {
  BuildFontList({kGothicDir});
  const std::string text = Sjis("吾輩は猫である。名前はまだ無い。ABC xyz 123 ー「」\\");
  struct Row {
    const char* font;
    int size, cell, smoothing, bold, overlay, orientation, direction;
    int64_t edge;
  };
  const Row rows[] = {
      {"ＭＳ ゴシック", 24, 24, 1, 0, 1, 0, 1, 0},  {"ＭＳ Ｐゴシック", 24, 30, 1, 1, 0, 0, 5, 2},
      {"ＭＳ ゴシック", 17, 12, 0, 0, 1, 1, 3, 13}, {"@IPAゴシック", 20, 20, 1, 0, 1, 3, 8, 1},
      {"IPA Pゴシック", 9, 9, 1, 0, 0, 2, 2, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.font);
    std::vector<uint8_t> image[2];
    int64_t pen[2] = {};
    for (int cached = 0; cached < 2; ++cached) {
      SetGlyphCacheEnabled(cached == 1);
      TestLayer layer(800, 100, 0x80402010);
      TextSettings& s = Context(0).s;
      s = TextSettings{};
      s.font = FontIndex(r.font);
      s.size = r.size;
      s.cell_height = r.cell;
      s.smoothing = static_cast<uint8_t>(r.smoothing);
      s.bold = static_cast<uint8_t>(r.bold);
      s.overlay = static_cast<uint8_t>(r.overlay);
      s.orientation = static_cast<uint8_t>(r.orientation);
      s.direction = static_cast<uint8_t>(r.direction);
      s.colour_a = 0xFFEE00;
      s.colour_b = 0x0033CC;
      // Twice, so the second pass draws from the cache's cells.
      pen[cached] = DrawText(Context(0), text.data(), text.size(), 3, 3, r.edge, &layer.rec);
      DrawText(Context(0), text.data(), text.size(), 3, 40, r.edge, &layer.rec);
      image[cached] = layer.Bytes();
    }
    EXPECT_EQ(pen[0], pen[1]);
    EXPECT_TRUE(image[0] == image[1]);
  }
  EXPECT_GT(GlyphCacheCounters().hits, 0u);
}

// ---- the text operation of the layer filter command ----

struct FakeArgs {
  char text[vm::kArgTextSize] = {};
  int next = 1;
  FakeArgs() { vm::CurrentArgs() = vm::CommandArgs{}; }
  void Num(int param, int64_t v) {
    vm::CommandArgs& a = vm::CurrentArgs();
    a.slot[param] = static_cast<uint8_t>(next);
    a.arg[next++].value = v;
  }
  void Text(int param, const std::string& t) {
    vm::CommandArgs& a = vm::CurrentArgs();
    std::memcpy(text, t.data(), t.size() + 1);
    a.slot[param] = static_cast<uint8_t>(next);
    a.arg[next].text = text;
    a.arg[next++].text_length = static_cast<uint32_t>(t.size());
  }
  ~FakeArgs() { vm::CurrentArgs() = vm::CommandArgs{}; }
};

TEST_F(Fonts, TextOperationOfTheLayerFilterCommand) {
  namespace a = arg::LAYER_FILTER;
  SetGlyphSource(PatternSource);
  Ink() = [](int, int, int) { return true; };
  for (int n = 0; n < kContextCount; ++n) Context(n).s = TextSettings{};
  Context(3).s.colour_a = 0x00FF00;
  Context(3).s.colour_b = -1;
  Context(3).s.size = Context(3).s.cell_height = 8;
  {
    // Context 3 for this command only; the pen's negative x counts as 0.
    TestLayer layer(40, 20);
    FakeArgs args;
    args.Num(a::draw_text, 1);
    args.Num(a::text_context, 3);
    args.Text(a::text, "AB");
    args.Num(a::pen_x, -7);
    args.Num(a::pen_y, 2);
    EXPECT_EQ(DrawTextOperation(&layer.rec), 0);
    EXPECT_EQ(layer.At(0, 2), 0xFF00FF00);
    EXPECT_EQ(layer.At(15, 9), 0xFF00FF00);
    EXPECT_EQ(layer.At(16, 2), 0u);
    EXPECT_EQ(CurrentContextIndex(), 0);
  }
  {
    // A pen beyond the layer is limited to its last row: the cell no longer fits.
    TestLayer layer(40, 20);
    FakeArgs args;
    args.Num(a::draw_text, 1);
    args.Text(a::text, "A");
    args.Num(a::pen_y, 1000);
    EXPECT_EQ(DrawTextOperation(&layer.rec), 0);
    EXPECT_EQ(TestLayer(40, 20).Bytes(), layer.Bytes());
  }
  {
    // Without 64 the command draws nothing; 64 without a text fails.
    TestLayer layer(40, 20);
    FakeArgs args;
    args.Text(a::text, "A");
    EXPECT_EQ(DrawTextOperation(&layer.rec), 0);
    EXPECT_EQ(TestLayer(40, 20).Bytes(), layer.Bytes());
    FakeArgs none;
    none.Num(a::draw_text, 1);
    EXPECT_EQ(DrawTextOperation(&layer.rec), -1);
  }
  EXPECT_TRUE(Reported().empty());
  for (int64_t bad : {-1, 8}) {
    TestLayer layer(40, 20);
    FakeArgs args;
    args.Num(a::draw_text, 1);
    args.Num(a::text_context, bad);
    args.Text(a::text, "A");
    EXPECT_EQ(DrawTextOperation(&layer.rec), -1);
    EXPECT_EQ(TestLayer(40, 20).Bytes(), layer.Bytes());
  }
  EXPECT_EQ(Reported(), (std::vector<int32_t>{101000, 101000}));
}

}  // namespace
}  // namespace kavro::text::testing
