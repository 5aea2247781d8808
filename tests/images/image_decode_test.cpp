// The decoders, from small files built byte by byte (or by the reference
// libraries) to pixels or to the format's error.
#include <gif_lib.h>
#include <zlib.h>

#include <random>

#include "components/jpeg_codec.h"
#include "components/png_codec.h"
#include "components/snappy_codec.h"
#include "components/webp_codec.h"
#include "image_fixture.h"
#include "png_fixture.h"

namespace kavro::gfx::testing {
namespace {

using files::kFileBmp;
using files::kFileGif;
using files::kFileJpg;
using files::kFileKcg;
using files::kFilePng;
using files::kFilePsb;
using files::kFilePsd;
using files::kFileWebp;

// Runs the image decoders on small files and compares the result with expected pixels, with a
// reference library's output, or with the one error that must be reported. Most tests go through
// Decode, which yields size, alpha flag and pixels, while reports and message boxes collect in the
// shared Captured state. That state has to be cleared before a case that counts errors. The PNG
// tests also drive PngDecoder directly to set its own path against libpng, and the .kcg tests
// repeat their decodes at one and two workers.
Bytes Row(std::initializer_list<uint8_t> b) { return Bytes(b); }

// One row of a decoder table. When error is not 0, CheckCase returns before it looks at size,
// pixels or alpha, so refused files leave those fields zero or empty.
struct FileCase {
  const char* what;
  Bytes file;
  int type;
  int32_t error;                 // 0: decodes
  int32_t w, h;
  // Compared through PixelAt, so the values are written as colours and not in the byte order of
  // the file: the stored bytes 1, 2, 3 of a 24-bit pixel read 0xFF030201.
  std::vector<uint32_t> pixels;  // expected 0xAARRGGBB, row-major (when decoded)
  bool alpha;
};

// Refusals fall into three numbers: 100090 for run-length compression, 100091 for a side of 8193,
// and 100030 for files that are cut short, lack the signature or use a depth that is not taken.
std::vector<FileCase> BmpCases() {
  std::vector<FileCase> c;
  // 24-bit rows stored bottom-up: the first stored row is the bottom one.
  c.push_back({"24-bit bottom-up, opaque",
               BuildBmp(2, 2, 24, 0, {}, {Row({1, 2, 3, 4, 5, 6}), Row({7, 8, 9, 10, 11, 12})}), kFileBmp, 0, 2, 2,
               {0xFF090807, 0xFF0C0B0A, 0xFF030201, 0xFF060504}, false});
  c.push_back({"24-bit negative height is top-down",
               BuildBmp(1, -2, 24, 0, {}, {Row({1, 2, 3}), Row({4, 5, 6})}), kFileBmp, 0, 1, 2,
               {0xFF030201, 0xFF060504}, false});
  // 32-bit keeps alpha; alpha 0 reads 0x00808080.
  c.push_back({"32-bit keeps alpha", BuildBmp(2, 1, 32, 0, {}, {Row({1, 2, 3, 200, 9, 9, 9, 0})}), kFileBmp, 0, 2, 1,
               {0xC8030201, 0x00808080}, true});
  // Compression 3 announces channel masks. The fourth byte still counts as alpha here, so 1, 2, 3,
  // 4 reads 0x04030201.
  c.push_back({"32-bit with channel masks", BuildBmp(1, 1, 32, 3, {}, {Row({1, 2, 3, 4})}), kFileBmp, 0, 1, 1,
               {0x04030201}, true});
  // Palette entries become opaque whatever their fourth byte.
  c.push_back({"8-bit palette, opaque", BuildBmp(3, 1, 8, 0, {0x00112233, 0x77445566, 0x00FFFFFF}, {Row({1, 0, 2})}),
               kFileBmp, 0, 3, 1, {0xFF445566, 0xFF112233, 0xFFFFFFFF}, false});
  // Byte 0x10 holds index 1, then index 0. The third pixel takes the high nibble of the second
  // byte, and the low nibble left over is padding.
  c.push_back({"4-bit palette, high nibble first", BuildBmp(3, 1, 4, 0, {0x000000FF, 0x0000FF00}, {Row({0x10, 0x10})}),
               kFileBmp, 0, 3, 1, {0xFF00FF00, 0xFF0000FF, 0xFF00FF00}, false});
  // The highest bit is the leftmost pixel: 0x81 sets pixels 0 and 7, and the top bit of 0x80 is
  // the ninth pixel, which shows that reading crosses into the next byte.
  c.push_back({"1-bit palette", BuildBmp(9, 1, 1, 0, {0x00000000, 0x00FFFFFF}, {Row({0x81, 0x80})}), kFileBmp, 0, 9,
               1,
               {0xFFFFFFFF, 0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000, 0xFFFFFFFF,
                0xFFFFFFFF},
               false});
  // Index 5 lies beyond the single palette entry. The file still decodes, and the pixel becomes
  // opaque black instead of an error.
  c.push_back({"index past a short palette is black", BuildBmp(1, 1, 8, 0, {0x00FFFFFF}, {Row({5})}), kFileBmp, 0, 1,
               1, {0xFF000000}, false});
  c.push_back({"8-bit RLE refused", BuildBmp(1, 1, 8, 1, {0}, {Row({1, 0, 0, 1})}), kFileBmp, 100090, 0, 0, {}, false});
  c.push_back({"4-bit RLE refused", BuildBmp(1, 1, 4, 2, {0}, {Row({1, 0, 0, 1})}), kFileBmp, 100090, 0, 0, {}, false});
  Bytes wide = BuildBmp(8193, 1, 8, 0, {0}, {Bytes(8193, 0)});
  c.push_back({"8193 wide", wide, kFileBmp, 100091, 0, 0, {}, false});
  // No pixel rows are supplied, yet the expected number is 100091 and not 100030, so the size has
  // to be judged before the pixel data is looked for.
  c.push_back({"8193 tall (top-down)", BuildBmp(1, -8193, 24, 0, {}, {}), kFileBmp, 100091, 0, 0, {}, false});
  // Four rows of 12 bytes need no padding, so dropping the last byte of the file takes a real
  // pixel byte away.
  Bytes cut = BuildBmp(4, 4, 24, 0, {}, {Bytes(12), Bytes(12), Bytes(12), Bytes(12)});
  cut.resize(cut.size() - 1);
  c.push_back({"truncated pixel rows", cut, kFileBmp, 100030, 0, 0, {}, false});
  // Offset 46 is the colour count in the info header, where 0 stands for the full table of the bit
  // depth. A file of 60 bytes ends inside such a table.
  Bytes pal = BuildBmp(1, 1, 8, 0, std::vector<uint32_t>(4, 0), {Row({0})});
  WriteLE32(pal.data() + 46, 0);  // 256 colours promised, 4 present
  pal.resize(60);
  c.push_back({"palette past the end", pal, kFileBmp, 100030, 0, 0, {}, false});
  c.push_back({"16-bit not taken", BuildBmp(1, 1, 16, 0, {}, {Row({0, 0})}), kFileBmp, 100030, 0, 0, {}, false});
  c.push_back({"no BM", Bytes(60, 0), kFileBmp, 100030, 0, 0, {}, false});
  c.push_back({"header only", Bytes{'B', 'M', 0, 0}, kFileBmp, 100030, 0, 0, {}, false});
  return c;
}

std::vector<FileCase> OtherCases() {
  std::vector<FileCase> c;
  // A whole 26-byte header and a two-byte stub give the same number, so the refusal does not
  // depend on how much of the file is present.
  Bytes psd = {'8', 'B', 'P', 'S', 0, 1};
  psd.resize(26, 0);
  c.push_back({"PSD refused", psd, kFilePsd, 100220, 0, 0, {}, false});
  c.push_back({"truncated PSD refused", Bytes{'8', 'B'}, kFilePsd, 100220, 0, 0, {}, false});
  // Three bytes are enough: the type alone leads to a 2x2 image. Its pixels are plain zeros, not
  // the 0x00808080 that transparent pixels read elsewhere, and it is not flagged as having alpha.
  c.push_back({"psb is a 2x2 blank", Bytes{'P', 'S', 'B'}, kFilePsb, 0, 2, 2, {0, 0, 0, 0}, false});
  // These three begin with the right signature and then turn to junk, so the failure comes from
  // the format's own decoder and carries that format's number.
  c.push_back({"JPEG garbage", Bytes{0xFF, 0xD8, 0xFF, 0, 1, 2}, kFileJpg, 100210, 0, 0, {}, false});
  c.push_back({"PNG garbage", Bytes{0x89, 'P', 'N', 'G', 1, 2, 3}, kFilePng, 100200, 0, 0, {}, false});
  c.push_back({"GIF garbage", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0}, kFileGif, 100215, 0, 0, {}, false});
  return c;
}

// Runs one table row. A failed ASSERT leaves only this function, so the remaining rows of the
// table still run.
void CheckCase(const FileCase& c) {
  SCOPED_TRACE(c.what);
  // Starts from empty captures, because the checks below count reports and one left by an earlier
  // row would be taken for this one's.
  Captured() = Captures{};
  Decoded d = Decode(c.file, c.type, "pic");
  if (c.error != 0) {
    EXPECT_EQ(d.rc, -1);
    // Exactly one report is required: a silent failure and a failure reported twice both fail
    // here. The ASSERT also guards the access to element 0.
    ASSERT_EQ(Captured().reports.size(), 1u);
    EXPECT_EQ(Captured().reports[0].number, c.error);
    return;
  }
  ASSERT_EQ(d.rc, 0);
  EXPECT_TRUE(Captured().reports.empty());
  EXPECT_EQ(d.w, c.w);
  EXPECT_EQ(d.h, c.h);
  EXPECT_EQ(d.alpha, c.alpha);
  // The list is row-major, so index i maps to column i % w and row i / w; in a 2x2 image index 2
  // is the left pixel of the second row.
  for (size_t i = 0; i < c.pixels.size(); ++i)
    EXPECT_EQ(PixelAt(d.px.data(), d.w, int32_t(i % d.w), int32_t(i / d.w)), c.pixels[i]) << "pixel " << i;
}

using Decoders = ImageTest;

TEST_F(Decoders, BmpTable) {
  for (const FileCase& c : BmpCases()) CheckCase(c);
}

TEST_F(Decoders, OtherFormatsTable) {
  for (const FileCase& c : OtherCases()) CheckCase(c);
}

// The two failures carry different arguments: a size refusal passes just the name, while an
// unreadable file puts LAYER_LOAD before it. The backslash in the name must come through
// unchanged.
TEST_F(Decoders, ErrorsNameTheFile) {
  Decoded d = Decode(BuildBmp(8193, 1, 8, 0, {0}, {Bytes(8193, 0)}), kFileBmp, "bg\\wide");
  ASSERT_EQ(Captured().reports.size(), 1u);
  EXPECT_EQ(Captured().reports[0].args, std::vector<std::string>{"bg\\wide"});
  // Without this the first failure's report would still be there and the count of one below would
  // fail.
  ClearCaptures();
  Decode(Bytes(4, 0), kFileBmp, "bg\\short");
  ASSERT_EQ(Captured().reports.size(), 1u);
  EXPECT_EQ(Captured().reports[0].args, (std::vector<std::string>{"LAYER_LOAD", "bg\\short"}));
}

// ---- PNG: the own path against libpng ----

Bytes RawRows(const PngSpec& s, uint32_t seed) {
  // Palette and grey images fall through to one channel per pixel.
  const int channels = s.colour == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : s.colour == PNG_COLOR_TYPE_RGB ? 3
                       : s.colour == PNG_COLOR_TYPE_GRAY_ALPHA                                  ? 2
                                                                                                : 1;
  // Rows are packed in bits and rounded up to whole bytes: a palette row 9 wide at depth 4 takes
  // 36 bits, so 5 bytes, and RGBA at depth 16 takes 72.
  const size_t row = (size_t(s.width) * channels * s.depth + 7) / 8;
  // The seed makes the rows repeatable. The loop below sets every third byte to the one 8 places
  // before it plus 0 to 3, which is why it starts at 8.
  Bytes raw = test::RandomBytes(row * s.height, seed);
  // Smooth runs so that every filter has work that differs from "none".
  for (size_t i = 8; i < raw.size(); i += 3) raw[i] = uint8_t(raw[i - 8] + (raw[i] & 3));
  return raw;
}

// Both paths of the PNG decoder; pixels or the status.
struct PngResult {
  // The -1 here and in no_alpha is neither success nor a yes or no, so a value that was never
  // filled in does not pass for a result.
  int status = -1;
  bool own = false;
  int32_t w = 0, h = 0;
  int no_alpha = -1;
  Bytes px;
};
// in_place: the buffer is an image buffer's size and is offered to the
// decoder to inflate into; else it is exactly the pixels, with guard bytes.
PngResult DecodeWith(const Bytes& file, components::PngPath path, bool in_place = false) {
  components::PngDecoder png;
  PngResult r;
  r.status = png.Preload("t", file.data(), file.size(), &r.w, &r.h, &r.no_alpha, path);
  // A refused file leaves px empty, so callers must check the status before they compare pixels.
  if (r.status != 0) return r;
  // Asked between Preload and Load, so it records the path chosen from the file's opening and says
  // nothing about what happens while the pixels are unpacked.
  r.own = png.UsedOwnPath();
  const size_t pixels = size_t(r.w) * r.h * 4;
  // Without in_place the buffer has 8 bytes more than the pixels, which must still hold 0xEE
  // afterwards. With it, the size comes from ImageBytes, and Load is told that size.
  const size_t bytes = in_place ? size_t(ImageBytes(r.w, r.h)) : pixels + 8;
  r.px.assign(bytes, 0xEE);
  // The last argument is the room Load may use for inflating; 0 withholds the offer, so the guard
  // bytes are not part of what it was given.
  r.status = png.Load(r.px.data(), r.h, int64_t{r.w} * 4, in_place ? bytes : 0);
  if (in_place) {
    // Bytes after the pixels may have served as working room, so they are cut off unchecked and
    // the result compares with one decoded the plain way.
    r.px.resize(pixels);
  } else {
    EXPECT_EQ(Bytes(r.px.begin() + pixels, r.px.end()), Bytes(8, 0xEE)) << "written past the pixels";
    r.px.resize(pixels);
  }
  return r;
}

// Decodes each file three ways: automatic choice, forced libpng, and automatic with a buffer to
// inflate into. The libpng pixels are the reference for the other two.
TEST_F(Decoders, PngOwnPathEqualsLibpng) {
  struct K {
    int colour;
    int filter;
    int32_t w, h;
    size_t idat;
    int gamma;
  };
  // Each filter is tried alone for both colour types and then mixed, with mostly odd widths, so
  // rows seldom end on a multiple of four pixels. One-pixel widths leave the filters no left
  // neighbour.
  const K kinds[] = {
      {PNG_COLOR_TYPE_RGB_ALPHA, PNG_FILTER_NONE, 7, 5, 8192, 0},
      {PNG_COLOR_TYPE_RGB_ALPHA, PNG_FILTER_SUB, 17, 6, 8192, 0},
      {PNG_COLOR_TYPE_RGB_ALPHA, PNG_FILTER_UP, 16, 4, 8192, 0},
      {PNG_COLOR_TYPE_RGB_ALPHA, PNG_FILTER_AVG, 5, 9, 8192, 0},
      {PNG_COLOR_TYPE_RGB_ALPHA, PNG_FILTER_PAETH, 33, 7, 8192, 0},
      {PNG_COLOR_TYPE_RGB_ALPHA, PNG_ALL_FILTERS, 61, 23, 64, 45455},  // many IDAT chunks, sRGB gamma
      {PNG_COLOR_TYPE_RGB, PNG_FILTER_NONE, 3, 3, 8192, 0},
      {PNG_COLOR_TYPE_RGB, PNG_FILTER_SUB, 19, 4, 8192, 0},
      {PNG_COLOR_TYPE_RGB, PNG_FILTER_UP, 1, 8, 8192, 0},
      {PNG_COLOR_TYPE_RGB, PNG_FILTER_AVG, 22, 5, 8192, 0},
      {PNG_COLOR_TYPE_RGB, PNG_FILTER_PAETH, 13, 11, 8192, 0},
      {PNG_COLOR_TYPE_RGB, PNG_ALL_FILTERS, 50, 30, 100, 0},
      {PNG_COLOR_TYPE_RGB_ALPHA, PNG_ALL_FILTERS, 1, 13, 8192, 0},  // too tall to inflate in place
      {PNG_COLOR_TYPE_RGB, PNG_ALL_FILTERS, 1, 13, 8192, 0},
  };
  // Raised for each kind, so no two files share their random rows.
  uint32_t seed = 1;
  for (const K& k : kinds) {
    PngSpec s;
    s.colour = k.colour;
    s.filter = k.filter;
    s.width = k.w;
    s.height = k.h;
    s.idat_bytes = k.idat;
    s.gamma = k.gamma;
    SCOPED_TRACE(::testing::Message() << "colour " << k.colour << " filter " << k.filter << " " << k.w << "x" << k.h);
    Bytes file = WritePngFile(s, RawRows(s, seed++));
    PngResult own = DecodeWith(file, components::PngPath::kAuto);
    PngResult lib = DecodeWith(file, components::PngPath::kLibpng);
    PngResult in_place = DecodeWith(file, components::PngPath::kAuto, true);
    // Statuses come first, because after a failure px is empty or still holds fill bytes and a
    // pixel difference would hide the real cause.
    ASSERT_EQ(own.status, 0);
    ASSERT_EQ(lib.status, 0);
    ASSERT_EQ(in_place.status, 0);
    EXPECT_EQ(in_place.px, lib.px);
    // Needed for the comparison to mean anything: if the automatic choice had gone to libpng,
    // equal pixels would only show libpng agreeing with itself.
    EXPECT_TRUE(own.own);
    EXPECT_FALSE(lib.own);
    EXPECT_EQ(own.no_alpha, lib.no_alpha);
    // The flag is an int compared with a bool, so it must be exactly 1 for RGB and 0 for RGBA.
    EXPECT_EQ(own.no_alpha, k.colour == PNG_COLOR_TYPE_RGB);
    EXPECT_EQ(own.px, lib.px);
  }
}

TEST_F(Decoders, PngOtherKindsGoThroughLibpng) {
  struct K {
    const char* what;
    int colour, depth;
    bool interlace, trns;
    int gamma;
    bool alpha;
  };
  // Each kind departs from plain 8-bit RGB or RGBA in some way: colour type, depth, interlacing, a
  // tRNS chunk or a gamma. Gamma is stored in 100000ths, so 100000 means 1.0, against the 45455
  // that the own path accepts.
  const K kinds[] = {
      {"palette", PNG_COLOR_TYPE_PALETTE, 8, false, false, 0, false},
      {"palette with tRNS", PNG_COLOR_TYPE_PALETTE, 4, false, true, 0, true},
      {"grey 8", PNG_COLOR_TYPE_GRAY, 8, false, false, 0, false},
      {"grey alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false, 0, true},
      {"RGBA 16-bit", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, false, 0, true},
      {"RGB interlaced", PNG_COLOR_TYPE_RGB, 8, true, false, 0, false},
      {"RGB with tRNS", PNG_COLOR_TYPE_RGB, 8, false, true, 0, true},
      {"RGB with a foreign gamma", PNG_COLOR_TYPE_RGB, 8, false, false, 100000, false},
  };
  for (const K& k : kinds) {
    SCOPED_TRACE(k.what);
    PngSpec s;
    s.colour = k.colour;
    s.depth = k.depth;
    s.interlace = k.interlace;
    s.trns = k.trns;
    s.gamma = k.gamma;
    s.width = 9;
    s.height = 7;
    Bytes file = WritePngFile(s, RawRows(s, 77));
    PngResult own = DecodeWith(file, components::PngPath::kAuto);
    PngResult lib = DecodeWith(file, components::PngPath::kLibpng);
    ASSERT_EQ(own.status, 0);
    EXPECT_FALSE(own.own);
    // A tRNS chunk counts as alpha even for palette and RGB images, so the flag follows the
    // table's alpha column and not the colour type.
    EXPECT_EQ(own.no_alpha, !k.alpha);
    EXPECT_EQ(own.px, lib.px);
  }
}

TEST_F(Decoders, PngDamageAndSize) {
  PngSpec s;
  s.width = 8;
  s.height = 8;
  const Bytes good = WritePngFile(s, RawRows(s, 5));
  // The first IDAT's data starts after signature, IHDR (25) and the IDAT length and type.
  ASSERT_EQ(std::memcmp(good.data() + 37, "IDAT", 4), 0);
  Bytes bad_crc = good;
  bad_crc[41] ^= 0x01;  // first IDAT byte: the CRC no longer matches
  // The 13 bytes of IHDR data start at offset 16, so the chunk's CRC starts at 29.
  Bytes bad_ihdr = good;
  bad_ihdr[29] ^= 0x01;  // IHDR CRC
  Bytes cut = good;
  // IDAT data starts at offset 41, so at most 9 bytes of the compressed stream remain.
  cut.resize(50);
  PngSpec big = s;
  big.width = 8193;
  big.height = 1;
  Bytes wide = WritePngFile(big, Bytes(8193 * 4, 0));
  // RGBA and palette images take different paths under the automatic choice, so the width limit is
  // tested on both kinds.
  big.colour = PNG_COLOR_TYPE_PALETTE;
  Bytes wide_palette = WritePngFile(big, Bytes(8193, 0));
  struct C {
    const char* what;
    const Bytes* file;
    int status;
    int32_t error;
  } cases[] = {
      {"bad IDAT CRC", &bad_crc, components::kPngBadData, 100200},
      {"bad IHDR CRC", &bad_ihdr, components::kPngBadData, 100200},
      {"truncated", &cut, components::kPngBadData, 100200},
      {"8193 wide RGBA", &wide, components::kPngTooLarge, 100091},
      {"8193 wide palette", &wide_palette, components::kPngTooLarge, 100091},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DecodeWith(*c.file, components::PngPath::kAuto).status, c.status);
    EXPECT_EQ(DecodeWith(*c.file, components::PngPath::kLibpng).status, c.status);
    // Cleared after the direct decoder calls, so that OnlyError sees just what the full Decode
    // reports.
    ClearCaptures();
    EXPECT_EQ(Decode(*c.file, kFilePng).rc, -1);
    EXPECT_EQ(OnlyError(), c.error);
  }
}

// Data the own path cannot take is left to libpng, so both agree.
TEST_F(Decoders, PngOwnPathRefusalsGoToLibpng) {
  PngSpec s;
  s.width = 8;
  s.height = 8;
  s.filter = PNG_FILTER_SUB;
  const Bytes good = WritePngFile(s, RawRows(s, 6));
  // Rewrites the big-endian height at offset 20 and then the CRC over the chunk type and its 13
  // data bytes, 17 in all from offset 12. With the old CRC the file would be refused for a damaged
  // header before the row count mattered.
  auto with_height = [&](uint32_t h) {
    Bytes f = good;
    f[20] = uint8_t(h >> 24);
    f[21] = uint8_t(h >> 16);
    f[22] = uint8_t(h >> 8);
    f[23] = uint8_t(h);
    const uint32_t crc = uint32_t(crc32(0, f.data() + 12, 17));
    for (int i = 0; i < 4; ++i) f[29 + i] = uint8_t(crc >> (24 - 8 * i));
    return f;
  };
  // More rows of data than the header says (libpng takes the first ones); fewer (refused by both).
  for (uint32_t h : {7u, 9u}) {
    SCOPED_TRACE(h);
    Bytes f = with_height(h);
    // Decoded in place, so the rows inflate into a buffer sized from the altered height: the data
    // holds 8 rows while the header says 7 or 9.
    PngResult own = DecodeWith(f, components::PngPath::kAuto, true);
    PngResult lib = DecodeWith(f, components::PngPath::kLibpng);
    EXPECT_EQ(own.status, lib.status);
    // Agreement on the status is the rule; pixels are compared only when there are some.
    if (own.status == 0) {
      EXPECT_EQ(own.px, lib.px);
    }
  }
}

TEST_F(Decoders, PngAlphaZeroReadsGrey) {
  PngSpec s;
  s.width = 2;
  s.height = 1;
  // PNG stores red first, so 10, 20, 30 with alpha 40 reads 0x280A141E. The first pixel has the
  // same colour but alpha 0, and its colour is replaced by grey.
  Decoded d = Decode(WritePngFile(s, Bytes{10, 20, 30, 0, 10, 20, 30, 40}), kFilePng);
  ASSERT_EQ(d.rc, 0);
  EXPECT_TRUE(d.alpha);
  EXPECT_EQ(PixelAt(d.px.data(), 2, 0, 0), 0x00808080u);
  EXPECT_EQ(PixelAt(d.px.data(), 2, 1, 0), 0x280A141Eu);
}

TEST_F(Decoders, UnfilterSimdEqualsScalar) {
  const uint32_t seed = 20261218;
  std::mt19937 rng(seed);
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  // The widths lie on and around multiples of 4, 8 and 16 pixels, so both whole vector steps and
  // leftover pixels are run. Width 1 has no left neighbour at all.
  for (int32_t width : {1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 33, 100}) {
    for (uint8_t filter = 0; filter <= 4; ++filter) {
      Bytes prev(size_t(width) * 4), row(size_t(width) * 4);
      for (auto& b : prev) b = uint8_t(rng());
      for (auto& b : row) b = uint8_t(rng());
      // Unfiltering works in place, so each version gets its own copy of the row and both read the
      // same previous row.
      Bytes a = row, b = row;
      ASSERT_TRUE(components::UnfilterRow4(filter, a.data(), prev.data(), width));
      ASSERT_TRUE(components::UnfilterRow4Scalar(filter, b.data(), prev.data(), width));
      EXPECT_EQ(a, b) << "width " << width << " filter " << int(filter);
    }
  }
  // PNG defines filter types 0 to 4; 5 must be refused with false.
  Bytes x(4), p(4);
  EXPECT_FALSE(components::UnfilterRow4(5, x.data(), p.data(), 1));
}

// ---- JPEG, WebP ----

TEST_F(Decoders, JpegIsOpaqueAndNearTheSource) {
  // Bytes are in blue, green, red, alpha order, as the weights of the grey check below confirm.
  // One flat colour keeps the loss from JPEG compression small.
  Bytes px(16 * 8 * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = 40;
    px[i + 1] = 120;
    px[i + 2] = 200;
    px[i + 3] = 0;  // alpha is not encoded
  }
  std::vector<uint8_t> jpg;
  ASSERT_EQ(components::EncodeJpeg(px.data(), 16, 8, 64, 95, &jpg), 0);
  Decoded d = Decode(Bytes(jpg.begin(), jpg.end()), kFileJpg);
  ASSERT_EQ(d.rc, 0);
  EXPECT_EQ(d.w, 16);
  EXPECT_EQ(d.h, 8);
  EXPECT_FALSE(d.alpha);
  for (size_t i = 0; i < d.px.size(); i += 4) {
    // JPEG is lossy, so colours may be off by up to 3, while alpha must be exactly 255 although
    // the source held 0.
    EXPECT_NEAR(d.px[i], 40, 3);
    EXPECT_NEAR(d.px[i + 1], 120, 3);
    EXPECT_NEAR(d.px[i + 2], 200, 3);
    EXPECT_EQ(d.px[i + 3], 255);
  }
  // The grey entry gives one byte per pixel.
  Bytes grey(16 * 8);
  ASSERT_EQ(components::JpegDecodeGrey(jpg.data(), jpg.size(), grey.data(), 16, 8, 16), 0);
  // Weights red 200, green 120 and blue 40 by 299, 587 and 114 thousandths: 134800 / 1000 gives
  // 134.
  EXPECT_NEAR(grey[0], (200 * 299 + 120 * 587 + 40 * 114) / 1000, 3);
  // Cut in the middle of the scan: libjpeg completes it with grey, a warning only;
  // cut in the header: an error.
  Bytes head(jpg.begin(), jpg.begin() + 20);
  ClearCaptures();
  EXPECT_EQ(Decode(head, kFileJpg).rc, -1);
  EXPECT_EQ(OnlyError(), 100210);
}

TEST_F(Decoders, WebpDecodesAndRefusesTallFilesFromTheHeader) {
  Bytes px = TestPixels(5, 3, 9, true);
  std::vector<uint8_t> webp;
  // With these settings the encoding is lossless, which lets the loop below demand equal pixels
  // instead of near ones.
  ASSERT_EQ(components::EncodeWebp(px.data(), 5, 3, 20, 6, -1, &webp), 0);
  Decoded d = Decode(Bytes(webp.begin(), webp.end()), kFileWebp);
  ASSERT_EQ(d.rc, 0);
  EXPECT_TRUE(d.alpha);
  for (size_t i = 0; i < px.size(); i += 4) {
    if (px[i + 3] == 0) continue;  // alpha 0 reads 0x00808080
    EXPECT_EQ(ReadLE32(d.px.data() + i), ReadLE32(px.data() + i)) << i;
  }

  // 1 x 8193: the header is enough to refuse it.
  Bytes tall(8193 * 4, 0xFF);
  ASSERT_EQ(components::EncodeWebp(tall.data(), 1, 8193, 4, 0, -1, &webp), 0);
  int32_t w = 0, h = 0;
  // Confirms that the encoded file really states 8193 rows, so the refusal below is about the
  // height and not about a broken file.
  ASSERT_EQ(components::WebpGetInfo(webp.data(), webp.size(), &w, &h), 0);
  EXPECT_EQ(h, 8193);
  ClearCaptures();
  EXPECT_EQ(Decode(Bytes(webp.begin(), webp.end()), kFileWebp).rc, -1);
  EXPECT_EQ(OnlyError(), 100091);

  ClearCaptures();
  // A RIFF container of another kind. This failure is shown as a message box with text, not as a
  // numbered report, hence OnlyBox.
  Bytes riff = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  EXPECT_EQ(Decode(riff, kFileWebp).rc, -1);
  EXPECT_EQ(OnlyBox(), "File Check Error.");
}

// ---- GIF ----

// A GIF written with giflib: frames of (left, top, w, h, disposal, indices).
struct GifFrameSpec {
  // transparent is a colour index or NO_TRANSPARENT_COLOR. delay_cs counts hundredths of a second,
  // so 5 is expected back as 50 ms. indices holds w * h colour numbers, row by row.
  int left, top, w, h, disposal, transparent, delay_cs;
  std::vector<uint8_t> indices;
};
// Each frame is written as a graphics control extension followed by its image, because the
// extension applies to the image after it.
Bytes WriteGif(int sw, int sh, const std::vector<GifFrameSpec>& frames) {
  Bytes out;
  int err = 0;
  GifFileType* g = EGifOpen(
      &out,
      [](GifFileType* f, const GifByteType* b, int n) {
        // UserData is the first argument of EGifOpen, here the output vector. The callback returns
        // the number of bytes taken, and giflib treats a smaller number as a write error.
        auto* o = static_cast<Bytes*>(f->UserData);
        o->insert(o->end(), b, b + n);
        return n;
      },
      &err);
  // Indices 0 to 3 are red, green, blue and white; the frame specs below use these numbers.
  GifColorType colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  // Graphics control extensions belong to GIF89a, and the version has to be set before the screen
  // descriptor writes the file header.
  EGifSetGifVersion(g, true);
  EGifPutScreenDesc(g, sw, sh, 2, 0, map);
  for (const GifFrameSpec& f : frames) {
    GraphicsControlBlock gcb{f.disposal, false, f.delay_cs, f.transparent};
    GifByteType ext[4];
    size_t n = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, int(n), ext);
    EGifPutImageDesc(g, f.left, f.top, f.w, f.h, false, nullptr);
    // EGifPutLine takes a pointer it may write through, so the rows come from a copy and not from
    // the const spec.
    std::vector<GifPixelType> line(f.indices.begin(), f.indices.end());
    for (int y = 0; y < f.h; ++y) EGifPutLine(g, line.data() + y * f.w, f.w);
  }
  // Closing writes the trailer through the callback, so the vector is complete only after this
  // call.
  EGifCloseFile(g, &err);
  // giflib keeps its own copy of the colour map, so this one is still ours to free.
  GifFreeMapObject(map);
  return out;
}

