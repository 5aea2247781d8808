// Layer movies: a Theora movie made by ffmpeg in the run, played into a
// layer by MOVIE_PLAY and advanced by the frame step on the headless clock.
// Frames are compared with ffmpeg's own decode of the same frame (its colour
// conversion rounds differently by at most a step or two).
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "../../data/error_ids.h"
#include "commands/layer_movie.h"
#include "components/theora/layer_movie_player.h"
#include "graphics/layers.h"
#include "system_fixture.h"

namespace kavro::test {
namespace {

namespace fs = std::filesystem;
// These must agree with the ffmpeg command below: size=64x48, and rate=30 for one second gives 30
// frames.
constexpr int kW = 64, kH = 48, kFrames = 30;

// A file that cannot be opened gives an empty vector, not an exception; the size checks in the
// tests then catch it.
std::vector<uint8_t> ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

// The movie and ffmpeg's BGRA decode of every frame, made once per run.
struct MovieFixture {
  fs::path dir;
  std::vector<uint8_t> ogv;
  // One buffer per frame, rows from the top without padding, 64 * 48 * 4 = 12288 bytes each.
  std::vector<std::vector<uint8_t>> frames;
  MovieFixture() {
    // The process id keeps test processes running side by side out of each other's directory.
    dir = fs::temp_directory_path() / ("kavro-movie-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string ogv_path = (dir / "t.ogv").string(), raw_path = (dir / "t.raw").string();
    // The first command encodes a generated test picture, the second decodes that same file to raw
    // BGRA. Comparing with the decoded file rather than the source picture leaves the loss of the
    // encoder out of the tolerance.
    std::string make = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=30 -t 1 -c:v libtheora -q:v 7 '" +
                       ogv_path + "' && ffmpeg -nostdin -loglevel error -y -i '" + ogv_path +
                       "' -pix_fmt bgra -f rawvideo '" + raw_path + "'";
    // On failure frames stays empty. Tests that index into it therefore assert its size first.
    if (std::system(make.c_str()) != 0) return;
    ogv = ReadAll(ogv_path);
    std::vector<uint8_t> raw = ReadAll(raw_path);
    const size_t n = size_t(kW) * kH * 4;
    // Cuts the raw stream into whole frames; an incomplete tail is dropped, which shows up as a
    // wrong frame count.
    for (size_t off = 0; off + n <= raw.size(); off += n) frames.emplace_back(raw.begin() + off, raw.begin() + off + n);
  }
  ~MovieFixture() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec, so the destructor does not
    // throw because of it.
    fs::remove_all(dir, ec);
  }
};
const MovieFixture& Fixture() {
  // Built at the first call and shared by later ones, so ffmpeg runs once; the directory goes away
  // when the program exits.
  static MovieFixture f;
  return f;
}

// Largest channel difference over the top-left w x h pixels of two images.
int MaxDiff(const uint8_t* a, int a_w, const uint8_t* b, int b_w, int w, int h) {
  int m = 0;
  // a_w and b_w are the row widths of the two buffers in pixels, apart from the compared w x h, so
  // a 100-wide layer can be held against a 64-wide frame. The caller must keep w and h inside both
  // images.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w * 4; ++x)
      m = std::max(m, std::abs(int(a[size_t(y) * a_w * 4 + x]) - int(b[size_t(y) * b_w * 4 + x])));
  return m;
}

TEST(LayerMoviePlayer, DecodesEveryFrameAsFfmpegDoesAndAnswersNewPicturesOnly) {
  const MovieFixture& f = Fixture();
  ASSERT_EQ(f.frames.size(), size_t(kFrames)) << "ffmpeg did not make the movie";
  // Neighbouring frames differ far beyond the tolerance, so a wrong index cannot pass.
  EXPECT_GT(MaxDiff(f.frames[6].data(), kW, f.frames[7].data(), kW, kW, kH), 10);

  components::LayerMoviePlayer p;
  ASSERT_TRUE(p.Load(f.ogv));
  EXPECT_EQ(p.TotalFrames(), kFrames);
  ASSERT_EQ(p.Width(), kW);
  ASSERT_EQ(p.Height(), kH);
  // One player serves the whole loop, so the indices must rise: a step back answers 0, as checked
  // below.
  for (int k : {0, 1, 7, 29}) {  // 7 and 29 skip frames on the way
    SCOPED_TRACE(k);
    EXPECT_EQ(p.DecodeFrame(k), 1);
    EXPECT_LE(MaxDiff(p.Frame(), kW, f.frames[size_t(k)].data(), kW, kW, kH), 2);
    EXPECT_EQ(p.Frame()[3], 255);
  }
  EXPECT_EQ(p.DecodeFrame(29), 0);  // the same frame again: nothing new
  EXPECT_EQ(p.DecodeFrame(5), 0);   // no way back
  EXPECT_EQ(p.DecodeFrame(40), 0);  // past the end

  std::vector<uint8_t> cut(f.ogv.begin(), f.ogv.begin() + 60);
  // Empty input, a movie cut after 60 bytes and a block of one repeated byte must all be refused.
  for (const std::vector<uint8_t>& bad : {std::vector<uint8_t>{}, cut, std::vector<uint8_t>(4096, 0x4f)}) {
    components::LayerMoviePlayer q;
    EXPECT_FALSE(q.Load(bad));
    // -1 means there is no usable movie, as distinct from 0, which means no new picture.
    EXPECT_EQ(q.DecodeFrame(0), -1);
  }
}

TEST(LayerMovieKind, FirstBytesGiveTheMpegKind) {
  struct Case { std::vector<uint8_t> bytes; int want; };
  // Kind 1 or 2 needs the start code 0, 0, 1, 0xBA and then a fifth byte: high bits 0010 (0x21,
  // 0x2F) give 1, 01 (0x40, 0x44) give 2. 0x30 is 0011 and fits neither. The last two rows are too
  // short to have a fifth byte, so the length must be looked at before the bytes.
  const Case cases[] = {
      {{0, 0, 1, 0xBA, 0x21}, 1}, {{0, 0, 1, 0xBA, 0x2F}, 1}, {{0, 0, 1, 0xBA, 0x44}, 2},
      {{0, 0, 1, 0xBA, 0x40}, 2}, {{0, 0, 1, 0xBA, 0x30}, 255}, {{0, 0, 1, 0xBB, 0x44}, 255},
      {{0, 0, 1, 0xBA}, 255},     {{}, 255},
  };
  for (const Case& c : cases) EXPECT_EQ(commands::MovieFileKind(c.bytes.data(), c.bytes.size()), c.want);
}

class LayerMovieTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    commands::CloseMovies();
    gfx::WindowScreenOf(0).width = 640;
    gfx::WindowScreenOf(0).height = 480;
    // Parent of the layers that MakeLayer creates; without it they would have no place in the
    // tree.
    ASSERT_NE(gfx::CreateSizedLayer("W0", 200, 100, 0), nullptr);
  }
  void TearDown() override {
    // Movies are closed before the layer tree goes, because a playing movie writes into a layer's
    // image.
    commands::CloseMovies();
    gfx::ShutdownLayerTree();
    gfx::WindowScreenOf(0).width = 0;
    gfx::WindowScreenOf(0).height = 0;
    SystemTest::TearDown();
  }
  // Creates a child of W0 with a w x h image and returns its record, or null if either step fails.
  // The record belongs to the layer tree, so callers do not free it.
  gfx::LayerRecord* MakeLayer(const char* name, int w, int h) {
    gfx::LayerNode* n = gfx::CreateLayerNode(gfx::FindLayer(gfx::LayerRoot(), "W0", 1), name, false, 1);
    if (!n) return nullptr;
    gfx::LayerRecord* r = gfx::LayerOf(n);
    if (gfx::ReallocLayerImage(r, w, h) != 0) return nullptr;
    return r;
  }
  bool Play(const std::string& body) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the script opens it.
    std::ofstream(dir / "t.ogv", std::ios::binary)
        .write(reinterpret_cast<const char*>(Fixture().ogv.data()), std::streamsize(Fixture().ogv.size()));
    // The start time must be set before the script runs, because At counts its milliseconds from
    // 1000.
    Headless().SetClock(1000);
    return StartSource("global int info[4]\n*SYSTEM_START\n" + body + "\n*idle\nWAIT frames=1\ngoto *idle\n");
  }
  // ms is the time since Play set the clock. The movie is advanced directly, without running a
  // script frame.
  void At(uint32_t ms) {
    Headless().SetClock(1000 + ms);
    commands::AdvanceLayerMovie();
  }
};

