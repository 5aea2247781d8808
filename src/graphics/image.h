// Image buffers: 32-bit pixels, bytes B, G, R, A in memory, rows top to bottom,
// stride width * 4. A W x H buffer holds W*4*H + W*4 + 4 bytes: one spare row
// and four spare bytes, which kernels reading one pixel or one row past the
// edge rely on. New and resized buffers are cleared to zero.
#pragma once
#include <cstdint>
#include <string>

#include "error_ids.h"

namespace kavro::gfx {

constexpr int32_t kMaxImageWidth = 8192;
constexpr int32_t kErrImageTooLarge = err::kErrOutOfMemory;     // 100010: width above 8192
constexpr int32_t kErrImageNoMemory = err::kErrFileOutOfMemory;  // 104030

// Bytes allocated for a W x H buffer (0 for negative sizes).
int64_t ImageBytes(int32_t width, int32_t height);

// Reallocates `old` (or allocates when null) to width x height, cleared to
// zero. Width above 8192 (or a negative size): message box
// "ＣＧサイズが大きすぎます。X=%d, Y=%d" and error 100010; allocation failure:
// error 104030 with an empty name and the size. On failure `old` is released
// and null returned; the caller then returns -1 to the executor.
uint8_t* AllocImage(uint8_t* old, int32_t width, int32_t height);
void FreeImage(uint8_t* buffer);
// A new buffer as AllocImage gives it (same checks and reports), but only
// the spare row and bytes are cleared: for decoders that write every pixel.
uint8_t* AllocImageForDecode(int32_t width, int32_t height);

// A read-only view of pixels for the development view and tests.
struct ImageView {
  const uint8_t* pixels = nullptr;
  int32_t width = 0;
  int32_t height = 0;
};

// Writes the view as an 8-bit RGBA PNG (straight alpha). Returns 0 or -1
// (with `error` set when given). Paths are native UTF-8.
int WritePng(const std::string& path, const ImageView& image, std::string* error = nullptr);

}  // namespace kavro::gfx
