// LAYER_LOAD, LAYER_DELETE and LAYER_INFO, the parameter tables of all four
// layer commands, name resolution and the property operators. LAYER_FILTER's
// handler lives in layer_filter_command.cpp.
#include "graphics/layer_commands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "command_ids.h"
#include "common/cp932.h"
#include "common/engine_state.h"
#include "common/object_tree.h"
#include "common/report.h"
#include "error_ids.h"
#include "graphics/image.h"
#include "graphics/layer_commands_internal.h"
#include "graphics/image_files.h"
#include "vm/command_contract.h"
#include "vm/variables.h"

namespace kavro::gfx {

namespace {

namespace L = arg::LAYER_LOAD;
namespace I = arg::LAYER_INFO;
namespace D = arg::LAYER_DELETE;
namespace F = arg::LAYER_FILTER;

// ApplyPropertyOp clamps only when lo <= hi, so the pair 1, 0 switches the clamp off without a
// separate flag.
constexpr int64_t kNoLo = 1, kNoHi = 0;  // lo > hi: no range
// Serves both as an open upper end in the rows and as the value that the saturating helpers stop
// at.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

using enum Invalidate;

// LAYER_LOAD: every identifier of commands.def, in identifier order.
constexpr ParamRow kLoadRows[] = {
    {L::name, "layer name", kNoLo, kNoHi, kNone},
    {L::index, "name index; priority of a new layer", kNoLo, kNoHi, kNone},
    {L::priority, "priority (existing layer)", 1, kMax, kStored},
    {L::file, "image file", kNoLo, kNoHi, kNone},
    {L::source, "layer whose record a new layer shares", kNoLo, kNoHi, kNone},
    {L::mask_image, "layer copied into the alpha channel", kNoLo, kNoHi, kNone},
    {L::mask_layer, "mask layer name", kNoLo, kNoHi, kStored},
    {L::mask_index, "mask layer index", kNoLo, kNoHi, kStored},
    {L::visible, "visible", kNoLo, kNoHi, kBefore},
    {L::opacity, "opacity", 0, 256, kBefore},
    {L::x, "x", kNoLo, kNoHi, kPosition},
    {L::y, "y", kNoLo, kNoHi, kPosition},
    {L::x100, "x in hundredths", kNoLo, kNoHi, kPosition},
    {L::y100, "y in hundredths", kNoLo, kNoHi, kPosition},
    {L::tone, "tone", 0, 0xFFFFFF, kMarkChanged},
    {L::saturation, "saturation", 0, 256, kMarkChanged},
    {L::width, "width", 0, kMaxImageWidth, kMarkChanged},
    {L::height, "height", 0, kMax, kMarkChanged},
    {L::mask_value, "mask value", 0, 256, kMarkChanged},
    {L::softness, "mask softness", kNoLo, kNoHi, kMarkChanged},
    {L::blend, "blend mode", kNoLo, kNoHi, kMarkChanged},
    {L::tile_index, "texture tile index", kNoLo, kNoHi, kNone},
    {L::texture, "texture switch", kNoLo, kNoHi, kMarkChanged},
    {L::focus, "focus layer", kNoLo, kNoHi, kNone},
    {L::scale_x, "scale x", kNoLo, kNoHi, kMarkChanged},
    {L::scale_y, "scale y", kNoLo, kNoHi, kMarkChanged},
    {L::rotate_x, "rotation x", kNoLo, kNoHi, kMarkChanged},
    {L::rotate_y, "rotation y", kNoLo, kNoHi, kMarkChanged},
    {L::rotate_z, "rotation z", kNoLo, kNoHi, kMarkChanged},
    {L::centre_x, "centre x", kNoLo, kNoHi, kMarkChanged},
    {L::centre_y, "centre y", kNoLo, kNoHi, kMarkChanged},
    {L::draw_a, "drawing value a", kNoLo, kNoHi, kMarkChanged},
    {L::draw_b, "drawing value b", kNoLo, kNoHi, kMarkChanged},
    {L::draw_c, "drawing value c", kNoLo, kNoHi, kMarkChanged},
    {L::gpu_saturation, "GPU saturation", 0, 256, kMarkChanged},
    {L::gpu_tone, "GPU tone", 0, 0xFFFFFF, kMarkChanged},
    {L::gpu_switch, "GPU switch", kNoLo, kNoHi, kMarkChanged},
    {L::gpu_name, "GPU name", kNoLo, kNoHi, kMarkChanged},
    {L::gpu_level, "GPU level", 0, 256, kMarkChanged},
    {L::draw_flag, "draw flag", 0, 1, kMarkChanged},
    {L::gpu_redraw, "GPU redraw", kNoLo, kNoHi, kNone},
    {L::value_a, "script value a", kNoLo, kNoHi, kStored},
    {L::value_b, "script value b", kNoLo, kNoHi, kStored},
};

// The handlers in this file never look a row up here; the table goes out through
// LayerParamTable(2).
constexpr ParamRow kFilterRows[] = {
    {F::dest, "destination layer", kNoLo, kNoHi, kNone},
    {F::dest_index, "destination index", kNoLo, kNoHi, kNone},
    {F::source, "source layer", kNoLo, kNoHi, kNone},
    {F::source_index, "source index", kNoLo, kNoHi, kNone},
    {F::source2, "second source layer", kNoLo, kNoHi, kNone},
    {F::source2_index, "second source index", kNoLo, kNoHi, kNone},
    {F::sx, "source x", kNoLo, kNoHi, kNone},
    {F::sy, "source y", kNoLo, kNoHi, kNone},
    {F::sw, "source width", kNoLo, kNoHi, kNone},
    {F::edge, "text edge", kNoLo, kNoHi, kNone},
    {F::sh, "source height", kNoLo, kNoHi, kNone},
    {F::text, "text to draw", kNoLo, kNoHi, kNone},
    {F::pen_x, "text pen x", kNoLo, kNoHi, kNone},
    {F::pen_y, "text pen y", kNoLo, kNoHi, kNone},
    {F::dx, "destination x", kNoLo, kNoHi, kNone},
    {F::dy, "destination y", kNoLo, kNoHi, kNone},
    {F::dw, "target width", 0, kMaxImageWidth, kNone},
    {F::dh, "target height", 0, kMax, kNone},
    {F::sx100, "source x in hundredths", kNoLo, kNoHi, kNone},
    {F::sy100, "source y in hundredths", kNoLo, kNoHi, kNone},
    {F::sw100, "source width in hundredths", kNoLo, kNoHi, kNone},
    {F::sh100, "source height in hundredths", kNoLo, kNoHi, kNone},
    {F::dw100, "target width in hundredths", kNoLo, kNoHi, kNone},
    {F::dh100, "target height in hundredths", kNoLo, kNoHi, kNone},
    {F::in_place, "in-place resize", kNoLo, kNoHi, kNone},
    {F::resize, "resize kind 10", kNoLo, kNoHi, kMarkChanged},
    {F::resize_smooth, "resize kind 20 + method", kNoLo, kNoHi, kMarkChanged},
    {F::resize_fine, "resize kind 30 + method", kNoLo, kNoHi, kMarkChanged},
    {F::rotate_method, "rotation method 10 + n", kNoLo, kNoHi, kMarkChanged},
    {F::rotate, "rotation by angle", kNoLo, kNoHi, kMarkChanged},
    {F::angle, "angle of rotate_method", kNoLo, kNoHi, kNone},
    {F::fill_byte, "rotation fill byte", 0, 255, kNone},
    {F::saturation, "saturation (30)", 0, 256, kMarkChanged},
    {F::tone, "tone (12)", 0, 0xFFFFFF, kMarkChanged},
    {F::sepia, "sepia (39)", kNoLo, kNoHi, kMarkChanged},
    {F::brightness, "brightness (1)", 0, 256, kMarkChanged},
    {F::threshold, "threshold (19)", 0, 256, kMarkChanged},
    {F::flip, "vertical flip (38)", kNoLo, kNoHi, kMarkChanged},
    {F::mirror, "horizontal mirror (11)", kNoLo, kNoHi, kMarkChanged},
    {F::mosaic, "mosaic (20)", kNoLo, kNoHi, kMarkChanged},
    {F::blur, "weighted blur (2)", kNoLo, kNoHi, kMarkChanged},
    {F::blur_h, "horizontal box blur (3)", kNoLo, kNoHi, kMarkChanged},
    {F::blur_v, "vertical box blur (4)", kNoLo, kNoHi, kMarkChanged},
    {F::blur_box, "box blur (5)", kNoLo, kNoHi, kMarkChanged},
    {F::shadow, "soft shadow (6)", kNoLo, kNoHi, kMarkChanged},
    {F::shadow_box, "box shadow (7)", kNoLo, kNoHi, kMarkChanged},
    {F::scatter, "scatter (10)", kNoLo, kNoHi, kMarkChanged},
    {F::negative, "negative (28)", kNoLo, kNoHi, kMarkChanged},
    {F::fill_colour, "fill type 1 (24)", 0, 0xFFFFFF, kMarkChanged},
    {F::fill_alpha, "fill type 2 (24)", 0, 255, kMarkChanged},
    {F::fill_argb, "fill type 3 (24)", kNoLo, kNoHi, kMarkChanged},
    {F::gradient, "alpha gradient (27)", kNoLo, kNoHi, kMarkChanged},
    {F::gradient_start, "gradient start", kNoLo, kNoHi, kNone},
    {F::gradient_end, "gradient end", kNoLo, kNoHi, kNone},
    {F::draw, "draw into", kNoLo, kNoHi, kMarkChanged},
    {F::draw_fade, "draw into with destination fade", kNoLo, kNoHi, kMarkChanged},
    {F::mix, "mix of two layers (level)", 0, 256, kMarkChanged},
    {F::difference, "difference", kNoLo, kNoHi, kMarkChanged},
    {F::common, "common", kNoLo, kNoHi, kMarkChanged},
    {F::trim, "trim (threshold)", kNoLo, kNoHi, kMarkChanged},
    {F::trim_edges, "trim edge bits", 0, 15, kNone},
    {F::copy, "copy with properties (8)", kNoLo, kNoHi, kMarkChanged},
    {F::copy_pixels, "copy (9)", kNoLo, kNoHi, kMarkChanged},
    {F::text_context, "text context", kNoLo, kNoHi, kNone},
    {F::draw_text, "draw text", kNoLo, kNoHi, kMarkChanged},
    {F::capture, "capture", kNoLo, kNoHi, kMarkChanged},
    {F::swirl, "swirl (40)", kNoLo, kNoHi, kMarkChanged},
    {F::wave, "wave in both directions (23)", kNoLo, kNoHi, kMarkChanged},
    {F::wave_v, "vertical wave (22)", kNoLo, kNoHi, kMarkChanged},
    {F::wave_h, "horizontal wave (21)", kNoLo, kNoHi, kMarkChanged},
    {F::phase, "wave phase", kNoLo, kNoHi, kNone},
};

constexpr ParamRow kDeleteRows[] = {
    {D::name, "layer name", kNoLo, kNoHi, kNone},
    {D::index, "name index", kNoLo, kNoHi, kNone},
};

// LAYER_INFO: the queries, first given wins in identifier order.
constexpr ParamRow kInfoRows[] = {
    {I::name, "layer name", kNoLo, kNoHi, kNone},
    {I::index, "name index", kNoLo, kNoHi, kNone},
    {I::var, "result variable", kNoLo, kNoHi, kNone},
    {I::exists, "1 when the layer exists", kNoLo, kNoHi, kNone},
    {I::visible, "visible", kNoLo, kNoHi, kNone},
    {I::opacity, "opacity", kNoLo, kNoHi, kNone},
    {I::mask_value, "mask value", kNoLo, kNoHi, kNone},
    {I::mask_layer, "mask layer name (text)", kNoLo, kNoHi, kNone},
    {I::softness, "mask softness", kNoLo, kNoHi, kNone},
    {I::x, "x", kNoLo, kNoHi, kNone},
    {I::y, "y", kNoLo, kNoHi, kNone},
    {I::priority, "priority", kNoLo, kNoHi, kNone},
    {I::blend, "blend mode", kNoLo, kNoHi, kNone},
    {I::width, "width", kNoLo, kNoHi, kNone},
    {I::height, "height", kNoLo, kNoHi, kNone},
    {I::scale_x, "scale x", kNoLo, kNoHi, kNone},
    {I::scale_y, "scale y", kNoLo, kNoHi, kNone},
    {I::draw_a, "drawing value a", kNoLo, kNoHi, kNone},
    {I::draw_b, "drawing value b", kNoLo, kNoHi, kNone},
    {I::draw_c, "drawing value c", kNoLo, kNoHi, kNone},
    {I::texture_mode, "texture mode", kNoLo, kNoHi, kNone},
    {I::x100, "x in hundredths", kNoLo, kNoHi, kNone},
    {I::y100, "y in hundredths", kNoLo, kNoHi, kNone},
    {I::tone, "tone", kNoLo, kNoHi, kNone},
    {I::saturation, "saturation", kNoLo, kNoHi, kNone},
    {I::centre_x, "centre x", kNoLo, kNoHi, kNone},
    {I::centre_y, "centre y", kNoLo, kNoHi, kNone},
    {I::rotate_x, "rotation x", kNoLo, kNoHi, kNone},
    {I::rotate_y, "rotation y", kNoLo, kNoHi, kNone},
    {I::rotate_z, "rotation z", kNoLo, kNoHi, kNone},
    {I::value_a, "script value a", kNoLo, kNoHi, kNone},
    {I::value_b, "script value b", kNoLo, kNoHi, kNone},
    {I::has_alpha, "has alpha", kNoLo, kNoHi, kNone},
    {I::loaded_width, "loaded width", kNoLo, kNoHi, kNone},
    {I::loaded_height, "loaded height", kNoLo, kNoHi, kNone},
    {I::gpu_saturation, "GPU saturation", kNoLo, kNoHi, kNone},
    {I::gpu_tone, "GPU tone", kNoLo, kNoHi, kNone},
    {I::gpu_level, "GPU level", kNoLo, kNoHi, kNone},
    {I::draw_flag, "draw flag", kNoLo, kNoHi, kNone},
    {I::children, "number of children", kNoLo, kNoHi, kNone},
    {I::gpu_switch, "GPU switch", kNoLo, kNoHi, kNone},
    {I::gpu_name, "GPU name (text)", kNoLo, kNoHi, kNone},
};

// Null when the table has no such identifier; Operated then applies the operator without a range.
const ParamRow* RowOf(std::span<const ParamRow> table, int id) {
  for (const ParamRow& r : table)
    if (r.id == id) return &r;
  return nullptr;
}

// A plain pointer that owns nothing. RunLayerDelete clears it when the node, or a parent above it,
// is deleted; other code that frees nodes has to do the same.
LayerNode* g_focus = nullptr;
// Set by RequestFrameRedraw and cleared only by TakeFrameRedraw, so several requests between two
// takes count as one.
bool g_frame_redraw = false;

// "レイヤ画像とマスクレイヤ画像のサイズが異なります。"
constexpr char kMaskSizeText[] =
    "\x83\x8c\x83\x43\x83\x84\x89\xe6\x91\x9c\x82\xc6\x83\x7d\x83\x58\x83\x4e\x83\x8c\x83\x43\x83\x84\x89\xe6"
    "\x91\x9c\x82\xcc\x83\x54\x83\x43\x83\x59\x82\xaa\x88\xd9\x82\xc8\x82\xe8\x82\xdc\x82\xb7\x81\x42";

int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  // A sum can overflow only when both operands have the same sign, so the sign of b tells the
  // direction: kMax + 1 stays at kMax.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : std::numeric_limits<int64_t>::min();
  return r;
}
int64_t SatSub(int64_t a, int64_t b) {
  int64_t r;
  // Subtracting a negative number can only overflow upwards, which is why the test is the reverse
  // of SatAdd's: 0 minus the smallest value gives kMax.
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : std::numeric_limits<int64_t>::min();
  return r;
}
int64_t SatMul(int64_t a, int64_t b) {
  int64_t r;
  // An overflowing product has nonzero factors, so differing signs mean it went below the range
  // and equal signs above it.
  if (__builtin_mul_overflow(a, b, &r)) return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min() : kMax;
  return r;
}

// Indexes the command table with no bounds check; code must be a valid command identifier.
std::string_view CommandName(int code) { return cmd::kCommands[code].name; }

// The names a command reports in its messages are zero-terminated copies.
std::string NameText(int code) { return std::string(CommandName(code)); }

// Walks node's subtree (node included).
template <class Fn> void ForSubtree(LayerNode* node, Fn&& fn) {
  // Parents are visited before their children, and c->next is read after fn has seen c. fn must
  // therefore not free or relink nodes; RunLayerDelete uses the walk only to clear pointers and
  // deletes afterwards.
  fn(node);
  for (LayerNode* c = node->first_child; c; c = c->next) ForSubtree(c, fn);
}

// Invalidation of a layer as the property steps want it: leaves hand their
// whole area up, containers their own dirty area.
void InvalidateForChange(LayerNode* node) {
  if (node->container()) InvalidateLayerArea(node);
  else InvalidateLayer(node);
}

// False when the host has installed no hook, which turns the texture and GPU redraw steps of
// LAYER_LOAD off.
bool GpuLayerMode() { return LayerHooks().gpu_layer_mode && LayerHooks().gpu_layer_mode(); }

// The mask image step: the blue byte of every pixel of `mask` becomes the
// layer's alpha. Sizes must match.
int MergeMaskImage(LayerRecord* rec, const LayerRecord* mask) {
  // A mask layer without a buffer gets the same message as one of another size. Nothing has been
  // written to rec at this point.
  if (!mask->base || mask->width != rec->width || mask->height != rec->height) {
    ShowMessageBox("", "%s", kMaskSizeText);
    StopRequested.store(1);
    return -1;
  }
  // Widened before the multiplication so that a large image doesn't overflow 32 bits.
  const int64_t n = int64_t{rec->width} * rec->height;
  uint8_t* d = rec->base;
  const uint8_t* s = mask->base;
  // Reads byte 0 and writes byte 3 of each pixel, so the result is also right when mask and rec
  // are the same record.
  for (int64_t i = 0; i < n; ++i) d[i * 4 + 3] = s[i * 4];
  rec->has_alpha = 1;
  MarkLayerPixelsChanged(rec);
  return 0;
}

// The file step with a size: a black canvas of width x height with the
// loaded image in its top-left corner.
int PlaceOnCanvas(LayerRecord* rec, int64_t width, int64_t height) {
  if (width < 0 || height < 0 || height > std::numeric_limits<int32_t>::max()) {
    uint8_t* none = AllocImage(nullptr, -1, -1);  // reports the size
    (void)none;
    return -1;
  }
  const int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
  // The canvas is finished before the record is touched, so a failed allocation leaves the loaded
  // image in place.
  uint8_t* canvas = AllocImage(nullptr, w, h);
  if (!canvas) return -1;
  const int64_t n = int64_t{w} * h;
  for (int64_t i = 0; i < n; ++i) {
    // In B, G, R, A order on a little-endian machine these are the bytes 0, 0, 0, 255: opaque
    // black.
    const uint32_t black = 0xFF000000u;
    std::memcpy(canvas + i * 4, &black, 4);
  }
  // Only the common area is copied. An 800 x 600 image on a 640 x 700 canvas gives 640 x 600
  // pixels, and the lowest 100 rows stay black.
  const int32_t cw = std::min(w, rec->width), ch = std::min(h, rec->height);
  // The two buffers have different row lengths, so the rows are copied one at a time, each with
  // its own stride.
  if (rec->base)
    for (int32_t y = 0; y < ch; ++y)
      std::memcpy(canvas + int64_t{y} * w * 4, rec->base + int64_t{y} * rec->width * 4, size_t(cw) * 4);
  // The derived buffer goes together with the base it accompanies, and clearing the pointer keeps
  // a later release from freeing it twice.
  FreeImage(rec->derived);
  rec->derived = nullptr;
  rec->derived_stamps[0] = 0;
  FreeImage(rec->base);
  // Both pointers have to move to the canvas, otherwise pixels could go on pointing into the
  // buffer just freed.
  rec->base = rec->pixels = canvas;
  rec->width = w;
  rec->height = h;
  rec->whole_dirty = 1;
  MarkLayerPixelsChanged(rec);
  return 0;
}

// Applies the operator of parameter id to `current` with the row's range.
int64_t Operated(std::span<const ParamRow> table, int id, int64_t current) {
  // A parameter the script didn't give leaves the value alone, so callers can pass the stored
  // value without asking first.
  if (!vm::ArgGiven(id)) return current;
  const ParamRow* row = RowOf(table, id);
  return ApplyPropertyOp(vm::ArgOp(id), current, vm::ArgInt(id), row ? row->lo : kNoLo, row ? row->hi : kNoHi);
}

// Stores one numeric property of LAYER_LOAD; true when the value changed.
template <class T> bool StoreOp(T& field, int id) {
  if (!vm::ArgGiven(id)) return false;
  // The comparison is made after the cast to the field's type. A result that narrows to the value
  // already stored counts as no change and causes no redraw.
  const T old = field;
  field = static_cast<T>(Operated(kLoadRows, id, static_cast<int64_t>(field)));
  return field != old;
}
bool StoreFloatOp(float& field, int id) {
  if (!vm::ArgGiven(id)) return false;
  const float old = field;
  // Operators work on whole numbers, so the fraction is dropped first: adding 5 to 12.7 starts
  // from 12 and stores 17.
  field = static_cast<float>(Operated(kLoadRows, id, static_cast<int64_t>(field)));
  return field != old;
}

// Copies a text argument into one of the record's 261-byte names.
bool StoreName(char* field, const char* text) {
  // The text is cut to fit, with room for the zero, and the cut copy is what gets compared; giving
  // the same overlong name twice is thus no change. The whole array is copied, so field must be a
  // full kLayerNameBytes long.
  char copy[kLayerNameBytes] = {};
  std::snprintf(copy, sizeof copy, "%s", text);
  if (std::strcmp(copy, field) == 0) return false;
  std::memcpy(field, copy, sizeof copy);
  return true;
}

// The variable a LAYER_INFO result goes to.
struct Target {
  // Stays false when the script named no variable; RunLayerInfo then stores nothing.
  bool given = false;
  uint32_t number = 0;
  int64_t element = 0;
};

}  // namespace

