/*
 * Decodes PNG files in two steps, choosing between the engine's own reader and libpng's simplified
 * API, and encodes them with libpng's row writer. Preload keeps only a pointer to the file's
 * bytes, and Load may parse them a second time when the own reader gives up. A Load that gets past
 * its argument check uses up the preload, so another picture, or the same one again, needs a new
 * Preload.
 */
#include "components/png_codec.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

namespace kavro::components {

int PngDecoder::Preload(const char*, const uint8_t* data, size_t size, int32_t* width, int32_t* height,
                        int* no_alpha, PngPath path) {
  End();
  data_ = data;
  size_ = size;
  if (path == PngPath::kAuto) {
    int rc = PreloadOwn();
    // These three results are final: a bad checksum in a critical chunk does not get a second try
    // with libpng. An interlaced or 16-bit file gives -1 and falls through.
    if (rc == kPngOk || rc == kPngTooLarge || rc == kPngBadData) {
      if (rc == kPngOk) {
        *width = width_;
        *height = height_;
        *no_alpha = channels_ == 3;
        own_ = true;
        ready_ = true;
      }
      return rc;
    }
    // Any other kind (or a header the own path does not take): libpng decides.
  }
  auto* image = new png_image;
  std::memset(image, 0, sizeof(*image));
  image->version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(image, data, size)) {
    delete image;
    return kPngBadData;
  }
  // Stored before the size check so that End can free both libpng's state and the struct.
  image_ = image;
  if (image->width > static_cast<uint32_t>(kPngMaxSide) || image->height > static_cast<uint32_t>(kPngMaxSide)) {
    End();
    return kPngTooLarge;
  }
  width_ = static_cast<int32_t>(image->width);
  height_ = static_cast<int32_t>(image->height);
  *width = width_;
  *height = height_;
  *no_alpha = (image->format & PNG_FORMAT_FLAG_ALPHA) == 0;
  // Set only after no_alpha was read from the file's own format: BGRA carries the alpha flag, so
  // the other order would report alpha for every file.
  image->format = PNG_FORMAT_BGRA;
  ready_ = true;
  return kPngOk;
}

int PngDecoder::Load(uint8_t* dst, int32_t height, int64_t stride, size_t capacity, bool clear_transparent) {
  // A picture 100 pixels wide needs a stride of at least 400; a negative stride, meant for
  // bottom-up rows, is refused too.
  if (!ready_ || height != height_ || stride < int64_t{width_} * 4) return kPngBadData;
  if (!own_) return LoadLibpng(dst, height, stride, clear_transparent);
  if (LoadOwn(dst, height, stride, capacity, clear_transparent) == kPngOk) return kPngOk;
  // The own path refused the data (too much or too little of it, a filter
  // it does not know): libpng has the last word, as for every other kind.
  int32_t w = 0, h = 0;
  int no_alpha = 0;
  // Preload starts with End, which drops the joined IDAT data and resets own_, so UsedOwnPath
  // reports false after this retry. Forcing kLibpng keeps it from choosing the own path again.
  if (Preload(nullptr, data_, size_, &w, &h, &no_alpha, PngPath::kLibpng) != kPngOk || h != height) {
    End();
    return kPngBadData;
  }
  return LoadLibpng(dst, height, stride, clear_transparent);
}

int PngDecoder::LoadLibpng(uint8_t* dst, int32_t height, int64_t stride, bool clear) {
  auto* image = static_cast<png_image*>(image_);
  if (stride > INT32_MAX) return kPngBadData;
  int ok = png_image_finish_read(image, nullptr, dst, static_cast<png_int_32>(stride), nullptr);
  // finish_read releases libpng's state whatever the result.
  delete image;
  image_ = nullptr;
  ready_ = false;
  if (ok && clear)
    for (int32_t y = 0; y < height; ++y) ClearTransparentRow(dst + stride * y, width_);
  return ok ? kPngOk : kPngBadData;
}

void PngDecoder::End() {
  if (image_) {
    auto* image = static_cast<png_image*>(image_);
    png_image_free(image);
    delete image;
    image_ = nullptr;
  }
  ready_ = false;
  own_ = false;
  idat_.clear();
  // clear alone keeps the capacity; this asks for the memory back, so an idle decoder need not
  // hold a file's worth of data.
  idat_.shrink_to_fit();
}

// ---- encoder ----

namespace {

struct WriteSink {
  std::vector<uint8_t>* out;
};

void WriteToVector(png_structp png, png_bytep bytes, png_size_t n) {
  auto* sink = static_cast<WriteSink*>(png_get_io_ptr(png));
  sink->out->insert(sink->out->end(), bytes, bytes + n);
}
void FlushNothing(png_structp) {}

}  // namespace

int EncodePng(const uint8_t* bgra, int32_t width, int32_t height, int64_t stride, bool alpha, int level,
              std::vector<uint8_t>* out) {
  if (!bgra || width <= 0 || height <= 0 || !out) return -1;
  out->clear();
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return -1;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return -1;
  }
  WriteSink sink{out};
  // libpng reports errors by jumping back here, from any call below. The partial output is
  // dropped, so a failed encode leaves *out empty.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    out->clear();
    return -1;
  }
  png_set_write_fn(png, &sink, WriteToVector, FlushNothing);
  png_set_compression_level(png, level < 0 ? 0 : (level > 9 ? 9 : level));
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_set_bgr(png);
  // Has to follow png_write_info, since png_set_filler checks the colour type which that call
  // records.
  if (!alpha) png_set_filler(png, 0, PNG_FILLER_AFTER);  // drops the fourth byte of every pixel
  for (int32_t y = 0; y < height; ++y)
    png_write_row(png, const_cast<png_bytep>(bgra + stride * y));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return 0;
}

}  // namespace kavro::components