TEST_F(LayerMovieTest, TheClockPicksTheFrameAndTheEndStops) {
  ASSERT_EQ(Fixture().frames.size(), size_t(kFrames));
  gfx::LayerRecord* rec = MakeLayer("mv", kW, kH);
  ASSERT_NE(rec, nullptr);
  ASSERT_TRUE(Play("MOVIE_PLAY layer='mv' file='t.ogv' height=77\n"
                   "MOVIE_INFO height=1 var=info[0]\nMOVIE_INFO volume=1 var=info[1]\n"
                   "MOVIE_INFO file_kind='none.mpg' var=info[2]\nMOVIE_INFO file_kind='t.ogv' var=info[3]"));
  Run(1);
  EXPECT_EQ(ErrorList(), "");
  ASSERT_TRUE(commands::LayerMovie().playing);
  EXPECT_LE(MaxDiff(rec->base, kW, Fixture().frames[0].data(), kW, kW, kH), 2);
  // The height given to the command is read back as given, although the picture itself is 48 rows
  // high.
  EXPECT_EQ(Int("info", 0), 77);
  EXPECT_EQ(Int("info", 1), 256);
  // none.mpg was not written by this test and answers 0; t.ogv exists but is no MPEG file, so it
  // answers 255.
  EXPECT_EQ(Int("info", 2), 0);
  EXPECT_EQ(Int("info", 3), 255);
  // Elapsed x 30 / 1000: 233 ms is frame 6, 500 ms frame 15, 999 ms frame 29.
  for (auto [ms, frame] : {std::pair{233u, 6}, {500u, 15}, {999u, 29}}) {
    SCOPED_TRACE(frame);
    At(ms);
    EXPECT_EQ(commands::LayerMovie().frame, frame);
    EXPECT_LE(MaxDiff(rec->base, kW, Fixture().frames[size_t(frame)].data(), kW, kW, kH), 2);
  }
  At(1000);  // frame 30 is past the last
  EXPECT_FALSE(commands::LayerMovie().playing);
}

