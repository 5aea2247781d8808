// The CPU compositor: flattens a container's children into its buffer or a
// window's screen, recomposing only dirty rectangles.
#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "common/report.h"
#include "graphics/blend.h"
#include "graphics/image.h"
#include "graphics/layers.h"
#include "graphics/pixel_workers.h"

namespace kavro::gfx {

// Brings a container's picture up to date by collecting its children's draws and running them
// together over the target rows. ComposeLayer and ComposeLayerFull choose the target and enter
// ComposeNode, which settles the area to redraw; ComposeChildren then walks the children in list
// order, recursing into nested containers, and appends one PixelJob per visible layer to a Batch
// that Flush runs. A container with its own buffer is flushed before its parent uses it, while one
// without area adds to its parent's batch. g_stats is shared by the whole walk and reset at the
// two entry points.
bool NormaliseLayerPathQuiet(std::string_view current_dir, std::string_view name, std::string* out,
                             bool* ends_with_slash, bool* bad_space);

namespace {

// A borrowed buffer, either a layer's base or a window's screen, with four bytes per pixel and
// rows packed at width * 4 bytes.
struct Target {
  uint8_t* pixels = nullptr;
  int64_t width = 0, height = 0;
};

ComposeStats g_stats;

Rect64 Translate(Rect64 r, int64_t dx, int64_t dy) {
  if (r.empty()) return r;
  return {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
}

// A record without area has no buffer to draw. As a container it is a pure group, whose children
// go straight into the caller's target.
bool IsPure(const LayerRecord* r) { return r->width == 0 || r->height == 0; }

// Edges are inclusive: left == right still holds one column of pixels, so emptiness starts at left
// > right.
Rect64 Intersect(Rect64 a, Rect64 b) {
  if (a.empty() || b.empty()) return Rect64{};
  Rect64 r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
  if (r.left > r.right || r.top > r.bottom) return Rect64{};
  return r;
}

Rect64 AreaAt(const LayerRecord* r, int64_t x, int64_t y) {
  if (IsPure(r)) return Rect64{};
  return {x, y, x + r->width - 1, y + r->height - 1};
}

bool Covers(Rect64 outer, Rect64 inner) {
  return !outer.empty() && outer.left <= inner.left && outer.top <= inner.top && outer.right >= inner.right &&
         outer.bottom >= inner.bottom;
}

// Leaves whole_dirty alone; ComposeNode resets that flag when it turns it into a rectangle.
void ClearDirty(LayerRecord* r) {
  r->dirty = 0;
  r->dirty_count = 0;
  r->dirty_rect = Rect64{};
}

// Gives null when no mask is named, the path can't be normalised, or the layer found has no pixels
// to read.
LayerNode* FindMask(const LayerRecord* r) {
  if (!r->mask_name[0]) return nullptr;
  std::string path;
  bool bad = false;
  if (!NormaliseLayerPathQuiet("", r->mask_name, &path, nullptr, &bad)) return nullptr;
  LayerNode* m = FindLayer(LayerRoot(), path, 0);
  return (m && LayerOf(m) && LayerOf(m)->pixels) ? m : nullptr;
}

// Picks the buffer drawn for r, rebuilding the derived buffer when the base
// pixels, the tone or the saturation changed since it was built.
int PixelsToDraw(LayerRecord* r) {
  if (r->tone == 0x808080 && r->saturation == 128) {
    r->pixels = r->base;
    return 0;
  }
  if (!r->derived || r->derived_stamps[0] != r->base_stamp || r->derived_stamps[1] != r->tone ||
      r->derived_saturation != r->saturation) {
    r->derived = AllocImage(r->derived, r->width, r->height);
    if (!r->derived) {
      // Falls back to the base so that pixels doesn't point at a lost buffer. The -1 makes
      // ComposeChildren stop.
      r->pixels = r->base;
      r->derived_stamps[0] = 0;
      return -1;
    }
    const int64_t n = int64_t{r->width} * r->height;
    const uint8_t* from = r->base;
    if (r->tone != 0x808080) {
      ApplyToneTable(r->derived, from, n, static_cast<uint32_t>(r->tone));
      // Saturation works on the toned result, so when both are set it reads and writes the derived
      // buffer in place.
      from = r->derived;
    }
    if (r->saturation != 128) ApplySaturation(r->derived, from, n, r->saturation);
    r->derived_stamps[0] = r->base_stamp;
    r->derived_stamps[1] = r->tone;
    r->derived_saturation = r->saturation;
    ++g_stats.derived_builds;
  }
  r->pixels = r->derived;
  return 0;
}

// The draws into one target, collected and then run as one banded job: each
// worker walks its rows in small chunks and applies every draw, in order, to
// a chunk before moving on, so the target rows stay in cache across layers.
// Per row the kernels run in the same order as one job per draw would, so
// the pixels are the same.
struct Batch {
  std::vector<PixelJob> jobs;
  std::vector<int64_t> tops;  // target row of each job's first row
  // A deque, because jobs keep raw pointers to these arrays and adding another at the end must not
  // move the earlier ones.
  std::deque<std::array<int32_t, 256>> weights;
  int64_t top = 0;
  int32_t chunk = 1;
};

// first and end count from the job's own first row. The row is a local copy since several workers
// may read the same job, and a null src or mask, as in the clearing job, is left null.
void RunJobRows(const PixelJob& job, int64_t first, int64_t end) {
  PixelRow row = job.proto;
  row.dst = job.proto.dst + job.dst_stride * first;
  if (row.src) row.src = job.proto.src + job.src_stride * first;
  if (row.mask) row.mask = job.proto.mask + job.mask_stride * first;
  for (int64_t y = first; y < end; ++y) {
    job.kernel(row);
    row.dst += job.dst_stride;
    if (row.src) row.src += job.src_stride;
    if (row.mask) row.mask += job.mask_stride;
  }
}

void RunBatch(const PixelJob& all, int32_t first, int32_t end) {
  const Batch& b = *static_cast<const Batch*>(all.user);
  const int64_t y0 = b.top + first, y1 = b.top + end;
  for (int64_t cy = y0; cy < y1; cy += b.chunk) {
    const int64_t ce = std::min<int64_t>(y1, cy + b.chunk);
    for (size_t j = 0; j < b.jobs.size(); ++j) {
      const int64_t jt = b.tops[j], je = jt + b.jobs[j].rows;
      // Cuts the chunk to the rows this job has. A job starting at row 10 with 20 rows, met by the
      // chunk 8 to 16, runs its own rows 0 to 6, end excluded.
      const int64_t s = std::max(cy, jt), e = std::min(ce, je);
      if (s < e) RunJobRows(b.jobs[j], s - jt, e - jt);
    }
  }
}

void Flush(Batch& b) {
  if (b.jobs.empty()) return;
  int64_t top = b.tops[0], bottom = b.tops[0] + b.jobs[0].rows;
  int32_t widest = 4;
  for (size_t j = 0; j < b.jobs.size(); ++j) {
    top = std::min(top, b.tops[j]);
    bottom = std::max(bottom, b.tops[j] + b.jobs[j].rows);
    widest = std::max(widest, b.jobs[j].proto.bytes);
  }
  b.top = top;
  // Aims at about 32768 bytes of target per chunk: rows of 1024 pixels take 4096 bytes, so 8 rows.
  // widest starts at 4 to keep the divisor above zero, and very wide rows still get one row per
  // chunk.
  b.chunk = std::max<int32_t>(1, 32768 / widest);
  PixelJob all;
  all.code = b.jobs.size() == 1 ? b.jobs[0].code : 0;
  all.rows = static_cast<int32_t>(bottom - top);
  all.run = RunBatch;
  all.user = &b;
  RunPixelJob(all);
  // The lists may be emptied only after RunPixelJob returns, because RunBatch reads them through
  // all.user.
  b.jobs.clear();
  b.tops.clear();
  b.weights.clear();
}

int ComposeNode(LayerNode* node, const Target& t, int64_t ox, int64_t oy, Rect64 td, int depth, bool to_screen,
                bool pure, Batch* batch);

// Draws node's children into t (child (x, y) lands at (ox + x, oy + y)),
// limited to td, in target pixels.
int ComposeChildren(LayerNode* node, const Target& t, int64_t ox, int64_t oy, Rect64 td, int depth, bool to_screen,
                    bool pure, Batch& batch) {
  td = Intersect(td, Rect64{0, 0, t.width - 1, t.height - 1});
  if (td.empty() || !t.pixels) return 0;
  LayerNode* start = node->first_child;
  if (!pure) {
    LayerNode* cover = nullptr;
    // Looks from the topmost child down for an opaque, unmasked, normal-mode layer that fills td.
    // What lies under it can't show, so those draws and the clearing are both skipped. Containers
    // skipped this way keep their dirty state for a later pass.
    for (LayerNode* c = node->last_child; c && !cover; c = c->prev) {
      const LayerRecord* r = LayerOf(c);
      if (r && r->visible && r->blend_mode == 0 && r->opacity == 256 && !r->has_alpha &&
          (!r->mask_name[0] || r->mask_value == 256) && r->texture_mode == 0 && r->pixels &&
          Covers(AreaAt(r, ox + LayerPos(r->x), oy + LayerPos(r->y)), td))
        cover = c;
    }
    if (cover) {
      for (LayerNode* c = node->first_child; c != cover; c = c->next) ++g_stats.occluded;
      start = cover;
    } else {
      // Nothing covers the area, so old pixels must be zeroed first. This job goes in ahead of the
      // draws because jobs run in list order. A pure group skips it, as it would wipe what the
      // caller's target already holds.
      PixelJob clear;
      clear.rows = static_cast<int32_t>(td.bottom - td.top + 1);
      clear.kernel = PixelKernels[kKernZeroFill];
      clear.proto.dst = t.pixels + (td.top * t.width + td.left) * 4;
      clear.proto.bytes = static_cast<int32_t>((td.right - td.left + 1) * 4);
      clear.dst_stride = t.width * 4;
      batch.jobs.push_back(clear);
      batch.tops.push_back(td.top);
    }
  }
  for (LayerNode* c = start; c; c = c->next) {
    LayerRecord* r = LayerOf(c);
    if (!r) continue;
    const int64_t cx = ox + LayerPos(r->x), cy = oy + LayerPos(r->y);
    if (c->container()) {
      int rc;
      if (IsPure(r)) {
        // Same target, same area and same batch, with the child's position as the new origin, so
        // its layers keep their place in the drawing order.
        rc = ComposeNode(c, t, cx, cy, td, depth + 1, to_screen, true, &batch);
      } else {
        // The clip moves into the child's own pixels: with cx = 100, a target column of 120
        // becomes 20. Passing no batch makes the child flush before returning, so its buffer is
        // finished when PixelsToDraw reads it below.
        Rect64 clip = Translate(Intersect(td, AreaAt(r, cx, cy)), -cx, -cy);
        Target own{r->base, r->width, r->height};
        rc = ComposeNode(c, own, 0, 0, clip, depth + 1, to_screen, false, nullptr);
      }
      if (rc != 0) return rc;
    }
    if (!r->visible || r->opacity <= 0 || (r->mask_name[0] && r->mask_value == 0) || r->texture_mode != 0) continue;
    if (IsPure(r) || !r->base) continue;
    Rect64 o = Intersect(AreaAt(r, cx, cy), td);
    if (o.empty()) continue;

    LayerNode* mask_node = FindMask(r);
    LayerRecord* m = LayerOf(mask_node);
    if (PixelsToDraw(r) != 0) return -1;

    // A mask value of 256 or more lets everything through, so the mask is dropped and the cheaper
    // unmasked variant serves.
    const bool masked = m && r->mask_value < 256;
    const int variant = r->has_alpha ? (masked ? kVariantMaskAlpha : kVariantAlpha)
                                     : (masked ? kVariantMask : kVariantOpaque);
    const int32_t* weights = nullptr;
    PixelJob job;
    job.code = r->has_alpha ? (masked ? kJobAlphaMask : kJobAlpha) : (masked ? kJobOpaqueMask : kJobOpaque);
    if (masked) {
      // The mask is read at the same sx, sy offset as the source, which works only when both
      // images have the same size.
      if (m->width != r->width || m->height != r->height) {
        ReportScriptError(kErrMaskSizeMismatch, 1, c->name.c_str(), r->width, r->height, mask_node->name.c_str(),
                          m->width, m->height);
        return -1;
      }
      batch.weights.emplace_back();
      BuildMaskWeights(batch.weights.back().data(), r->opacity, r->mask_value, r->mask_softness);
      weights = batch.weights.back().data();
    }
    const int mode = (r->blend_mode >= 0 && r->blend_mode < kBlendModeCount) ? r->blend_mode : 0;
    const int64_t sx = o.left - cx, sy = o.top - cy;
    job.rows = static_cast<int32_t>(o.bottom - o.top + 1);
    const int32_t opacity = std::min<int32_t>(r->opacity, 256);
    job.kernel = BlendFor(variant, mode, opacity);
    job.proto.dst = t.pixels + (o.top * t.width + o.left) * 4;
    // Uses r->pixels, not base, so PixelsToDraw must already have chosen between the base and the
    // derived buffer.
    job.proto.src = r->pixels + (sy * r->width + sx) * 4;
    job.proto.mask = masked ? m->pixels + (sy * m->width + sx) * 4 : nullptr;
    job.proto.weights = masked ? weights : nullptr;
    job.proto.bytes = static_cast<int32_t>((o.right - o.left + 1) * 4);
    job.proto.opacity = opacity;
    job.proto.mask_value = r->mask_value;
    job.proto.softness = r->mask_softness;
    job.dst_stride = t.width * 4;
    job.src_stride = int64_t{r->width} * 4;
    job.mask_stride = masked ? int64_t{m->width} * 4 : 0;
    batch.jobs.push_back(job);
    batch.tops.push_back(o.top);
    ++g_stats.drawn;
  }
  return 0;
}

// Recomposes one container when it needs it. td: for a pure group the target
// area it may draw in (target pixels); otherwise the clip in its own pixels.
int ComposeNode(LayerNode* node, const Target& t, int64_t ox, int64_t oy, Rect64 td, int depth, bool to_screen,
                bool pure, Batch* outer) {
  LayerRecord* r = LayerOf(node);
  if (pure) {  // draws into the caller's target, in the caller's batch
    Batch own;
    Batch& b = outer ? *outer : own;
    int rc = ComposeChildren(node, t, ox, oy, td, depth, to_screen, true, b);
    if (!outer) Flush(own);
    ClearDirty(r);
    return rc;
  }
  // A clean container is left as it is, except when nested in a walk towards a window, where it is
  // redrawn within the clip it was given.
  if (!r->dirty && !r->whole_dirty && !(to_screen && depth > 0)) return 0;
  // The clip joins whatever was already dirty, in the container's own pixels. whole_dirty then
  // overrides both with the full area.
  if (!td.empty()) MergeDirtyRect(r, td);
  if (r->whole_dirty) {
    r->dirty_rect = Rect64{0, 0, r->width - 1, int64_t{r->height} - 1};
    r->whole_dirty = 0;
  }
  Rect64 area = Translate(r->dirty_rect, ox, oy);
  Batch batch;
  int rc = ComposeChildren(node, t, ox, oy, area, depth, to_screen, false, batch);
  Flush(batch);  // also after an error: what was collected had been drawn
  // The new stamp tells PixelsToDraw that a toned or saturated copy is stale. When drawing went to
  // a window the base didn't change, so the stamp stays.
  if (t.pixels == r->base) ++r->base_stamp;
  ClearDirty(r);
  return rc;
}

}  // namespace

int ComposeLayer(LayerNode* node, int window, int64_t offset_x, int64_t offset_y, Rect64 clip) {
  g_stats = ComposeStats{};
  LayerRecord* r = LayerOf(node);
  if (!r) return 0;
  if (window >= 0 && window < kWindowCount && ComposeThroughWindow()) {
    const WindowScreen& w = WindowScreenOf(window);
    if (!w.root || !w.pixels) return 0;
    Target screen{w.pixels, w.width, w.height};
    if (IsPure(r)) {
      Rect64 area = clip;
      if (r->dirty && !r->dirty_rect.empty()) {
        // Takes the bounding box of the clip and the dirty area. A pure group expects its area in
        // target pixels, hence the shift by the offsets in the call below; the other path passes
        // its clip unshifted and ComposeNode shifts it.
        area = area.empty() ? r->dirty_rect
                            : Rect64{std::min(area.left, r->dirty_rect.left), std::min(area.top, r->dirty_rect.top),
                                     std::max(area.right, r->dirty_rect.right),
                                     std::max(area.bottom, r->dirty_rect.bottom)};
      }
      return ComposeNode(node, screen, offset_x, offset_y, Translate(area, offset_x, offset_y), 0, true, true, nullptr);
    }
    return ComposeNode(node, screen, offset_x, offset_y, clip, 0, true, false, nullptr);
  }
  if (IsPure(r)) {  // no buffer of its own and no screen: nothing to draw into
    ClearDirty(r);
    return 0;
  }
  Target own{r->base, r->width, r->height};
  return ComposeNode(node, own, 0, 0, clip, 0, false, false, nullptr);
}

// Forces a full redraw of this container. Nested containers with their own buffers are still
// redrawn only if they are dirty themselves.
int ComposeLayerFull(LayerNode* node) {
  g_stats = ComposeStats{};
  LayerRecord* r = LayerOf(node);
  if (!r || IsPure(r)) return 0;
  r->whole_dirty = 1;
  Target own{r->base, r->width, r->height};
  return ComposeNode(node, own, 0, 0, Rect64{}, 0, false, false, nullptr);
}

// Refers to the live counters, so the next ComposeLayer or ComposeLayerFull call overwrites what
// the caller sees.
const ComposeStats& LastComposeStats() { return g_stats; }

}  // namespace kavro::gfx