TEST_F(Decoders, GifFramesComposeWithDisposal) {
  constexpr uint32_t R = 0xFFFF0000, G = 0xFF00FF00, B = 0xFF0000FF, W = 0xFFFFFFFF, T = 0x00808080;
  // 2 x 2 screen. Frame 0 covers it red and is kept; frame 1 paints one green
  // pixel and is cleared to background afterwards; frame 2 paints white
  // (transparent index 2 leaves a pixel) and is restored; frame 3 one blue pixel.
  const std::vector<GifFrameSpec> spec = {
      {0, 0, 2, 2, DISPOSE_DO_NOT, NO_TRANSPARENT_COLOR, 5, {0, 0, 0, 0}},
      {1, 0, 1, 1, DISPOSE_BACKGROUND, NO_TRANSPARENT_COLOR, 7, {1}},
      {0, 1, 2, 1, DISPOSE_PREVIOUS, 2, 0, {3, 2}},
      {0, 0, 1, 1, DISPOSAL_UNSPECIFIED, NO_TRANSPARENT_COLOR, 0, {2}},
  };
  DecodedImage img;
  Bytes file = WriteGif(2, 2, spec);
  // Calls DecodeImage directly because the test needs the frame list, not just the pixels of one
  // image.
  ASSERT_EQ(DecodeImage(file.data(), file.size(), kFileGif, "anim", &img), 0);
  ASSERT_NE(img.frames, nullptr);
  ASSERT_EQ(img.frames->frames.size(), 4u);
  const std::vector<std::vector<uint32_t>> want = {
      {R, R, R, R},
      {R, G, R, R},
      {R, T, W, R},  // green cleared to transparent; white over (1, 0), transparent index keeps red
      {B, T, R, R},  // frame 2 restored
  };
  // True although the first frame is fully opaque: the pixel cleared after frame 1 leaves later
  // frames with transparency.
  EXPECT_TRUE(img.has_alpha);
  for (size_t f = 0; f < want.size(); ++f)
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(ReadLE32(img.frames->frames[f].pixels.data() + i * 4), want[f][size_t(i)]) << "frame " << f << " pixel " << i;
  EXPECT_EQ(img.frames->frames[0].delay_ms, 50);
  EXPECT_EQ(img.frames->frames[1].delay_ms, 70);
  // The buffer shows the first frame.
  EXPECT_EQ(PixelAt(img.pixels, 2, 1, 1), R);
}

