/*
 * Sizes, allocates and frees the pixel buffers, and hands PNG dumps to the platform. Both
 * allocators take their size from ImageBytes, report failures themselves and return null, so
 * callers just pass the failure on. AllocImage clears the whole buffer; AllocImageForDecode leaves
 * the pixels unset for the decoder to fill.
 */
#include "graphics/image.h"

#include <cstdlib>
#include <cstring>

#include "common/report.h"
#include "platform/platform.h"

namespace kavro::gfx {

namespace {
// "ＣＧサイズが大きすぎます。X=%d, Y=%d" in CP932.
constexpr char kTooLargeText[] =
    "\x82\x62\x82\x66\x83\x54\x83\x43\x83\x59\x82\xaa\x91\xe5\x82\xab\x82\xb7\x82\xac\x82\xdc\x82\xb7\x81\x42"
    "X=%d, Y=%d";
}  // namespace

int64_t ImageBytes(int32_t width, int32_t height) {
  if (width < 0 || height < 0) return 0;
  // A 2 x 3 image takes 24 + 8 + 4 = 36 bytes. The constant 4 keeps the size above zero even for 0
  // x 0.
  return int64_t{width} * 4 * height + int64_t{width} * 4 + 4;
}

uint8_t* AllocImage(uint8_t* old, int32_t width, int32_t height) {
  if (width > kMaxImageWidth || width < 0 || height < 0) {
    std::free(old);
    ShowMessageBox("", kTooLargeText, width, height);
    ReportError(kErrImageTooLarge, 1);
    return nullptr;
  }
  int64_t bytes = ImageBytes(width, height);
  void* p = (static_cast<uint64_t>(bytes) > SIZE_MAX / 2) ? nullptr : std::realloc(old, static_cast<size_t>(bytes));
  if (!p) {
    // A failed realloc leaves the old block allocated, so it is released here.
    std::free(old);
    ReportError(kErrImageNoMemory, 1, "", width, height);
    return nullptr;
  }
  // realloc keeps old contents, hence the full clear.
  std::memset(p, 0, static_cast<size_t>(bytes));
  return static_cast<uint8_t*>(p);
}

void FreeImage(uint8_t* buffer) { std::free(buffer); }

uint8_t* AllocImageForDecode(int32_t width, int32_t height) {
  // With these sizes AllocImage takes its failure path.
  if (width > kMaxImageWidth || width < 0 || height < 0) return AllocImage(nullptr, width, height);  // reports
  const int64_t bytes = ImageBytes(width, height);
  void* p = (static_cast<uint64_t>(bytes) > SIZE_MAX / 2) ? nullptr : std::malloc(static_cast<size_t>(bytes));
  if (!p) {
    ReportError(kErrImageNoMemory, 1, "", width, height);
    return nullptr;
  }
  const int64_t pixels = int64_t{width} * 4 * height;
  // Starts right after the last pixel.
  std::memset(static_cast<uint8_t*>(p) + pixels, 0, static_cast<size_t>(bytes - pixels));
  return static_cast<uint8_t*>(p);
}

int WritePng(const std::string& path, const ImageView& image, std::string* error) {
  // One PNG writer for the whole engine: the platform's (libpng, written aside
  // and renamed, so a failed dump never leaves half a file).
  if (!image.pixels || image.width <= 0 || image.height <= 0) {
    if (error) *error = "empty image";
    return -1;
  }
  if (platform::WritePng(path, image.pixels, image.width, image.height, image.width * 4) != 0) {
    if (error) *error = "cannot write the PNG file";
    return -1;
  }
  return 0;
}

}  // namespace kavro::gfx
