// Image decoding against the bare libraries, on the pictures of images.h.
// One line per figure:
//   bench=images case=C pic=P workers=N ms=MS peer=NAME peer_ms=MS ratio=R
// ms is the engine's DecodeImage (file bytes to a finished layer buffer,
// transparent pixels cleared), peer_ms the bare library call into a buffer
// allocated once; ratio = ms / peer_ms. The ".kcg" cases compare with
// libpng on the same picture. Never fails; figures only.
#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>
#include <zlib.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "images.h"
#include "common/bytes.h"
#include "common/report.h"
#include "components/jpeg_codec.h"
#include "components/png_codec.h"
#include "components/snappy_codec.h"
#include "components/webp_codec.h"
#include "files/game_files.h"
#include "graphics/image_files.h"
#include "graphics/pixel_workers.h"

using namespace kavro;

namespace {

using Clock = std::chrono::steady_clock;

// Mean milliseconds per call over about 0.5 s (at least 5 calls) after a warm-up call.
double TimeMs(const std::function<void()>& fn) {
  fn();
  int runs = 0;
  auto start = Clock::now();
  double elapsed = 0;
  do {
    fn();
    ++runs;
    elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  } while (runs < 5 || elapsed < 500.0);
  return elapsed / runs;
}

void Print(const char* c, const char* pic, int workers, double ms, const char* peer, double peer_ms) {
  std::printf("bench=images case=%s pic=%s workers=%d ms=%.3f peer=%s peer_ms=%.3f ratio=%.3f\n", c, pic, workers, ms,
              peer, peer_ms, ms / peer_ms);
  std::fflush(stdout);
}

double EngineMs(const std::vector<uint8_t>& file, int type) {
  return TimeMs([&] {
    gfx::DecodedImage img;
    if (gfx::DecodeImage(file.data(), file.size(), type, "bench", &img) != 0) std::fprintf(stderr, "decode failed\n");
  });
}

std::vector<uint8_t> Kcg(const bench::Picture& p, uint32_t method) {
  const size_t bytes = p.bgra.size(), half = size_t(p.height / 2) * p.width * 4;
  std::vector<uint8_t> parts[2];
  const uint8_t* src[2] = {p.bgra.data(), p.bgra.data() + half};
  const size_t len[2] = {half, bytes - half};
  for (int i = 0; i < 2; ++i) {
    if (method == 1) {
      uLongf n = compressBound(uLong(len[i]));
      parts[i].resize(n);
      compress2(parts[i].data(), &n, src[i], uLong(len[i]), 6);
      parts[i].resize(n);
    } else {
      size_t n = components::SnappyMaxCompressedLength(len[i]);
      parts[i].resize(n);
      components::SnappyCompress(src[i], len[i], parts[i].data(), &n);
      parts[i].resize(n);
    }
  }
  Bytes k = {'K', 'C', 'G', 0};
  AppendLE32(k, uint32_t(p.width));
  AppendLE32(k, uint32_t(p.height));
  AppendLE32(k, 0);
  AppendLE32(k, method);
  k.resize(32, 0);
  AppendLE32(k, uint32_t(len[0]));
  AppendLE32(k, uint32_t(parts[0].size()));
  k.resize(48, 0);
  AppendLE32(k, uint32_t(len[1]));
  AppendLE32(k, uint32_t(parts[1].size()));
  for (auto& part : parts) k.insert(k.end(), part.begin(), part.end());
  return k;
}

void QuietReport(int32_t number, uint8_t, bool, va_list) { std::fprintf(stderr, "error %d\n", number); }

}  // namespace

int main() {
  SetReportHandlers({QuietReport, nullptr});
  const bench::Picture pics[] = {bench::MakeSprite(), bench::MakePhoto()};
  std::vector<uint8_t> dst(size_t(bench::kPicWidth) * bench::kPicHeight * 4 + 64);
  for (const bench::Picture& p : pics) {
    gfx::StartPixelWorkers(1, 1, 1);
    const int64_t stride = int64_t{p.width} * 4;

    // PNG: the engine against libpng's simplified reader.
    std::vector<uint8_t> png;
    components::EncodePng(p.bgra.data(), p.width, p.height, stride, p.alpha, 6, &png);
    const double png_ms = EngineMs(png, files::kFilePng);
    const double libpng_ms = TimeMs([&] {
      png_image image;
      std::memset(&image, 0, sizeof image);
      image.version = PNG_IMAGE_VERSION;
      png_image_begin_read_from_memory(&image, png.data(), png.size());
      image.format = PNG_FORMAT_BGRA;
      png_image_finish_read(&image, nullptr, dst.data(), png_int_32(stride), nullptr);
    });
    Print("png", p.name, 1, png_ms, "libpng", libpng_ms);

    // JPEG against a bare tjDecompress2.
    std::vector<uint8_t> jpg;
    components::EncodeJpeg(p.bgra.data(), p.width, p.height, stride, 90, &jpg);
    tjhandle tj = tjInitDecompress();
    const double tj_ms = TimeMs([&] {
      tjDecompress2(tj, jpg.data(), (unsigned long)jpg.size(), dst.data(), p.width, int(stride), p.height, TJPF_BGRA, 0);
    });
    tjDestroy(tj);
    Print("jpeg", p.name, 1, EngineMs(jpg, files::kFileJpg), "tjDecompress2", tj_ms);

    // WebP against a bare WebPDecodeBGRAInto (lossless for the sprite, lossy for the photo).
    std::vector<uint8_t> webp;
    components::EncodeWebp(p.bgra.data(), p.width, p.height, stride, 4, p.alpha ? -1 : 80, &webp);
    const double webp_peer = TimeMs([&] { WebPDecodeBGRAInto(webp.data(), webp.size(), dst.data(), dst.size(), int(stride)); });
    Print("webp", p.name, 1, EngineMs(webp, files::kFileWebp), "WebPDecodeBGRAInto", webp_peer);

    // .kcg halves at one and two workers, against libpng.
    const std::vector<uint8_t> kcg_zlib = Kcg(p, 1), kcg_snappy = Kcg(p, 2);
    for (int workers : {1, 2}) {
      gfx::StartPixelWorkers(1, 4, workers);
      Print("kcg-zlib", p.name, workers, EngineMs(kcg_zlib, files::kFileKcg), "libpng", libpng_ms);
      Print("kcg-snappy", p.name, workers, EngineMs(kcg_snappy, files::kFileKcg), "libpng", libpng_ms);
    }
  }
  gfx::StopPixelWorkers();
  return 0;
}
