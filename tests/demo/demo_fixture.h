// The sample game played as a player would: games/demo copied to a temporary
// folder, compiled by kavroc, run headless by kavro with scripted input, and
// judged by what the run leaves: its variables, its last screen, its sound.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <png.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "scenario_fixture.h"

namespace kavro::scenario {

// An RGBA image read from a PNG file; empty when the file cannot be read.
struct Picture {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

inline Picture ReadPng(const std::string& path) {
  Picture p;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return p;
  image.format = PNG_FORMAT_RGBA;
  p.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, p.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return Picture{};
  }
  p.width = static_cast<int32_t>(image.width);
  p.height = static_cast<int32_t>(image.height);
  return p;
}

inline void WritePng(const std::string& path, const Picture& p) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(p.width);
  image.height = static_cast<png_uint_32>(p.height);
  image.format = PNG_FORMAT_RGBA;
  png_image_write_to_file(&image, path.c_str(), 0, p.rgba.data(), 0, nullptr);
}

// Pixels that differ between a screen and its golden image, counted in the
// rectangle [x0, x1) x [y0, y1) when a channel differs by more than `tolerance`.
// On a difference the screen and a diff mask are written beside the build
// tree's test output, named after `what`.
inline int64_t CompareWithGolden(const Picture& got, const std::string& golden_name, int tolerance = 0, int x0 = 0,
                          int y0 = 0, int x1 = 1 << 30, int y1 = 1 << 30) {
  const std::string golden_path = std::string(KAVRO_SOURCE_DIR) + "/tests/golden/" + golden_name;
  const Picture want = ReadPng(golden_path);
  if (want.width == 0 || want.width != got.width || want.height != got.height) {
    ADD_FAILURE() << "golden " << golden_path << " is " << want.width << "x" << want.height << ", the screen "
                  << got.width << "x" << got.height;
    WritePng(std::string(KAVRO_BINARY_DIR) + "/" + golden_name + ".actual.png", got);
    return -1;
  }
  int64_t bad = 0;
  Picture diff = got;
  for (int32_t y = 0; y < got.height; ++y)
    for (int32_t x = 0; x < got.width; ++x) {
      const size_t i = (static_cast<size_t>(y) * got.width + x) * 4;
      bool differs = false;
      if (x >= x0 && x < x1 && y >= y0 && y < y1)
        for (int c = 0; c < 3; ++c) differs |= std::abs(got.rgba[i + c] - want.rgba[i + c]) > tolerance;
      bad += differs;
      diff.rgba[i] = diff.rgba[i + 1] = diff.rgba[i + 2] = differs ? 255 : 0;
      diff.rgba[i + 3] = 255;
    }
  if (bad) {
    WritePng(std::string(KAVRO_BINARY_DIR) + "/" + golden_name + ".actual.png", got);
    WritePng(std::string(KAVRO_BINARY_DIR) + "/" + golden_name + ".diff.png", diff);
  }
  return bad;
}

// The samples of a 16-bit stereo PCM WAV file (interleaved), with its rate.
struct Sound {
  int rate = 0;
  std::vector<int16_t> samples;
};

inline Sound ReadWav(const std::string& path) {
  Sound s;
  const std::string b = ReadText(path);
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
    return v;
  };
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return s;
  for (size_t at = 12; at + 8 <= b.size();) {
    const uint32_t len = u32(at + 4);
    if (b.compare(at, 4, "fmt ") == 0 && at + 16 <= b.size()) s.rate = static_cast<int>(u32(at + 12));
    if (b.compare(at, 4, "data") == 0) {
      const size_t n = std::min<size_t>(len, b.size() - at - 8) / 2;
      s.samples.resize(n);
      std::memcpy(s.samples.data(), b.data() + at + 8, n * 2);
    }
    at += 8 + len + (len & 1);
  }
  return s;
}

// Root mean square of both channels from second `from` to second `to`.
inline double Rms(const Sound& s, double from, double to) {
  const size_t a = static_cast<size_t>(from * s.rate) * 2, e = std::min(s.samples.size(), static_cast<size_t>(to * s.rate) * 2);
  if (a >= e) return 0;
  double sum = 0;
  for (size_t i = a; i < e; ++i) sum += static_cast<double>(s.samples[i]) * s.samples[i];
  return std::sqrt(sum / static_cast<double>(e - a));
}

