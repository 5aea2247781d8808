// Image files: finding, decoding into a layer's buffer, and writing a
// layer's image. Files come through the game-file access (loose, compiler
// memory or pack) by their CP932 names.
//
//   if (gfx::LoadImageFile(record, "bg\\forest") != 0) return -1;  // reported
//
// Decoders write into a new buffer that replaces the record's only when the
// whole file decoded, so a failed load keeps the old image. Every failure is
// reported (error numbers below, or the fixed message boxes of the formats)
// and returns -1.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "error_ids.h"
#include "files/game_files.h"
#include "graphics/layers.h"

namespace kavro::gfx {

constexpr int32_t kErrImageNotFound = err::kErrFileNotUsable;      // 100030 (command, name)
constexpr int32_t kErrBmpCompressed = err::kErrBmpCompressed;      // 100090
constexpr int32_t kErrImageSizeLimit = err::kErrImageTooLarge;     // 100091 (name)
constexpr int32_t kErrPngDecode = err::kErrPngDecodeFailed;        // 100200
constexpr int32_t kErrJpegDecode = err::kErrJpegDecodeFailed;      // 100210
constexpr int32_t kErrGifDecode = err::kErrGifDecodeFailed;        // 100215
constexpr int32_t kErrPsdRefused = err::kErrPsdNotSupported;       // 100220 (name)

constexpr int32_t kMaxImageSide = 8192;
constexpr int32_t kMaxGifFrames = 8192;

// Fixed texts of the formats (message boxes, no error number).
constexpr const char* kFileCheckError = "File Check Error.";
constexpr const char* kFileCreateError = "File Create Error.";

// ---- loading ----

// Loads `name` (CP932) into record: an empty name gives SetBlankImage;
// otherwise FindImageFile, then the decoder of the type. On success the
// record has the new buffer, width, height, loaded size, has-alpha flag and
// load time; pixels of alpha 0 read 0x00808080; a GIF's frames are in
// gif_frames. 0, or -1 after a report. Errors name `command` (100030);
// the two-argument form names "LAYER_LOAD".
int LoadImageFile(LayerRecord* record, const char* name);
int LoadImageFile(LayerRecord* record, const char* name, const char* command);

// Makes the record 1 x 1 with all bytes 0 (no alpha flag), frames dropped.
void SetBlankImage(LayerRecord* record);

// Finds an image file. A name ending in ".bmp", ".png", ".jpg", ".gif",
// ".psb" or ".webp" is looked up as given; any other name gets the
// extensions of the search order appended in turn (the first hit wins).
// *type is the pack entry's type code when the file is a pack entry, else
// the code of the found name's extension. 0 found (lookup filled), -1 not
// found, -2 a pack could not be opened. Reports nothing. `found` receives
// the normalised name that was found (files::LoadGameFile needs it).
int FindImageFile(const char* name, files::FileLookup* lookup, int* type);
int FindImageFile(const char* name, files::FileLookup* lookup, int* type, std::string* found);

// The search order: up to seven codes 1 ".png", 2 ".bmp", 3 ".jpg", 4 ".gif",
// 5 ".psb", 6 ".webp" (others skipped). Taken from the engine configuration
// (EngineConfig::image_types) when the configuration is loaded; until then,
// and when every entry is 0, png, bmp, jpg, gif, webp.
void SetImageSearchOrder(const uint8_t* codes, int count);

// Decodes file bytes of type code `type` (files::FileType) into a new buffer,
// without touching any layer; the fuzz target and tests call it directly.
// `name` and `command` are used in messages. 0 with *out filled (pixels of
// alpha 0 already 0x00808080), or -1 after a report.
struct GifFrameList;
struct DecodedImage {
  uint8_t* pixels = nullptr;  // AllocImage buffer, owned
  int32_t width = 0, height = 0;
  bool has_alpha = false;
  GifFrameList* frames = nullptr;  // GIF only, owned
  DecodedImage() = default;
  DecodedImage(const DecodedImage&) = delete;
  DecodedImage& operator=(const DecodedImage&) = delete;
  ~DecodedImage();
};
int DecodeImage(const uint8_t* data, size_t size, int type, const char* name, DecodedImage* out);
int DecodeImage(const uint8_t* data, size_t size, int type, const char* name, const char* command,
                DecodedImage* out);

// ---- GIF frames ----

// One composed frame of a GIF: a full canvas in B, G, R, A.
struct GifFrame {
  std::vector<uint8_t> pixels;  // width * height * 4
  int32_t delay_ms = 0;         // the graphic control delay (hundredths) in ms
};
struct GifFrameList {
  int32_t width = 0, height = 0;
  bool has_alpha = false;
  std::vector<GifFrame> frames;
};
// Releases the record's frame list (layer release, a new load).
void FreeGifFrames(LayerRecord* record);
// Copies frame `index` of the record's GIF into its buffer and marks the
// pixels changed. 0, or -1 when there is no such frame.
int ShowGifFrame(LayerRecord* record, int32_t index);

// ---- writing ----
// Paths are native (UTF-8). Each writer encodes into memory, writes a file
// beside the target and renames it over the target, so a failed save keeps
// the old file. 0, or -1 after the format's message.

// 24-bit BMP, alpha dropped.
int SaveBMP(const LayerRecord* record, const char* path);
// RGB JPEG at quality 1..100.
int SaveJPEG(const LayerRecord* record, const char* path, int quality);
// RGBA when the record has alpha, else RGB; level is the zlib level 0..9.
int SavePNG(const LayerRecord* record, const char* path, int level);
// WebP at quality 0..100, method 6; 101 is lossless.
int SaveWEBP(const LayerRecord* record, const char* path, int quality);

// Builds a ".kcg" file of B, G, R, A pixels (stride width * 4): method 0
// none, 1 zlib, 2 Snappy, 3 lossless WebP; the halves split at row
// height / 2. For tools and tests that make game data (a pack entry of type
// 8 under an ordinary image name is found by that name). 0, or -1 on a bad
// size or method or an encoder failure.
int EncodeKcg(const uint8_t* bgra, int32_t width, int32_t height, int method, std::vector<uint8_t>* out);

}  // namespace kavro::gfx
