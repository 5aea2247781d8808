// Loading into layer records: the search order, pack types, the blank image,
// a failed load keeping the old image, and GIF frames on the record.
#include <filesystem>

#include "image_fixture.h"
#include "platform/platform.h"

namespace kavro::gfx::testing {
namespace {

namespace fs = std::filesystem;

Bytes Bmp24(uint8_t b, uint8_t g, uint8_t r) { return BuildBmp(1, 1, 24, 0, {}, {Bytes{b, g, r}}); }
Bytes Bmp32x2(uint8_t blue) { return BuildBmp(2, 1, 32, 0, {}, {Bytes{blue, 0, 0, 255, 0, 0, 0, 0}}); }
// The value is given as 0xAARRGGBB. AppendLE32 lays it down as B, G, R, A, and First reads the
// same number back. The pixel is the only filled part of the file.
Bytes Kcg1x1(uint32_t bgra) {
  Bytes px;
  AppendLE32(px, bgra);
  return BuildKcg(1, 1, 0, 0, px, 0, {});
}
// The first pixel of the record's image, 0xAARRGGBB.
uint32_t First(const LayerRecord& r) { return ReadLE32(r.base); }

class Loading : public ImageTest {
 protected:
  // The base set-up has to come first. The record starts with a 1 x 1 image that base and pixels
  // share, so a test can load over an existing image right away.
  void SetUp() override {
    ImageTest::SetUp();
    record_ = new LayerRecord;
    record_->base = record_->pixels = AllocImage(nullptr, 1, 1);
  }
  // The buffers are reached through the record, so they go before it is deleted. pixels is not
  // freed by itself, because it starts as a second pointer to the buffer of base.
  void TearDown() override {
    FreeGifFrames(record_);
    FreeImage(record_->base);
    FreeImage(record_->derived);
    delete record_;
    ImageTest::TearDown();
  }
  LayerRecord* record_ = nullptr;
};

TEST_F(Loading, SearchOrderFirstExistingExtensionWins) {
  Put("bg/a.bmp", Bmp24(1, 2, 3));
  Put("bg/a.gif", Bytes{'G', 'I', 'F'});
  files::FileLookup f;
  int type = 0;
  struct C {
    std::vector<uint8_t> order;
    const char* name;
    int rc, type;
  } cases[] = {
      {{1, 3, 2, 4, 6, 5, 0}, "bg\\a", 0, files::kFileBmp},  // png, jpg missing: bmp before gif
      {{4, 2, 0, 0, 0, 0, 0}, "BG/A", 0, files::kFileGif},   // gif first
      {{9, 0, 7, 4, 0, 0, 0}, "bg\\a", 0, files::kFileGif},  // unknown codes skipped
      {{1, 3, 0, 0, 0, 0, 0}, "bg\\a", -1, 0},               // neither extension exists
      {{1, 0, 0, 0, 0, 0, 0, 2}, "bg\\a", -1, 0},         // an eighth entry (bmp) is not read
      {{1, 2, 0, 0, 0, 0, 0}, "bg\\a.bmp", 0, files::kFileBmp},      // taken as given
      {{1, 2, 0, 0, 0, 0, 0}, "bg\\x\\..\\.\\a.bmp", 0, files::kFileBmp},  // "." and ".." levels resolved
      {{1, 0, 0, 0, 0, 0, 0}, "bg\\a.bmp", 0, files::kFileBmp},      // a complete name needs no search entry
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    SetImageSearchOrder(c.order.data(), int(c.order.size()));
    EXPECT_EQ(FindImageFile(c.name, &f, &type), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(type, c.type);
    }
  }
  // A search that finds nothing stays silent; the report comes from LoadImageFile, as the test of
  // the missing file shows.
  EXPECT_TRUE(Captured().reports.empty());
}

// The file a.kcg exists, yet its name still gets extensions appended: a.kcg.bmp comes first in the
// order and is missing, so a.kcg.png is the result. That file is empty, so a hit depends on the
// name and not on the content.
TEST_F(Loading, KcgAndPsdNamesGetTheSearchExtensions) {
  Put("a.kcg", Kcg1x1(0xFF000000));
  Put("a.kcg.png", {});
  Put("b.psd.bmp", Bmp24(1, 2, 3));
  files::FileLookup f;
  int type = 0;
  const uint8_t order[] = {2, 1};
  SetImageSearchOrder(order, 2);
  ASSERT_EQ(FindImageFile("a.kcg", &f, &type), 0);
  EXPECT_EQ(type, files::kFilePng);
  ASSERT_EQ(FindImageFile("b.psd", &f, &type), 0);
  EXPECT_EQ(type, files::kFileBmp);
}

// The entry is named .png but holds KCG bytes and carries the type kFileKcg. The search must match
// it by name and hand back the type from the pack, since decoding these bytes by their extension
// would fail.
TEST_F(Loading, PackEntryOfTypeKcgIsFoundAsPng) {
  test::PackBuilder b;
  b.Add("bg\\sky.png", Kcg1x1(0x7F112233)).type = files::kFileKcg;
  Put("data.kpf", b.Build());
  ASSERT_EQ(files::MountPacks(), 0);
  files::FileLookup f;
  int type = 0;
  ASSERT_EQ(FindImageFile("bg\\sky", &f, &type), 0);
  EXPECT_EQ(type, files::kFileKcg);
  EXPECT_EQ(f.source, files::kSourcePack);
  ASSERT_EQ(LoadImageFile(record_, "bg\\sky.png"), 0);
  EXPECT_EQ(First(*record_), 0x7F112233u);
  EXPECT_TRUE(record_->has_alpha);
}

TEST_F(Loading, SuccessSetsSizeAlphaAndTime) {
  Put("s.bmp", Bmp32x2(9));
  platform::UseHeadless();
  platform::Get().SleepMs(1234);
  record_->width = record_->height = 1;
  ASSERT_EQ(LoadImageFile(record_, "s"), 0);
  EXPECT_EQ(record_->width, 2);
  EXPECT_EQ(record_->height, 1);
  EXPECT_EQ(record_->loaded_width, 2);
  EXPECT_EQ(record_->loaded_height, 1);
  EXPECT_EQ(record_->has_alpha, 1);
  EXPECT_EQ(record_->pixels, record_->base);
  EXPECT_EQ(record_->whole_dirty, 1);
  EXPECT_EQ(record_->load_time, 1234u);
  // Byte 4 starts the second pixel, stored as four zero bytes; it comes back as grey 0x808080 with
  // its alpha still 0.
  EXPECT_EQ(ReadLE32(record_->base + 4), 0x00808080u);  // alpha 0 cleared in the load
  platform::Install(nullptr);
}

TEST_F(Loading, FailedLoadKeepsTheOldImage) {
  Put("good.bmp", Bmp32x2(77));
  Put("bad.bmp", BuildBmp(1, 1, 8, 1, {0}, {Bytes{0, 0, 0, 0}}));  // RLE
  Put("cut.png", Bytes{0x89, 'P', 'N', 'G'});
  ASSERT_EQ(LoadImageFile(record_, "good"), 0);
  uint8_t* before = record_->base;
  const int32_t stamp = record_->base_stamp;
  // The three names fail at different points: bad.bmp is refused for its compression, cut.png ends
  // after half of the eight-byte PNG signature, and missing is not found. The captures are cleared
  // in each round so that the count of one report holds per name.
  for (const char* name : {"bad", "cut", "missing"}) {
    SCOPED_TRACE(name);
    ClearCaptures();
    EXPECT_EQ(LoadImageFile(record_, name), -1);
    EXPECT_EQ(Captured().reports.size(), 1u);
    EXPECT_EQ(record_->base, before);
    EXPECT_EQ(record_->width, 2);
    EXPECT_EQ(record_->base_stamp, stamp);
    EXPECT_EQ(First(*record_), 0xFF000000u | 77);
  }
}

TEST_F(Loading, MissingFileReports100030WithCommandAndName) {
  EXPECT_EQ(LoadImageFile(record_, "bg\\none", "FILE_LOAD"), -1);
  ASSERT_EQ(Captured().reports.size(), 1u);
  EXPECT_EQ(Captured().reports[0].number, 100030);
  EXPECT_EQ(Captured().reports[0].args, (std::vector<std::string>{"FILE_LOAD", "bg\\none"}));
  EXPECT_EQ(StopRequested.load(), 1);
}

TEST_F(Loading, EmptyNameGivesTheBlankImage) {
  // A 2 x 1 image with alpha goes in first; otherwise the 1 x 1 image from SetUp would hide a load
  // that changed nothing.
  Put("s.bmp", Bmp32x2(9));
  ASSERT_EQ(LoadImageFile(record_, "s"), 0);
  ASSERT_EQ(LoadImageFile(record_, ""), 0);
  EXPECT_EQ(record_->width, 1);
  EXPECT_EQ(record_->height, 1);
  EXPECT_EQ(record_->has_alpha, 0);
  EXPECT_EQ(First(*record_), 0u);
}

// A GIF of two 1 x 1 frames (red, then green), bytes as giflib would write them.
Bytes TwoFrameGif() {
  Bytes g = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 255, 0, 0, 0, 255, 0};
  for (uint8_t index : {0, 1}) {
    Bytes frame = {0x21, 0xF9, 4, 0x04, 10, 0, 0, 0,    // graphic control: keep, 100 ms
                   ',',  0,    0, 0,    0,  1, 0, 1, 0, 0,  // image 1 x 1, no local table
                   2,    2,    uint8_t(0x04 | (index << 3)), 0x0A, 0};  // LZW: clear, index, end
    // Codes of 3 bits: clear (4), the index, end (5), packed low bits first.
    const uint32_t bits = 4u | (uint32_t(index) << 3) | (5u << 6);
    // The two data bytes stand just before the closing zero. Index 0 gives 4 + 0 + 320 = 0x144,
    // stored as 0x44, 0x01; index 1 gives 0x14C, stored as 0x4C, 0x01.
    frame[frame.size() - 3] = uint8_t(bits & 0xFF);
    frame[frame.size() - 2] = uint8_t(bits >> 8);
    g.insert(g.end(), frame.begin(), frame.end());
  }
  g.push_back(';');
  return g;
}

TEST_F(Loading, GifFramesStayOnTheRecord) {
  Put("anim.gif", TwoFrameGif());
  Put("s.bmp", Bmp32x2(9));
  ASSERT_EQ(LoadImageFile(record_, "anim"), 0);
  ASSERT_NE(record_->gif_frames, nullptr);
  ASSERT_EQ(record_->gif_frames->frames.size(), 2u);
  EXPECT_EQ(record_->gif_frames->frames[1].delay_ms, 100);
  EXPECT_EQ(First(*record_), 0xFFFF0000u);
  const int32_t stamp = record_->base_stamp;
  // Showing a frame changes the pixels without a new load, so base_stamp must change too. With two
  // frames only 0 and 1 are valid; 2 and -1 are refused.
  ASSERT_EQ(ShowGifFrame(record_, 1), 0);
  EXPECT_EQ(First(*record_), 0xFF00FF00u);
  EXPECT_EQ(record_->gif_frame, 1);
  EXPECT_NE(record_->base_stamp, stamp);
  EXPECT_EQ(ShowGifFrame(record_, 2), -1);
  EXPECT_EQ(ShowGifFrame(record_, -1), -1);
  // Another image drops the frames.
  ASSERT_EQ(LoadImageFile(record_, "s"), 0);
  EXPECT_EQ(record_->gif_frames, nullptr);
  EXPECT_EQ(ShowGifFrame(record_, 0), -1);
}

TEST_F(Loading, PsbLoadsBlankAndSucceeds) {
  // Four bytes hold no picture, but the load still returns 0 and sets a size of 2 x 2, unlike the
  // 1 x 1 image of an empty name.
  Put("m.psb", Bytes{'P', 'S', 'B', 0});
  ASSERT_EQ(LoadImageFile(record_, "m.psb"), 0);
  EXPECT_EQ(record_->width, 2);
  EXPECT_EQ(record_->height, 2);
  EXPECT_TRUE(Captured().reports.empty());
}

}  // namespace
}  // namespace kavro::gfx::testing
