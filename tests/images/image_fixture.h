// Shared set-up of the image-file tests: a temporary game folder with a fresh
// game-file state, every report captured with its text arguments, every
// message box captured, and builders for the small files the tests need.
#pragma once
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/engine_state.h"
#include "common/report.h"
#include "error_ids.h"
#include "files/game_files.h"
#include "graphics/blend.h"
#include "graphics/image.h"
#include "graphics/image_files.h"
#include "graphics/layers.h"
#include "graphics/pixel_workers.h"
#include "support/pack_builder.h"

namespace kavro::gfx::testing {

struct Reported {
  int32_t number;
  std::vector<std::string> args;
};
struct Captures {
  std::vector<Reported> reports;
  std::vector<std::string> boxes;
};
inline Captures& Captured() {
  static Captures c;
  return c;
}

inline void CaptureReport(int32_t number, uint8_t, bool, va_list args) {
  Reported r{number, {}};
  const err::ErrorDef* def = err::FindError(number);
  for (char kind : def ? def->args : std::string_view()) {
    if (kind == 's') r.args.emplace_back(va_arg(args, const char*));
    if (kind == 'd') r.args.push_back(std::to_string(va_arg(args, int)));
    if (kind == 'L') r.args.push_back(std::to_string(va_arg(args, long long)));
  }
  Captured().reports.push_back(std::move(r));
}

class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SelectPixelKernels();
    Captured() = Captures{};
    ReportHandlers h;
    h.report = CaptureReport;
    h.message_box = [](const char*, const char* text) { Captured().boxes.push_back(text); };
    old_ = SetReportHandlers(h);
    files::StartGameFiles(game_.path().string());
    SetImageSearchOrder(nullptr, 0);
  }
  void TearDown() override {
    StopPixelWorkers();
    files::StopGameFiles();
    ShutdownLayerTree();
    SetReportHandlers(old_);
    StopRequested.store(0);
  }
  void Put(const std::string& rel, const Bytes& bytes) { test::WriteBytes(game_.path() / rel, bytes); }

  // The single report's number (0 when none; fails on more than one).
  int32_t OnlyError() const {
    EXPECT_LE(Captured().reports.size(), 1u);
    return Captured().reports.empty() ? 0 : Captured().reports.front().number;
  }
  std::string OnlyBox() const {
    EXPECT_LE(Captured().boxes.size(), 1u);
    return Captured().boxes.empty() ? "" : Captured().boxes.front();
  }
  static void ClearCaptures() { Captured() = Captures{}; }

  test::TempFolder game_;
  ReportHandlers old_;
};

// A pixel of a decoded buffer as 0xAARRGGBB.
inline uint32_t PixelAt(const uint8_t* px, int32_t width, int32_t x, int32_t y) {
  return ReadLE32(px + (int64_t{y} * width + x) * 4);
}

// ---- builders ----

// BMP with a 40-byte info header. `rows` are the stored rows in file order
// (padded by the builder), `palette` 0x00RRGGBB entries.
inline Bytes BuildBmp(int32_t width, int32_t height, uint16_t bits, uint32_t compression,
                      const std::vector<uint32_t>& palette, const std::vector<Bytes>& rows) {
  Bytes body;
  for (uint32_t c : palette) AppendLE32(body, c);
  const uint32_t offset = 54 + uint32_t(palette.size()) * 4;
  for (const Bytes& r : rows) {
    body.insert(body.end(), r.begin(), r.end());
    while ((body.size() - palette.size() * 4) % 4) body.push_back(0);
  }
  Bytes b = {'B', 'M'};
  AppendLE32(b, uint32_t(54 + body.size()));
  AppendLE32(b, 0);
  AppendLE32(b, offset);
  AppendLE32(b, 40);
  AppendLE32(b, uint32_t(width));
  AppendLE32(b, uint32_t(height));
  AppendLE16(b, 1);
  AppendLE16(b, bits);
  AppendLE32(b, compression);
  AppendLE32(b, 0);
  AppendLE32(b, 0);
  AppendLE32(b, 0);
  AppendLE32(b, uint32_t(palette.size()));
  AppendLE32(b, 0);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// ".kcg" header and parts as given (no consistency enforced).
inline Bytes BuildKcg(int32_t w, int32_t h, uint32_t method, uint32_t u1, const Bytes& p1, uint32_t u2,
                      const Bytes& p2) {
  Bytes b = {'K', 'C', 'G', 0};
  AppendLE32(b, uint32_t(w));
  AppendLE32(b, uint32_t(h));
  AppendLE32(b, 0);
  AppendLE32(b, method);
  b.resize(32, 0);
  AppendLE32(b, u1);
  AppendLE32(b, uint32_t(p1.size()));
  b.resize(48, 0);
  AppendLE32(b, u2);
  AppendLE32(b, uint32_t(p2.size()));
  b.insert(b.end(), p1.begin(), p1.end());
  b.insert(b.end(), p2.begin(), p2.end());
  return b;
}

// Deterministic B, G, R, A pixels; alpha 255 unless `alpha` is set.
inline Bytes TestPixels(int32_t w, int32_t h, uint32_t seed, bool alpha) {
  Bytes px = test::RandomBytes(size_t(w) * h * 4, seed);
  if (!alpha)
    for (size_t i = 3; i < px.size(); i += 4) px[i] = 0xFF;
  return px;
}

// Decodes with DecodeImage; pixels copied out (w*h*4), or empty on failure.
struct Decoded {
  int rc = -1;
  int32_t w = 0, h = 0;
  bool alpha = false;
  Bytes px;
  size_t frames = 0;
};
inline Decoded Decode(const Bytes& file, int type, const char* name = "img") {
  DecodedImage img;
  Decoded d;
  d.rc = DecodeImage(file.data(), file.size(), type, name, &img);
  if (d.rc == 0) {
    d.w = img.width;
    d.h = img.height;
    d.alpha = img.has_alpha;
    d.px.assign(img.pixels, img.pixels + size_t(img.width) * img.height * 4);
    d.frames = img.frames ? img.frames->frames.size() : 0;
  }
  return d;
}

}  // namespace kavro::gfx::testing
