// PNG files written by libpng with every option the decoders must handle:
// colour type, depth, interlacing, one forced row filter, small IDAT chunks.
#pragma once
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "common/bytes.h"

namespace kavro::gfx::testing {

struct PngSpec {
  int32_t width = 1, height = 1;
  int colour = PNG_COLOR_TYPE_RGB_ALPHA;
  int depth = 8;
  bool interlace = false;
  int filter = PNG_ALL_FILTERS;  // or one of PNG_FILTER_NONE .. PNG_FILTER_PAETH
  size_t idat_bytes = 8192;      // IDAT chunk size (small: many chunks)
  bool trns = false;             // a tRNS chunk (palette: entry 0 transparent; RGB: colour 0,0,0)
  int gamma = 0;                 // gAMA value * 100000 (0: none)
};

// `raw` holds the rows in PNG order (R, G, B[, A] or palette indices or grey),
// height rows of the packed row size.
inline Bytes WritePngFile(const PngSpec& s, const Bytes& raw) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep b, png_size_t n) {
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), b, b + n);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, s.width, s.height, s.depth, s.colour, s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[256];
  for (int i = 0; i < 256; ++i) palette[i] = {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)};
  if (s.colour == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, 1 << (s.depth > 8 ? 8 : s.depth));
  png_byte alpha0 = 0;
  png_color_16 black{};
  if (s.trns) png_set_tRNS(png, info, &alpha0, 1, s.colour == PNG_COLOR_TYPE_PALETTE ? nullptr : &black);
  if (s.gamma) png_set_gAMA_fixed(png, info, s.gamma);
  png_set_filter(png, 0, s.filter);
  png_set_compression_buffer_size(png, s.idat_bytes);
  png_write_info(png, info);
  const size_t row = png_get_rowbytes(png, info);
  std::vector<png_bytep> rows(size_t(s.height));
  for (int32_t y = 0; y < s.height; ++y) rows[size_t(y)] = const_cast<png_bytep>(raw.data() + row * y);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace kavro::gfx::testing
