// PNG decoding and encoding (the "KVPNG" contract: preload, load, end).
//
// Preload parses the file and reports its size and whether it has no alpha;
// Load writes B, G, R, A rows top-down into the caller's buffer; End releases
// the decoder (also done by the destructor). 8-bit RGB and RGBA files that
// are not interlaced and carry no transparency chunk take the engine's own
// path (IDAT joined, every CRC checked, one inflate call, SSE2 unfilter);
// every other kind goes through libpng.
//
//   PngDecoder png;
//   if (png.Preload(name, data, size, &w, &h, &no_alpha) != kPngOk) ...;
//   png.Load(pixels, h, w * 4); png.End();
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavro::components {

// Status values of Preload and Load.
constexpr int kPngOk = 0;
constexpr int kPngBadData = 101;   // not a PNG, damaged, or refused by the decoder
constexpr int kPngTooLarge = 102;  // width or height above 8192

constexpr int32_t kPngMaxSide = 8192;

enum class PngPath : uint8_t {
  kAuto = 0,    // own path where it applies, else libpng
  kLibpng = 1,  // always libpng (tests, benchmarks)
};

class PngDecoder {
 public:
  PngDecoder() = default;
  ~PngDecoder() { End(); }
  PngDecoder(const PngDecoder&) = delete;
  PngDecoder& operator=(const PngDecoder&) = delete;

  // name is only for messages (may be null). The bytes must stay valid until End.
  int Preload(const char* name, const uint8_t* data, size_t size, int32_t* width, int32_t* height, int* no_alpha,
              PngPath path = PngPath::kAuto);
  // Writes `height` rows of width * 4 bytes, `stride` bytes apart. With
  // `capacity` (the bytes the buffer holds) the own path may inflate into
  // the buffer itself instead of a buffer of its own; clear_transparent
  // turns pixels of alpha 0 into 0x00808080 in the same pass.
  int Load(uint8_t* dst, int32_t height, int64_t stride, size_t capacity = 0, bool clear_transparent = false);
  void End();

  // Which path the last Preload chose (true: the engine's own).
  bool UsedOwnPath() const { return own_; }

 private:
  int PreloadOwn();  // kPngOk, kPngTooLarge, kPngBadData (a damaged critical chunk), or -1: not taken
  int LoadOwn(uint8_t* dst, int32_t height, int64_t stride, size_t capacity, bool clear);
  int LoadLibpng(uint8_t* dst, int32_t height, int64_t stride, bool clear);

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  int32_t width_ = 0, height_ = 0;
  uint8_t channels_ = 0;  // own path: 3 or 4
  bool own_ = false;
  bool ready_ = false;
  void* image_ = nullptr;  // libpng's png_image while preloaded
  std::vector<uint8_t> idat_;  // own path: the joined IDAT data
};

// Reverses the PNG row filter of one row in place: `row` holds the filtered
// bytes already in 4-byte pixels (the engine's B, G, R, A order; the filters
// work per byte, so the order does not matter), `prev` the previous row
// unfiltered (zeros for the first). filter 0..4; others return false.
// Exposed for the SIMD-against-scalar tests.
bool UnfilterRow4(uint8_t filter, uint8_t* row, const uint8_t* prev, int32_t width);
bool UnfilterRow4Scalar(uint8_t filter, uint8_t* row, const uint8_t* prev, int32_t width);

// Turns pixels of alpha 0 into 0x00808080 (SSE2 where present); shared by
// the decoders that cannot do it in their own pass.
void ClearTransparentRow(uint8_t* row, int64_t width);

// Encodes B, G, R, A pixels as an 8-bit PNG: RGBA when alpha, RGB otherwise,
// at zlib level `level` (clamped to 0..9). Returns 0 with the file's bytes
// in *out, or -1.
int EncodePng(const uint8_t* bgra, int32_t width, int32_t height, int64_t stride, bool alpha, int level,
              std::vector<uint8_t>* out);

}  // namespace kavro::components
