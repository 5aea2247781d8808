// The layer tree: records, paths, creation, sharing, priorities and
// invalidation.
#include "graphics/layers.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "common/cp932.h"
#include "common/report.h"
#include "graphics/image.h"
#include "graphics/image_files.h"

namespace kavro::gfx {

namespace {

// Keeps a tree of named nodes whose image records are shared by reference count, and tracks which
// areas must be recomposed. Names are normalised into paths, then found or created below the root,
// each new node starting with a 1 x 1 buffer. A change raises the record's base_stamp and sends a
// rectangle from parent to parent, clipped and merged into each dirty_rect on the way. The root,
// the window screens and the compose-through-window switch sit in one static state without a lock,
// so calls must not overlap between threads.
struct LayerState {
  std::unique_ptr<LayerNode> root;
  WindowScreen windows[kWindowCount];
  bool through_window = true;
};

// Built on the first call, so it does not depend on the order in which other statics are
// initialised.
LayerState& State() {
  static LayerState state;
  return state;
}

RecordReleaseFn g_release_hooks[8] = {};

// Drops one reference and frees the record at zero. The hooks run first, while the record and its
// buffers still exist.
void ReleaseRecord(LayerRecord* rec) {
  if (!rec || --rec->ref_count > 0) return;
  for (RecordReleaseFn fn : g_release_hooks)
    if (fn) fn(rec);
  FreeGifFrames(rec);
  // Only base and derived are freed; pixels is an alias of one of them.
  FreeImage(rec->base);
  FreeImage(rec->derived);
  delete rec;
}

void ReleaseNodeRecord(LayerNode* node, void*) {
  ReleaseRecord(LayerOf(node));
  node->record = nullptr;
}

// The count starts at 1, standing for the node about to take the record; a caller that fails to
// attach it must release it.
LayerRecord* NewRecord() {
  auto* rec = new (std::nothrow) LayerRecord;
  if (!rec) {
    ReportError(kErrLayerNoMemory, 1);
    return nullptr;
  }
  rec->base = AllocImage(nullptr, 1, 1);
  if (!rec->base) {
    delete rec;
    return nullptr;
  }
  rec->pixels = rec->base;
  rec->whole_dirty = 1;  // a freshly allocated buffer is recomposed whole
  return rec;
}

// Splits path into its non-empty "/"-separated levels (CP932 aware).
std::vector<std::string_view> Levels(std::string_view path) {
  // The views point into path, so its text must outlive the result.
  std::vector<std::string_view> out;
  size_t pos = 0;
  // For "a//b" the pieces are "a", an empty one that slash > pos drops, and "b"; pos then becomes
  // 5 and ends the loop.
  while (pos <= path.size()) {
    size_t slash = Cp932Find(path, '/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > pos) out.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

// Only the one-byte space counts; the two-byte full-width space of CP932 passes.
bool HasSpace(std::string_view level) {
  for (size_t i = 0; i < level.size(); i += Cp932CharLength(level, i))
    if (level[i] == ' ') return true;
  return false;
}

bool EndsWithSlash(std::string_view s) {
  size_t last = std::string_view::npos;
  for (size_t i = 0; i < s.size(); i += Cp932CharLength(s, i)) last = i;
  return last != std::string_view::npos && s[last] == '/' && last == s.size() - 1;
}

Rect64 Translate(Rect64 r, int64_t dx, int64_t dy) {
  // The empty marker must stay unshifted, or it would no longer equal kEmptyRect and would count
  // as an area.
  if (r.empty()) return r;
  return {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
}

// Walks r (in parent's coordinates) up from node's parent to the root.
void Propagate(LayerNode* node, Rect64 r) {
  // The root has no record, which ends the walk.
  for (LayerNode* p = node->parent; p && LayerOf(p); p = p->parent) {
    r = MergeDirtyRect(LayerOf(p), r);
    // An area clipped away in one parent cannot show in any higher one.
    if (r.empty()) return;
    // Columns 10..19 in a parent at x 100 become 110..119 for the next one up.
    r = Translate(r, LayerPos(LayerOf(p)->x), LayerPos(LayerOf(p)->y));
  }
}

// Containers are descended even when hidden; the visibility test applies to leaves only.
void InvalidateLeaves(LayerNode* node) {
  ForEachChild(node, [](LayerNode* c) {
    LayerRecord* rec = LayerOf(c);
    if (c->container()) InvalidateLeaves(c);
    else if (rec && rec->visible && rec->texture_mode == 0) InvalidateLayer(c);
  });
}

}  // namespace

// Shared with the compositor: the same rules without reporting.
bool NormaliseLayerPathQuiet(std::string_view current_dir, std::string_view name, std::string* out,
                             bool* ends_with_slash, bool* bad_space) {
  std::vector<std::string_view> levels;
  bool absolute = false;
  // Tested before the single-character case: stripping only the colon from ":/" would leave "/"
  // and set ends_with_slash.
  if (name.size() >= 2 && name[0] == ':' && name[1] == '/') {
    name.remove_prefix(2);
    absolute = true;
  } else if (!name.empty() && (name[0] == '/' || name[0] == ':')) {
    name.remove_prefix(1);
    absolute = true;
  }
  if (ends_with_slash) *ends_with_slash = EndsWithSlash(name);
  if (!absolute)
    for (std::string_view l : Levels(current_dir)) {
      if (l == ".") continue;
      if (l == "..") {
        if (!levels.empty()) levels.pop_back();
        continue;
      }
      levels.push_back(l);
    }
  for (std::string_view l : Levels(name)) {
    if (l == ".") continue;
    // Going up at the root does nothing: "../../../c" from "a/b" gives "c".
    if (l == "..") {
      if (!levels.empty()) levels.pop_back();
      continue;
    }
    // Only levels of name are checked, not those of current_dir. On this return out is unchanged.
    if (HasSpace(l)) {
      if (bad_space) *bad_space = true;
      return false;
    }
    levels.push_back(l);
  }
  // The levels still view name and current_dir, so neither may point into out's own text.
  out->clear();
  for (size_t i = 0; i < levels.size(); ++i) {
    if (i) out->push_back('/');
    out->append(levels[i]);
  }
  return true;
}

LayerRecord* LayerOf(const LayerNode* node) { return node ? node->As<LayerRecord>() : nullptr; }

LayerNode* LayerRoot() {
  LayerState& s = State();
  if (!s.root) s.root = CreateObjectRoot("");
  return s.root.get();
}

void ShutdownLayerTree() {
  LayerState& s = State();
  // The children go first, so that each record passes through ReleaseNodeRecord and its hooks.
  if (s.root) ClearChildren(s.root.get(), ReleaseNodeRecord, nullptr);
  s.root.reset();
  for (auto& w : s.windows) w = WindowScreen{};
  s.through_window = true;
}

int NormaliseLayerPath(std::string_view current_dir, std::string_view name, std::string* out, bool* ends_with_slash) {
  bool bad_space = false;
  if (!NormaliseLayerPathQuiet(current_dir, name, out, ends_with_slash, &bad_space)) {
    ReportScriptError(kErrLayerNameSpace, 1);
    return -1;
  }
  return 0;
}

LayerNode* FindLayer(LayerNode* root, std::string_view path, int mode) {
  std::vector<std::string_view> levels = Levels(path);
  // A path without levels returns root itself.
  LayerNode* cur = root;
  for (size_t i = 0; cur && i < levels.size(); ++i) {
    bool last = i + 1 == levels.size();
    if (!last) cur = FindChild(cur, levels[i], NodeKind::kContainer);
    else if (mode == 1) cur = FindChildLinear(cur, levels[i], NodeKind::kContainer);
    else if (mode == 2) cur = FindChildLinear(cur, levels[i], NodeKind::kLeaf);
    else cur = FindChild(cur, levels[i], NodeKind::kAny);
  }
  return cur;
}

LayerNode* CreateLayerNode(LayerNode* parent, std::string_view path, bool container, int64_t priority) {
  std::vector<std::string_view> levels = Levels(path);
  if (!parent || levels.empty()) {
    ReportScriptError(kErrLayerNameMissing, 1);
    return nullptr;
  }
  // An existing node keeps its own priority; the argument counts only for a new one.
  if (LayerNode* same = FindByPath(parent, path, container ? NodeKind::kContainer : NodeKind::kLeaf)) return same;
  LayerRecord* rec = NewRecord();
  if (!rec) return nullptr;
  TreeStatus st{};
  LayerNode* node = CreateByPath(parent, path, container, priority, rec, &st);
  if (!node) {
    // The record was never attached, so its single reference is dropped here.
    ReleaseRecord(rec);
    if (st == TreeStatus::kPathMissing) ReportScriptError(kErrLayerPathMissing, 1);
    else ReportScriptError(kErrLayerNoMemory, 1);  // a full child index
    return nullptr;
  }
  return node;
}

int ReallocLayerImage(LayerRecord* rec, int32_t width, int32_t height) {
  FreeImage(rec->derived);
  rec->derived = nullptr;
  // base_stamp starts at 1, so 0 marks the derived buffer as not built.
  rec->derived_stamps[0] = 0;
  rec->base = AllocImage(rec->base, width, height);
  // pixels may have pointed at the derived buffer just freed or at the old base, so it is reset
  // before the failure test.
  rec->pixels = rec->base;
  ++rec->base_stamp;
  if (!rec->base) {
    rec->width = rec->height = 0;
    return -1;
  }
  rec->width = width;
  rec->height = height;
  rec->whole_dirty = 1;
  return 0;
}

LayerRecord* CreateSizedLayer(std::string_view path, int32_t width, int32_t height, int64_t priority) {
  LayerNode* node = CreateLayerNode(LayerRoot(), path, true, priority);
  if (!node) return nullptr;
  LayerRecord* rec = LayerOf(node);
  if (ReallocLayerImage(rec, width, height) != 0) return nullptr;
  InvalidateLayer(node);
  return rec;
}

// Position, size and visibility live in the record, so nodes sharing it share those too.
// InvalidateLayer still marks only the ancestors of the node it is given.
void ShareLayerRecord(LayerNode* node, LayerRecord* record) {
  if (!node || !record || node->record == record) return;
  ++record->ref_count;
  ReleaseRecord(LayerOf(node));
  node->record = record;
}

void DeleteLayerNode(LayerNode* node) {
  // The root has no parent and is refused here.
  if (!node || !node->parent) return;
  DeleteSubtree(node, ReleaseNodeRecord, nullptr);
}

void SetLayerPriority(LayerNode* node, int64_t priority) { SetNodePriority(node, priority); }

Rect64 MergeDirtyRect(LayerRecord* p, Rect64 r) {
  if (r.empty() || r.left > r.right || r.top > r.bottom) return Rect64{};
  if (p->width != 0 && p->height != 0) {
    if (r.left >= p->width || r.top >= p->height || r.right < 0 || r.bottom < 0) return Rect64{};
    r.left = std::max<int64_t>(r.left, 0);
    r.top = std::max<int64_t>(r.top, 0);
    r.right = std::min<int64_t>(r.right, p->width - 1);
    r.bottom = std::min<int64_t>(r.bottom, p->height - 1);
  }
  // A rectangle left over while dirty is 0 is replaced, not joined.
  if (!p->dirty || p->dirty_rect.empty()) {
    p->dirty_rect = r;
  } else {
    // The union is one bounding box: 10..19 and 50..59 become 10..59, with the gap included.
    p->dirty_rect.left = std::min(p->dirty_rect.left, r.left);
    p->dirty_rect.top = std::min(p->dirty_rect.top, r.top);
    p->dirty_rect.right = std::max(p->dirty_rect.right, r.right);
    p->dirty_rect.bottom = std::max(p->dirty_rect.bottom, r.bottom);
  }
  ++p->dirty_count;
  p->dirty = 1;
  // Returns the clipped r, not the union, so the caller carries only the new area upwards.
  return r;
}

void InvalidateLayer(LayerNode* node) {
  LayerRecord* rec = LayerOf(node);
  if (!rec) return;
  ++rec->base_stamp;
  const int64_t x = LayerPos(rec->x), y = LayerPos(rec->y);
  // Only the current position is used, so moving a layer needs one call before and one after the
  // move.
  Propagate(node, Rect64{x, y, x + rec->width - 1, y + rec->height - 1});
}

void InvalidateLayerArea(LayerNode* node) {
  LayerRecord* rec = LayerOf(node);
  if (!rec) return;
  // This must come before dirty_rect is read below, since the leaves merge their areas into it.
  if (State().through_window) InvalidateLeaves(node);
  ++rec->base_stamp;
  Rect64 own = rec->dirty_rect;
  if (!own.empty()) {  // a caller's rectangle: keep it within the position range too
    own = Rect64{LayerPos(own.left), LayerPos(own.top), LayerPos(own.right), LayerPos(own.bottom)};
  }
  Propagate(node, Translate(own, LayerPos(rec->x), LayerPos(rec->y)));
  if (!node->container()) {  // a leaf is never composed: its area has been handed up
    rec->dirty_rect = Rect64{};
    rec->dirty = 0;
  }
}

void AddRecordReleaseHook(RecordReleaseFn fn) {
  // Slots are never cleared, so the first empty one ends the list and a duplicate is met before
  // it.
  for (RecordReleaseFn& slot : g_release_hooks) {
    if (slot == fn) return;
    if (!slot) {
      slot = fn;
      return;
    }
  }
}

void MarkLayerPixelsChanged(LayerRecord* record) {
  if (record) ++record->base_stamp;
}

// An index out of range gives the nearest window: -1 gives 0 and 9 gives 3.
WindowScreen& WindowScreenOf(int index) { return State().windows[std::clamp(index, 0, kWindowCount - 1)]; }
void SetComposeThroughWindow(bool on) { State().through_window = on; }
bool ComposeThroughWindow() { return State().through_window; }

void ClearTransparentPixels(LayerRecord* rec) {
  if (!rec || !rec->base) return;
  uint8_t* p = rec->base;
  // The product is taken in 64 bits, so a large image does not overflow it.
  const int64_t n = int64_t{rec->width} * rec->height;
  for (int64_t i = 0; i < n; ++i, p += 4)
    if (p[3] == 0) {
      // Alpha stays 0, so the pixel remains transparent.
      p[0] = p[1] = p[2] = 0x80;
    }
  // No rectangle is marked here, so a caller that needs a redraw must also invalidate the layer.
  ++rec->base_stamp;
}

}  // namespace kavro::gfx
