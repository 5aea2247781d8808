// Text: the font list, the eight text contexts, glyph rasterising and
// composition into layer buffers, the message buffer, and the text commands
// (TEXT_STYLE 26, TEXT_INFO 27, TEXT_BREAK 81, TEXT_APPEND 108,
// TEXT_APPEND_VALUE 112) with the text operation of the layer filter command.
//
// A glyph is drawn by the platform's fonts into a 1-bit E x E bitmap (at four
// times the size when smoothed), reduced 4 x 4 into coverage, and composed
// into the layer's 32-bit pixels with a two-colour gradient in one of four
// orientations, stamped up to five times for outlines and shadows. Everything
// runs on the frame thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "graphics/layers.h"

namespace kavro::platform {
struct FontFace;
}

namespace kavro::text {

// ---- font list ----

struct FontEntry {
  std::string name;        // CP932 face name
  std::string file;        // UTF-8 path of the regular face ("" fontconfig's default)
  int index = 0;
  std::string bold_file;   // the family's bold face ("" emboldened)
  int bold_index = 0;
  uint8_t script_flag = 1; // 0 Japanese, 1 other
  uint8_t pitch = 1;       // 0 fixed pitch, 1 measured per glyph
  bool yen = false;        // 0x5C drawn as U+00A5 (the Windows Japanese names)
  bool vertical = false;   // an "@" family
};

// Builds the list (fontconfig pinned to `folders` when any are given), sets
// the defaults of the eight contexts and empties the message buffer. With no
// Japanese font it prints one line naming the packages and goes on with
// fontconfig's default face. Returns the number of entries.
int BuildFontList(const std::vector<std::string>& folders = {});
const std::vector<FontEntry>& FontList();   // entry n of the scripts is FontList()[n - 1]
// Writes each entry: number, flag, pitch, name, file (--list-fonts).
void PrintFontList(std::FILE* out);

// ---- text contexts ----

constexpr int kContextCount = 8;
constexpr int32_t kMaxTextSize = 256;

struct TextSettings {
  int32_t font = -1;          // index into FontList(); -1 fontconfig's default
  int32_t size = 20;
  int32_t cell_height = 20;
  int32_t colour_a = 0xFFFFFF;
  int32_t colour_b = 0xFFFFFF;   // -1: same as colour A
  uint8_t direction = 1;         // gradient direction 0..8
  uint8_t orientation = 0;       // 0..3
  uint8_t bold = 0;
  uint8_t overlay = 0;
  uint8_t smoothing = 1;         // 1 smoothed
};

struct TextContext {
  TextSettings s;
  // Rasterising resources, reused while size, cell height, bold, H and font stay.
  platform::FontFace* face = nullptr;
  bool have_resources = false;
  int32_t res_size = 0, res_cell = 0, res_bold = 0, res_height = 0, res_font = 0;
  int32_t edge = 0;                 // E = 32 * (size / 8 + 2)
  std::vector<uint8_t> bitmap;      // E x E, rows of E / 8 bytes, bit 7 leftmost, ink 0
};

TextContext& Context(int n);        // 0..7
TextContext& CurrentContext();
int CurrentContextIndex();
void SelectContext(int n);          // commands select one for their run; 0 afterwards

// ---- glyphs ----

struct GlyphMetrics {
  int32_t advance = 0;
  int32_t height = 0;
};

// Draws character `ch` (a byte, or lead << 8 | trail) into the context's
// bitmap and measures it. A failing font reports 102040; the glyph is then 0 x 0.
GlyphMetrics RasterizeGlyph(TextContext& ctx, uint16_t ch);

// Rasterises and composes one character at pen (x, y) with edge value `edge`
// (0 plain, 1..10 outline, 11.. shadow) into dest; returns its advance.
int32_t DrawGlyph(TextContext& ctx, uint16_t ch, int64_t x, int64_t y, int64_t edge, gfx::LayerRecord* dest);

// Draws `text` (CP932) from the pen along x; returns the pen's final x.
int64_t DrawText(TextContext& ctx, const char* text, size_t length, int64_t x, int64_t y, int64_t edge,
                 gfx::LayerRecord* dest);

// The text operation of the layer filter command, reading its arguments:
// 64 draw, 63 context, 11 text, 12/13 pen, 9 edge. Returns 0, or -1 after a
// report (or when 64 is given without a text).
int DrawTextOperation(gfx::LayerRecord* dest);
// The same with the arguments given: the pen limited to the layer (negative
// to 0), context 0..7 (else 101000) for this call only.
int DrawTextInto(gfx::LayerRecord* dest, const char* text, size_t length, int64_t pen_x, int64_t pen_y, int64_t edge,
                 int64_t context);

// Tests: replaces the font renderer; the source draws `ch` for font height
// `height` into the E x E bitmap (ink 0). nullptr restores the fonts.
using GlyphSource = void (*)(const TextContext& ctx, uint16_t ch, int32_t height, uint8_t* bits, int32_t edge);
void SetGlyphSource(GlyphSource source);

// The coverage-cell cache (on by default; off draws every glyph afresh).
void SetGlyphCacheEnabled(bool on);
void ClearGlyphCache();
struct GlyphCacheStats {
  uint64_t hits = 0, misses = 0;
  size_t bytes = 0, entries = 0;
};
GlyphCacheStats GlyphCacheCounters();

// ---- message buffer ----

constexpr size_t kMessageBufferSize = 8192;
constexpr size_t kMessageTextLimit = 8190;

struct MessageBuffer {
  // Context 0's settings as TEXT_STYLE left them (colour B -1 until set).
  int32_t size = 20, cell_height = 20, colour_a = 0xFFFFFF, colour_b = -1;
  uint8_t direction = 1, orientation = 0, bold = 0, overlay = 0, smoothing = 1;
  uint8_t text_present = 0;
  char text[kMessageBufferSize] = {};
  uint32_t text_length = 0;
  char classes[kMessageBufferSize] = {};   // "1", "2" per character, "E" per break
  uint32_t class_length = 0;
};
MessageBuffer& Message();
// Empties both strings and the text-present flag.
void ClearMessageBuffer();

// ---- commands ----
int8_t Cmd_TEXT_STYLE();         // 26
int8_t Cmd_TEXT_INFO();          // 27
int8_t Cmd_TEXT_BREAK();         // 81
int8_t Cmd_TEXT_APPEND();        // 108
int8_t Cmd_TEXT_APPEND_VALUE();  // 112

// Plugs the message buffer into system variables 122/123 and the executor's
// break reset, and the text operation into the layer filter command. Call
// once at start-up (BuildFontList does not).
void InstallTextHooks();
// Releases every context's face (shutdown, tests).
void ShutdownText();

}  // namespace kavro::text
