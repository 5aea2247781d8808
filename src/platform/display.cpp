// Display geometry, the CPU presenting path and the full-screen mode choice.
#include "platform/display.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kavro::platform {

namespace {

// Places a game image in a window's drawable area, converts points between the two, and copies or
// scales the changed part onto the window's CPU surface. PresentScreen locks the surface, derives
// the geometry from its size, compares that with the window's cache entry to choose a full or
// partial redraw, then has the clipped rows drawn and reports the changed rectangle to
// UpdateSurface. Presenting, invalidation and the geometry query share that cache, which has no
// lock of its own. Centring and point mapping use floor division, so negative offsets and points
// left of the image round the same way as positive ones.
int32_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division truncates toward zero, so a negative inexact quotient is one too high: -3 / 2
  // gives -1 and becomes -2.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return static_cast<int32_t>(q);
}

// Negating twice turns floor into ceiling: for 7 / 2, the floor of -7 / 2 is -4, so the result is
// 4.
int32_t CeilDiv(int64_t a, int64_t b) { return -FloorDiv(-a, b); }

}  // namespace

DisplayGeometry ComputeDisplayGeometry(int32_t dw, int32_t dh, int32_t gw, int32_t gh, int32_t placement,
                                       int32_t menu_band) {
  DisplayGeometry g;
  g.drawable_width = dw;
  g.drawable_height = dh;
  g.game_width = gw;
  g.game_height = gh;
  g.placement = placement;
  g.menu_band = std::clamp(menu_band, 0, std::max(dh, 0));
  g.drawn_width = gw;
  g.drawn_height = gh;
  // Leaves the game's own size, scale 100 and offset 0, and keeps zero divisors away from the
  // divisions below.
  if (gw <= 0 || gh <= 0 || dw <= 0 || dh <= 0) return g;
  const int64_t aw = dw, ah = dh - g.menu_band;  // the area the game may use
  if (ah <= 0) return g;
  switch (placement) {
    case kPlacementUnscaled:
      break;
    case kPlacementStretch:
      g.drawn_width = static_cast<int32_t>(aw);
      g.drawn_height = static_cast<int32_t>(ah);
      break;
    case kPlacementInteger: {
      // The smaller of the two whole factors fits both ways: 640x480 in 1920x1080 gives min(3, 2)
      // = 2, drawn as 1280x960. A factor of 0 falls through to fit.
      int64_t k = std::min(aw / gw, ah / gh);
      if (k >= 1) {
        g.drawn_width = static_cast<int32_t>(gw * k);
        g.drawn_height = static_cast<int32_t>(gh * k);
        break;
      }
      [[fallthrough]];  // smaller than the game: fit it
    }
    default:  // fit: the side that limits the scale fills the area exactly
      // Compares aw/gw with ah/gh by cross-multiplying, so no fraction is lost. For 640x480 in
      // 1920x1080, 921600 > 691200, so the height fills 1080 and the width is 1080 * 640 / 480 =
      // 1440. The minimum of 1 keeps a very thin image from getting a drawn size of 0, which the
      // scaling rows divide by. Unknown placement values end here too.
      if (aw * gh <= ah * gw) {
        g.drawn_width = static_cast<int32_t>(aw);
        g.drawn_height = static_cast<int32_t>(std::max<int64_t>(1, aw * gh / gw));
      } else {
        g.drawn_height = static_cast<int32_t>(ah);
        g.drawn_width = static_cast<int32_t>(std::max<int64_t>(1, ah * gw / gh));
      }
      break;
  }
  g.scale_x = static_cast<int32_t>(int64_t{g.drawn_width} * 100 / gw);
  g.scale_y = static_cast<int32_t>(int64_t{g.drawn_height} * 100 / gh);
  // Centres the image in the area below the menu band. An unscaled image larger than the area gets
  // a negative offset: 640 in 601 gives floor(-39 / 2) = -20.
  g.offset_x = FloorDiv(aw - g.drawn_width, 2);
  g.offset_y = g.menu_band + FloorDiv(ah - g.drawn_height, 2);
  return g;
}

// The result is not clamped to the game image. With 640 columns drawn as 1440 at offset 240, x =
// 239 gives floor(-640 / 1440) = -1, where truncation would report column 0. Either output pointer
// may be null.
void MapToGame(const DisplayGeometry& g, int32_t x, int32_t y, int32_t* gx, int32_t* gy) {
  int64_t dx = int64_t{x} - g.offset_x, dy = int64_t{y} - g.offset_y;
  if (gx) *gx = g.drawn_width > 0 ? FloorDiv(dx * g.game_width, g.drawn_width) : static_cast<int32_t>(dx);
  if (gy) *gy = g.drawn_height > 0 ? FloorDiv(dy * g.game_height, g.drawn_height) : static_cast<int32_t>(dy);
}