TEST_F(Decoders, GifDamage) {
  Bytes good = WriteGif(3, 3, {{0, 0, 3, 3, DISPOSE_DO_NOT, NO_TRANSPARENT_COLOR, 0, std::vector<uint8_t>(9, 1)}});
  Bytes cut = good;
  cut.resize(good.size() - 6);
  // Logical screen, global table of 2 colours, one image whose LZW stream
  // holds codes above the table.
  Bytes bad_lzw = {'G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255,
                   ',', 0, 0, 0, 0, 2, 0, 2, 0, 0, 2, 2, 0xFF, 0xFF, 0, ';'};
  // The screen width is little-endian at offsets 6 and 7: 0x01 + 0x20 * 256 = 8193.
  Bytes wide = good;
  wide[6] = 0x01;
  wide[7] = 0x20;  // 8193
  struct C {
    const char* what;
    const Bytes* file;
    int32_t error;
  } cases[] = {{"truncated", &cut, 100215}, {"bad LZW", &bad_lzw, 100215}, {"8193 wide screen", &wide, 100091}};
  for (const C& c : cases) {
    SCOPED_TRACE(c.what);
    ClearCaptures();
    EXPECT_EQ(Decode(*c.file, kFileGif).rc, -1);
    EXPECT_EQ(OnlyError(), c.error);
  }
  // The undamaged file decodes, so the refusals above come from the damage and not from WriteGif.
  EXPECT_EQ(Decode(good, kFileGif).rc, 0);
}

