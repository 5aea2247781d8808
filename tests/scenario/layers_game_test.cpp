// The layers test game (tests/games/layers), run from its sources as a
// developer runs it: its screen after five frames equals the golden image,
// a few of its pixels equal what the blend formulas give, LAYER_INFO reads
// back what LAYER_LOAD set, and a missing image file stops the run.
#include <cstdio>
#include <cstring>

#include "error_ids.h"
#include "graphics/image_files.h"
#include "scenario_fixture.h"

namespace kavro::scenario {
namespace {

const std::string kGame = std::string(KAVRO_SOURCE_DIR) + "/tests/games/layers";
const std::string kGolden = std::string(KAVRO_SOURCE_DIR) + "/tests/golden/layers-screen.png";

struct Screen {
  int32_t w = 0, h = 0;
  std::vector<uint8_t> px;  // B, G, R, A
  uint32_t At(int x, int y) const {
    const uint8_t* p = &px[(size_t(y) * w + x) * 4];
    return p[0] | p[1] << 8 | p[2] << 16;  // colour only
  }
};

bool ReadPng(const std::string& path, Screen* out) {
  std::string bytes = ReadText(path);
  if (bytes.empty()) return false;
  gfx::DecodedImage img;
  if (gfx::DecodeImage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 2, "screen", &img) != 0) return false;
  out->w = img.width;
  out->h = img.height;
  out->px.assign(img.pixels, img.pixels + size_t(img.width) * img.height * 4);
  return true;
}

// A copy of the game's sources in a temporary folder (runs write nothing into the tree).
std::string CopyGame(const TempFolder& dir, const std::string& name) {
  const std::string to = dir.Path() + name;
  fs::copy(kGame, to, fs::copy_options::recursive);
  return to;
}

// The screen at 1 and at 4 pixel workers.
class LayersGame : public ::testing::TestWithParam<const char*> {};

TEST_P(LayersGame, ScreenEqualsTheGoldenImage) {
  TempFolder dir;
  const std::string game = CopyGame(dir, "layers");
  const std::string out = dir.Path() + "out";
  const std::string vars = dir.Path() + "vars.jsonl";
  std::string sout, serr;
  ASSERT_EQ(RunProgram({Bin("kavro"), "--headless", "--frames", "5", "--workers", GetParam(), "--dump-screen", out,
                        "--dump-variables", vars, game},
                       &sout, &serr),
            0)
      << serr;
  Screen got, want;
  ASSERT_TRUE(ReadPng(out + "/screen.png", &got));
  ASSERT_TRUE(ReadPng(kGolden, &want));
  ASSERT_EQ(got.w, 160);
  ASSERT_EQ(got.h, 120);
  ASSERT_EQ(want.w, got.w);
  ASSERT_EQ(want.h, got.h);
  int differ = 0;
  for (int y = 0; y < got.h; ++y)
    for (int x = 0; x < got.w; ++x)
      if (got.At(x, y) != want.At(x, y) && differ++ < 5)
        ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex << got.At(x, y) << ", golden " << want.At(x, y);
  EXPECT_EQ(differ, 0) << "the run's screen is kept at " << out << "/screen.png";

  // The background alone (B = 40 + y, G = 3x / 2, R from the 20-pixel checks).
  EXPECT_EQ(got.At(150, 115), uint32_t{(40 + 115) | (3 * 150 / 2) << 8 | 30 << 16});
  // The sprite's opaque centre (30, 40) over the background at opacity 200:
  // weight (200 * 255 + 200) >> 8 = 200, each channel d + ((s - d) * 200 >> 8).
  const int bd = 80, gd = 45, rd = 90, bs = 120, gs = 60, rs = 200;
  const uint32_t blended = uint32_t(bd + ((bs - bd) * 200 >> 8)) | uint32_t(gd + ((gs - gd) * 200 >> 8)) << 8 |
                           uint32_t(rd + ((rs - rd) * 200 >> 8)) << 16;
  EXPECT_EQ(got.At(30, 40), blended);
  // The canvas beyond the 48 x 32 photo is opaque black.
  EXPECT_EQ(got.At(50, 110), 0u);
  EXPECT_EQ(got.At(10, 110), 0u);

  std::map<int, DumpedVariable> v;
  std::string error;
  ASSERT_TRUE(ParseDump(ReadText(vars), &v, &error)) << error;
  const Sources sources = {{"main.kvs", ReadText(game + "/main.kvs")}};
  const std::map<std::string, int> numbers = VariableNumbers(sources);
  auto value = [&](const char* name) { return v[numbers.at(name)].values.at(0); };
  EXPECT_EQ(value("sprite_x"), "10");      // x=4, then x+=6
  EXPECT_EQ(value("sprite_x100"), "1000");  // kept 100 x
  EXPECT_EQ(value("tile_w"), "32");         // the .kcg stored as "tile.png" in the pack
  EXPECT_EQ(value("canvas_h"), "44");       // the photo on a 56 x 44 canvas
}

INSTANTIATE_TEST_SUITE_P(Workers, LayersGame, ::testing::Values("1", "4"));

TEST(LayersGameErrors, MissingImageStopsWithItsError) {
  TempFolder dir;
  const std::string game = CopyGame(dir, "missing");
  std::string src = ReadText(game + "/main.kvs");
  const std::string from = "file='photo' x=104 y=6";
  ASSERT_NE(src.find(from), std::string::npos);
  src.replace(src.find(from), from.size(), "file='nothere' x=104 y=6");
  WriteText(game + "/main.kvs", src);
  std::string sout, serr;
  EXPECT_EQ(RunProgram({Bin("kavro"), "--headless", "--frames", "5", game}, &sout, &serr), 3);
  char message[512];
  const err::ErrorDef* def = err::FindError(err::kErrFileNotUsable);
  ASSERT_NE(def, nullptr);
  std::snprintf(message, sizeof message, std::string(def->text).c_str(), "LAYER_LOAD", "nothere");
  EXPECT_NE(serr.find(message), std::string::npos) << serr;
}

}  // namespace
}  // namespace kavro::scenario
