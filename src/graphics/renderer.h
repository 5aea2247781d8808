// The renderer: puts each window's composed screen buffer on the display.
// Two paths: GL (the screen uploaded as a texture, drawn 1:1 or through a
// scaling pass into the placement) and the CPU path (the window surface,
// scaled by our own rows on the pixel workers). A GL failure at start or
// during a frame switches to the CPU path for the rest of the run.
#pragma once
#include <cstdint>
#include <string>

#include "platform/display.h"

namespace kavro::gfx {

struct RendererSettings {
  int32_t placement = platform::kPlacementFit;  // stored placement value
  int32_t drawing_mode = 3;     // 0 nearest, 1 CPU bilinear, 2 sharp bilinear pass, 3 bicubic pass
  bool gl_allowed = true;       // false: CPU from the start, silently
  bool skip_first_device = false;  // the device option: no reset-notification context
  bool vsync = false;           // swap interval 1 instead of immediate
  int32_t max_texture_width = 0, max_texture_height = 0;  // 0 no limit
};

// What InitRenderer ended on.
enum class RendererStart { kGl, kCpuChosen, kCpuFallback };

// Starts the renderer for the main window. kCpuFallback: GL was allowed but
// failed (the caller shows the fallback message once).
RendererStart InitRenderer(const RendererSettings& settings);
// Releases everything (GL objects and context).
void ShutdownRenderer();

// Shows window index's screen buffer; dirty is the part changed since the
// last present (game pixels). Returns 0; non-zero only when the window
// cannot be shown at all. Main thread for GL; the CPU path may run on the
// game thread (the platform hands the surface over).
int PresentFrame(int index, const uint8_t* bgra, int32_t width, int32_t height, platform::Rect32 dirty);

// True while the GL path draws the main window.
bool RendererUsesGl();
// A one-line description of the path in use ("gl: llvmpipe ...", "cpu: ...").
std::string RendererDescription();
// True once after the GL path fell back to the CPU during a frame.
bool TakeRendererFallback();
// The next present of every window redraws all of it.
void InvalidateRenderer();
// The geometry the main window was last shown with.
platform::DisplayGeometry RendererGeometry(int index);
// Writes the main window as shown as PNG (GL: read back). 0 or -1.
int DumpWindowPng(const std::string& path);
// Tests and benchmarks: the settings in use.
const RendererSettings& CurrentRendererSettings();

// The CPU scaling rows by instruction set (SSE2 when present, else scalar);
// both give the same bytes.
platform::ScaleRowsFn CpuScaleRows();
// Runs a scaling job on the pixel workers.
void RunScaleOnWorkers(const platform::ScaleJob& job, int32_t first, int32_t end, platform::ScaleRowsFn rows);

}  // namespace kavro::gfx