// The codes are load 1, filter 2, delete 3 and info 4; any other code gives an empty span.
std::span<const ParamRow> LayerParamTable(int code) {
  switch (code) {
    case 1: return kLoadRows;
    case 2: return kFilterRows;
    case 3: return kDeleteRows;
    case 4: return kInfoRows;
  }
  return {};
}

// Computes in 64 bits with saturation and clamps last, so an overflowing step still lands on the
// nearer end of the range. With opacity 250 and range 0 to 256, adding 10 gives 260 and then 256.
int64_t ApplyPropertyOp(uint8_t op, int64_t current, int64_t value, int64_t lo, int64_t hi) {
  int64_t r;
  switch (op) {
    // A plain assignment returns at once and skips the clamp; the range applies to the arithmetic
    // operators only.
    case vm::kOpSet: return value;
    case vm::kOpAdd: r = SatAdd(current, value); break;
    case vm::kOpSub: r = SatSub(current, value); break;
    case vm::kOpMul: r = SatMul(current, value); break;
    case vm::kOpDiv:
      // Dividing by zero keeps the current value instead of trapping.
      if (value == 0) return current;
      // The one quotient that doesn't fit in 64 bits is the smallest value divided by -1, so it is
      // replaced by kMax. Other quotients truncate towards zero: 7 / 2 gives 3.
      r = (current == std::numeric_limits<int64_t>::min() && value == -1) ? kMax : current / value;
      break;
    default: return current;
  }
  if (lo <= hi) r = std::clamp(r, lo, hi);
  return r;
}

