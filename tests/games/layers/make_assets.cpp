// Writes the assets of the layers test game: a PNG background, an RGBA PNG
// sprite, a JPEG photo, a grey PNG mask and a pack holding a .kcg image
// stored under the name "tile.png" (pack type 8). Every pixel comes from a
// formula, so running it again gives the same files.
//
//   make_layers_assets tests/games/layers
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "graphics/image.h"
#include "graphics/image_files.h"
#include "graphics/layers.h"
#include "support/pack_builder.h"

using namespace kavro;

namespace {

struct Image {
  int w, h;
  std::vector<uint8_t> px;  // B, G, R, A
  Image(int width, int height) : w(width), h(height), px(size_t(width) * height * 4) {}
  void Set(int x, int y, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
    uint8_t* p = &px[(size_t(y) * w + x) * 4];
    p[0] = b, p[1] = g, p[2] = r, p[3] = a;
  }
};

int Save(const Image& img, const std::string& path, bool alpha, bool jpeg) {
  gfx::LayerRecord rec;
  rec.base = rec.pixels = gfx::AllocImage(nullptr, img.w, img.h);
  std::memcpy(rec.base, img.px.data(), img.px.size());
  rec.width = img.w;
  rec.height = img.h;
  rec.has_alpha = alpha ? 1 : 0;
  int rc = jpeg ? gfx::SaveJPEG(&rec, path.c_str(), 90) : gfx::SavePNG(&rec, path.c_str(), 9);
  gfx::FreeImage(rec.base);
  if (rc != 0) std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return rc;
}

void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A .kcg of method 1: the pixels in two zlib halves.
Bytes Kcg(const Image& img) {
  const size_t total = img.px.size(), first = (total / 2) & ~size_t{3};
  const Bytes a(img.px.begin(), img.px.begin() + long(first)), b(img.px.begin() + long(first), img.px.end());
  const Bytes za = test::ZlibCompress(a), zb = test::ZlibCompress(b);
  Bytes out(56, 0);
  std::memcpy(out.data(), "KCG", 4);
  Put32(out, 4, uint32_t(img.w));
  Put32(out, 8, uint32_t(img.h));
  Put32(out, 16, 1);
  Put32(out, 32, uint32_t(a.size()));
  Put32(out, 36, uint32_t(za.size()));
  Put32(out, 48, uint32_t(b.size()));
  Put32(out, 52, uint32_t(zb.size()));
  out.insert(out.end(), za.begin(), za.end());
  out.insert(out.end(), zb.begin(), zb.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_layers_assets GAME_FOLDER\n");
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/";
  Image bg(160, 120);
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 160; ++x) bg.Set(x, y, uint8_t(40 + y), uint8_t(x * 3 / 2), uint8_t(((x / 20 + y / 20) & 1) ? 90 : 30), 255);
  Image sprite(40, 40);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) {
      const int dx = x - 20, dy = y - 20, d2 = dx * dx + dy * dy;
      const uint8_t a = d2 < 256 ? 255 : (d2 < 400 ? uint8_t(255 - (d2 - 256) * 255 / 144) : 0);
      sprite.Set(x, y, uint8_t(200 - y * 4), 60, uint8_t(240 - x * 2), a);
    }
  Image photo(48, 32);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 48; ++x) photo.Set(x, y, uint8_t(x * 5), uint8_t(255 - y * 6), uint8_t((x * y) & 255), 255);
  Image mask(48, 32);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 48; ++x) {
      const uint8_t v = uint8_t(x * 255 / 47);
      mask.Set(x, y, v, v, v, 255);
    }
  Image tile(32, 32);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x)
      tile.Set(x, y, uint8_t(((x / 4 + y / 4) & 1) ? 230 : 20), uint8_t(y * 8), 128, uint8_t(x < 16 ? 255 : 128));
  int rc = 0;
  rc |= Save(bg, dir + "bg.png", false, false);
  rc |= Save(sprite, dir + "sprite.png", true, false);
  rc |= Save(photo, dir + "photo.jpg", false, true);
  rc |= Save(mask, dir + "mask.png", false, false);
  test::PackBuilder pack;
  pack.Add("tile.png", Kcg(tile)).type = 8;  // found by its ordinary image name, decoded as .kcg
  test::WriteBytes(dir + "images.kpf", pack.Build());
  return rc == 0 ? 0 : 1;
}
