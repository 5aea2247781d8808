#include "graphics/image.h"

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/report.h"

namespace kavro::gfx {

namespace {
// "ＣＧサイズが大きすぎます。X=%d, Y=%d" in CP932.
constexpr char kTooLargeText[] =
    "\x82\x62\x82\x66\x83\x54\x83\x43\x83\x59\x82\xaa\x91\xe5\x82\xab\x82\xb7\x82\xac\x82\xdc\x82\xb7\x81\x42"
    "X=%d, Y=%d";
}  // namespace

int64_t ImageBytes(int32_t width, int32_t height) {
  if (width < 0 || height < 0) return 0;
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
    std::free(old);
    ReportError(kErrImageNoMemory, 1, "", width, height);
    return nullptr;
  }
  std::memset(p, 0, static_cast<size_t>(bytes));
  return static_cast<uint8_t*>(p);
}

void FreeImage(uint8_t* buffer) { std::free(buffer); }

int WritePng(const std::string& path, const ImageView& image, std::string* error) {
  auto fail = [&](const char* why) {
    if (error) *error = why;
    return -1;
  };
  if (!image.pixels || image.width <= 0 || image.height <= 0) return fail("empty image");
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return fail("cannot open the file for writing");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return fail("libpng could not start");
  }
  // B, G, R, A rows converted to R, G, B, A one row at a time.
  std::vector<uint8_t> row(static_cast<size_t>(image.width) * 4);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return fail("libpng write error");
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int32_t y = 0; y < image.height; ++y) {
    const uint8_t* p = image.pixels + static_cast<size_t>(y) * image.width * 4;
    for (int32_t x = 0; x < image.width; ++x) {
      row[x * 4 + 0] = p[x * 4 + 2];
      row[x * 4 + 1] = p[x * 4 + 1];
      row[x * 4 + 2] = p[x * 4 + 0];
      row[x * 4 + 3] = p[x * 4 + 3];
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (std::fclose(f) != 0) return fail("write error");
  return 0;
}

}  // namespace kavro::gfx