// ---- .kcg ----

Bytes Zlib(const uint8_t* p, size_t n) {
  // len goes in as the room available and comes back as the size used, so the buffer starts at the
  // worst case and is then trimmed. The size stored in a .kcg part must be the trimmed one.
  uLongf len = compressBound(uLong(n));
  Bytes out(len);
  compress2(out.data(), &len, p, uLong(n), 6);
  out.resize(len);
  return out;
}
Bytes Snappy(const uint8_t* p, size_t n) {
  size_t len = components::SnappyMaxCompressedLength(n);
  Bytes out(len);
  components::SnappyCompress(p, n, out.data(), &len);
  out.resize(len);
  return out;
}
// Packs whole rows as a separate WebP image, so a part made this way has to end on a row boundary.
Bytes WebpRows(const uint8_t* p, int32_t w, int32_t rows) {
  std::vector<uint8_t> out;
  components::EncodeWebp(p, w, rows, int64_t{w} * 4, 0, -1, &out);
  return Bytes(out.begin(), out.end());
}

TEST_F(Decoders, KcgMethodsAtOneAndTwoWorkers) {
  const int32_t w = 7, h = 5;
  Bytes px = TestPixels(w, h, 3, true);
  for (size_t i = 3; i < px.size(); i += 4) px[i] |= 1;  // no alpha 0: the pixels come back unchanged
  const size_t half = size_t(w) * 2 * 4;                 // first part: two rows
  // For 7x5 the parts hold 56 and 84 bytes, 140 together, which is exactly the image.
  const size_t rest = px.size() - half;
  // Method 0 stores the pixels as they are in a single part and leaves the other sizes 0.
  Bytes plain = BuildKcg(w, h, 0, 0, px, 0, {});
  Bytes zlib = BuildKcg(w, h, 1, uint32_t(half), Zlib(px.data(), half), uint32_t(rest), Zlib(px.data() + half, rest));
  Bytes snappy =
      BuildKcg(w, h, 2, uint32_t(half), Snappy(px.data(), half), uint32_t(rest), Snappy(px.data() + half, rest));
  // Method 3 holds two images of the same width, 2 and 3 rows high, that join into one.
  Bytes webp = BuildKcg(w, h, 3, uint32_t(half), WebpRows(px.data(), w, 2), uint32_t(rest),
                        WebpRows(px.data() + half, w, h - 2));
  for (int workers : {1, 2}) {
    StartPixelWorkers(1, 4, workers);
    for (const Bytes* f : {&plain, &zlib, &snappy, &webp}) {
      // Byte 16 of the file is the method number, which labels the case here.
      SCOPED_TRACE(::testing::Message() << "workers " << workers << " method " << int((*f)[16]));
      ClearCaptures();
      Decoded d = Decode(*f, kFileKcg);
      ASSERT_EQ(d.rc, 0);
      EXPECT_TRUE(d.alpha);
      // An exact comparison: WebP parts, too, must come back without loss, at either worker count.
      EXPECT_EQ(d.px, px);
    }
  }
}