// Not an exact inverse of MapToGame, since both round down: at 640 to 1440, game column 1 lands on
// drawn column floor(2.25) = 2, which maps back to floor(0.89) = 0.
void MapToDrawable(const DisplayGeometry& g, int32_t gx, int32_t gy, int32_t* x, int32_t* y) {
  if (x)
    *x = g.offset_x + (g.game_width > 0 ? FloorDiv(int64_t{gx} * g.drawn_width, g.game_width) : gx);
  if (y)
    *y = g.offset_y + (g.game_height > 0 ? FloorDiv(int64_t{gy} * g.drawn_height, g.game_height) : gy);
}

// ---- scaling rows ----

namespace {

// Source position of a destination pixel centre in 1/256 pixels, for the
// bilinear rows: (d + 0.5) * src / drawn - 0.5, clamped at 0.
int64_t CentreFixed(int64_t d, int64_t src, int64_t drawn) {
  // Multiplied through by 2 to stay in integers; the 128 is half a pixel. For 2 pixels drawn as 4,
  // d = 1 gives 192 - 128 = 64, a quarter of the way from pixel 0 to pixel 1, and d = 0 gives -64,
  // clamped to 0.
  int64_t v = ((2 * d + 1) * src * 256) / (2 * drawn) - 128;
  return v < 0 ? 0 : v;
}

}  // namespace

// Each row depends only on its own y, so a job can be split into bands at any row. ScaleRowsSse2
// hands its nearest case to this function but repeats the bilinear arithmetic, so a change to
// positions or rounding has to be made in both.
void ScaleRowsScalar(const ScaleJob& j, int32_t first, int32_t end) {
  const int32_t cols = j.col_end - j.col_first;
  if (cols <= 0 || first >= end) return;
  if (!j.bilinear) {
    // Samples at pixel centres: for 2 pixels drawn as 4, columns 0 to 3 read 0, 0, 1, 1. The
    // quotient stays below src_width for columns inside the drawn image, so no clamp is needed.
    std::vector<int32_t> sx(static_cast<size_t>(cols));
    for (int32_t i = 0; i < cols; ++i)
      sx[i] = static_cast<int32_t>((int64_t{2} * (j.col_first + i) + 1) * j.src_width / (int64_t{2} * j.drawn_width));
    for (int32_t y = first; y < end; ++y) {
      int32_t syy = static_cast<int32_t>((int64_t{2} * y + 1) * j.src_height / (int64_t{2} * j.drawn_height));
      const uint32_t* src = reinterpret_cast<const uint32_t*>(j.src + static_cast<int64_t>(syy) * j.src_stride);
      uint32_t* dst = reinterpret_cast<uint32_t*>(j.dst + static_cast<int64_t>(y) * j.dst_stride) + j.col_first;
      for (int32_t i = 0; i < cols; ++i) dst[i] = src[sx[i]];
    }
    return;
  }
  std::vector<int32_t> x0(static_cast<size_t>(cols)), x1(static_cast<size_t>(cols)), fx(static_cast<size_t>(cols));
  for (int32_t i = 0; i < cols; ++i) {
    int64_t v = CentreFixed(j.col_first + i, j.src_width, j.drawn_width);
    x0[i] = std::min<int32_t>(static_cast<int32_t>(v >> 8), j.src_width - 1);
    // At the right edge the last column is blended with itself instead of reading past the row.
    x1[i] = std::min<int32_t>(x0[i] + 1, j.src_width - 1);
    fx[i] = static_cast<int32_t>(v & 255);
  }
  for (int32_t y = first; y < end; ++y) {
    int64_t v = CentreFixed(y, j.src_height, j.drawn_height);
    int32_t y0 = std::min<int32_t>(static_cast<int32_t>(v >> 8), j.src_height - 1);
    int32_t y1 = std::min<int32_t>(y0 + 1, j.src_height - 1);
    uint32_t fy = static_cast<uint32_t>(v & 255);
    const uint8_t* r0 = j.src + static_cast<int64_t>(y0) * j.src_stride;
    const uint8_t* r1 = j.src + static_cast<int64_t>(y1) * j.src_stride;
    uint8_t* dst = j.dst + static_cast<int64_t>(y) * j.dst_stride + int64_t{j.col_first} * 4;
    for (int32_t i = 0; i < cols; ++i) {
      const uint8_t* a = r0 + x0[i] * 4;
      const uint8_t* b = r0 + x1[i] * 4;
      const uint8_t* c = r1 + x0[i] * 4;
      const uint8_t* d = r1 + x1[i] * 4;
      uint32_t wx1 = static_cast<uint32_t>(fx[i]), wx0 = 256 - wx1, wy0 = 256 - fy;
      for (int k = 0; k < 4; ++k) {
        uint32_t top = a[k] * wx0 + b[k] * wx1;
        uint32_t bottom = c[k] * wx0 + d[k] * wx1;
        // The weights of the four pixels sum to 65536, so adding 32768 before the shift rounds to
        // nearest. Four values of 255 give 16711680 + 32768, which fits 32 bits and shifts back to
        // 255.
        dst[i * 4 + k] = static_cast<uint8_t>((top * wy0 + bottom * fy + 32768) >> 16);
      }
    }
  }
}

