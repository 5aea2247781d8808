// The GL path of the renderer.
#include "graphics/renderer_internal.h"

namespace kavro::gfx::glpath {

// Turns the GL path down: Init fails with a fixed reason, so InitRenderer reports kCpuFallback
// when GL was allowed and its gl flag stays false, which keeps PresentFrame, DumpWindowPng and
// ShutdownRenderer from calling the other functions.
bool Init(const RendererSettings& settings, std::string* detail, std::string* failure) {
  (void)settings;
  (void)detail;
  if (failure) *failure = "no GL device";
  return false;
}

int Present(int index, const uint8_t* bgra, int32_t width, int32_t height, platform::Rect32 dirty,
            const RendererSettings& settings, platform::DisplayGeometry* shown) {
  (void)index, (void)bgra, (void)width, (void)height, (void)dirty, (void)settings, (void)shown;
  return -1;
}

int ReadBack(std::vector<uint8_t>* bgra, int32_t* width, int32_t* height) {
  (void)bgra, (void)width, (void)height;
  return -1;
}

void Shutdown() {}

}  // namespace kavro::gfx::glpath