// Builds the name, with ".index" added when asked, and normalises it relative to "W0". A null name
// counts as empty, and a caller that doesn't care about the trailing slash may pass null for
// container.
int ResolveLayerName(const char* name, bool with_index, int64_t index, std::string* path, bool* container) {
  std::string effective = name ? name : "";
  if (with_index) {  // "grp/" with index 2 is the container "grp.2/"
    // The slash is taken off and put back so that the index becomes part of the last name and the
    // result still counts as a container.
    const bool slash = !effective.empty() && Cp932FindLast(effective, '/') == effective.size() - 1;
    if (slash) effective.pop_back();
    effective += "." + std::to_string(index);
    if (slash) effective += '/';
  }
  bool slash = false;
  if (NormaliseLayerPath("W0", effective, path, &slash) != 0) return -1;
  if (container) *container = slash;
  return 0;
}

LayerNode* FocusLayer() { return g_focus; }
void SetFocusLayer(LayerNode* node) { g_focus = node; }
// Reads and clears the request in one go, so the caller that takes it must do the redraw;
// FrameRedrawPending looks without clearing.
bool TakeFrameRedraw() {
  bool r = g_frame_redraw;
  g_frame_redraw = false;
  return r;
}
bool FrameRedrawPending() { return g_frame_redraw; }
void RequestFrameRedraw() { g_frame_redraw = true; }

