// Fuzzes every image decoder: the first byte picks the file type (BMP, PNG,
// JPEG, GIF, PSD, ".kcg", ".psb", WebP), the rest is the file. PNG files also
// go through the libpng path alone and JPEG files through the grey entry,
// so both halves of those components are reached. ".kcg" halves run on two
// pixel workers.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/engine_state.h"
#include "common/report.h"
#include "components/jpeg_codec.h"
#include "components/png_codec.h"
#include "files/game_files.h"
#include "graphics/image_files.h"
#include "graphics/pixel_workers.h"

namespace {

void QuietReport(int32_t, uint8_t, bool, va_list) {}
void QuietBox(const char*, const char*) {}

constexpr int kTypes[] = {kavro::files::kFileBmp, kavro::files::kFilePng, kavro::files::kFileJpg,
                          kavro::files::kFileGif, kavro::files::kFilePsd, kavro::files::kFileKcg,
                          kavro::files::kFilePsb, kavro::files::kFileWebp};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    kavro::SetReportHandlers({QuietReport, QuietBox});
    kavro::gfx::StartPixelWorkers(2, 2);
    std::atexit([] { kavro::gfx::StopPixelWorkers(); });  // joined before the pool's own statics go
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  const int type = kTypes[data[0] % 8];
  const uint8_t* file = data + 1;
  const size_t n = size - 1;
  {
    kavro::gfx::DecodedImage img;
    kavro::gfx::DecodeImage(file, n, type, "fuzz", &img);
  }
  if (type == kavro::files::kFilePng) {
    kavro::components::PngDecoder png;
    int32_t w = 0, h = 0;
    int no_alpha = 0;
    if (png.Preload("fuzz", file, n, &w, &h, &no_alpha, kavro::components::PngPath::kLibpng) == 0) {
      std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
      png.Load(px.data(), h, int64_t{w} * 4);
    }
  } else if (type == kavro::files::kFileJpg) {
    int32_t w = 0, h = 0;
    if (kavro::components::JpegReadHeader(file, n, &w, &h) == 0 && w <= 8192 && h <= 8192) {
      std::vector<uint8_t> grey(size_t(w) * size_t(h));
      kavro::components::JpegDecodeGrey(file, n, grey.data(), w, h, w);
    }
  }
  kavro::StopRequested.store(0);
  return 0;
}
