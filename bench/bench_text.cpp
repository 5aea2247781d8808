// Text drawing figures: glyphs of size 24 in IPAGothic drawn with overlay 1
// into a 1280 x 720 layer, cached and uncached, with an outline, and a cold
// 400-character message; next to FreeType rendering the same characters at
// 24 pixels with nothing composed. Prints one line per case; never fails.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/cp932.h"
#include "graphics/image.h"
#include "graphics/layers.h"
#include "platform/fonts.h"
#include "text/text.h"

namespace {

using namespace kavro;
using Clock = std::chrono::steady_clock;

const char* const kGothicFile = "/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf";

// 103 kana and kanji.
const char* const kKanaKanji =
    "あいうえおかきくけこさしすせそたちつてとなにぬねのはひふへほまみむめもやゆよらりるれろわをん"
    "アイウエオカキクケコサシスセソタチツテト日本語文字漢字東京大阪名前今日明日時間電話学校先生"
    "会社仕事映画音楽新聞雑誌";

// Joins a lead byte and its follower into one code, high byte first: 0x82 0xA0 becomes 0x82A0. A
// lead byte at the very end has no partner and is kept as a single code, so the read never passes
// the end.
std::vector<uint16_t> Codes(const std::string& cp932) {
  std::vector<uint16_t> out;
  for (size_t i = 0; i < cp932.size();) {
    auto b = static_cast<uint8_t>(cp932[i]);
    if (IsCp932LeadByte(b) && i + 1 < cp932.size()) {
      out.push_back(static_cast<uint16_t>(b << 8 | static_cast<uint8_t>(cp932[i + 1])));
      i += 2;
    } else {
      out.push_back(b);
      ++i;
    }
  }
  return out;
}

// Returns 0 when FreeType or the font file cannot be opened, and Print then shows a ratio of 0.
// Codes are turned into Unicode before the clock starts, so only loading and rendering count.
double PeerMicros(const std::vector<uint16_t>& codes, int rounds) {
  FT_Library lib;
  FT_Face face;
  if (FT_Init_FreeType(&lib) != 0 || FT_New_Face(lib, kGothicFile, 0, &face) != 0) return 0;
  // A width of 0 means the same as the height, so the glyphs are 24 by 24 pixels per em.
  FT_Set_Pixel_Sizes(face, 0, 24);
  std::vector<uint32_t> unicode;
  for (uint16_t c : codes) unicode.push_back(platform::Cp932CodeToUnicode(c));
  auto t0 = Clock::now();
  for (int r = 0; r < rounds; ++r)
    for (uint32_t u : unicode) FT_Load_Char(face, u, FT_LOAD_RENDER);
  double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
  return us / (static_cast<double>(rounds) * unicode.size());
}

// Owns one 1280 x 720 image through rec.base and frees it on destruction. Pass it by reference, as
// Draw does; a copy would free the same pixels twice.
struct Layer {
  gfx::LayerRecord rec;
  Layer() {
    rec.pixels = rec.base = gfx::AllocImage(nullptr, 1280, 720);
    rec.width = 1280;
    rec.height = 720;
  }
  ~Layer() { gfx::FreeImage(rec.base); }
};

// Draws the codes in rows across the layer; returns microseconds per glyph.
double Draw(const std::vector<uint16_t>& codes, int rounds, int64_t edge, Layer& layer, bool clear_each_round) {
  text::TextContext& ctx = text::Context(0);
  auto t0 = Clock::now();
  int64_t x = 4, y = 4;
  for (int r = 0; r < rounds; ++r) {
    // Dropping the cache inside the timed loop makes each round start cold; a character repeated
    // within the round may still find its glyph cached.
    if (clear_each_round) text::ClearGlyphCache();
    for (uint16_t c : codes) {
      // DrawGlyph's return value moves the pen. A row ends once x passes 1240, which leaves 40
      // pixels at the right edge for the last glyph of size 24.
      x += text::DrawGlyph(ctx, c, x, y, edge, &layer.rec);
      if (x > 1240) {
        x = 4;
        // Rows are 30 pixels apart, from 4 to 664. The next would be 694, past 680, so drawing
        // returns to the top and later glyphs go over earlier ones.
        y = y + 30 > 680 ? 4 : y + 30;
      }
    }
  }
  double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  return us / (static_cast<double>(rounds) * codes.size());
}

void Print(const char* name, size_t glyphs, double us, double peer) {
  std::printf("case=%s size=24 glyphs=%zu us_per_glyph=%.3f peer_us=%.3f ratio=%.3f\n", name, glyphs, us, peer,
              peer > 0 ? us / peer : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";  // one case by name (profiling)
  // With no argument every case runs; an unknown name runs none.
  auto want_case = [&](const char* name) { return only.empty() || only == name; };
  text::BuildFontList({"/usr/share/fonts/opentype/ipafont-gothic"});
  int font = -1;
  // Font names in the list are compared as CP932 bytes, so the UTF-8 literal is converted first.
  const std::string want = Utf8ToCp932("IPAゴシック");
  for (size_t i = 0; i < text::FontList().size(); ++i)
    if (text::FontList()[i].name == want) font = static_cast<int>(i);
  if (font < 0) {
    std::printf("bench_text: IPAGothic is not installed (fonts-ipafont-gothic)\n");
    // A missing font is not a failure: the message is printed and the exit status stays 0.
    return 0;
  }
  text::TextSettings& s = text::Context(0).s;
  s.font = font;
  s.size = s.cell_height = 24;
  s.overlay = 1;

  const std::vector<uint16_t> codes = Codes(Utf8ToCp932(kKanaKanji));
  // Measured once, without an outline, and used as the peer of all cases, so the outline and
  // message ratios include the cost of the outline.
  const double peer = PeerMicros(codes, 50);
  Layer layer;

  if (want_case("draw-cached")) {
    text::SetGlyphCacheEnabled(true);
    Draw(codes, 1, 0, layer, false);  // fill the cache
    Print("draw-cached", codes.size(), Draw(codes, 200, 0, layer, false), peer);
  }
  if (want_case("draw-uncached")) {
    text::SetGlyphCacheEnabled(false);
    Print("draw-uncached", codes.size(), Draw(codes, 10, 0, layer, false), peer);
  }
  if (want_case("outline2-cached")) {
    text::SetGlyphCacheEnabled(true);
    // The plain glyphs cached earlier have no edge, so one untimed round with edge 2 prepares the
    // cache for this case.
    Draw(codes, 1, 2, layer, false);
    Print("outline2-cached", codes.size(), Draw(codes, 100, 2, layer, false), peer);
  }

  // 400 mixed characters: kana, kanji, Latin letters, digits and punctuation.
  std::string mixed;
  const std::string pool = Utf8ToCp932(std::string(kKanaKanji) + "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789、。「」！？");
  const std::vector<uint16_t> all = Codes(pool);
  std::vector<uint16_t> message;
  // Steps through the pool 37 entries at a time, taking 0, 37, 74 and so on with wrap-around, so
  // kana, kanji and Latin characters are mixed and not drawn in blocks. The order is the same on
  // every run.
  for (size_t i = 0; message.size() < 400; ++i) message.push_back(all[(i * 37) % all.size()]);
  text::SetGlyphCacheEnabled(true);
  if (want_case("message-cold")) Print("message-cold", message.size(), Draw(message, 10, 2, layer, true), peer);

  text::ShutdownText();
  return 0;
}