LayerCommandHooks& LayerHooks() {
  // Created on the first call, so hooks can be installed from static initialisers in any order.
  static LayerCommandHooks hooks;
  return hooks;
}

// Resolves the name parameter pair of a layer command; an empty effective
// name is refused (101295), as it would name the layer root itself.
int ResolveArgName(int code, int name_id, int index_id, std::string* path, bool* container) {
  const char* name = vm::ArgText(name_id);
  // An empty name with an index passes this test, because the index makes it non-empty: index 5
  // gives ".5".
  if (!name[0] && !vm::ArgGiven(index_id)) {
    ReportScriptError(err::kErrNameEmpty, 1);
    return -1;
  }
  (void)code;
  if (ResolveLayerName(name, vm::ArgGiven(index_id), vm::ArgInt(index_id), path, container) != 0) return -1;
  // A second check after normalising catches names that were not empty but come down to the root
  // itself.
  if (*path == "W0" || path->empty()) {
    ReportScriptError(err::kErrNameEmpty, 1);
    return -1;
  }
  return 0;
}

// The node's kind has to match as well as its path, so "grp" finds only a leaf and "grp/" only a
// container.
LayerNode* FindNamedLayer(const std::string& path, bool container) {
  return FindByPath(LayerRoot(), path, container ? NodeKind::kContainer : NodeKind::kLeaf);
}