TEST_F(Decoders, KcgWriterRoundTrips) {
  Bytes px = TestPixels(9, 5, 12, true);
  // Keeps every alpha above 0, since fully transparent pixels would come back grey and not as they
  // were written.
  for (size_t i = 3; i < px.size(); i += 4) px[i] |= 1;
  for (int method = 0; method <= 3; ++method) {
    SCOPED_TRACE(method);
    std::vector<uint8_t> file;
    ASSERT_EQ(EncodeKcg(px.data(), 9, 5, method, &file), 0);
    EXPECT_EQ(file[16], method);
    Decoded d = Decode(Bytes(file.begin(), file.end()), kFileKcg);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.px, px);
  }
  std::vector<uint8_t> one;
  ASSERT_EQ(EncodeKcg(px.data(), 9, 1, 1, &one), 0);  // a first half of no rows
  // One row of 9 pixels is 36 bytes, so only the start of px is expected back.
  EXPECT_EQ(Decode(Bytes(one.begin(), one.end()), kFileKcg).px, Bytes(px.begin(), px.begin() + 36));
  // Methods run from 0 to 3, and the writer refuses 4 instead of writing a file.
  EXPECT_EQ(EncodeKcg(px.data(), 9, 5, 4, &one), -1);
}

TEST_F(Decoders, KcgClearsTransparentPixelsAcrossTheCut) {
  const int32_t w = 4, h = 3;
  Bytes px = TestPixels(w, h, 8, true);
  for (size_t i = 3; i < px.size(); i += 4) px[i] = (i / 4) % 3 == 1 ? 0 : 200;  // pixels 1, 4, 7, 10 transparent
  // The expected image is the source with the three colour bytes of each transparent pixel set to
  // 0x80 and its alpha left at 0.
  Bytes want = px;
  for (size_t i = 0; i < want.size(); i += 4)
    if (want[i + 3] == 0) want[i] = want[i + 1] = want[i + 2] = 0x80;
  // Pixel 7 covers bytes 28 to 31, so two of its colour bytes lie in the first part and its alpha
  // in the second. Neither part can settle it alone; clearing has to see both, also when two
  // workers unpack them.
  const size_t cut = 30;  // inside pixel 7
  Bytes file = BuildKcg(w, h, 1, uint32_t(cut), Zlib(px.data(), cut), uint32_t(px.size() - cut),
                        Zlib(px.data() + cut, px.size() - cut));
  for (int workers : {1, 2}) {
    StartPixelWorkers(1, 4, workers);
    Decoded d = Decode(file, kFileKcg);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.px, want) << "workers " << workers;
  }
}