TEST_F(LayerMovieTest, FramesLandInTheOverlapAndASecondPlayTakesOver) {
  ASSERT_EQ(Fixture().frames.size(), size_t(kFrames));
  // One layer is smaller than the 64 x 48 movie in both directions, the other larger, so both the
  // cropped and the uncovered case are met.
  gfx::LayerRecord* small = MakeLayer("small", 40, 20);
  gfx::LayerRecord* wide = MakeLayer("wide", 100, 60);
  ASSERT_TRUE(small && wide);
  // A known fill, so that any write outside the movie's 64 x 48 pixels can be seen afterwards.
  std::memset(wide->base, 0x11, size_t(100) * 60 * 4);
  ASSERT_TRUE(Play("MOVIE_PLAY layer='small' file='t.ogv'\nMOVIE_PLAY layer='wide' file='t.ogv'"));
  Run(1);
  ASSERT_TRUE(commands::LayerMovie().playing) << ErrorList();
  // Both commands ran in the same Run, so frame 0 must have reached this layer before the second
  // movie took over.
  EXPECT_LE(MaxDiff(small->base, 40, Fixture().frames[0].data(), kW, 40, 20), 2);
  std::vector<uint8_t> small_before(small->base, small->base + size_t(40) * 20 * 4);
  // 100 * 30 / 1000 = 3, the frame expected in the wide layer.
  At(100);
  EXPECT_LE(MaxDiff(wide->base, 100, Fixture().frames[3].data(), kW, kW, kH), 2);
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 100; ++x)
      if (x >= kW || y >= kH) {
        ASSERT_EQ(wide->base[(size_t(y) * 100 + x) * 4], 0x11) << x << "," << y;
      }
  // The first movie was stopped: its layer keeps frame 0.
  EXPECT_EQ(std::vector<uint8_t>(small->base, small->base + small_before.size()), small_before);
}

TEST_F(LayerMovieTest, DeletingTheLayerStopsTheMovie) {
  ASSERT_EQ(Fixture().frames.size(), size_t(kFrames));
  ASSERT_NE(MakeLayer("mv", kW, kH), nullptr);
  ASSERT_TRUE(Play("MOVIE_PLAY layer='mv' file='t.ogv'"));
  Run(1);
  ASSERT_TRUE(commands::LayerMovie().playing) << ErrorList();
  gfx::DeleteLayerNode(gfx::FindLayer(gfx::LayerRoot(), "W0/mv", 2));
  // Checked before the clock moves, so the deletion itself has to stop the movie, not the next
  // advance.
  EXPECT_FALSE(commands::LayerMovie().playing);
  At(300);  // nothing is written (ASan watches the freed buffer)
  EXPECT_FALSE(commands::LayerMovie().playing);
}

TEST_F(LayerMovieTest, MissingLayerReportsMissingFileDoesNothingDamagedFileReports) {
  // An error of 0 stands for a row that must leave the error list empty.
  struct Case { const char* what; const char* play; int32_t error; };
  const Case cases[] = {
      {"no such layer", "MOVIE_PLAY layer='nolayer' file='t.ogv'", err::kErrObjectNotFound},
      {"no such file", "MOVIE_PLAY layer='mv' file='gone.ogv'", 0},
      {"not a Theora movie", "MOVIE_PLAY layer='mv' file='bad.ogv'", err::kErrFileNotUsable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets a fresh fixture by hand. The pairs stay balanced: this TearDown answers the
    // SetUp that gtest ran or the one from the row before, and gtest's own TearDown answers the
    // last.
    TearDown();
    SetUp();
    ASSERT_NE(MakeLayer("mv", kW, kH), nullptr);
    std::ofstream(dir / "bad.ogv", std::ios::binary) << std::string(3000, 'x');
    ASSERT_TRUE(Play(c.play));
    Run(1);
    if (c.error) {
      EXPECT_TRUE(HasError(c.error)) << ErrorList();
    } else {
      EXPECT_EQ(ErrorList(), "");
    }
    EXPECT_FALSE(commands::LayerMovie().playing);
  }
}

}  // namespace
}  // namespace kavro::test
