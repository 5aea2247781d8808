// The layer commands: LAYER_LOAD (1) creates a layer or changes its image and
// properties, LAYER_FILTER (2) runs one image operation between layers,
// LAYER_DELETE (3) deletes a layer, LAYER_INFO (4) reads one property.
//
// Layer names are paths resolved from the layer root "W0" ("bg" is "W0/bg";
// a leading "/" or ":" starts at the tree's top). A name parameter with its
// index parameter means "name.index"; a name ending in "/" is a container.
//
// Every numeric parameter has one row in its command's parameter table:
// identifier -> role (a record field or a special step), the range lo..hi
// its operators limit to, and what a change invalidates. The operators are
// those of the script: set stores the value as given, add limits at hi,
// subtract at lo, multiply and divide at both, all in saturating 64-bit
// arithmetic; division by 0 keeps the value.
#pragma once
#include <cstdint>
#include <span>

#include "graphics/layers.h"

namespace kavro::gfx {

// ---- handlers (no arguments; 0 continue, -1 after a report) ----
int8_t LayerCommand();       // LAYER_LOAD
int8_t LayerImageCommand();  // LAYER_FILTER
int8_t DeleteLayerCommand(); // LAYER_DELETE
int8_t GetLayerCommand();    // LAYER_INFO

// ---- parameter tables ----
// What a change of a property does before or after it is stored.
enum class Invalidate : uint8_t {
  kNone = 0,      // not a stored property (names, files, operation selectors)
  kBefore,        // the layer's area is invalidated before a change (visible, opacity)
  kPosition,      // the old area is invalidated first unless the GPU draws positions
  kMarkChanged,   // stored; a change marks the layer changed
  kStored,        // stored only
};
struct ParamRow {
  int id;            // parameter identifier of commands.def
  const char* role;  // what the parameter does (debug view, tests)
  int64_t lo, hi;    // range the operators limit to (lo > hi: no range)
  Invalidate inval;
};
// The table of command code 1..4 (empty for other codes).
std::span<const ParamRow> LayerParamTable(int code);

// The assignment operators on a property: op 0 set, 1 add, 2 subtract,
// 3 multiply, 4 divide; saturating at the int64 range, then limited as the
// row's range says (no limit when lo > hi).
int64_t ApplyPropertyOp(uint8_t op, int64_t current, int64_t value, int64_t lo, int64_t hi);

// Resolves a layer name as the commands do (from "W0"). Returns 0 and the
// normalised path, or -1 after a report (a space in the name: 100242).
int ResolveLayerName(const char* name, bool with_index, int64_t index, std::string* path, bool* container);

// ---- the engine's focus layer and the frame-redraw flag ----
LayerNode* FocusLayer();
void SetFocusLayer(LayerNode* node);
// Set when a layer command changed something on screen; the frame loop or
// the renderer reads and clears it.
bool TakeFrameRedraw();
bool FrameRedrawPending();

// ---- hooks of other subsystems (nullptr: no-op) ----
struct LayerCommandHooks {
  // The text operation of LAYER_FILTER: draws `text` into dest at the pen
  // position with the edge value in text context `context`. 0 or -1.
  int (*draw_text)(LayerNode* dest, const char* text, int64_t pen_x, int64_t pen_y, int64_t edge,
                   int64_t context) = nullptr;
  // GPU-layer mode is on (texture switch, redraw). Unset: off.
  bool (*gpu_layer_mode)() = nullptr;
  // A drawing mode of the GPU path draws positions itself: moving a layer
  // then needs no invalidation of its old area. Unset: off.
  bool (*gpu_positions)() = nullptr;
  // Cuts the layer into tiles and uploads them (tile index, column and row
  // limits). 0 or -1 after a report.
  int (*upload_textures)(LayerNode* node, int64_t tile_index, int32_t column_limit, int32_t row_limit) = nullptr;
  // Runs one GPU frame at once.
  void (*gpu_redraw)() = nullptr;
  // Draws `source` through the GPU into `dest`'s buffer (the capture
  // operation). 0 or -1. Unset: the CPU capture (the source composed into
  // a window-sized buffer).
  int (*capture_layer)(LayerNode* source, LayerNode* dest) = nullptr;
  // Hands a GPU texture of state 2 from one record to another (copy codes 8, 9).
  void (*move_textures)(LayerRecord* from, LayerRecord* to) = nullptr;
};
LayerCommandHooks& LayerHooks();

}  // namespace kavro::gfx