// ---- presenting ----

namespace {

struct PresentCache {
  DisplayGeometry geometry;
  bool valid = false;
};
PresentCache g_cache[kWindowCount];

bool ValidIndex(int index) { return index >= 0 && index < kWindowCount; }

void RunOnCaller(const ScaleJob& job, int32_t first, int32_t end, ScaleRowsFn rows) { rows(job, first, end); }

}  // namespace

// Clears only the flag; the stored geometry stays, so LastPresentGeometry still answers until the
// next present.
void InvalidatePresent(int index) {
  if (ValidIndex(index)) g_cache[index].valid = false;
}

DisplayGeometry LastPresentGeometry(int index) { return ValidIndex(index) ? g_cache[index].geometry : DisplayGeometry{}; }

int PresentScreen(int index, const uint8_t* bgra, int32_t gw, int32_t gh, int32_t stride, Rect32 dirty,
                  const PresentOptions& o, DisplayGeometry* shown) {
  if (!ValidIndex(index) || !bgra || gw <= 0 || gh <= 0 || stride < gw * 4) return -1;
  Platform& p = Get();
  Surface s;
  if (!p.LockSurface(index, &s) || !s.pixels || s.width <= 0 || s.height <= 0) return -1;
  DisplayGeometry g = ComputeDisplayGeometry(s.width, s.height, gw, gh, o.placement);
  if (shown) *shown = g;
  PresentCache& cache = g_cache[index];
  bool full = !cache.valid || !(cache.geometry == g);
  cache.geometry = g;
  cache.valid = true;
  if (full) {
    // Clears row by row because the stride need not equal the row's bytes. This wipes old borders
    // and the image's previous position before the whole image is drawn again.
    for (int32_t y = 0; y < s.height; ++y) std::memset(s.pixels + static_cast<int64_t>(y) * s.stride, 0, size_t(s.width) * 4);
    dirty = Rect32{0, 0, gw, gh};
  }
  // The dirty area, clipped to the game image.
  int32_t x0 = std::max(dirty.x, 0), y0 = std::max(dirty.y, 0);
  int32_t x1 = std::min<int32_t>(dirty.x + std::max(dirty.width, 0), gw);
  int32_t y1 = std::min<int32_t>(dirty.y + std::max(dirty.height, 0), gh);
  // With nothing to draw, UpdateSurface is still called, with no rectangles, and its result
  // decides the return value.
  if (x0 >= x1 || y0 >= y1) return p.UpdateSurface(index, nullptr, 0) == 0 ? 0 : -1;

  // Destination columns and rows of the drawn image that change.
  int32_t dx0, dx1, dy0, dy1;
  if (g.one_to_one()) {
    dx0 = x0, dx1 = x1, dy0 = y0, dy1 = y1;
  } else {
    // Widened by one game pixel each side, because bilinear blending spreads a change into its
    // neighbours, and by one drawn pixel for rounding. At 640 to 1440, dirty columns 10 to 20 give
    // floor(20.25) - 1 = 19 up to ceil(47.25) + 1 = 49.
    dx0 = FloorDiv(int64_t{x0 - 1} * g.drawn_width, gw) - 1;
    dx1 = CeilDiv(int64_t{x1 + 1} * g.drawn_width, gw) + 1;
    dy0 = FloorDiv(int64_t{y0 - 1} * g.drawn_height, gh) - 1;
    dy1 = CeilDiv(int64_t{y1 + 1} * g.drawn_height, gh) + 1;
  }
  // Clipped to the drawn image and to the surface.
  dx0 = std::max({dx0, 0, -g.offset_x});
  // A negative offset means the first rows are cropped: at -20, drawing starts at drawn row 20,
  // which is surface row 0.
  dy0 = std::max({dy0, 0, -g.offset_y});
  dx1 = std::min({dx1, g.drawn_width, s.width - g.offset_x});
  dy1 = std::min({dy1, g.drawn_height, s.height - g.offset_y});
  Rect32 rect{0, 0, s.width, s.height};
  if (dx0 < dx1 && dy0 < dy1) {
    uint8_t* origin = s.pixels + static_cast<int64_t>(g.offset_y) * s.stride + int64_t{g.offset_x} * 4;
    if (g.one_to_one()) {
      for (int32_t y = dy0; y < dy1; ++y)
        std::memcpy(origin + static_cast<int64_t>(y) * s.stride + int64_t{dx0} * 4,
                    bgra + static_cast<int64_t>(y) * stride + int64_t{dx0} * 4, size_t(dx1 - dx0) * 4);
    } else {
      // The job is a local that borrows both pixel buffers, so o.run must finish every row before
      // it returns, as RunPixelJob does.
      ScaleJob job;
      job.src = bgra;
      job.src_width = gw;
      job.src_height = gh;
      job.src_stride = stride;
      job.dst = origin;
      job.dst_stride = s.stride;
      job.drawn_width = g.drawn_width;
      job.drawn_height = g.drawn_height;
      job.col_first = dx0;
      job.col_end = dx1;
      job.bilinear = o.bilinear;
      (o.run ? o.run : RunOnCaller)(job, dy0, dy1, o.rows ? o.rows : ScaleRowsScalar);
    }
    // A full redraw keeps the whole-surface rectangle so that the cleared borders are shown as
    // well; a partial one moves from drawn to surface coordinates.
    if (!full) rect = Rect32{g.offset_x + dx0, g.offset_y + dy0, dx1 - dx0, dy1 - dy0};
  } else if (!full) {
    return p.UpdateSurface(index, nullptr, 0) == 0 ? 0 : -1;
  }
  return p.UpdateSurface(index, &rect, 1) == 0 ? 0 : -1;
}

