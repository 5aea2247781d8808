/*
 * Finds, decodes and installs layer images, and saves them again. A load goes from FindImageFile,
 * which settles the name and type, through the file reader to DecodeImage, which picks a decoder;
 * Install then swaps the result into the LayerRecord. Until that last step the pixels belong to a
 * DecodedImage, so an early return frees them and the record keeps its old picture. The extension
 * search order is the one piece of state shared between calls. The save functions encode the
 * record's base pixels in memory and write them through a temporary file.
 */
#include "graphics/image_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/cp932.h"
#include "common/report.h"
#include "components/emote.h"
#include "components/gif_codec.h"
#include "components/jpeg_codec.h"
#include "components/png_codec.h"
#include "components/webp_codec.h"
#include "graphics/image.h"
#include "graphics/image_decoders.h"
#include "platform/platform.h"

namespace kavro::gfx {

namespace {

constexpr const char* kDefaultCommand = "LAYER_LOAD";
// "エンコードエラー." in CP932.
constexpr char kEncodeErrorText[] = "\x83\x47\x83\x93\x83\x52\x81\x5b\x83\x68\x83\x47\x83\x89\x81\x5b.";
// Composed GIF frames of one file may take at most this much memory.
constexpr size_t kGifFrameBytes = size_t{512} << 20;

// Codes are tried from left to right through SearchExtension; 0 has no extension and is skipped.
struct SearchOrder {
  uint8_t codes[7] = {1, 3, 2, 4, 6, 5, 0};  // png jpg bmp gif webp psb
};
// The single instance, changed by SetImageSearchOrder and read by FindImageFile.
SearchOrder& Order() {
  static SearchOrder order;
  return order;
}

const char* SearchExtension(uint8_t code) {
  switch (code) {
    case 1: return ".png";
    case 2: return ".bmp";
    case 3: return ".jpg";
    case 4: return ".gif";
    case 5: return ".psb";
    case 6: return ".webp";
    default: return nullptr;
  }
}

bool EndsWith(std::string_view s, std::string_view end) {
  // The length test must come first, as the unsigned subtraction would wrap for a shorter name.
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// Lower case, "\" separators, "." levels dropped and ".." going up one level
// (never above the game folder); CP932 pairs stay whole.
std::string NormaliseImageName(std::string_view name) {
  const std::string n = files::NormaliseGameFileName(name);
  std::vector<std::string> levels;
  size_t start = 0;
  while (start <= n.size()) {
    // A plain search for the separator is not enough: the second byte of a CP932 pair can have the
    // same value as a backslash, and cutting there would split the character.
    size_t cut = Cp932Find(n, '\\', start);
    if (cut == std::string::npos) cut = n.size();
    std::string level = n.substr(start, cut - start);
    if (level == "..") {
      // Going up from the top level is ignored, so "..\a.png" gives "a.png" and "x\..\y.png" gives
      // "y.png".
      if (!levels.empty()) levels.pop_back();
    } else if (!level.empty() && level != ".") {
      levels.push_back(std::move(level));
    }
    start = cut + 1;
  }
  std::string out;
  for (size_t i = 0; i < levels.size(); ++i) {
    if (i) out += '\\';
    out += levels[i];
  }
  return out;
}

void ClearTransparent(uint8_t* p, int64_t count) { components::ClearTransparentRow(p, count); }

const char* Safe(const char* s) { return s ? s : ""; }

int DecodePng(const uint8_t* data, size_t size, const char* name, DecodedImage* out) {
  components::PngDecoder png;
  int32_t w = 0, h = 0;
  int no_alpha = 0;
  // The header stage supplies the size and alpha flag needed to allocate the buffer that the load
  // stage fills.
  int rc = png.Preload(name, data, size, &w, &h, &no_alpha);
  if (rc == components::kPngOk) {
    uint8_t* pixels = AllocImageForDecode(w, h);
    if (!pixels) return -1;
    rc = png.Load(pixels, h, int64_t{w} * 4, static_cast<size_t>(ImageBytes(w, h)), no_alpha == 0);
    if (rc != components::kPngOk) {
      // Falls through to the shared report below, which picks the message from rc for both stages.
      FreeImage(pixels);
    } else {
      out->pixels = pixels;
      out->width = w;
      out->height = h;
      out->has_alpha = no_alpha == 0;
      return 0;
    }
  }
  if (rc == components::kPngTooLarge)
    ReportScriptError(kErrImageSizeLimit, 1, Safe(name));
  else
    ReportScriptError(kErrPngDecode, 1);
  return -1;
}

int DecodeJpeg(const uint8_t* data, size_t size, const char* name, DecodedImage* out) {
  int32_t w = 0, h = 0;
  if (components::JpegReadHeader(data, size, &w, &h) != 0) {
    ReportScriptError(kErrJpegDecode, 1);
    return -1;
  }
  // Checked from the header, so an oversized picture costs no allocation.
  if (w > kMaxImageSide || h > kMaxImageSide) {
    ReportScriptError(kErrImageSizeLimit, 1, Safe(name));
    return -1;
  }
  uint8_t* pixels = AllocImageForDecode(w, h);
  if (!pixels) return -1;
  if (components::JpegDecodeBGRA(data, size, pixels, w, h, int64_t{w} * 4) != 0) {
    FreeImage(pixels);
    ReportScriptError(kErrJpegDecode, 1);
    return -1;
  }
  out->pixels = pixels;
  out->width = w;
  out->height = h;
  out->has_alpha = false;
  return 0;
}

int DecodeGifFile(const uint8_t* data, size_t size, const char* name, DecodedImage* out) {
  components::GifImage gif;
  int rc = components::DecodeGif(data, size, kMaxImageSide, kMaxGifFrames, kGifFrameBytes, &gif);
  if (rc == components::kGifTooLarge) {
    ReportScriptError(kErrImageSizeLimit, 1, Safe(name));
    return -1;
  }
  if (rc != components::kGifOk) {
    ReportScriptError(kErrGifDecode, 1);
    return -1;
  }
  uint8_t* pixels = AllocImageForDecode(gif.width, gif.height);
  if (!pixels) return -1;
  // The first frame is copied into a buffer of its own, as the layer draws from base while the
  // list keeps the frames for ShowGifFrame. It has to happen before the loop below moves the frame
  // data away.
  std::memcpy(pixels, gif.frames.front().pixels.data(), gif.frames.front().pixels.size());
  // Nothing can return between here and the handover to out, which owns the list from then on.
  auto* list = new GifFrameList;
  list->width = gif.width;
  list->height = gif.height;
  list->has_alpha = gif.has_alpha;
  list->frames.resize(gif.frames.size());
  for (size_t i = 0; i < gif.frames.size(); ++i) {
    list->frames[i].pixels = std::move(gif.frames[i].pixels);
    list->frames[i].delay_ms = gif.frames[i].delay_ms;
  }
  out->pixels = pixels;
  out->width = gif.width;
  out->height = gif.height;
  out->has_alpha = gif.has_alpha;
  out->frames = list;
  return 0;
}

int DecodeWebpFile(const uint8_t* data, size_t size, const char* name, DecodedImage* out) {
  int32_t w = 0, h = 0;
  // Twelve bytes are the least that hold both tags, at offsets 0 and 8.
  if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WEBP", 4) != 0 ||
      components::WebpGetInfo(data, size, &w, &h) != 0) {
    ShowMessageBox("", kFileCheckError);
    return -1;
  }
  // Refused from the header, before any buffer is allocated.
  if (w > kMaxImageSide || h > kMaxImageSide) {
    ReportScriptError(kErrImageSizeLimit, 1, Safe(name));
    return -1;
  }
  uint8_t* pixels = AllocImageForDecode(w, h);
  if (!pixels) return -1;
  if (components::WebpDecodeBGRA(data, size, pixels, w, h, int64_t{w} * 4) != 0) {
    FreeImage(pixels);
    ShowMessageBox("", kFileCheckError);
    return -1;
  }
  out->pixels = pixels;
  out->width = w;
  out->height = h;
  out->has_alpha = true;
  return 0;
}

int BlankImage(int32_t w, int32_t h, DecodedImage* out) {
  // AllocImage clears the buffer, so the pixels are zero. With has_alpha false, DecodeImage leaves
  // them that way.
  out->pixels = AllocImage(nullptr, w, h);
  if (!out->pixels) return -1;
  out->width = w;
  out->height = h;
  out->has_alpha = false;
  return 0;
}

// Puts a decoded image into the record; the old buffers and frames go.
void Install(LayerRecord* rec, DecodedImage* img) {
  FreeGifFrames(rec);
  FreeImage(rec->derived);
  rec->derived = nullptr;
  // The derived copy was made from the old base; it is dropped and its stamp reset along with it.
  rec->derived_stamps[0] = 0;
  FreeImage(rec->base);
  // Both pointers refer to the one buffer, so it is freed through base alone.
  rec->base = rec->pixels = img->pixels;
  // Ownership moves to the record. Without this the DecodedImage destructor would free the pixels
  // now in use; the frame list is handed over likewise.
  img->pixels = nullptr;
  rec->width = rec->loaded_width = img->width;
  rec->height = rec->loaded_height = img->height;
  rec->has_alpha = img->has_alpha ? 1 : 0;
  rec->gif_frames = img->frames;
  img->frames = nullptr;
  rec->gif_frame = 0;
  rec->whole_dirty = 1;
  ++rec->base_stamp;
  rec->load_time = platform::Get().TicksMs();
}

// Writes bytes beside `path` and renames them over it.
int WriteAside(const char* path, const uint8_t* data, size_t size) {
  if (!path || !*path) return -1;
  // The temporary file sits in the same folder as the target, which keeps the rename within one
  // file system.
  const std::string tmp = std::string(path) + ".kavro-part";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return -1;
  bool ok = std::fwrite(data, 1, size, f) == size;
  // The call stands before "&& ok" so that it runs even after a failed write. This matters for
  // fclose below, which must release the handle in either case.
  ok = std::fflush(f) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (ok) ok = std::rename(tmp.c_str(), path) == 0;
  // A failed save removes the partial file and leaves a file already at the path untouched.
  if (!ok) std::remove(tmp.c_str());
  return ok ? 0 : -1;
}

// Paths are UTF-8 while the message texts here are CP932.
std::string PathForMessage(const char* path) { return Utf8ToCp932(Safe(path)); }

bool HasImage(const LayerRecord* rec) { return rec && rec->base && rec->width > 0 && rec->height > 0; }

}  // namespace

DecodedImage::~DecodedImage() {
  // Frees what is still held; after Install both pointers are null and this does nothing.
  FreeImage(pixels);
  delete frames;
}

void SetImageSearchOrder(const uint8_t* codes, int count) {
  SearchOrder& o = Order();
  bool any = false;
  for (int i = 0; i < 7; ++i) {
    // Missing entries become 0, and codes past the seventh are ignored. Passing {2, 1} searches
    // .bmp, then .png.
    o.codes[i] = (codes && i < count) ? codes[i] : 0;
    any = any || o.codes[i] != 0;
  }
  // Null or all-zero input brings back the default order, since an empty one would find nothing
  // for names without an extension.
  if (!any) o = SearchOrder{};
}

int FindImageFile(const char* name, files::FileLookup* lookup, int* type) {
  return FindImageFile(name, lookup, type, nullptr);
}

int FindImageFile(const char* name, files::FileLookup* lookup, int* type, std::string* found) {
  const std::string base = NormaliseImageName(Safe(name));
  // Tries one exact name: 0 when found, -2 passed on from the file lookup, -1 for other misses. A
  // type recorded in a pack wins over the one the extension suggests, unless it is kFileOther.
  auto probe = [&](const std::string& candidate) {
    *lookup = {};
    int rc = files::FindGameFile(candidate, *lookup);
    if (rc > 0) {
      if (found) *found = candidate;
      *type = (lookup->source == files::kSourcePack && lookup->type != files::kFileOther)
                  ? lookup->type
                  : files::FileTypeFromName(candidate);
      return 0;
    }
    return rc == -2 ? -2 : -1;
  };
  // A name with one of these endings is looked up once as it stands: if "a.png" is missing,
  // "a.jpg" is not tried.
  static constexpr std::string_view kComplete[] = {".bmp", ".png", ".jpg", ".gif", ".psb", ".webp"};
  for (std::string_view end : kComplete)
    if (EndsWith(base, end)) return probe(base);
  // By default "bg" is tried as bg.png, bg.jpg, bg.bmp, bg.gif, bg.webp and bg.psb.
  for (uint8_t code : Order().codes) {
    const char* ext = SearchExtension(code);
    if (!ext) continue;
    int rc = probe(base + ext);
    // Ends the search on a hit and also on -2; a plain miss moves on to the next extension.
    if (rc != -1) return rc;
  }
  *lookup = {};
  return -1;
}

int DecodeImage(const uint8_t* data, size_t size, int type, const char* name, DecodedImage* out) {
  return DecodeImage(data, size, type, name, kDefaultCommand, out);
}

int DecodeImage(const uint8_t* data, size_t size, int type, const char* name, const char* command,
                DecodedImage* out) {
  int rc;
  switch (type) {
    case files::kFileBmp: rc = DecodeBmp(data, size, name, command, out); break;
    case files::kFilePng: rc = DecodePng(data, size, name, out); break;
    case files::kFileJpg: rc = DecodeJpeg(data, size, name, out); break;
    case files::kFileGif: rc = DecodeGifFile(data, size, name, out); break;
    case files::kFilePsd: rc = DecodePsd(data, size, name); break;
    case files::kFileKcg: rc = DecodeKcg(data, size, name, out); break;
    case files::kFilePsb:
      // The load still succeeds, with a 2 x 2 image of zero pixels standing in, so the caller
      // carries on.
      components::NoteEmoteUnavailable();
      rc = BlankImage(2, 2, out);
      break;
    case files::kFileWebp: rc = DecodeWebpFile(data, size, name, out); break;
    default:
      ReportScriptError(kErrImageNotFound, 1, Safe(command), Safe(name));
      rc = -1;
  }
  // The PNG and ".kcg" decoders clear transparent pixels in their own pass.
  if (rc == 0 && out->has_alpha && type != files::kFilePng && type != files::kFileKcg) {
    ClearTransparent(out->pixels, int64_t{out->width} * out->height);
    // The frames are cleaned as well, because ShowGifFrame later copies them straight over the
    // base pixels.
    if (out->frames)
      for (GifFrame& f : out->frames->frames) ClearTransparent(f.pixels.data(), int64_t(f.pixels.size() / 4));
  }
  return rc;
}

int LoadImageFile(LayerRecord* record, const char* name) { return LoadImageFile(record, name, kDefaultCommand); }

int LoadImageFile(LayerRecord* record, const char* name, const char* command) {
  if (!record) return -1;
  // An empty name is a valid request to clear the layer and counts as success.
  if (!name || !*name) {
    SetBlankImage(record);
    return 0;
  }
  files::FileLookup lookup;
  int type = 0;
  std::string found;
  // A stopped search (-2) is reported the same way as a missing file.
  if (FindImageFile(name, &lookup, &type, &found) != 0) {
    ReportScriptError(kErrImageNotFound, 1, Safe(command), name);
    return -1;
  }
  if (files::LoadGameFile(lookup, found) != 0) return -1;  // reported
  DecodedImage img;
  int rc = DecodeImage(lookup.data, size_t(lookup.size), type, name, command, &img);
  // The file bytes are released before rc is tested, so both outcomes free them.
  std::free(lookup.data);
  if (rc != 0) return -1;
  Install(record, &img);
  return 0;
}

void SetBlankImage(LayerRecord* record) {
  if (!record) return;
  DecodedImage img;
  // If even one pixel cannot be allocated, the record keeps its present image.
  if (BlankImage(1, 1, &img) != 0) return;
  Install(record, &img);
}

// ---- GIF frames ----

void FreeGifFrames(LayerRecord* record) {
  if (!record) return;
  // Deleting null is harmless, so records without frames can come here too, as they do from
  // Install.
  delete record->gif_frames;
  record->gif_frames = nullptr;
  record->gif_frame = 0;
}

int ShowGifFrame(LayerRecord* record, int32_t index) {
  if (!record || !record->gif_frames || !record->base) return -1;
  const GifFrameList& list = *record->gif_frames;
  if (index < 0 || index >= int32_t(list.frames.size())) return -1;
  // The copy below is sized by the frame, so base must still have the dimensions of the list;
  // otherwise it could write past the buffer.
  if (record->width != list.width || record->height != list.height) return -1;
  const std::vector<uint8_t>& px = list.frames[size_t(index)].pixels;
  std::memcpy(record->base, px.data(), px.size());
  record->gif_frame = index;
  record->whole_dirty = 1;
  // The pixels changed inside the same buffer, unlike in Install, which replaces it and raises
  // base_stamp itself.
  MarkLayerPixelsChanged(record);
  return 0;
}

// ---- writing ----

int SaveBMP(const LayerRecord* record, const char* path) {
  if (!HasImage(record)) {
    ShowMessageBox("", kFileCreateError);
    return -1;
  }
  const int32_t w = record->width, h = record->height;
  // Rows are padded to a multiple of 4: a width of 3 takes 9 bytes, rounded up to 12.
  const uint32_t stride = (uint32_t(w) * 3 + 3) & ~3u;
  const uint32_t image = stride * uint32_t(h);
  Bytes out;
  out.reserve(54 + image);
  out.push_back('B');
  out.push_back('M');
  AppendLE32(out, 54 + image);
  AppendLE32(out, 0);
  AppendLE32(out, 54);
  AppendLE32(out, 40);
  AppendLE32(out, uint32_t(w));
  AppendLE32(out, uint32_t(h));
  AppendLE16(out, 1);
  AppendLE16(out, 24);
  AppendLE32(out, 0);
  AppendLE32(out, image);
  AppendLE32(out, 2835);  // 72 dpi
  AppendLE32(out, 2835);
  AppendLE32(out, 0);
  AppendLE32(out, 0);
  // Extends the file to its full size with zeros, so the padding bytes, which the loop does not
  // write, are 0.
  out.resize(54 + image, 0);
  for (int32_t y = 0; y < h; ++y) {
    // The positive height in the header means bottom-up rows, so the first stored row is the last
    // image row. Alpha is dropped, as 24 bits have no place for it.
    const uint8_t* src = record->base + int64_t{h - 1 - y} * w * 4;
    uint8_t* dst = out.data() + 54 + size_t(stride) * y;
    for (int32_t x = 0; x < w; ++x) {
      dst[x * 3 + 0] = src[x * 4 + 0];
      dst[x * 3 + 1] = src[x * 4 + 1];
      dst[x * 3 + 2] = src[x * 4 + 2];
    }
  }
  if (WriteAside(path, out.data(), out.size()) != 0) {
    ShowMessageBox("", kFileCreateError);
    return -1;
  }
  return 0;
}

int SaveJPEG(const LayerRecord* record, const char* path, int quality) {
  std::vector<uint8_t> out;
  // The order of the conditions matters: the encoder runs only with an image present, and the file
  // is written only once encoding succeeded. A failure at any stage shows the same message.
  if (!HasImage(record) ||
      components::EncodeJpeg(record->base, record->width, record->height, int64_t{record->width} * 4, quality,
                             &out) != 0 ||
      WriteAside(path, out.data(), out.size()) != 0) {
    ShowMessageBox("", kFileCreateError);
    return -1;
  }
  return 0;
}

int SavePNG(const LayerRecord* record, const char* path, int level) {
  std::vector<uint8_t> out;
  // The record's alpha flag goes to the encoder, while the message names the path for failures of
  // encoding and writing alike.
  if (!HasImage(record) ||
      components::EncodePng(record->base, record->width, record->height, int64_t{record->width} * 4,
                            record->has_alpha != 0, level, &out) != 0 ||
      WriteAside(path, out.data(), out.size()) != 0) {
    ShowMessageBox("", "[SavePNG] File Create Error.\r\n\r\n%s", PathForMessage(path).c_str());
    return -1;
  }
  return 0;
}

int SaveWEBP(const LayerRecord* record, const char* path, int quality) {
  std::vector<uint8_t> out;
  // A quality of 101 or more is passed as -1, the value EncodeKcg also uses. A record without an
  // image is reported as an encoding error; a failed write gets its own message with the path.
  if (!HasImage(record) ||
      components::EncodeWebp(record->base, record->width, record->height, int64_t{record->width} * 4, 6,
                             quality >= 101 ? -1 : quality, &out) != 0) {
    ShowMessageBox("", kEncodeErrorText);
    return -1;
  }
  if (WriteAside(path, out.data(), out.size()) != 0) {
    ShowMessageBox("", "[SaveWEBP] File Create Error.\r\n\r\n%s", PathForMessage(path).c_str());
    return -1;
  }
  return 0;
}

}  // namespace kavro::gfx
