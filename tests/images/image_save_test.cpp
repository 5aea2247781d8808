// The writers: round trips through the decoders, and a failed save that
// keeps the file it would have replaced.
#include <filesystem>

#include "image_fixture.h"

namespace kavro::gfx::testing {
namespace {

namespace fs = std::filesystem;

class Saving : public ImageTest {
 protected:
  // A width of 7 makes a 24-bit BMP row 21 bytes long, padded to 24, so the round trip covers the
  // padding. base and pixels share one buffer, which is why TearDown frees only base.
  void SetUp() override {
    ImageTest::SetUp();
    rec_.width = 7;
    rec_.height = 3;
    rec_.base = rec_.pixels = AllocImage(nullptr, 7, 3);
    src_ = TestPixels(7, 3, 11, true);
    for (size_t i = 3; i < src_.size(); i += 4) src_[i] |= 1;  // alpha 0 would read back grey
    std::memcpy(rec_.base, src_.data(), src_.size());
  }
  void TearDown() override {
    FreeImage(rec_.base);
    ImageTest::TearDown();
  }
  std::string Path(const char* name) const { return (game_.path() / name).string(); }
  Decoded Back(const char* name, int type) const { return Decode(test::ReadBytes(game_.path() / name), type); }
  Bytes Opaque() const {
    Bytes o = src_;
    for (size_t i = 3; i < o.size(); i += 4) o[i] = 255;
    return o;
  }

  LayerRecord rec_;
  Bytes src_;
};

TEST_F(Saving, RoundTrips) {
  ASSERT_EQ(SaveBMP(&rec_, Path("a.bmp").c_str()), 0);
  Decoded bmp = Back("a.bmp", files::kFileBmp);
  ASSERT_EQ(bmp.rc, 0);
  EXPECT_FALSE(bmp.alpha);
  EXPECT_EQ(bmp.px, Opaque());  // 24-bit: alpha dropped, rows padded

  // The same pixels are saved with the flag set and then cleared: has_alpha decides whether the
  // PNG keeps the alpha bytes or reads back opaque.
  rec_.has_alpha = 1;
  ASSERT_EQ(SavePNG(&rec_, Path("a.png").c_str(), 9), 0);
  Decoded png = Back("a.png", files::kFilePng);
  ASSERT_EQ(png.rc, 0);
  EXPECT_TRUE(png.alpha);
  EXPECT_EQ(png.px, src_);
  rec_.has_alpha = 0;
  ASSERT_EQ(SavePNG(&rec_, Path("b.png").c_str(), 0), 0);
  png = Back("b.png", files::kFilePng);
  EXPECT_FALSE(png.alpha);
  EXPECT_EQ(png.px, Opaque());

  // has_alpha is still 0 from the PNG step, yet the source alpha must come back, so the WebP
  // result does not follow that flag.
  ASSERT_EQ(SaveWEBP(&rec_, Path("a.webp").c_str(), 101), 0);  // lossless
  Decoded webp = Back("a.webp", files::kFileWebp);
  ASSERT_EQ(webp.rc, 0);
  EXPECT_EQ(webp.px, src_);
  // Lossy output cannot be compared byte for byte, so this file and the JPEG below are checked by
  // their size instead of their pixels.
  ASSERT_EQ(SaveWEBP(&rec_, Path("b.webp").c_str(), 50), 0);
  EXPECT_EQ(Back("b.webp", files::kFileWebp).w, 7);

  ASSERT_EQ(SaveJPEG(&rec_, Path("a.jpg").c_str(), 90), 0);
  Decoded jpg = Back("a.jpg", files::kFileJpg);
  ASSERT_EQ(jpg.rc, 0);
  EXPECT_EQ(jpg.w, 7);
  EXPECT_EQ(jpg.h, 3);
  EXPECT_TRUE(Captured().boxes.empty());
  EXPECT_FALSE(fs::exists(Path("a.png") + ".kavro-part"));
}

TEST_F(Saving, FailedSaveKeepsTheOldFile) {
  const Bytes old = test::BytesOf("old file");
  struct C {
    const char* what;
    const char* file;
    // The lambdas capture nothing, so they convert to this one pointer type although the writers
    // take different quality arguments and SaveBMP takes none.
    int (*save)(const LayerRecord*, const char*);
    std::string box;
  } cases[] = {
      {"bmp", "o.bmp", [](const LayerRecord* r, const char* p) { return SaveBMP(r, p); }, "File Create Error."},
      {"jpeg", "o.jpg", [](const LayerRecord* r, const char* p) { return SaveJPEG(r, p, 80); }, "File Create Error."},
      {"png", "o.png", [](const LayerRecord* r, const char* p) { return SavePNG(r, p, 6); },
       "[SavePNG] File Create Error.\r\n\r\n"},
      {"webp", "o.webp", [](const LayerRecord* r, const char* p) { return SaveWEBP(r, p, 80); },
       "[SaveWEBP] File Create Error.\r\n\r\n"},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.what);
    Put(c.file, old);
    // A folder where the writer puts its part file: the write fails midway.
    fs::create_directories(Path(c.file) + ".kavro-part/x");
    ClearCaptures();
    EXPECT_EQ(c.save(&rec_, Path(c.file).c_str()), -1);
    EXPECT_EQ(test::ReadBytes(game_.path() / c.file), old);
    // An expected text that ends in a line break is followed by the path of the file, as for PNG
    // and WebP; the BMP and JPEG texts stand alone.
    EXPECT_EQ(OnlyBox(), c.box + (c.box.back() == '\n' ? Path(c.file) : ""));
  }
}

TEST_F(Saving, WebpEncodeFailureKeepsTheOldFile) {
  // 20000 rows: beyond what WebP can hold.
  LayerRecord tall;
  // WebP allows at most 16383 pixels a side, so here the encoding fails and not the creation of a
  // file. The buffer belongs to this test, apart from rec_, and is freed at its end.
  tall.width = 1;
  tall.height = 20000;
  tall.base = tall.pixels = AllocImage(nullptr, 1, 20000);
  Put("t.webp", test::BytesOf("old"));
  EXPECT_EQ(SaveWEBP(&tall, Path("t.webp").c_str(), 80), -1);
  EXPECT_EQ(OnlyBox(), "\x83\x47\x83\x93\x83\x52\x81\x5b\x83\x68\x83\x47\x83\x89\x81\x5b.");
  EXPECT_EQ(test::ReadBytes(game_.path() / "t.webp"), test::BytesOf("old"));
  FreeImage(tall.base);
}

}  // namespace
}  // namespace kavro::gfx::testing
