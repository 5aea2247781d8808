// Display logic above the platform contract: where the game image sits in a
// window's drawable area (one DisplayGeometry serves presenting, input
// mapping, cursor warps and movies), the CPU presenting path with its
// scaling rows, and the choice of a full-screen display size.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace kavro::platform {

// Placement values as the user settings store them.
constexpr int32_t kPlacementUnscaled = 0;
constexpr int32_t kPlacementFit = 1;      // the default: uniform scale, centred
constexpr int32_t kPlacementStretch = 2;  // fills the drawable area
constexpr int32_t kPlacementInteger = 3;  // the largest whole multiple that fits

struct DisplayGeometry {
  int32_t drawable_width = 0, drawable_height = 0;  // the window's drawable pixels
  int32_t game_width = 0, game_height = 0;          // the screen buffer
  int32_t placement = kPlacementFit;
  int32_t menu_band = 0;                   // pixels above the game image kept for a menu band
  int32_t scale_x = 100, scale_y = 100;    // hundredths (drawn * 100 / game, rounded down)
  int32_t drawn_width = 0, drawn_height = 0;
  int32_t offset_x = 0, offset_y = 0;      // of the drawn image; negative when it is cropped
  bool one_to_one() const { return drawn_width == game_width && drawn_height == game_height; }
  bool operator==(const DisplayGeometry&) const = default;
};

// The geometry of a game image in a drawable area. A drawable area of 0 x 0
// (a window not yet shown) gives the game's own size at offset 0.
DisplayGeometry ComputeDisplayGeometry(int32_t drawable_width, int32_t drawable_height, int32_t game_width,
                                       int32_t game_height, int32_t placement, int32_t menu_band = 0);

// Drawable pixel -> game pixel, by floor division (a pixel left of the image
// maps below 0). Game pixel -> drawable pixel (its left/top edge).
void MapToGame(const DisplayGeometry& g, int32_t x, int32_t y, int32_t* game_x, int32_t* game_y);
void MapToDrawable(const DisplayGeometry& g, int32_t game_x, int32_t game_y, int32_t* x, int32_t* y);

// ---- CPU presenting ----

// One scaling job: the game image (BGRA) into the drawn rectangle of a
// surface, for destination rows [first, end) of the drawn image and columns
// [col_first, col_end); rows and columns outside the surface are never
// written (the caller clips them).
struct ScaleJob {
  const uint8_t* src = nullptr;
  int32_t src_width = 0, src_height = 0, src_stride = 0;
  uint8_t* dst = nullptr;            // the surface pixel of drawn (0, 0); may lie outside
  int32_t dst_stride = 0;
  int32_t drawn_width = 0, drawn_height = 0;
  int32_t col_first = 0, col_end = 0;
  bool bilinear = false;
};
using ScaleRowsFn = void (*)(const ScaleJob& job, int32_t first, int32_t end);
// The scalar rows: nearest pixel, and bilinear with 8-bit weights at pixel
// centres (edges clamped). Alternative rows must give the same bytes.
void ScaleRowsScalar(const ScaleJob& job, int32_t first, int32_t end);
// Runs a scaling job over rows [first, end): the default calls the rows on
// the caller; the renderer installs its worker pool.
using RunScaleFn = void (*)(const ScaleJob& job, int32_t first, int32_t end, ScaleRowsFn rows);

struct PresentOptions {
  int32_t placement = kPlacementFit;
  bool bilinear = false;      // else nearest
  ScaleRowsFn rows = nullptr;  // null: ScaleRowsScalar
  RunScaleFn run = nullptr;    // null: on the caller
};

// Shows a window's game screen on its CPU surface. dirty: the changed part
// of the screen (game pixels; empty: nothing changed). The whole image and
// its black borders are drawn when the geometry changed since the window's
// last present or after InvalidatePresent. Returns 0, or -1 when the window
// has no surface. *shown (optional) receives the geometry used.
int PresentScreen(int index, const uint8_t* bgra, int32_t width, int32_t height, int32_t stride, Rect32 dirty,
                  const PresentOptions& options, DisplayGeometry* shown = nullptr);
// The next PresentScreen of the window redraws everything (exposed, resized,
// a renderer switch).
void InvalidatePresent(int index);
// The geometry of the last PresentScreen of a window (zeros before the first).
DisplayGeometry LastPresentGeometry(int index);

// Writes a window's CPU surface as PNG (alpha forced opaque). 0, or -1.
int WriteSurfacePng(int index, const std::string& path);

// ---- full screen ----

// The display size for a full screen of a game window of client size
// width x height on a monitor of monitor_w x monitor_h. With matching: the
// smallest listed mode of the monitor's aspect (w * 1000 / h equal), not
// below the client size, at the desktop's bit depth; without one (or
// without matching) the monitor size.
DisplayMode ChooseFullscreenMode(const std::vector<DisplayMode>& modes, int32_t monitor_w, int32_t monitor_h,
                                 int32_t bits, int32_t width, int32_t height, bool matching);
// True when the list holds exactly width x height at that depth.
bool ModeListed(const std::vector<DisplayMode>& modes, int32_t width, int32_t height, int32_t bits);

}  // namespace kavro::platform
