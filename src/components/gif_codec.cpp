/*
 * Decodes a GIF held in memory into full-canvas BGRA frames using giflib. The record loop keeps
 * one canvas for the whole animation: for each image it first applies the previous frame's
 * disposal, then draws the new rows and stores a copy of the canvas as a frame. A graphic control
 * extension is remembered until the next image uses it. The side, frame and byte limits bound the
 * work, and broken data ends decoding with an error code.
 */
#include "components/gif_codec.h"

#include <gif_lib.h>

#include <cstring>

namespace kavro::components {

namespace {

struct MemoryReader {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

int ReadMemory(GifFileType* gif, GifByteType* buf, int n) {
  auto* r = static_cast<MemoryReader*>(gif->UserData);
  if (n <= 0) return 0;
  size_t left = r->size - r->pos;
  // Near the end of the data fewer than n bytes are returned, and giflib treats a short read as an
  // error.
  size_t take = static_cast<size_t>(n) < left ? static_cast<size_t>(n) : left;
  std::memcpy(buf, r->data + r->pos, take);
  r->pos += take;
  return static_cast<int>(take);
}

struct GifCloser {
  GifFileType* gif;
  ~GifCloser() {
    int err = 0;
    if (gif) DGifCloseFile(gif, &err);
  }
};

// Rows of an interlaced image in the order they are stored.
void InterlacedRows(int height, std::vector<int>* rows) {
  // For a height of 10 the stored order is 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
  static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
  rows->clear();
  for (int pass = 0; pass < 4; ++pass)
    for (int y = kStart[pass]; y < height; y += kStep[pass]) rows->push_back(y);
}

}  // namespace

int DecodeGif(const uint8_t* data, size_t size, int32_t max_side, int32_t max_frames, size_t max_bytes,
              GifImage* out) {
  *out = GifImage{};
  // 13 bytes are the 6-byte signature and the 7-byte screen descriptor, the least a GIF can start
  // with.
  if (!data || size < 13) return kGifBadData;
  MemoryReader reader{data, size, 0};
  int err = 0;
  // Owns the handle, so each return below closes it; reader is declared earlier and therefore
  // outlives it.
  GifCloser file{DGifOpen(&reader, ReadMemory, &err)};
  GifFileType* gif = file.gif;
  if (!gif) return kGifBadData;
  const int sw = gif->SWidth, sh = gif->SHeight;
  if (sw <= 0 || sh <= 0) return kGifBadData;
  if (sw > max_side || sh > max_side) return kGifTooLarge;
  const size_t canvas_bytes = size_t(sw) * size_t(sh) * 4;

  std::vector<uint8_t> canvas(canvas_bytes, 0);  // starts transparent
  std::vector<uint8_t> saved;                    // canvas before a "restore previous" frame
  std::vector<GifPixelType> line;
  std::vector<int> rows;
  GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
  bool have_gcb = false;
  // The previous frame's disposal, applied before the next frame is drawn.
  int prev_disposal = DISPOSAL_UNSPECIFIED;
  int prev_l = 0, prev_t = 0, prev_r = 0, prev_b = 0;
  size_t total = 0;

  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return kGifBadData;
    if (type == TERMINATE_RECORD_TYPE) break;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return kGifBadData;
      // ext[0] is the length of the sub-block, and its data starts at ext + 1.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_ERROR) return kGifBadData;
        have_gcb = true;
      }
      // The remaining sub-blocks must be read to reach the next record; ext becomes null at the
      // terminator.
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return kGifBadData;
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) return kGifBadData;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return kGifBadData;
    const GifImageDesc& d = gif->Image;
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (!map || d.Width <= 0 || d.Height <= 0 || d.Width > 65535 || d.Height > 65535) return kGifBadData;
    // Further frames are dropped without an error, and those already decoded are returned.
    if (int(out->frames.size()) >= max_frames) break;
    // Each frame costs a whole canvas however small its image is. A 100 x 100 canvas takes 40000
    // bytes, so a limit of 100000 admits two frames and fails at the third.
    total += canvas_bytes;
    if (total > max_bytes) return kGifNoMemory;

    // Dispose of the previous frame.
    if (prev_disposal == DISPOSE_BACKGROUND) {
      for (int y = prev_t; y < prev_b; ++y) std::memset(&canvas[(size_t(y) * sw + prev_l) * 4], 0, size_t(prev_r - prev_l) * 4);
    } else if (prev_disposal == DISPOSE_PREVIOUS && !saved.empty()) {
      canvas = saved;
    }
    const int disposal = have_gcb ? gcb.DisposalMode : DISPOSAL_UNSPECIFIED;
    const int transparent = have_gcb ? gcb.TransparentColor : NO_TRANSPARENT_COLOR;
    // Saved after the previous disposal and before drawing, so it is exactly the state this frame
    // must give back.
    if (disposal == DISPOSE_PREVIOUS) saved = canvas;

    // Decode the rows and draw the visible part.
    const int l = d.Left, t = d.Top;
    line.resize(size_t(d.Width));
    if (d.Interlace) {
      InterlacedRows(d.Height, &rows);
    } else {
      rows.resize(size_t(d.Height));
      for (int y = 0; y < d.Height; ++y) rows[size_t(y)] = y;
    }
    for (int y : rows) {
      // Rows outside the canvas are decoded as well, because the compressed rows can only be read
      // in sequence.
      if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return kGifBadData;
      const int cy = t + y;
      if (cy < 0 || cy >= sh) continue;
      uint8_t* dst = &canvas[size_t(cy) * sw * 4];
      for (int x = 0; x < d.Width; ++x) {
        const int cx = l + x;
        if (cx >= sw) break;
        const int index = line[size_t(x)];
        // The pixel keeps what earlier frames left there, or stays transparent if nothing was
        // drawn.
        if (index == transparent) continue;
        uint8_t* p = dst + size_t(cx) * 4;
        if (index < map->ColorCount) {
          const GifColorType& c = map->Colors[index];
          p[0] = c.Blue;
          p[1] = c.Green;
          p[2] = c.Red;
        } else {
          p[0] = p[1] = p[2] = 0;  // index past the colour table: black
        }
        p[3] = 0xFF;
      }
    }
    // Once one frame has a transparent pixel the flag stays set and later frames are not scanned.
    for (size_t i = 3; !out->has_alpha && i < canvas.size(); i += 4)
      if (canvas[i] == 0) out->has_alpha = true;
    GifImageFrame frame;
    frame.pixels = canvas;
    // GIF delays count hundredths of a second, so 7 becomes 70 ms.
    frame.delay_ms = have_gcb ? gcb.DelayTime * 10 : 0;
    out->frames.push_back(std::move(frame));

    prev_disposal = disposal;
    // The rectangle is clipped to the canvas for the background clear: on a canvas 100 wide, an
    // image at 90 with width 20 gives 90..100.
    prev_l = l < 0 ? 0 : (l > sw ? sw : l);
    prev_t = t < 0 ? 0 : (t > sh ? sh : t);
    prev_r = l + d.Width > sw ? sw : l + d.Width;
    prev_b = t + d.Height > sh ? sh : t + d.Height;
    if (prev_r < prev_l) prev_r = prev_l;
    if (prev_b < prev_t) prev_b = prev_t;
    have_gcb = false;  // a graphic control block applies to the next image only
  }
  if (out->frames.empty()) return kGifBadData;
  out->width = sw;
  out->height = sh;
  return kGifOk;
}

}  // namespace kavro::components
