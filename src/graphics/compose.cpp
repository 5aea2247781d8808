// The CPU compositor: flattens a container's children into its buffer or a
// window's screen, recomposing only dirty rectangles.
#include <algorithm>
#include <cstring>
#include <string>

#include "common/report.h"
#include "graphics/blend.h"
#include "graphics/image.h"
#include "graphics/layers.h"
#include "graphics/pixel_workers.h"

namespace kavro::gfx {

bool NormaliseLayerPathQuiet(std::string_view current_dir, std::string_view name, std::string* out,
                             bool* ends_with_slash, bool* bad_space);

namespace {

struct Target {
  uint8_t* pixels = nullptr;
  int64_t width = 0, height = 0;
};

ComposeStats g_stats;

Rect64 Translate(Rect64 r, int64_t dx, int64_t dy) {
  if (r.empty()) return r;
  return {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
}

bool IsPure(const LayerRecord* r) { return r->width == 0 || r->height == 0; }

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

void ClearDirty(LayerRecord* r) {
  r->dirty = 0;
  r->dirty_count = 0;
  r->dirty_rect = Rect64{};
}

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
      r->pixels = r->base;
      r->derived_stamps[0] = 0;
      return -1;
    }
    const int64_t n = int64_t{r->width} * r->height;
    const uint8_t* from = r->base;
    if (r->tone != 0x808080) {
      ApplyToneTable(r->derived, from, n, static_cast<uint32_t>(r->tone));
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

int ComposeNode(LayerNode* node, const Target& t, int64_t ox, int64_t oy, Rect64 td, int depth, bool to_screen,
                bool pure);

// Draws node's children into t (child (x, y) lands at (ox + x, oy + y)),
// limited to td, in target pixels.
int ComposeChildren(LayerNode* node, const Target& t, int64_t ox, int64_t oy, Rect64 td, int depth, bool to_screen,
                    bool pure) {
  td = Intersect(td, Rect64{0, 0, t.width - 1, t.height - 1});
  if (td.empty() || !t.pixels) return 0;
  LayerNode* start = node->first_child;
  if (!pure) {
    LayerNode* cover = nullptr;
    for (LayerNode* c = node->last_child; c && !cover; c = c->prev) {
      const LayerRecord* r = LayerOf(c);
      if (r && r->visible && r->blend_mode == 0 && r->opacity == 256 && !r->has_alpha &&
          (!r->mask_name[0] || r->mask_value == 256) && r->texture_mode == 0 && r->pixels &&
          Covers(AreaAt(r, ox + r->x, oy + r->y), td))
        cover = c;
    }
    if (cover) {
      for (LayerNode* c = node->first_child; c != cover; c = c->next) ++g_stats.occluded;
      start = cover;
    } else {
      PixelRow row;
      row.bytes = static_cast<int32_t>((td.right - td.left + 1) * 4);
      for (int64_t y = td.top; y <= td.bottom; ++y) {
        row.dst = t.pixels + (y * t.width + td.left) * 4;
        PixelKernels[kKernZeroFill](row);
      }
    }
  }
  for (LayerNode* c = start; c; c = c->next) {
    LayerRecord* r = LayerOf(c);
    if (!r) continue;
    const int64_t cx = ox + r->x, cy = oy + r->y;
    if (c->container()) {
      int rc;
      if (IsPure(r)) {
        rc = ComposeNode(c, t, cx, cy, td, depth + 1, to_screen, true);
      } else {
        Rect64 clip = Translate(Intersect(td, AreaAt(r, cx, cy)), -cx, -cy);
        Target own{r->base, r->width, r->height};
        rc = ComposeNode(c, own, 0, 0, clip, depth + 1, to_screen, false);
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

    const bool masked = m && r->mask_value < 256;
    const int variant = r->has_alpha ? (masked ? kVariantMaskAlpha : kVariantAlpha)
                                     : (masked ? kVariantMask : kVariantOpaque);
    int32_t weights[256];
    PixelJob job;
    job.code = r->has_alpha ? (masked ? kJobAlphaMask : kJobAlpha) : (masked ? kJobOpaqueMask : kJobOpaque);
    if (masked) {
      if (m->width != r->width || m->height != r->height) {
        ReportScriptError(kErrMaskSizeMismatch, 1, c->name.c_str(), r->width, r->height, mask_node->name.c_str(),
                          m->width, m->height);
        return -1;
      }
      BuildMaskWeights(weights, r->opacity, r->mask_value, r->mask_softness);
    }
    const int mode = (r->blend_mode >= 0 && r->blend_mode < kBlendModeCount) ? r->blend_mode : 0;
    const int64_t sx = o.left - cx, sy = o.top - cy;
    job.rows = static_cast<int32_t>(o.bottom - o.top + 1);
    const int32_t opacity = std::min<int32_t>(r->opacity, 256);
    job.kernel = BlendFor(variant, mode, opacity);
    job.proto.dst = t.pixels + (o.top * t.width + o.left) * 4;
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
    RunPixelJob(job);
    ++g_stats.drawn;
  }
  return 0;
}

// Recomposes one container when it needs it. td: for a pure group the target
// area it may draw in (target pixels); otherwise the clip in its own pixels.
int ComposeNode(LayerNode* node, const Target& t, int64_t ox, int64_t oy, Rect64 td, int depth, bool to_screen,
                bool pure) {
  LayerRecord* r = LayerOf(node);
  if (pure) {
    int rc = ComposeChildren(node, t, ox, oy, td, depth, to_screen, true);
    ClearDirty(r);
    return rc;
  }
  if (!r->dirty && !r->whole_dirty && !(to_screen && depth > 0)) return 0;
  if (!td.empty()) MergeDirtyRect(r, td);
  if (r->whole_dirty) {
    r->dirty_rect = Rect64{0, 0, r->width - 1, int64_t{r->height} - 1};
    r->whole_dirty = 0;
  }
  Rect64 area = Translate(r->dirty_rect, ox, oy);
  int rc = ComposeChildren(node, t, ox, oy, area, depth, to_screen, false);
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
        area = area.empty() ? r->dirty_rect
                            : Rect64{std::min(area.left, r->dirty_rect.left), std::min(area.top, r->dirty_rect.top),
                                     std::max(area.right, r->dirty_rect.right),
                                     std::max(area.bottom, r->dirty_rect.bottom)};
      }
      return ComposeNode(node, screen, offset_x, offset_y, Translate(area, offset_x, offset_y), 0, true, true);
    }
    return ComposeNode(node, screen, offset_x, offset_y, clip, 0, true, false);
  }
  if (IsPure(r)) {  // no buffer of its own and no screen: nothing to draw into
    ClearDirty(r);
    return 0;
  }
  Target own{r->base, r->width, r->height};
  return ComposeNode(node, own, 0, 0, clip, 0, false, false);
}

int ComposeLayerFull(LayerNode* node) {
  g_stats = ComposeStats{};
  LayerRecord* r = LayerOf(node);
  if (!r || IsPure(r)) return 0;
  r->whole_dirty = 1;
  Target own{r->base, r->width, r->height};
  return ComposeNode(node, own, 0, 0, Rect64{}, 0, false, false);
}

const ComposeStats& LastComposeStats() { return g_stats; }

}  // namespace kavro::gfx