class DemoGame : public ::testing::Test {
 protected:
  void SetUp() override {
    game_ = dir_.Path() + "demo/";
    const fs::path src = fs::path(KAVRO_SOURCE_DIR) / "games" / "demo";
    for (const auto& e : fs::recursive_directory_iterator(src)) {
      const fs::path rel = fs::relative(e.path(), src);
      const std::string top = rel.begin()->string();
      if (top == "kvbin" || top == "save") continue;
      if (e.is_directory()) {
        fs::create_directories(game_ + rel.string());
      } else if (e.is_regular_file()) {
        fs::copy_file(e.path(), game_ + rel.string());
        if (rel.extension() == ".kvs") sources_.push_back({rel.string(), ReadText(e.path().string())});
      }
    }
    std::sort(sources_.begin(), sources_.end());
    numbers_ = VariableNumbers(sources_);
    std::string out, err;
    ASSERT_EQ(RunProgram({Bin("kavroc"), game_}, &out, &err), 0) << err;
  }

  // Runs the game headless for `frames` frames with the scripted input
  // (empty: none), dumping the variables and the last screen.
  // `script_args` go to the game after "--" ({"auto", "2"}: it plays itself).
  RunResult Play(int frames, const std::string& input = "", std::vector<std::string> options = {},
                 const std::vector<std::string>& script_args = {}, const std::string& folder = "") {
    std::vector<std::string> argv{Bin("kavro"), "--headless", "--frames", std::to_string(frames),
                                  "--dump-variables", dir_.Path() + "vars.jsonl", "--dump-screen", dir_.Path() + "shot"};
    argv.insert(argv.end(), options.begin(), options.end());
    if (!input.empty()) {
      WriteText(dir_.Path() + "input.txt", input);
      argv.insert(argv.end(), {"--input", dir_.Path() + "input.txt"});
    }
    argv.push_back(folder.empty() ? game_ : folder);
    if (!script_args.empty()) {
      argv.push_back("--");
      argv.insert(argv.end(), script_args.begin(), script_args.end());
    }
    RunResult r;
    fs::remove(dir_.Path() + "vars.jsonl");
    fs::remove(dir_.Path() + "shot/screen.png");
    r.status = RunProgram(argv, &r.out, &r.err);
    std::string error;
    r.dumped = ParseDump(ReadText(dir_.Path() + "vars.jsonl"), &r.vars, &error);
    EXPECT_TRUE(r.dumped) << error;
    return r;
  }

  Picture Screen() const { return ReadPng(dir_.Path() + "shot/screen.png"); }

  // Element e of a script variable: a number as its JSON text, a text as
  // UTF-8; "<missing>" when the run did not dump it.
  std::string Get(const RunResult& r, const std::string& name, size_t e = 0) const {
    auto n = numbers_.find(name);
    if (n == numbers_.end()) return "<no such variable>";
    auto v = r.vars.find(n->second);
    if (v == r.vars.end() || e >= v->second.values.size()) return "<missing>";
    return v->second.values[e];
  }

  TempFolder dir_;
  std::string game_;
  Sources sources_;
  std::map<std::string, int> numbers_;
};

// ---- played with scripted input ----

inline std::string InputFile(const char* name) { return ReadText(std::string(KAVRO_SOURCE_DIR) + "/games/demo/tests/" + name); }

// Text comes from the installed font through FreeType, whose output may move
// a little between versions: inside the text areas a channel may differ by
// 64 and 2 % of the pixels more than that; everywhere else the screen is exact.
struct Area {
  int x0, y0, x1, y1;
};
inline void ExpectScreenLike(const Picture& got, const std::string& golden, const std::vector<Area>& text_areas) {
  Picture masked_got = got, masked_want = ReadPng(std::string(KAVRO_SOURCE_DIR) + "/tests/golden/" + golden);
  ASSERT_EQ(masked_want.width, got.width) << golden;
  ASSERT_EQ(masked_want.height, got.height) << golden;
  int64_t text_pixels = 0, text_bad = 0;
  for (const Area& a : text_areas) {
    text_pixels += static_cast<int64_t>(a.x1 - a.x0) * (a.y1 - a.y0);
    text_bad += CompareWithGolden(got, golden, 64, a.x0, a.y0, a.x1, a.y1);
    for (int y = a.y0; y < a.y1; ++y)
      for (int x = a.x0; x < a.x1; ++x)
        for (int c = 0; c < 4; ++c) {
          const size_t i = (static_cast<size_t>(y) * got.width + x) * 4 + c;
          masked_got.rgba[i] = masked_want.rgba[i] = 0;
        }
  }
  EXPECT_LE(text_bad * 50, text_pixels) << "text areas of " << golden;
  int64_t bad = 0;
  for (size_t i = 0; i < masked_got.rgba.size(); i += 4)
    bad += std::memcmp(&masked_got.rgba[i], &masked_want.rgba[i], 3) != 0;
  EXPECT_EQ(bad, 0) << "pixels outside the text areas differ from " << golden;
}

inline const Area kMessageText{30, 356, 610, 464}, kNamePlate{24, 312, 184, 346}, kEndingCard{200, 180, 440, 280};

}  // namespace kavro::scenario