TEST_F(Decoders, KcgSizesThatLie) {
  const int32_t w = 4, h = 4;
  Bytes px = TestPixels(w, h, 4, false);
  // The image takes 64 bytes, split into two parts of 32. The files below each break one statement
  // about these sizes or contents.
  const size_t half = 32, rest = px.size() - half;
  Bytes a = Zlib(px.data(), half), b = Zlib(px.data() + half, rest);
  Bytes bad_magic = BuildKcg(w, h, 1, uint32_t(half), a, uint32_t(rest), b);
  bad_magic[2] = 'X';
  // States 32 + 28 = 60 bytes for an image of 64.
  Bytes short_sum = BuildKcg(w, h, 1, uint32_t(half), a, uint32_t(rest - 4), b);  // 4 bytes never written
  // States 96 + 32 = 128 bytes, twice the image.
  Bytes long_sum = BuildKcg(w, h, 1, uint32_t(half + 64), a, uint32_t(rest), b);  // would write past the buffer
  Bytes packed_past = BuildKcg(w, h, 1, uint32_t(half), a, uint32_t(rest), b);
  // Offset 52 holds the packed size of the second part, which now claims 100 bytes more than are
  // stored.
  WriteLE32(packed_past.data() + 52, uint32_t(b.size() + 100));
  Bytes method4 = BuildKcg(w, h, 4, uint32_t(half), a, uint32_t(rest), b);
  Bytes plain_short = BuildKcg(w, h, 0, 0, Bytes(px.begin(), px.end() - 1), 0, {});
  // The sizes in the header add up, but the first stream yields 28 bytes where 32 are stated, so
  // this only shows once it is unpacked.
  Bytes unpacks_less = BuildKcg(w, h, 1, uint32_t(half), Zlib(px.data(), half - 4), uint32_t(rest), b);
  Bytes bad_second = BuildKcg(w, h, 2, uint32_t(half), Snappy(px.data(), half), uint32_t(rest), Bytes(8, 0xFF));
  // The part sizes are 0 and do not match the image either, yet the size error is expected, so the
  // width has to be checked before the parts.
  Bytes big = BuildKcg(8193, 1, 1, 0, {}, 0, {});
  struct C {
    const char* what;
    const Bytes* file;
    // Damage in the sizes or the header gives one general text, while a part that fails to unpack
    // is named by its number, 1 or 2. Only the width refusal uses a numbered report.
    std::string box;
    int32_t error;
  } cases[] = {
      {"bad magic", &bad_magic, "File Check Error.", 0},
      {"parts smaller than the image", &short_sum, "File Check Error.", 0},
      {"parts larger than the image", &long_sum, "File Check Error.", 0},
      {"packed size past the file", &packed_past, "File Check Error.", 0},
      {"method 4", &method4, "File Check Error.", 0},
      {"method 0 short", &plain_short, "File Check Error.", 0},
      {"first part unpacks short", &unpacks_less, "Uncompress Status Error 1.", 0},
      {"second part damaged", &bad_second, "Uncompress Status Error 2.", 0},
      {"8193 wide", &big, "", 100091},
  };
  // Both worker counts must give the same message, so a failure while unpacking has to reach the
  // caller whichever way the parts are shared out.
  for (int workers : {1, 2}) {
    StartPixelWorkers(1, 4, workers);
    for (const C& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << ", workers " << workers);
      ClearCaptures();
      EXPECT_EQ(Decode(*c.file, kFileKcg).rc, -1);
      EXPECT_EQ(OnlyBox(), c.box);
      EXPECT_EQ(OnlyError(), c.error);
    }
  }
}

}  // namespace
}  // namespace kavro::gfx::testing
