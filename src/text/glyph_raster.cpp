// The eight text contexts and glyph rasterising: one character into the
// context's 1-bit bitmap, measured, then reduced to a coverage cell.
#include <algorithm>
#include <cstring>

#include "common/report.h"
#include "error_ids.h"
#include "platform/fonts.h"
#include "text/text_internal.h"

namespace kavro::text {

namespace {

// The extra context lets TEXT_INFO measure with its own settings, bitmap and face, without making
// context 0 reopen its font.
TextContext g_contexts[kContextCount + 1];  // the last: MeasureContext
int g_current = 0;
GlyphSource g_source = nullptr;
uint32_t g_source_generation = 1;

// Zero bits among bits 7..4 times 256 plus zero bits among bits 3..0.
struct InkTable {
  // Byte 0x0F has its four left pixels inked and gives 4 * 256 + 0 = 1024. ReduceBitmap adds four
  // rows, which keeps each count at 16 or less, so the low half cannot carry into the high one.
  uint16_t v[256];
  constexpr InkTable() : v() {
    for (int b = 0; b < 256; ++b) {
      int hi = 0, lo = 0;
      for (int i = 4; i < 8; ++i) hi += !((b >> i) & 1);
      for (int i = 0; i < 4; ++i) lo += !((b >> i) & 1);
      v[b] = static_cast<uint16_t>(hi * 256 + lo);
    }
  }
};
constexpr InkTable kInk;

// alpha(c) = min(255, 18 c).
struct AlphaTable {
  uint8_t v[17];
  constexpr AlphaTable() : v() {
    for (int c = 0; c <= 16; ++c) v[c] = static_cast<uint8_t>(std::min(255, 18 * c));
  }
};
constexpr AlphaTable kAlpha;

void ReleaseResources(TextContext& ctx) {
  platform::CloseFontFace(ctx.face);
  ctx.face = nullptr;
  ctx.have_resources = false;
}

// A font height H of the context's settings.
int32_t FontHeight(const TextSettings& s) { return s.smoothing == 1 ? 4 * s.size : s.size; }

bool SettingsDrawable(const TextSettings& s) {
  // Bounds the bitmap: size 256 gives E = 1088 and 147968 bytes. Size 0 is excluded, while a cell
  // height of 0 passes and yields a glyph of height 0.
  return s.size > 0 && s.size <= kMaxTextSize && s.cell_height >= 0 && s.cell_height <= kMaxTextSize;
}

}  // namespace

TextContext& Context(int n) { return g_contexts[(n >= 0 && n < kContextCount) ? n : 0]; }
TextContext& MeasureContext() { return g_contexts[kContextCount]; }
TextContext& CurrentContext() { return g_contexts[g_current]; }
int CurrentContextIndex() { return g_current; }
void SelectContext(int n) { g_current = (n >= 0 && n < kContextCount) ? n : 0; }

void ResetContexts(int32_t font) {
  for (TextContext& ctx : g_contexts) {
    ReleaseResources(ctx);
    ctx.s = TextSettings{};
    ctx.s.font = font;
    ctx.bitmap.clear();
    ctx.edge = 0;
  }
  g_current = 0;
}

void ShutdownText() {
  for (TextContext& ctx : g_contexts) ReleaseResources(ctx);
  ClearGlyphCache();
  platform::ShutdownFonts();
}

void SetGlyphSource(GlyphSource source) {
  g_source = source;
  // The new generation keeps GlyphCell from matching cells of the former source. The resources
  // must go too: under a source the face stays null, so a return to the fonts has to open one.
  ++g_source_generation;
  for (TextContext& ctx : g_contexts) ReleaseResources(ctx);
}
GlyphSource CurrentGlyphSource() { return g_source; }
uint32_t GlyphSourceGeneration() { return g_source_generation; }

GlyphMetrics RasterizeGlyph(TextContext& ctx, uint16_t ch) {
  const TextSettings& s = ctx.s;
  if (!SettingsDrawable(s)) return {};
  const int32_t height = FontHeight(s);
  const int32_t font = s.font;
  const std::vector<FontEntry>& fonts = FontList();
  const FontEntry* entry = (font >= 0 && static_cast<size_t>(font) < fonts.size()) ? &fonts[font] : nullptr;
  // A change of smoothing shows up here through height, which is 4 * size when smoothed. Any
  // mismatch drops the face and sizes the bitmap anew.
  if (!ctx.have_resources || ctx.res_size != s.size || ctx.res_cell != s.cell_height || ctx.res_bold != s.bold ||
      ctx.res_height != height || ctx.res_font != font) {
    ReleaseResources(ctx);
    ctx.edge = 32 * (s.size / 8 + 2);
    ctx.bitmap.assign(static_cast<size_t>(ctx.edge) * ctx.edge / 8, 0xFF);
    if (!g_source) {
      platform::FontFaceRequest req;
      if (entry) {
        req.file = entry->file;
        req.index = entry->index;
        req.bold_file = entry->bold_file;
        req.bold_index = entry->bold_index;
        req.yen = entry->yen;
        req.vertical = entry->vertical;
      }
      req.height = height;
      req.weight = s.bold ? 700 : 400;
      ctx.face = platform::OpenFontFace(req);
      if (!ctx.face) {
        ReportError(err::kErrFontCreateFailed, 1);
        // have_resources is still false here, which is how GlyphCell learns of the failure, and
        // the next call tries to open the face again.
        return {};
      }
    }
    ctx.have_resources = true;
    ctx.res_size = s.size;
    ctx.res_cell = s.cell_height;
    ctx.res_bold = s.bold;
    ctx.res_height = height;
    ctx.res_font = font;
  }
  const int32_t edge = ctx.edge;
  uint8_t* bits = ctx.bitmap.data();
  std::memset(bits, 0xFF, ctx.bitmap.size());
  if (g_source) g_source(ctx, ch, height, bits, edge);
  else platform::DrawFontChar(ctx.face, ch, bits, edge);

  GlyphMetrics m;
  const bool measured = entry ? entry->pitch != 0 : true;
  if (!measured) {
    // Fixed pitch needs no scan: at size 20 a single-byte character advances 10 and a double-byte
    // one 20.
    m.advance = ch <= 0xFF ? s.size / 2 : s.size;
    m.height = s.cell_height;
    return m;
  }
  // R: the rightmost ink column; T: E minus the first ink row (0, 0 without ink).
  const int32_t row_bytes = edge / 8;
  int32_t right = 0, first_row = -1;
  for (int32_t y = 0; y < edge; ++y) {
    const uint8_t* row = bits + static_cast<size_t>(y) * row_bytes;
    for (int32_t b = row_bytes - 1; b >= 0; --b) {
      if (row[b] == 0xFF) continue;
      // This byte cannot beat the rightmost column found so far. Stopping here cannot lose
      // first_row: right starts at 0 and the smallest value tested is 7, so an earlier inked row
      // must already have set both.
      if (b * 8 + 7 <= right) break;
      int bit = 0;
      while ((row[b] >> bit) & 1) ++bit;  // lowest zero bit = rightmost ink pixel
      right = std::max(right, b * 8 + 7 - bit);
      if (first_row < 0) first_row = y;
      break;
    }
  }
  const int32_t top = first_row < 0 ? 0 : edge - first_row;
  if (s.smoothing == 1) {
    // Bitmap columns are quarter pixels when smoothed, so right = 47 at size 20 gives min(20, 11 +
    // 4) = 15. A glyph without ink still advances 4, or size if that is less.
    m.advance = std::min(s.size, right / 4 + 4);
    m.height = std::min(s.cell_height, top / 4 + 4);
  } else {
    m.advance = std::min(s.size, right + 4);
    m.height = std::min(s.cell_height, top + 4);
  }
  return m;
}

void ReduceBitmap(const TextContext& ctx, CoverageCell* cell) {
  const TextSettings& s = ctx.s;
  const int32_t w = s.size, h = s.cell_height, edge = ctx.edge, row_bytes = edge / 8;
  cell->width = w;
  cell->height = h;
  cell->smoothed = s.smoothing == 1;
  cell->alpha.assign(static_cast<size_t>(w) * h, 0);
  cell->valid_rows = h;
  if (w <= 0 || h <= 0 || ctx.bitmap.empty()) {
    cell->valid_rows = 0;
    return;
  }
  // Cell rows stretch the glyph from size to cell height; K below 1 counts as 1.
  const int64_t k = std::max<int64_t>(1, 100 * static_cast<int64_t>(h) / w);
  const uint8_t* bits = ctx.bitmap.data();
  for (int32_t r = 0; r < h; ++r) {
    uint8_t* out = cell->alpha.data() + static_cast<size_t>(r) * w;
    if (cell->smoothed) {
      const int64_t row0 = 400 * static_cast<int64_t>(r) / k;
      // Very flat cells run out of bitmap: size 256 with cell height 7 gives k = 2, row 6 would
      // start at 1200 of 1088, and valid_rows becomes 6.
      if (row0 + 4 > edge) {
        cell->valid_rows = r;
        break;
      }
      const uint8_t* p = bits + row0 * row_bytes;
      // One bitmap byte covers two cell pixels, the upper four bits being the left one. With an
      // odd width the lower half of the last byte is not used.
      for (int32_t j = 0; 2 * j < w; ++j) {
        unsigned sum = kInk.v[p[j]] + kInk.v[p[j + row_bytes]] + kInk.v[p[j + 2 * row_bytes]] +
                       kInk.v[p[j + 3 * row_bytes]];
        out[2 * j] = kAlpha.v[sum >> 8];
        if (2 * j + 1 < w) out[2 * j + 1] = kAlpha.v[sum & 0xFF];
      }
    } else {
      const int64_t row = 100 * static_cast<int64_t>(r) / k;
      if (row >= edge) {
        cell->valid_rows = r;
        break;
      }
      const uint8_t* p = bits + row * row_bytes;
      for (int32_t c = 0; c < w; ++c) out[c] = (p[c >> 3] & (0x80 >> (c & 7))) ? 0 : 255;
    }
  }
}

}  // namespace kavro::text