int WriteSurfacePng(int index, const std::string& path) {
  Surface s;
  if (!Get().LockSurface(index, &s) || !s.pixels || s.width <= 0 || s.height <= 0) return -1;
  // A tightly packed copy, so the PNG row size is width * 4 whatever the surface's stride, and
  // forcing alpha leaves the surface itself unchanged.
  std::vector<uint8_t> copy(static_cast<size_t>(s.width) * s.height * 4);
  for (int32_t y = 0; y < s.height; ++y) {
    std::memcpy(copy.data() + static_cast<size_t>(y) * s.width * 4, s.pixels + static_cast<int64_t>(y) * s.stride,
                size_t(s.width) * 4);
    for (int32_t x = 0; x < s.width; ++x) copy[(static_cast<size_t>(y) * s.width + x) * 4 + 3] = 0xFF;
  }
  return WritePng(path, copy.data(), s.width, s.height, s.width * 4);
}

// ---- full screen ----

DisplayMode ChooseFullscreenMode(const std::vector<DisplayMode>& modes, int32_t mw, int32_t mh, int32_t bits,
                                 int32_t width, int32_t height, bool matching) {
  DisplayMode monitor{mw, mh, bits, 0};
  if (!matching || mw <= 0 || mh <= 0) return monitor;
  // Aspects must match exactly in thousandths: 1920x1080 and 1280x720 both give 1777, while
  // 1366x768 gives 1778 and is passed over.
  const int64_t aspect = int64_t{mw} * 1000 / mh;
  const DisplayMode* best = nullptr;
  for (const DisplayMode& m : modes) {
    if (m.width <= 0 || m.height <= 0 || int64_t{m.width} * 1000 / m.height != aspect) continue;
    if (m.width < width || m.height < height || m.bits_per_pixel != bits) continue;
    // A mode replaces the best one only when smaller both ways, so among modes of equal size the
    // first listed wins.
    if (!best || (m.width < best->width && m.height < best->height)) best = &m;
  }
  return best ? *best : monitor;
}

bool ModeListed(const std::vector<DisplayMode>& modes, int32_t width, int32_t height, int32_t bits) {
  for (const DisplayMode& m : modes)
    if (m.width == width && m.height == height && m.bits_per_pixel == bits) return true;
  return false;
}

}  // namespace kavro::platform
