// Layers: named nodes of the layer tree (common/object_tree.h), each referring
// to a reference-counted LayerRecord that holds the image buffer and the
// drawing properties, and the CPU compositor that flattens a container's
// children into its buffer (or into a window's screen).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "common/object_tree.h"
#include "error_ids.h"

namespace kavro::gfx {

using LayerNode = kavro::ObjectNode;

constexpr int32_t kErrLayerNoMemory = err::kErrOutOfMemory;           // 100010
constexpr int32_t kErrLayerNameMissing = err::kErrNodeNameMissing;    // 900020
constexpr int32_t kErrLayerPathMissing = err::kErrObjectPathMissing;  // 100230
constexpr int32_t kErrLayerNameSpace = err::kErrNameHasSpace;         // 100242
constexpr int32_t kErrMaskSizeMismatch = err::kErrMaskSizeMismatch;   // 100310

constexpr int64_t kEmptyRect = -999999999;  // all four fields: no area
constexpr int kLayerNameBytes = 261;

struct Rect64 {
  int64_t left = kEmptyRect, top = kEmptyRect, right = kEmptyRect, bottom = kEmptyRect;  // inclusive
  bool empty() const { return left == kEmptyRect && top == kEmptyRect && right == kEmptyRect && bottom == kEmptyRect; }
};

// One layer's state; fields in the engine's declaration order, defaults as
// CreateLayerRecord sets them.
struct LayerRecord {
  int32_t dirty_count = 0;      // invalidations merged since the last composition
  int64_t ref_count = 1;        // nodes sharing this record
  int8_t dirty = 0;             // dirty_rect holds an area to recompose
  int8_t whole_dirty = 0;       // the next composition redoes the whole buffer
  Rect64 dirty_rect;            // in the layer's own pixels
  char mask_name[kLayerNameBytes] = {};  // layer whose pixels are this layer's mask; "" none
  int64_t script_a = 0, script_b = 0;
  int64_t x = 0, y = 0;         // top-left in the parent's pixels
  int32_t saturation = 128;     // 128 unchanged
  int32_t tone = 0x808080;      // 0x808080 unchanged
  int32_t width = 1, height = 1;
  int16_t opacity = 256;
  int16_t mask_value = 256;     // 256 shows the layer fully, 0 hides it
  int16_t mask_softness = 0;    // 256 hard threshold
  int8_t has_alpha = 0;
  int8_t blend_mode = 0;        // 0..18
  int8_t visible = 1;
  uint8_t* pixels = nullptr;    // base or derived: the buffer drawn
  uint8_t* base = nullptr;      // the layer's own image
  uint8_t* derived = nullptr;   // base with tone and saturation applied
  int32_t derived_stamps[2] = {0, 0};  // base_stamp and tone the derived buffer was built from (0: never)
  int32_t loaded_width = 1, loaded_height = 1;
  int8_t draw_flag = 0;
  int8_t texture_mode = 0;      // 1, 2: drawn by the GPU path, skipped here
  uint8_t tile_counts[2] = {0, 0};
  int32_t tile_widths[32] = {}, tile_heights[32] = {};
  int64_t x100 = 0, y100 = 0;
  int64_t scale_x = 10000, scale_y = 10000;
  int64_t centre_x = 0, centre_y = 0;
  int64_t gpu_params[3] = {0, 0, 0};
  float rotation[3] = {0, 0, 0};
  int32_t gpu_saturation = 128;
  int32_t gpu_tone = 0x808080;
  int8_t gpu_switch = 0;
  char gpu_name[kLayerNameBytes] = {};
  int16_t gpu_level = 0;
  void* textures = nullptr;
  // Bumped whenever the base buffer's pixels may have changed (InvalidateLayer,
  // ReallocLayerImage, MarkLayerPixelsChanged); the derived buffer remembers it.
  int32_t base_stamp = 1;
  int32_t derived_saturation = -1;  // saturation the derived buffer was built with
  // ---- image files (graphics/image_files.h) ----
  struct GifFrameList* gif_frames = nullptr;  // the frames of a loaded GIF; null for other images
  int32_t gif_frame = 0;        // the GIF frame shown
  uint32_t load_time = 0;       // clock (ms) when the image file was loaded
};

LayerRecord* LayerOf(const LayerNode* node);

// A position as the compositor uses it: limited to +-2^40 pixels, far beyond
// any buffer, so that sums of positions along a path never overflow.
constexpr int64_t kPositionLimit = int64_t{1} << 40;
inline int64_t LayerPos(int64_t v) { return v < -kPositionLimit ? -kPositionLimit : (v > kPositionLimit ? kPositionLimit : v); }

// ---- The tree ----
// Creates the fixed root of all layers (no record). Idempotent.
LayerNode* LayerRoot();
// Deletes every layer and the root (shutdown, tests).
void ShutdownLayerTree();

// Resolves `name` against the current layer directory `current_dir` (itself
// a path from the root, "" or "/" for the root): a leading "/" or ":" makes
// it absolute (":/" strips both), "." levels are dropped, ".." goes up one
// (never above the root). A space in a level is refused with error 100242
// (returns -1). The result has no leading or trailing "/"; ends_with_slash
// tells whether the name ended in "/" (a container name).
int NormaliseLayerPath(std::string_view current_dir, std::string_view name, std::string* out,
                       bool* ends_with_slash = nullptr);

// Finds a normalised path below root. mode 0: the last level through the
// child index (either kind); 1: by a linear scan, containers only; 2: linear,
// leaves only. Earlier levels are containers.
LayerNode* FindLayer(LayerNode* root, std::string_view path, int mode);

// Creates the node of `path` below parent with a fresh default record (a 1 x 1
// cleared buffer). An existing node of that name and kind is returned as is.
// Missing name: error 900020; a missing level: 100230; out of memory: 100010.
LayerNode* CreateLayerNode(LayerNode* parent, std::string_view path, bool container, int64_t priority);
// Creates (or finds) the container `path` below the layer root with a cleared
// buffer of width x height, marks it whole-buffer dirty and invalidates it in
// its parents. Returns the record or null after a report.
LayerRecord* CreateSizedLayer(std::string_view path, int32_t width, int32_t height, int64_t priority);
// Reallocates a record's base buffer to width x height (cleared; the image
// filters' resizing is ResizeLayer of filters.h), drops the derived buffer and marks it whole-buffer dirty. 0 or -1 after a report
// (the record then has no buffer and size 0 x 0).
int ReallocLayerImage(LayerRecord* record, int32_t width, int32_t height);
// Makes node refer to `record` (incrementing its count) and releases its old one.
void ShareLayerRecord(LayerNode* node, LayerRecord* record);
// Deletes node and its subtree, releasing each record whose count reaches 0.
// The area is not invalidated; callers do that first when it is shown.
void DeleteLayerNode(LayerNode* node);
void SetLayerPriority(LayerNode* node, int64_t priority);

// ---- Invalidation ----
// Adds the layer's whole area to the dirty rectangle of every ancestor.
void InvalidateLayer(LayerNode* node);
// Adds the layer's own dirty rectangle (translated by its position) to every
// ancestor; with compose-through-window on, every visible CPU-drawn leaf of
// the subtree is first invalidated whole.
void InvalidateLayerArea(LayerNode* node);
// Tells the compositor the base pixels changed without touching any rectangle.
void MarkLayerPixelsChanged(LayerRecord* record);
// Merges r (parent coordinates) into parent's dirty rectangle with the clip
// rules; returns the rectangle as merged (the empty marker when dropped).
Rect64 MergeDirtyRect(LayerRecord* parent, Rect64 r);

// ---- Windows and settings ----
struct WindowScreen {
  LayerNode* root = nullptr;   // displayed layer set
  uint8_t* pixels = nullptr;   // screen buffer
  int32_t width = 0, height = 0;
};
constexpr int kWindowCount = 4;
WindowScreen& WindowScreenOf(int index);
// The start-up compose-through-window setting (on by default).
void SetComposeThroughWindow(bool on);
bool ComposeThroughWindow();

// ---- Composition ----
// Composes the children of container `node` into its buffer (or, with a
// window index 0..3 and compose-through-window on, into that window's screen).
// The offset and clip are in the target's pixels; clip may be empty (no
// extra area). Returns 0, or -1 after a report (mask size mismatch).
int ComposeLayer(LayerNode* node, int window, int64_t offset_x, int64_t offset_y, Rect64 clip);
// Recomposes the whole buffer of node.
int ComposeLayerFull(LayerNode* node);

// Replaces every pixel whose alpha is 0 by 0x00808080.
void ClearTransparentPixels(LayerRecord* record);

// The composition counters of the last ComposeLayer call (tests, debug view).
struct ComposeStats {
  int32_t drawn = 0;        // child draws
  int32_t occluded = 0;     // children skipped below a covering opaque child
  int32_t derived_builds = 0;
};
const ComposeStats& LastComposeStats();

// ---- record release ----
// Called for a record whose last node is deleted, before its buffers are
// freed, so that other subsystems drop what they keep for it (tile
// textures, frame sets). At most 8 hooks; adding one twice keeps one.
using RecordReleaseFn = void (*)(LayerRecord* record);
void AddRecordReleaseHook(RecordReleaseFn fn);

}  // namespace kavro::gfx
