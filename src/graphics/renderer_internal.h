// Shared by the renderer's two paths; not part of the renderer interface.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "graphics/renderer.h"

namespace kavro::gfx::glpath {

// Tries the GL devices in order and builds everything the frame needs.
// On success *detail names the device; on failure *failure holds the
// first failing step's text and nothing stays allocated.
bool Init(const RendererSettings& settings, std::string* detail, std::string* failure);
// One GL frame: 0, or -1 when the device failed (lost, out of memory, an
// injected failure); the caller then falls back to the CPU path.
int Present(int index, const uint8_t* bgra, int32_t width, int32_t height, platform::Rect32 dirty,
            const RendererSettings& settings, platform::DisplayGeometry* shown);
// Reads the default framebuffer back as BGRA rows top to bottom.
int ReadBack(std::vector<uint8_t>* bgra, int32_t* width, int32_t* height);
void Shutdown();

}  // namespace kavro::gfx::glpath