// RunLayerLoad reads the arguments that this fetch leaves behind, so a caller that skips this
// wrapper must have fetched them already.
int8_t LayerCommand() { return vm::FetchCommandArgs(cmd::LAYER_LOAD) != 0 ? -1 : RunLayerLoad(); }

// Finds or creates the node, then applies the given parameters in a fixed order: priority, file,
// mask image, mask layer, visibility, position, tone, container size and the remaining values.
// Steps that move or hide the layer invalidate its old area first, and the end invalidates the new
// one. A failing step returns at once; what earlier steps stored stays in the record.
int8_t RunLayerLoad() {
  constexpr int code = cmd::LAYER_LOAD;
  std::string path;
  bool container = false;
  if (ResolveArgName(code, L::name, L::index, &path, &container) != 0) return -1;
  const std::string cname = NameText(code);
  const bool has_file = vm::ArgGiven(L::file), has_source = vm::ArgGiven(L::source);

  LayerNode* node = FindNamedLayer(path, container);
  // Kept because node is non-null for both cases further down. The priority operator and the
  // resizing of a container apply only to layers that were there before this command.
  const bool existed = node != nullptr;
  if (!node) {
    if (!container) {
      // Setting properties on a leaf that doesn't exist does nothing and succeeds, unless the
      // strict switch turns it into an error.
      if (!has_file && !has_source) {
        if (EngineSwitches()[kSwitchStrictLayerArgs]) {
          ReportScriptError(err::kErrNothingToLoad, 1, path.c_str());
          return -1;
        }
        return 0;
      }
      // The index is both part of the name and the priority of the new leaf: "bg" with index 5
      // becomes "bg.5" at priority 5.
      if (!vm::ArgGiven(L::index)) {
        ReportScriptError(err::kErrPriorityRequired, 1, cname.c_str());
        return -1;
      }
      // The source is looked up before the node is created, so a wrong source name adds nothing to
      // the tree.
      LayerRecord* shared = nullptr;
      if (has_source) {
        std::string spath;
        bool sslash = false;
        if (ResolveLayerName(vm::ArgText(L::source), false, 0, &spath, &sslash) != 0) return -1;
        LayerNode* src = FindByPath(LayerRoot(), spath, NodeKind::kAny);
        if (!src || !LayerOf(src)) {
          ReportScriptError(err::kErrObjectNotFound, 1, cname.c_str(), vm::ArgText(L::source));
          return -1;
        }
        shared = LayerOf(src);
      }
      node = CreateLayerNode(LayerRoot(), path, false, vm::ArgInt(L::index));
      if (!node) return -1;
      if (shared) ShareLayerRecord(node, shared);
    } else {
      if (has_file || has_source) {
        ReportScriptError(err::kErrGroupCannotLoad, 1);
        return -1;
      }
      // A new container needs all three values. With one missing the command succeeds without
      // creating anything.
      if (!vm::ArgGiven(L::width) || !vm::ArgGiven(L::height) || !vm::ArgGiven(L::index)) return 0;
      const int64_t w = vm::ArgInt(L::width), h = vm::ArgInt(L::height);
      if (w < 0 || w > kMaxImageWidth || h < 0 || h > std::numeric_limits<int32_t>::max()) {
        // No buffer is wanted here. The size passed is one that AllocImage refuses, so that it
        // reports the error: one above the limit when the width was too large, -1 in the other
        // cases.
        AllocImage(nullptr, w > kMaxImageWidth ? kMaxImageWidth + 1 : -1, -1);
        return -1;
      }
      if (!CreateSizedLayer(path, static_cast<int32_t>(w), static_cast<int32_t>(h), vm::ArgInt(L::index))) return -1;
      node = FindNamedLayer(path, true);
      if (!node) return -1;
    }
  }
  // Fetched after creation and sharing, so rec is the record the node has ended up with. When it
  // is shared, the properties stored below go into the record that the source layer uses too.
  LayerRecord* rec = LayerOf(node);
  if (!rec) return -1;
  // A new layer has to be drawn even if no property below differs from its default.
  bool changed = !existed;

  // A new layer already has its priority from the index, so this parameter is looked at only for
  // existing ones.
  if (existed && vm::ArgGiven(L::priority)) {
    const int64_t p = Operated(kLoadRows, L::priority, node->priority);
    if (p != node->priority) {
      SetLayerPriority(node, p);
      InvalidateForChange(node);
      changed = true;
    }
  }

  // The image file; a size with it lays the image on a black canvas.
  if (has_file) {
    if (node->container()) {
      ReportScriptError(err::kErrGroupCannotLoad, 1);
      return -1;
    }
    // Must come before the load, while the record still has the old size; otherwise a smaller new
    // image would leave the edges of the old one on the screen.
    InvalidateLayer(node);
    if (LoadImageFile(rec, vm::ArgText(L::file)) != 0) {
      StopRequested.store(1);
      return -1;
    }
    const bool w = vm::ArgGiven(L::width), h = vm::ArgGiven(L::height);
    // For a file, width and height count only as a pair and are taken as plain numbers, without
    // operators. A 640 x 480 image with 800 x 600 given ends up on an 800 x 600 canvas.
    if (w || h) {
      if (!(w && h)) {
        ReportScriptError(err::kErrSizeNeedsBoth, 1);
        return -1;
      }
      if (PlaceOnCanvas(rec, vm::ArgInt(L::width), vm::ArgInt(L::height)) != 0) return -1;
    }
    changed = true;
  }

  if (vm::ArgGiven(L::mask_image)) {
    std::string mpath;
    bool mslash = false;
    if (ResolveLayerName(vm::ArgText(L::mask_image), false, 0, &mpath, &mslash) != 0) return -1;
    LayerNode* m = FindByPath(LayerRoot(), mpath, NodeKind::kAny);
    // Unlike a missing source, a mask image layer that isn't found is skipped without an error.
    if (m && LayerOf(m)) {
      if (MergeMaskImage(rec, LayerOf(m)) != 0) return -1;
      changed = true;
    }
  }

  // The mask layer is stored as a path from the tree's top, as the
  // compositor looks it up; an empty name removes the mask.
  if (vm::ArgGiven(L::mask_layer)) {
    std::string mpath;
    const char* mname = vm::ArgText(L::mask_layer);
    // With neither a name nor an index, mpath stays empty and StoreName clears the stored mask.
    if (mname[0] || vm::ArgGiven(L::mask_index)) {
      if (ResolveLayerName(mname, vm::ArgGiven(L::mask_index), vm::ArgInt(L::mask_index), &mpath, nullptr) != 0)
        return -1;
      mpath.insert(0, "/");
    }
    changed |= StoreName(rec->mask_name, mpath.c_str());
  }

  // Visible and opacity: the area is handed up before the change.
  {
    // The new values are worked out in locals, because the invalidation has to see the layer as it
    // was last drawn. They are cast to the field types before the comparison, so only a change
    // that would really be stored counts.
    int64_t v = rec->visible, o = rec->opacity;
    if (vm::ArgGiven(L::visible)) v = static_cast<int8_t>(Operated(kLoadRows, L::visible, v));
    if (vm::ArgGiven(L::opacity)) o = static_cast<int16_t>(Operated(kLoadRows, L::opacity, o));
    if (v != rec->visible || o != rec->opacity) {
      InvalidateForChange(node);
      rec->visible = static_cast<int8_t>(v);
      rec->opacity = static_cast<int16_t>(o);
      changed = true;
    }
  }

  // Positions: x and x100 stay in step (x100 = 100 x, x = x100 / 100).
  if (vm::ArgGiven(L::x) || vm::ArgGiven(L::y) || vm::ArgGiven(L::x100) || vm::ArgGiven(L::y100)) {
    // The hundredths come after the whole units and build on them. With x set to 10 and 50 added
    // to x100, x100 goes to 1000 and then 1050, and x stays 10.
    int64_t x = rec->x, y = rec->y, x100 = rec->x100, y100 = rec->y100;
    if (vm::ArgGiven(L::x)) {
      x = Operated(kLoadRows, L::x, x);
      x100 = SatMul(x, 100);
    }
    if (vm::ArgGiven(L::y)) {
      y = Operated(kLoadRows, L::y, y);
      y100 = SatMul(y, 100);
    }
    if (vm::ArgGiven(L::x100)) {
      x100 = Operated(kLoadRows, L::x100, x100);
      // Rounds towards zero, so -150 hundredths give x = -1.
      x = x100 / 100;
    }
    if (vm::ArgGiven(L::y100)) {
      y100 = Operated(kLoadRows, L::y100, y100);
      y = y100 / 100;
    }
    if (x != rec->x || y != rec->y || x100 != rec->x100 || y100 != rec->y100) {
      // The old area is skipped when the GPU handles positions; the invalidation at the end of the
      // command still takes place.
      if (!(LayerHooks().gpu_positions && LayerHooks().gpu_positions())) InvalidateForChange(node);
      rec->x = x;
      rec->y = y;
      rec->x100 = x100;
      rec->y100 = y100;
      changed = true;
    }
  }

  {
    // Collected with |= and not ||, so the saturation is stored even when the tone has already
    // changed. Both need the pixels marked as changed, which the plain properties further down
    // don't do.
    bool c = StoreOp(rec->tone, L::tone);
    c |= StoreOp(rec->saturation, L::saturation);
    if (c) {
      MarkLayerPixelsChanged(rec);
      changed = true;
    }
  }

  // A size on an existing container reallocates its buffer; on a leaf
  // without a file it is ignored.
  if (node->container() && existed && (vm::ArgGiven(L::width) || vm::ArgGiven(L::height))) {
    // A side that isn't given keeps its size, and operators work on the current one: adding 100 to
    // the width of an 800 x 600 container gives 900 x 600.
    const int64_t w = vm::ArgGiven(L::width) ? Operated(kLoadRows, L::width, rec->width) : rec->width;
    const int64_t h = vm::ArgGiven(L::height) ? Operated(kLoadRows, L::height, rec->height) : rec->height;
    if (w < 0 || w > kMaxImageWidth || h < 0 || h > std::numeric_limits<int32_t>::max()) {
      AllocImage(nullptr, w > kMaxImageWidth ? kMaxImageWidth + 1 : -1, -1);
      return -1;
    }
    // Called before the reallocation so that the old area is still known. The container is then
    // composed afresh, since its buffer has a new size.
    InvalidateForChange(node);
    if (ReallocLayerImage(rec, static_cast<int32_t>(w), static_cast<int32_t>(h)) != 0) return -1;
    if (ComposeLayerFull(node) != 0) return -1;
    changed = true;
  }

  changed |= StoreOp(rec->mask_value, L::mask_value);
  changed |= StoreOp(rec->mask_softness, L::softness);
  changed |= StoreOp(rec->blend_mode, L::blend);

  // Takes effect only for the value 1 in GPU layer mode; anything else is ignored without an
  // error.
  if (vm::ArgGiven(L::texture) && vm::ArgInt(L::texture) == 1 && GpuLayerMode()) {
    // Only mode 0 is raised to 1, so a layer that already has another texture mode keeps it.
    if (rec->texture_mode == 0) rec->texture_mode = 1;
    if (LayerHooks().upload_textures &&
        LayerHooks().upload_textures(node, vm::ArgInt(L::tile_index), 512, 256) != 0)
      return -1;
    changed = true;
  }

  // Any value but 1 clears the focus, even when a different layer holds it.
  if (vm::ArgGiven(L::focus)) SetFocusLayer(vm::ArgInt(L::focus) == 1 ? node : nullptr);

  changed |= StoreOp(rec->scale_x, L::scale_x);
  changed |= StoreOp(rec->scale_y, L::scale_y);
  changed |= StoreFloatOp(rec->rotation[0], L::rotate_x);
  changed |= StoreFloatOp(rec->rotation[1], L::rotate_y);
  changed |= StoreFloatOp(rec->rotation[2], L::rotate_z);
  changed |= StoreOp(rec->centre_x, L::centre_x);
  changed |= StoreOp(rec->centre_y, L::centre_y);
  changed |= StoreOp(rec->gpu_params[0], L::draw_a);
  changed |= StoreOp(rec->gpu_params[1], L::draw_b);
  changed |= StoreOp(rec->gpu_params[2], L::draw_c);
  changed |= StoreOp(rec->gpu_saturation, L::gpu_saturation);
  changed |= StoreOp(rec->gpu_tone, L::gpu_tone);
  changed |= StoreOp(rec->gpu_switch, L::gpu_switch);
  if (vm::ArgGiven(L::gpu_name)) changed |= StoreName(rec->gpu_name, vm::ArgText(L::gpu_name));
  changed |= StoreOp(rec->gpu_level, L::gpu_level);
  changed |= StoreOp(rec->draw_flag, L::draw_flag);
  // The results are dropped on purpose for the two script values: they don't affect drawing, so
  // changing them alone must not cause a redraw.
  StoreOp(rec->script_a, L::value_a);
  StoreOp(rec->script_b, L::value_b);

  if (vm::ArgGiven(L::gpu_redraw) && GpuLayerMode() && LayerHooks().gpu_redraw) LayerHooks().gpu_redraw();

  // Invalidates a second time, now with the new position, size and visibility, where the earlier
  // calls covered the old state.
  if (changed) {
    RequestFrameRedraw();
    InvalidateForChange(node);
  }
  return 0;
}

