// The layer side of the image filters: work buffers, installing results,
// the layer-to-layer operations and the copies.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/report.h"
#include "graphics/blend.h"
#include "graphics/filters.h"
#include "graphics/image.h"
#include "graphics/layer_commands.h"
#include "graphics/pixel_workers.h"

namespace kavro::gfx {

namespace {

// "リサイズ後のサイズが不正です。"
constexpr char kBadResizeText[] =
    "\x83\x8a\x83\x54\x83\x43\x83\x59\x8c\xe3\x82\xcc\x83\x54\x83\x43\x83\x59\x82\xaa\x95\x73\x90\xb3\x82\xc5"
    "\x82\xb7\x81\x42";

// Replaces the layer's image by buf (w x h), handing both areas up.
void InstallImage(LayerNode* node, uint8_t* buf, int32_t w, int32_t h) {
  LayerRecord* r = LayerOf(node);
  // Has to run while the record still has its old size, or the area the old image covered would
  // not be reported. The call at the end reports the new size.
  InvalidateLayer(node);
  FreeImage(r->derived);
  r->derived = nullptr;
  r->derived_stamps[0] = 0;
  // The old pixels are gone from here on, so callers must have finished reading them, which
  // matters when the source shares this record. buf now belongs to the layer.
  FreeImage(r->base);
  r->base = r->pixels = buf;
  r->width = w;
  r->height = h;
  r->whole_dirty = 1;
  MarkLayerPixelsChanged(r);
  InvalidateLayer(node);
}

// For pixels edited in place. If the size changes too, the caller must invalidate the old area
// beforehand, as ResizeLayer and RotateLayer do.
void PixelsChanged(LayerNode* node) {
  MarkLayerPixelsChanged(LayerOf(node));
  InvalidateLayer(node);
}

// Two different nodes can carry the same record, so comparing the nodes alone would miss a
// destination that is also the source.
bool Shares(LayerNode* a, LayerNode* b) { return a == b || LayerOf(a) == LayerOf(b); }

// A private copy of a record's pixels, for operations whose destination is
// the source (results must not depend on which band ran first).
std::vector<uint8_t> Snapshot(const LayerRecord* r) {
  // The vector starts zeroed, so a record without a base yields blank pixels of the right size.
  std::vector<uint8_t> v(size_t(ImageBytes(r->width, r->height)));
  if (r->base) std::memcpy(v.data(), r->base, v.size());
  return v;
}

// dx, dy is the corner in the destination and sx, sy the matching corner in the source. A width of
// 0 means they don't meet.
struct Overlap {
  int32_t dx = 0, dy = 0, sx = 0, sy = 0, w = 0, h = 0;
};
// Source of sw x sh placed at (x, y) in a destination of dw x dh.
Overlap Place(int64_t x, int64_t y, int32_t sw, int32_t sh, int32_t dw, int32_t dh) {
  // Unlike IRect, the right and bottom edges here are exclusive. A source 100 wide at x = -10 in a
  // destination 50 wide gives l = 0 and r = 50, so sx = 10 and w = 50. The 64-bit sums leave room
  // for positions far outside the image.
  const int64_t l = std::max<int64_t>(0, x), t = std::max<int64_t>(0, y);
  const int64_t r = std::min<int64_t>(dw, x + sw), b = std::min<int64_t>(dh, y + sh);
  if (r <= l || b <= t) return {};
  return {int32_t(l), int32_t(t), int32_t(l - x), int32_t(t - y), int32_t(r - l), int32_t(b - t)};
}

// Size, pixel buffers, dirty state, has_alpha and texture_mode are not copied; those have to
// follow the image that is installed.
void CopyProperties(LayerRecord* d, const LayerRecord* s) {
  std::memcpy(d->mask_name, s->mask_name, sizeof d->mask_name);
  d->script_a = s->script_a;
  d->script_b = s->script_b;
  d->x = s->x;
  d->y = s->y;
  d->saturation = s->saturation;
  d->tone = s->tone;
  d->opacity = s->opacity;
  d->mask_value = s->mask_value;
  d->mask_softness = s->mask_softness;
  d->blend_mode = s->blend_mode;
  d->visible = s->visible;
  d->draw_flag = s->draw_flag;
  d->x100 = s->x100;
  d->y100 = s->y100;
  d->scale_x = s->scale_x;
  d->scale_y = s->scale_y;
  d->centre_x = s->centre_x;
  d->centre_y = s->centre_y;
  std::memcpy(d->gpu_params, s->gpu_params, sizeof d->gpu_params);
  std::memcpy(d->rotation, s->rotation, sizeof d->rotation);
  d->gpu_saturation = s->gpu_saturation;
  d->gpu_tone = s->gpu_tone;
  d->gpu_switch = s->gpu_switch;
  std::memcpy(d->gpu_name, s->gpu_name, sizeof d->gpu_name);
  d->gpu_level = s->gpu_level;
}

// Runs kernel over the overlap rows, dst rows from dst_px and src rows from src_px.
void OverlapJob(RowKernel kernel, const Overlap& o, uint8_t* dst_px, int32_t dw, const uint8_t* src_px, int32_t sw,
                int32_t opacity, int32_t opacity2) {
  PixelJob job;
  job.code = 103;
  job.rows = o.h;
  job.kernel = kernel;
  job.proto.dst = dst_px + (int64_t{o.dy} * dw + o.dx) * 4;
  job.proto.src = src_px + (int64_t{o.sy} * sw + o.sx) * 4;
  job.proto.bytes = o.w * 4;
  job.proto.opacity = opacity;
  job.proto.opacity2 = opacity2;
  job.dst_stride = int64_t{dw} * 4;
  job.src_stride = int64_t{sw} * 4;
  RunPixelJob(job);
}

}  // namespace

// Runs filter code on rect of the source and gives the result to dest. Codes 8 and 9 are the
// copies used by CopyLayer, with and without properties. A rectangle that misses the source leaves
// dest as it was and still counts as success.
int PasteLayer(int code, LayerNode* dest, LayerNode* source, IRect rect, const FilterParams& p) {
  LayerRecord* s = LayerOf(source);
  LayerRecord* d = LayerOf(dest);
  if (!s || !d || !s->base) return 0;
  rect.left = std::max(rect.left, 0);
  rect.top = std::max(rect.top, 0);
  // The rectangle's edges are inclusive, so the last valid column is width - 1.
  rect.right = std::min(rect.right, s->width - 1);
  rect.bottom = std::min(rect.bottom, s->height - 1);
  if (rect.empty()) return 0;
  const bool same = Shares(dest, source);
  if ((code == 8 || code == 9) && s->texture_mode == 2 && LayerHooks().move_textures)
    LayerHooks().move_textures(s, d);
  if (same && FilterWorksInPlace(code)) {  // per-pixel codes: no pixel reads another
    s->has_alpha = static_cast<int8_t>(ApplyInPlaceFilter(code, s->base, s->width, s->height, rect, s->has_alpha != 0, p));
    PixelsChanged(source);
    return 0;
  }
  // Some codes return the full image with just rect altered, so the buffer starts as a copy of the
  // source. Others return an image the size of rect.
  const bool keep = FilterKeepsWholeImage(code);
  const int32_t ww = keep ? s->width : rect.width(), wh = keep ? s->height : rect.height();
  uint8_t* buf = AllocImage(nullptr, ww, wh);
  if (!buf) return -1;
  if (keep) std::memcpy(buf, s->base, size_t(ww) * wh * 4);
  const std::vector<uint8_t> copy = same ? Snapshot(s) : std::vector<uint8_t>{};
  const uint8_t* from = same ? copy.data() : s->base;
  const int has = FilterPixels(code, from, s->width, s->height, rect, s->has_alpha != 0, buf, p);
  if (code == 8 && !same) CopyProperties(d, s);
  InstallImage(dest, buf, ww, wh);
  // A negative result from FilterPixels means it has no say on alpha, so the source's flag carries
  // over.
  d->has_alpha = static_cast<int8_t>(has < 0 ? s->has_alpha : has);
  return 0;
}

int ResizeLayer(LayerNode* dest, LayerNode* source, const ResizeRequest& q) {
  LayerRecord* s = LayerOf(source);
  LayerRecord* d = LayerOf(dest);
  if (!s || !d || !s->base) return 0;
  int64_t w = 0, h = 0;
  ResizeTargetSize(q, &w, &h);
  // The height limit is checked before the casts below, which would otherwise cut a 64-bit value
  // down to 32 bits.
  if (w <= 0 || h <= 0 || h > (int64_t{1} << 30)) {
    ShowMessageBox("", "%s", kBadResizeText);
    return -1;
  }
  if (w > kMaxImageWidth) {
    AllocImage(nullptr, static_cast<int32_t>(std::min<int64_t>(w, INT32_MAX)), static_cast<int32_t>(h));
    return -1;
  }
  // Computed aside even in place: the result must not read what it wrote.
  uint8_t* buf = AllocImage(nullptr, static_cast<int32_t>(w), static_cast<int32_t>(h));
  if (!buf) return -1;
  ResizePixels(s->base, s->width, s->height, q, buf, static_cast<int32_t>(w), static_cast<int32_t>(h));
  // Read before the result is installed, since source and dest may be the same record.
  const int8_t alpha = s->has_alpha;
  // When both sides shrink, the existing buffer is large enough, so the rows are packed into its
  // start and the temporary is released: 200 x 100 down to 100 x 50 uses a quarter of it. If
  // either side stays equal or grows, the new buffer is installed instead.
  if (q.in_place && Shares(dest, source) && w < d->width && h < d->height) {
    // Invalidated before width and height change so that the larger old area gets redrawn.
    InvalidateLayer(dest);
    std::memcpy(d->base, buf, size_t(w) * h * 4);
    FreeImage(buf);
    d->width = static_cast<int32_t>(w);
    d->height = static_cast<int32_t>(h);
    d->whole_dirty = 1;
    PixelsChanged(dest);
  } else {
    InstallImage(dest, buf, static_cast<int32_t>(w), static_cast<int32_t>(h));
  }
  d->has_alpha = alpha;
  return 0;
}

int RotateLayer(LayerNode* dest, LayerNode* source, int64_t angle, uint8_t fill_byte) {
  LayerRecord* s = LayerOf(source);
  LayerRecord* d = LayerOf(dest);
  if (!s || !d || !s->base) return 0;
  const int32_t w = s->width, h = s->height;
  // The result has the source's size, and rows are packed, so a buffer with the same pixel count
  // will do whatever its shape: 200 x 100 fits where 100 x 200 was. A shared record is excluded
  // because rotation would read pixels it had already overwritten.
  if (!Shares(dest, source) && d->base && int64_t{d->width} * d->height == int64_t{w} * h) {
    InvalidateLayer(dest);
    RotatePixels(s->base, w, h, angle, fill_byte, d->base);
    d->width = w;
    d->height = h;
    d->has_alpha = s->has_alpha;
    d->whole_dirty = 1;
    PixelsChanged(dest);
    return 0;
  }
  uint8_t* buf = AllocImage(nullptr, w, h);
  if (!buf) return -1;
  RotatePixels(s->base, w, h, angle, fill_byte, buf);
  const int8_t alpha = s->has_alpha;
  InstallImage(dest, buf, w, h);
  d->has_alpha = alpha;
  return 0;
}

// Draws the source over dest at (x, y). Without fade, the source's opacity alone picks the kernel,
// and zero or less draws nothing; with fade, the destination's opacity goes to the kernel first
// and the source's second. dest is marked as having alpha even when the two don't meet.
int DrawLayerInto(LayerNode* dest, LayerNode* source, int64_t x, int64_t y, bool fade) {
  LayerRecord* s = LayerOf(source);
  LayerRecord* d = LayerOf(dest);
  if (!s || !d || !s->base || !d->base) return 0;
  const Overlap o = Place(x, y, s->width, s->height, d->width, d->height);
  d->has_alpha = 1;
  if (o.w <= 0) return 0;
  // Drawing a layer into itself reads from a snapshot; otherwise the vector stays empty, which the
  // next line uses to choose the source's own buffer.
  const std::vector<uint8_t> copy = Shares(dest, source) ? Snapshot(s) : std::vector<uint8_t>{};
  const uint8_t* from = copy.empty() ? s->base : copy.data();
  if (!fade) {
    if (s->opacity <= 0) return 0;
    if (s->opacity >= 256) OverlapJob(PixelKernels[kKernOver], o, d->base, d->width, from, s->width, 256, 256);
    else OverlapJob(PixelKernels[kKernOverOpacity], o, d->base, d->width, from, s->width, s->opacity, 256);
  } else if (s->opacity >= 256) {
    OverlapJob(PixelKernels[kKernOverFade], o, d->base, d->width, from, s->width, d->opacity, 256);
  } else {
    OverlapJob(PixelKernels[kKernOverFadeOpacity], o, d->base, d->width, from, s->width, d->opacity, s->opacity);
  }
  PixelsChanged(dest);
  return 0;
}

// Writes a's pixels into dest, then blends b's over them by level. The area is limited to the size
// a and b have in common, placed at (x, y).
int MixLayers(LayerNode* dest, LayerNode* a, LayerNode* b, int64_t x, int64_t y, int64_t level) {
  LayerRecord* ra = LayerOf(a);
  LayerRecord* rb = LayerOf(b);
  LayerRecord* d = LayerOf(dest);
  if (!ra || !rb || !d || !ra->base || !rb->base || !d->base) return 0;
  const int32_t w = std::min(ra->width, rb->width), h = std::min(ra->height, rb->height);
  const Overlap o = Place(x, y, w, h, d->width, d->height);
  d->has_alpha = 1;
  if (o.w <= 0) return 0;
  const std::vector<uint8_t> ca = Shares(dest, a) ? Snapshot(ra) : std::vector<uint8_t>{};
  // Both snapshots must be taken before the row copy below, which would overwrite b's pixels if b
  // shares dest's record.
  const std::vector<uint8_t> cb = Shares(dest, b) ? Snapshot(rb) : std::vector<uint8_t>{};
  const uint8_t* pa = ca.empty() ? ra->base : ca.data();
  const uint8_t* pb = cb.empty() ? rb->base : cb.data();
  // Maps level to a weight from 0 to 256: -1 or less gives 0, 127 gives 128, and 255 or more gives
  // 256, where a plain copy of b replaces the blend.
  const int32_t weight = static_cast<int32_t>(std::clamp<int64_t>(level, -1, 255) + 1);
  for (int32_t j = 0; j < o.h; ++j)
    std::memcpy(d->base + (int64_t{o.dy + j} * d->width + o.dx) * 4, pa + (int64_t{o.sy + j} * ra->width + o.sx) * 4,
                size_t(o.w) * 4);
  // pb's rows are read with ra's overlap origin but rb's stride.
  PixelJob job;
  job.code = 101;
  job.rows = o.h;
  job.kernel = weight >= 256 ? PixelKernels[kKernCopy] : PixelKernels[kKernLerp];
  job.proto.dst = d->base + (int64_t{o.dy} * d->width + o.dx) * 4;
  job.proto.src = pb + (int64_t{o.sy} * rb->width + o.sx) * 4;
  job.proto.bytes = o.w * 4;
  job.proto.opacity = weight;
  job.dst_stride = int64_t{d->width} * 4;
  job.src_stride = int64_t{rb->width} * 4;
  RunPixelJob(job);
  PixelsChanged(dest);
  return 0;
}

// Compares the four bytes of each overlapping pixel, alpha included. With keep_equal the matching
// pixels stay and the rest are zeroed; without it the matches are zeroed and the rest take the
// source's value. Pixels outside the overlap are untouched.
int CompareLayers(LayerNode* dest, LayerNode* source, int64_t x, int64_t y, bool keep_equal) {
  LayerRecord* s = LayerOf(source);
  LayerRecord* d = LayerOf(dest);
  if (!s || !d || !s->base || !d->base) return 0;
  const Overlap o = Place(x, y, s->width, s->height, d->width, d->height);
  d->has_alpha = 1;
  if (o.w <= 0 || Shares(dest, source)) {
    // With keep_equal a layer compared with itself needs no change, so only the other case has
    // work to do.
    if (Shares(dest, source) && !keep_equal) {  // every pixel equals itself
      std::memset(d->base, 0, size_t(d->width) * d->height * 4);
      PixelsChanged(dest);
    }
    return 0;
  }
  for (int32_t j = 0; j < o.h; ++j) {
    uint8_t* dp = d->base + (int64_t{o.dy + j} * d->width + o.dx) * 4;
    const uint8_t* sp = s->base + (int64_t{o.sy + j} * s->width + o.sx) * 4;
    for (int32_t i = 0; i < o.w; ++i, dp += 4, sp += 4) {
      const bool equal = std::memcmp(dp, sp, 4) == 0;
      if (keep_equal) {
        if (!equal) std::memset(dp, 0, 4);
      } else {
        if (equal) std::memset(dp, 0, 4);
        else std::memcpy(dp, sp, 4);
      }
    }
  }
  PixelsChanged(dest);
  return 0;
}

// Finds the rectangle worth keeping and crops to it through PasteLayer's code 9, so dest takes the
// rectangle's size but keeps its own properties.
int TrimLayer(LayerNode* dest, LayerNode* source, int64_t threshold, int64_t edges) {
  LayerRecord* s = LayerOf(source);
  if (!s || !s->base || !LayerOf(dest)) return 0;
  const IRect r = TrimRect(s->base, s->width, s->height, threshold, edges);
  if (r.empty()) return 0;  // nothing above the threshold: unchanged
  return PasteLayer(9, dest, source, r, FilterParams{});
}

// Code 8 brings the properties along, though PasteLayer leaves them out when both nodes share a
// record, as there is nothing to transfer.
int CopyLayer(LayerNode* dest, LayerNode* source, IRect rect, bool with_properties) {
  return PasteLayer(with_properties ? 8 : 9, dest, source, rect, FilterParams{});
}

int CaptureLayerCpu(LayerNode* dest, LayerNode* source) {
  LayerRecord* s = LayerOf(source);
  if (!s || !LayerOf(dest)) return 0;
  // The picture takes window 0's size, or the source's own when that window has no usable one.
  int32_t w = WindowScreenOf(0).width, h = WindowScreenOf(0).height;
  if (w <= 0 || h <= 0) w = s->width, h = s->height;
  // A container's pixels may be out of date, so it is flattened before they are read.
  if (source->container() && ComposeLayerFull(source) != 0) return -1;
  uint8_t* buf = AllocImage(nullptr, w, h);
  if (!buf) return -1;
  if (s->pixels) {
    // The layer lands at its own position, and parts beyond the window's edges are cut off. At x =
    // -20 in a 640-wide picture, drawing begins with source column 20. The opacity passed is 256,
    // so the layer's own opacity plays no part.
    const Overlap o = Place(s->x, s->y, s->width, s->height, w, h);
    if (o.w > 0)
      OverlapJob(s->has_alpha ? PixelKernels[kKernOver] : PixelKernels[kKernCopy], o, buf, w, s->pixels, s->width, 256,
                 256);
  }
  // Installed after the drawing because dest may be the source, whose old pixels are freed here.
  InstallImage(dest, buf, w, h);
  LayerOf(dest)->has_alpha = 1;
  return 0;
}

}  // namespace kavro::gfx
