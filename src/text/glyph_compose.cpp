// Glyph composition: coverage cells stamped into a layer's pixels with the
// two-colour gradient, in four orientations, up to five stamps per glyph;
// the coverage-cell cache; the text operation of the layer filter command.
#include <algorithm>
#include <cstring>
#include <list>
#include <unordered_map>

#include "command_ids.h"
#include "common/cp932.h"
#include "common/report.h"
#include "error_ids.h"
#include "text/text_internal.h"
#include "vm/command_contract.h"
#include "vm/engine_tables.h"

namespace kavro::text {

namespace {

// ---- gradient ----

struct Rgb {
  int32_t r, g, b;
};
Rgb Split(int32_t c) { return {(c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF}; }
uint32_t Join(const Rgb& c) {
  return (static_cast<uint32_t>(c.r) << 16) | (static_cast<uint32_t>(c.g) << 8) | static_cast<uint32_t>(c.b);
}
// from + i * (to - from) / n per channel, truncating toward zero; n 0 takes `from`.
Rgb Lerp(const Rgb& from, const Rgb& to, int32_t i, int32_t n) {
  // Catches gradients one pixel wide or high, where n is 0 and the division would fail. Otherwise
  // i = n lands exactly on `to`: from 0 to 255 with n = 19, i = 1 gives 13 and i = 19 gives 255.
  if (n <= 0) return from;
  return {from.r + i * (to.r - from.r) / n, from.g + i * (to.g - from.g) / n, from.b + i * (to.b - from.b) / n};
}

// Corners top-left, top-right, bottom-left, bottom-right: 0 A, 1 B, 2 midpoint.
constexpr uint8_t kCorners[9][4] = {
    {0, 0, 0, 0}, {0, 0, 1, 1}, {1, 1, 0, 0}, {0, 1, 0, 1}, {1, 0, 1, 0},
    {0, 2, 2, 1}, {2, 0, 1, 2}, {1, 2, 2, 0}, {2, 1, 0, 2},
};

// Exact n / d for 0 <= n < 2^16 and 1 <= d <= 256: n * ceil(2^32 / d) >> 32.
struct Reciprocals {
  uint64_t v[257];
  constexpr Reciprocals() : v() {
    // Rounding up makes n * v[d] / 2^32 exceed n / d by less than 1 / (256 d), too little to reach
    // the next integer. Entry 3 is 1431655766, and 1000 / 3 comes out as 333. Entry 0 stays 0 and
    // must not be used as a divisor.
    for (uint64_t d = 1; d <= 256; ++d) v[d] = ((uint64_t{1} << 32) + d - 1) / d;
  }
};
constexpr Reciprocals kRecip;

// Divides the magnitude and puts the sign back, truncating toward zero like the plain / 256 in
// ComposeRow: -500 / 200 gives -2. The magnitude must stay below 2^16; ComposeRow reaches at most
// 255 * 255 = 65025.
inline int32_t DivToZero(int32_t n, uint32_t d) {
  uint64_t q = (static_cast<uint64_t>(n < 0 ? -n : n) * kRecip.v[d]) >> 32;
  return n < 0 ? -static_cast<int32_t>(q) : static_cast<int32_t>(q);
}

// ---- glyph cache ----

struct CacheKey {
  // Everything that changes a cell's coverage or metrics belongs in the key. Colours, gradient
  // direction, orientation and overlay are left out because StampCell applies them later, so a
  // recoloured or turned glyph reuses its cell.
  int32_t font, height, size, cell;
  uint16_t ch;
  uint8_t bold, smoothing;
  uint32_t source;
  bool operator==(const CacheKey& o) const {
    return font == o.font && height == o.height && size == o.size && cell == o.cell && ch == o.ch &&
           bold == o.bold && smoothing == o.smoothing && source == o.source;
  }
};
struct CacheKeyHash {
  size_t operator()(const CacheKey& k) const {
    uint64_t h = static_cast<uint64_t>(static_cast<uint32_t>(k.font)) * 0x9E3779B97F4A7C15ull;
    h ^= (static_cast<uint64_t>(k.height) << 40) ^ (static_cast<uint64_t>(k.size) << 28) ^
         (static_cast<uint64_t>(k.cell) << 16) ^ k.ch;
    h ^= (static_cast<uint64_t>(k.bold) << 60) ^ (static_cast<uint64_t>(k.smoothing) << 61) ^
         (static_cast<uint64_t>(k.source) << 50);
    return static_cast<size_t>(h * 0xFF51AFD7ED558CCDull >> 7);
  }
};

constexpr size_t kCacheLimit = size_t{16} << 20;  // bytes of cells kept

struct Cache {
  using Entry = std::pair<CacheKey, CoverageCell>;
  std::list<Entry> lru;  // most recent first
  std::unordered_map<CacheKey, std::list<Entry>::iterator, CacheKeyHash> index;
  size_t bytes = 0;
  bool enabled = true;
  GlyphCacheStats stats;
  CoverageCell scratch;  // the cell of the uncached path
};
Cache& TheCache() {
  static Cache c;
  return c;
}

size_t CellBytes(const CoverageCell& c) { return c.alpha.size() + sizeof(CoverageCell) + 64; }

}  // namespace

void SetGlyphCacheEnabled(bool on) {
  TheCache().enabled = on;
  if (!on) ClearGlyphCache();
}

void ClearGlyphCache() {
  Cache& c = TheCache();
  c.lru.clear();
  c.index.clear();
  c.bytes = 0;
}

GlyphCacheStats GlyphCacheCounters() {
  Cache& c = TheCache();
  GlyphCacheStats s = c.stats;
  s.bytes = c.bytes;
  s.entries = c.index.size();
  return s;
}

// Returns the cell for ch under the context's settings, or null when the font resources could not
// be had. Use the pointer before the next call: the uncached path overwrites scratch, and a miss
// may evict the cell. A hit does not draw, so ctx.bitmap may still show another glyph.
const CoverageCell* GlyphCell(TextContext& ctx, uint16_t ch) {
  Cache& c = TheCache();
  const TextSettings& s = ctx.s;
  if (!c.enabled) {
    c.scratch.metrics = RasterizeGlyph(ctx, ch);
    if (!ctx.have_resources) return nullptr;
    ReduceBitmap(ctx, &c.scratch);
    return &c.scratch;
  }
  CacheKey key{s.font, s.smoothing == 1 ? 4 * s.size : s.size, s.size, s.cell_height, ch,
               s.bold, static_cast<uint8_t>(s.smoothing == 1), GlyphSourceGeneration()};
  auto it = c.index.find(key);
  if (it != c.index.end()) {
    ++c.stats.hits;
    // splice moves the node without invalidating iterators, so the index entry stays right.
    c.lru.splice(c.lru.begin(), c.lru, it->second);
    return &it->second->second;
  }
  ++c.stats.misses;
  CoverageCell cell;
  cell.metrics = RasterizeGlyph(ctx, ch);
  // A failed font leaves nothing in the cache, so the next call for this character tries again.
  if (!ctx.have_resources) return nullptr;
  ReduceBitmap(ctx, &cell);
  size_t bytes = CellBytes(cell);
  // Evicts from the least recently used end until the new cell fits. The key passed to erase lives
  // in the list node, so the node is popped last.
  while (!c.lru.empty() && c.bytes + bytes > kCacheLimit) {
    c.bytes -= CellBytes(c.lru.back().second);
    c.index.erase(c.lru.back().first);
    c.lru.pop_back();
  }
  c.lru.emplace_front(key, std::move(cell));
  c.index[key] = c.lru.begin();
  c.bytes += bytes;
  return &c.lru.front().second;
}

// The gradient lies along the axes of the placed cell, not of the glyph, so direction 1 runs from
// colour A at the top to colour B at the bottom even when the glyph is turned.
void BuildGradient(const TextSettings& s, Gradient* out) {
  const int orientation = s.orientation <= 3 ? s.orientation : 0;
  const int direction = s.direction <= 8 ? s.direction : 0;
  const bool turned = orientation == 1 || orientation == 3;
  // This is the size of the placed cell, which StampCell insists on: size 20 with cell height 24
  // gives 20 x 24 upright and 24 x 20 turned.
  const int32_t w = turned ? s.cell_height : s.size;
  const int32_t h = turned ? s.size : s.cell_height;
  out->width = w;
  out->height = h;
  out->colour.resize(static_cast<size_t>(std::max(0, w)) * std::max(0, h));
  if (w <= 0 || h <= 0) return;
  const Rgb a = Split(s.colour_a);
  const Rgb b = Split(s.colour_b == -1 ? s.colour_a : s.colour_b);
  const Rgb m = {a.r + (b.r - a.r) / 2, a.g + (b.g - a.g) / 2, a.b + (b.b - a.b) / 2};
  const Rgb pick[3] = {a, b, m};
  const uint8_t* k = kCorners[direction];
  const Rgb tl = pick[k[0]], tr = pick[k[1]], bl = pick[k[2]], br = pick[k[3]];
  for (int32_t y = 0; y < h; ++y) {
    // Interpolates down both sides first, then across the row. Both stages truncate, so the other
    // order could give slightly different colours. Dividing by h - 1 and w - 1 makes the last row
    // and column reach the corner colours exactly.
    const Rgb left = Lerp(tl, bl, y, h - 1), right = Lerp(tr, br, y, h - 1);
    uint32_t* row = out->colour.data() + static_cast<size_t>(y) * w;
    for (int32_t x = 0; x < w; ++x) row[x] = Join(Lerp(left, right, x, w - 1));
  }
}

namespace {

inline void Put(uint8_t* p, uint32_t bgra) { std::memcpy(p, &bgra, 4); }

// One cell row. Mode 0: smoothed, replace (the colour at the glyph alpha);
// 1: smoothed, blend; 2: not smoothed, replace (ink the colour, background
// opaque black); 3: not smoothed, blend (background left). The gradient
// holds 0xRRGGBB, which in memory is B, G, R with the alpha byte free.
template <int Mode>
void ComposeRow(const uint8_t* alpha, int32_t n, uint8_t* p, int64_t step, const uint32_t* g, int64_t gstep) {
  for (int32_t c = 0; c < n; ++c, p += step, g += gstep) {
    const uint32_t colour = *g;
    const uint32_t gl = alpha[c];
    if constexpr (Mode == 0) {
      Put(p, colour | gl << 24);
    } else if constexpr (Mode == 2) {
      Put(p, gl ? colour | 0xFF000000u : 0xFF000000u);
    } else if constexpr (Mode == 3) {
      if (gl) Put(p, colour | 0xFF000000u);
    } else {
      // Full coverage gives the colour at alpha 255; no coverage leaves an
      // opaque pixel as it is (the change rounds to 0) and gives a clear
      // one the colour at alpha 0.
      const int32_t a = p[3];
      if (gl == 255) {
        Put(p, colour | 0xFF000000u);
        continue;
      }
      // A pixel of alpha 1 to 254 goes on to the general case: sv = 1 leaves its alpha unchanged,
      // while each channel still moves by its difference / (a + 1).
      if (gl == 0) {
        if (a == 0) Put(p, colour);
        if (a == 0 || a == 255) continue;
      }
      // Coverage 90 on alpha 100 gives sv = 91, na = 91 + 100 - 35 - 1 = 155 and d = 156; a
      // channel going from 0 to 200 then becomes 200 * 91 / 156 = 116. On a clear pixel d equals
      // sv, so the gradient colour is taken whole at alpha gl. na stays within 0..255, which keeps
      // d a valid index into kRecip.
      const int32_t sv = static_cast<int32_t>(gl) + 1;
      const int32_t na = sv + a - ((sv * a) >> 8) - 1;
      const uint32_t d = static_cast<uint32_t>(na + 1);
      const int32_t cb = colour & 0xFF, cg = (colour >> 8) & 0xFF, cr = (colour >> 16) & 0xFF;
      if (d == 256) {
        p[0] = static_cast<uint8_t>(p[0] + (((cb - p[0]) * sv) / 256));
        p[1] = static_cast<uint8_t>(p[1] + (((cg - p[1]) * sv) / 256));
        p[2] = static_cast<uint8_t>(p[2] + (((cr - p[2]) * sv) / 256));
      } else {
        p[0] = static_cast<uint8_t>(p[0] + DivToZero((cb - p[0]) * sv, d));
        p[1] = static_cast<uint8_t>(p[1] + DivToZero((cg - p[1]) * sv, d));
        p[2] = static_cast<uint8_t>(p[2] + DivToZero((cr - p[2]) * sv, d));
      }
      p[3] = static_cast<uint8_t>(na);
    }
  }
}

}  // namespace

bool StampCell(const CoverageCell& cell, const Gradient& g, const TextSettings& s, int64_t px, int64_t py,
               gfx::LayerRecord* dest) {
  const int orientation = s.orientation <= 3 ? s.orientation : 0;
  const int32_t cw = cell.width, ch = cell.height;
  if (cw <= 0 || ch <= 0 || !dest || !dest->pixels) return false;
  const bool turned = orientation == 1 || orientation == 3;
  const int64_t pw = turned ? ch : cw, ph = turned ? cw : ch;
  // There is no clipping: a stamp that would cross a border of the layer is left out whole.
  if (px < 0 || py < 0 || px + pw > dest->width || py + ph > dest->height) return false;
  if (g.width != pw || g.height != ph) return false;
  gfx::MarkLayerPixelsChanged(dest);
  const int64_t stride = static_cast<int64_t>(dest->width) * 4;
  uint8_t* base = dest->pixels + py * stride + px * 4;
  // Placed pixel of cell (c, r) = origin + c * step_c + r * step_r (in pixels of the placed cell).
  int64_t ox = 0, oy = 0, cx = 1, cy = 0, rx = 0, ry = 1;
  // For a cell 20 wide and 24 high, orientation 1 is a quarter turn clockwise: cell (0, 0) lands
  // at (23, 0), columns run down and rows run left. Orientation 2 is a half turn, and 3 a quarter
  // turn anticlockwise with (0, 0) at (0, 19).
  switch (orientation) {
    case 1: ox = ch - 1; cx = 0; cy = 1; rx = -1; ry = 0; break;
    case 2: ox = cw - 1; oy = ch - 1; cx = -1; cy = 0; rx = 0; ry = -1; break;
    case 3: oy = cw - 1; cx = 0; cy = -1; rx = 1; ry = 0; break;
    default: break;
  }
  // Steps of the placed pixel per cell column and per cell row, in bytes of
  // the layer and in entries of the gradient.
  const int64_t step_c = cy * stride + cx * 4, step_r = ry * stride + rx * 4;
  const int64_t gstep_c = cy * pw + cx, gstep_r = ry * pw + rx;
  uint8_t* row_p = base + oy * stride + ox * 4;
  const uint32_t* row_g = g.colour.data() + oy * pw + ox;
  const int mode = (cell.smoothed ? 0 : 2) + (s.overlay == 1 ? 1 : 0);
  // Rows from valid_rows on have no source pixels and leave the layer untouched, even in the
  // replacing modes.
  for (int32_t r = 0; r < cell.valid_rows; ++r, row_p += step_r, row_g += gstep_r) {
    const uint8_t* alpha = cell.alpha.data() + static_cast<size_t>(r) * cw;
    switch (mode) {
      case 0: ComposeRow<0>(alpha, cw, row_p, step_c, row_g, gstep_c); break;
      case 1: ComposeRow<1>(alpha, cw, row_p, step_c, row_g, gstep_c); break;
      case 2: ComposeRow<2>(alpha, cw, row_p, step_c, row_g, gstep_c); break;
      default: ComposeRow<3>(alpha, cw, row_p, step_c, row_g, gstep_c); break;
    }
  }
  return true;
}

namespace {

// Edge values far beyond any layer give the same stamps as 2^31.
constexpr int64_t kEdgeLimit = int64_t{1} << 31;

int32_t DrawOne(TextContext& ctx, uint16_t ch, int64_t x, int64_t y, int64_t edge, gfx::LayerRecord* dest,
                const Gradient& g) {
  const CoverageCell* cell = GlyphCell(ctx, ch);
  if (!cell) return 0;
  const int64_t h = std::clamp<int64_t>(edge, 0, kEdgeLimit);
  if (h == 0) {
    StampCell(*cell, g, ctx.s, x, y, dest);
  } else if (h <= 10) {
    // Later stamps lie on top of earlier ones. Each is checked on its own: at x = 0 the left one
    // is refused while the others may still be drawn.
    StampCell(*cell, g, ctx.s, x + h, y, dest);
    StampCell(*cell, g, ctx.s, x, y - h, dest);
    StampCell(*cell, g, ctx.s, x, y, dest);
    StampCell(*cell, g, ctx.s, x, y + h, dest);
    StampCell(*cell, g, ctx.s, x - h, y, dest);
  } else {
    // Edge 13 gives s = 3 and stamps at (x + 3, y), (x, y + 3) and (x + 3, y + 3).
    const int64_t s = h - 10;
    StampCell(*cell, g, ctx.s, x + s, y, dest);
    StampCell(*cell, g, ctx.s, x, y + s, dest);
    StampCell(*cell, g, ctx.s, x + s, y + s, dest);
  }
  return cell->metrics.advance;
}

// The gradient of the last settings drawn with, rebuilt when they change.
const Gradient& GradientFor(const TextSettings& s) {
  static Gradient g;
  static TextSettings key;
  static bool valid = false;
  // Compares just the settings BuildGradient reads; another one read there must be added here, or
  // a stale gradient is used. A later call with other settings rebuilds the returned object in
  // place.
  if (!valid || key.colour_a != s.colour_a || key.colour_b != s.colour_b || key.direction != s.direction ||
      key.orientation != s.orientation || key.size != s.size || key.cell_height != s.cell_height) {
    BuildGradient(s, &g);
    key = s;
    valid = true;
  }
  return g;
}

}  // namespace

int32_t DrawGlyph(TextContext& ctx, uint16_t ch, int64_t x, int64_t y, int64_t edge, gfx::LayerRecord* dest) {
  return DrawOne(ctx, ch, x, y, edge, dest, GradientFor(ctx.s));
}

int64_t DrawText(TextContext& ctx, const char* text, size_t length, int64_t x, int64_t y, int64_t edge,
                 gfx::LayerRecord* dest) {
  const Gradient& g = GradientFor(ctx.s);  // the settings do not change inside a command
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  for (size_t i = 0; i < length;) {
    uint16_t ch = p[i];
    // The bytes 0x82 0xA0 become 0x82A0 and one glyph. A lead byte at the very end has no partner
    // and is drawn as a single byte.
    if (IsCp932LeadByte(p[i]) && i + 1 < length) {
      ch = static_cast<uint16_t>(p[i] << 8 | p[i + 1]);
      i += 2;
    } else {
      ++i;
    }
    x += DrawOne(ctx, ch, x, y, edge, dest, g);
  }
  return x;
}

int DrawTextInto(gfx::LayerRecord* dest, const char* text, size_t length, int64_t pen_x, int64_t pen_y, int64_t edge,
                 int64_t context) {
  if (context < 0 || context >= kContextCount) {
    ReportScriptError(err::kErrValueOutOfRange, 1, vm::CommandName(cmd::LAYER_FILTER),
                      vm::ParamName(cmd::LAYER_FILTER, arg::LAYER_FILTER::text_context),
                      static_cast<long long>(context), 0, kContextCount - 1);
    return -1;
  }
  if (!dest || !dest->pixels) return 0;
  // Only the starting pen is limited. The inner max keeps the upper bound at 0 or more for an
  // empty layer, since std::clamp needs low <= high.
  const int64_t x = std::clamp<int64_t>(pen_x, 0, std::max(0, dest->width - 1));
  const int64_t y = std::clamp<int64_t>(pen_y, 0, std::max(0, dest->height - 1));
  SelectContext(static_cast<int>(context));
  DrawText(CurrentContext(), text ? text : "", text ? length : 0, x, y, edge, dest);
  // TEXT_INFO falls back to the current context's font, so the selection must not stay on the
  // context drawn with.
  SelectContext(0);
  return 0;
}

int DrawTextOperation(gfx::LayerRecord* dest) {
  namespace a = arg::LAYER_FILTER;
  if (!vm::ArgGiven(a::draw_text)) return 0;
  if (!vm::ArgGiven(a::text)) return -1;
  return DrawTextInto(dest, vm::ArgText(a::text), vm::ArgTextLength(a::text), vm::ArgInt(a::pen_x),
                      vm::ArgInt(a::pen_y), vm::ArgInt(a::edge, 0), vm::ArgInt(a::text_context, 0));
}

}  // namespace kavro::text