int8_t DeleteLayerCommand() { return vm::FetchCommandArgs(cmd::LAYER_DELETE) != 0 ? -1 : RunLayerDelete(); }

// Deletes a layer or a whole container. A name that isn't found is no error, so scripts can delete
// without checking first.
int8_t RunLayerDelete() {
  constexpr int code = cmd::LAYER_DELETE;
  std::string path;
  bool container = false;
  if (ResolveArgName(code, D::name, D::index, &path, &container) != 0) return -1;
  LayerNode* node = FindNamedLayer(path, container);
  if (!node) return 0;
  // Comes first because the area can only be worked out while the node is still in the tree.
  InvalidateLayer(node);
  // The window roots and the focus are plain pointers into the tree. They are cleared for every
  // node below as well, since the deletion takes the children along and would leave them dangling.
  ForSubtree(node, [](LayerNode* n) {
    for (int w = 0; w < kWindowCount; ++w)
      if (WindowScreenOf(w).root == n) WindowScreenOf(w).root = nullptr;
    if (g_focus == n) g_focus = nullptr;
  });
  DeleteLayerNode(node);
  RequestFrameRedraw();
  return 0;
}

int8_t GetLayerCommand() { return vm::FetchCommandArgs(cmd::LAYER_INFO) != 0 ? -1 : RunLayerInfo(); }

