// The sample game played as a player would: games/demo copied to a temporary
// folder, compiled by kavroc, run headless by kavro with scripted input, and
// judged by what the run leaves: its variables, its last screen, its sound.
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
namespace {

// An RGBA image read from a PNG file; empty when the file cannot be read.
struct Picture {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

Picture ReadPng(const std::string& path) {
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

void WritePng(const std::string& path, const Picture& p) {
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
int64_t CompareWithGolden(const Picture& got, const std::string& golden_name, int tolerance = 0, int x0 = 0,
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

Sound ReadWav(const std::string& path) {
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
double Rms(const Sound& s, double from, double to) {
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

// Started without input the game settles on its title screen: the five
// buttons and the language switch are up, the title music is chosen, no
// story has started, and the run ends normally.
TEST_F(DemoGame, StartsOnTheTitleScreen) {
  RunResult r = Play(120);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Get(r, "btn_count"), "6");
  EXPECT_EQ(Get(r, "bg_file"), "ui/title");
  EXPECT_EQ(Get(r, "bgm_file"), "bgm/theme");
  EXPECT_EQ(Get(r, "plays"), "0");
  EXPECT_EQ(Get(r, "scene"), "");
  EXPECT_EQ(Get(r, "lang"), "ja");
  // Everything on the title screen comes from the game's images, so the
  // composed screen is exact.
  EXPECT_EQ(CompareWithGolden(Screen(), "demo-title.png"), 0);
}

// The title music: silent at the first frame, fading in over a second and a
// half, then playing on through the first ten seconds.
TEST_F(DemoGame, TitleMusicFadesInAndPlays) {
  const std::string wav = dir_.Path() + "audio.wav";
  RunResult r = Play(600, "", {"--dump-audio", wav});
  ASSERT_EQ(r.status, 0) << r.err;
  const Sound s = ReadWav(wav);
  ASSERT_GT(s.rate, 0);
  ASSERT_GE(s.samples.size(), static_cast<size_t>(s.rate) * 2 * 9);
  const double start = Rms(s, 0, 0.1), full = Rms(s, 2, 9);
  EXPECT_GT(full, 1000) << "the music plays";
  EXPECT_LT(start, full / 4) << "and fades in";
}

// In demo mode the game plays itself: the title's start button, every
// message, the choice (option 1 or 2) and the ending card, then the title
// screen again. Each option leads through its own scene to its own ending.
TEST_F(DemoGame, DemoModePlaysToEachEnding) {
  struct Case {
    const char* option;
    const char* route, *scene, *ending_text;
    int messages;
  };
  const Case kCases[] = {
      {"1", "1", "scene_sunset", "END 1: 夕日の約束", 15},
      {"2", "2", "scene_room", "END 2: 窓辺の約束", 15},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("option ") + c.option);
    RunResult r = Play(1800, "", {}, {"auto", c.option});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Get(r, "route"), c.route);
    EXPECT_EQ(Get(r, "last_choice"), c.option);
    EXPECT_EQ(Get(r, "ending"), c.route);
    EXPECT_EQ(Get(r, "scene"), c.scene);
    EXPECT_EQ(Get(r, "shown_text"), c.ending_text);
    EXPECT_EQ(Get(r, "messages_seen"), std::to_string(c.messages));
    EXPECT_EQ(Get(r, "plays"), "1");
    // back on the title screen, music and all
    EXPECT_EQ(Get(r, "btn_count"), "6");
    EXPECT_EQ(Get(r, "bgm_file"), "bgm/theme");
    EXPECT_EQ(CompareWithGolden(Screen(), "demo-title.png"), 0);
  }
}

// The game shipped as one pack: the compiled scripts and every asset packed
// by kpf, nothing else in the game folder. It plays as the loose files do.
TEST_F(DemoGame, PackedGamePlaysLikeTheLooseFiles) {
  const std::string staged = dir_.Path() + "staged/", shipped = dir_.Path() + "shipped/";
  fs::create_directories(staged);
  fs::create_directories(shipped);
  for (const char* sub : {"kvbin", "bg", "chr", "ui", "bgm", "se", "voice", "movie"})
    fs::copy(game_ + sub, staged + sub, fs::copy_options::recursive);
  std::string out, err;
  ASSERT_EQ(RunProgram({Bin("kpf"), "create", shipped + "demo.kpf", staged}, &out, &err), 0) << err;
  ASSERT_EQ(fs::directory_iterator(shipped)->path().filename(), "demo.kpf");

  RunResult loose = Play(1800, "", {}, {"auto", "2"});
  const Picture loose_screen = Screen();
  RunResult packed = Play(1800, "", {}, {"auto", "2"}, shipped);
  ASSERT_EQ(packed.status, 0) << packed.err;
  for (const char* name : {"ending", "route", "scene", "shown_text", "messages_seen", "effects_played", "bgm_file"})
    EXPECT_EQ(Get(packed, name), Get(loose, name)) << name;
  EXPECT_EQ(Get(packed, "ending"), "2");
  EXPECT_EQ(Screen().rgba, loose_screen.rgba) << "the same last screen";
}

}  // namespace
}  // namespace kavro::scenario