// Answers one query per command and stores the result in the given variable. A layer that doesn't
// exist isn't an error: numbers read 0 and texts read empty.
int8_t RunLayerInfo() {
  constexpr int code = cmd::LAYER_INFO;
  Target t;
  if (const vm::FetchedArg* a = vm::Arg(I::var)) t = {true, static_cast<uint32_t>(a->ref.number), a->ref.element};
  std::string path;
  bool container = false;
  if (ResolveArgName(code, I::name, I::index, &path, &container) != 0) return -1;
  LayerNode* node = FindNamedLayer(path, container);
  const LayerRecord* r = LayerOf(node);
  int query = -1;
  // The table order decides when several queries are given: with both visible and x, visible is
  // answered and x ignored. Identifiers up to I::var are the name, index and variable, not
  // queries, so new query identifiers must be greater than it.
  for (const ParamRow& row : kInfoRows)
    if (row.id > I::var && vm::ArgGiven(row.id)) {
      query = row.id;
      break;
    }
  if (query < 0 || !t.given) return 0;

  // The two text queries are stored as strings and leave here; everything below is a number.
  if (query == I::mask_layer || query == I::gpu_name) {
    const char* text = !r ? "" : (query == I::mask_layer ? r->mask_name : r->gpu_name);
    if (vm::StoreTextElement(t.number, t.element, text) != 0 && LastReportedError()) return -1;
    return 0;
  }
  int64_t v = 0;
  // Has to be handled apart from the switch, which runs only when there is a record.
  if (query == I::exists) v = r ? 1 : 0;
  else if (r) switch (query) {
      case I::visible: v = r->visible; break;
      case I::opacity: v = r->opacity; break;
      case I::mask_value: v = r->mask_value; break;
      case I::softness: v = r->mask_softness; break;
      case I::x: v = r->x; break;
      case I::y: v = r->y; break;
      // Priority and child count come from the node, the rest from the record, so two layers
      // sharing a record can differ in these two answers.
      case I::priority: v = node->priority; break;
      case I::blend: v = r->blend_mode; break;
      case I::width: v = r->width; break;
      case I::height: v = r->height; break;
      case I::scale_x: v = r->scale_x; break;
      case I::scale_y: v = r->scale_y; break;
      case I::draw_a: v = r->gpu_params[0]; break;
      case I::draw_b: v = r->gpu_params[1]; break;
      case I::draw_c: v = r->gpu_params[2]; break;
      case I::texture_mode: v = r->texture_mode; break;
      case I::x100: v = r->x100; break;
      case I::y100: v = r->y100; break;
      case I::tone: v = r->tone; break;
      case I::saturation: v = r->saturation; break;
      case I::centre_x: v = r->centre_x; break;
      case I::centre_y: v = r->centre_y; break;
      // Results are whole numbers and the fraction is cut off: 45.9 reads as 45.
      case I::rotate_x: v = static_cast<int64_t>(r->rotation[0]); break;
      case I::rotate_y: v = static_cast<int64_t>(r->rotation[1]); break;
      case I::rotate_z: v = static_cast<int64_t>(r->rotation[2]); break;
      case I::value_a: v = r->script_a; break;
      case I::value_b: v = r->script_b; break;
      case I::has_alpha: v = r->has_alpha; break;
      case I::loaded_width: v = r->loaded_width; break;
      case I::loaded_height: v = r->loaded_height; break;
      case I::gpu_saturation: v = r->gpu_saturation; break;
      case I::gpu_tone: v = r->gpu_tone; break;
      case I::gpu_level: v = r->gpu_level; break;
      case I::draw_flag: v = r->draw_flag; break;
      case I::children: v = node->child_count; break;
      case I::gpu_switch: v = r->gpu_switch; break;
      default: break;
    }
  // Clears any older error, so the test after the store sees only what the store itself reported.
  // A store that fails without a report still counts as success.
  ClearLastReportedError();
  if (vm::StoreIntElement(t.number, t.element, v) != 0 && LastReportedError()) return -1;
  return 0;
}

}  // namespace kavro::gfx
