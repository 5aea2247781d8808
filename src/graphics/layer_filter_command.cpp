// LAYER_FILTER: up to three layers, a source rectangle and exactly one
// operation, picked by the first operation parameter given in a fixed order.
#include <algorithm>
#include <string>

#include "command_ids.h"
#include "common/report.h"
#include "error_ids.h"
#include "graphics/filters.h"
#include "graphics/layer_commands.h"
#include "graphics/layer_commands_internal.h"
#include "vm/calc_commands.h"
#include "vm/command_contract.h"

namespace kavro::gfx {

namespace {

namespace F = arg::LAYER_FILTER;

// Turns one set of LAYER_FILTER arguments into one image operation on layers. The handler resolves
// up to three layer names, creating layers that do not exist, then picks the table row of the
// given operation and checks the modifiers against that row's mask. Only then does a switch call
// the resize, rotate, paste, draw, compare, trim, text or capture routine. On success the
// destination is invalidated and a redraw requested; a failure returns -1 before either.
enum class Op : uint8_t {
  kResize, kResizeSmooth, kResizeFine, kRotateMethod, kRotate,  // ResizeLayer / RotateLayer
  kPaste,                                                       // PasteLayer with a code
  kDraw, kDrawFade, kMix, kDifference, kCommon, kTrim,          // layer to layer
  kText, kCapture,
};

// The modifiers an operation may read; any other given one is refused.
enum Modifier : uint16_t {
  kModInPlace = 1, kModAngle = 2, kModFillByte = 4, kModGradient = 8, kModTrimEdges = 16, kModText = 32, kModPhase = 64,
};

// Several rows can share an Op, so the switch tells them apart by code, and where the code is
// shared too, by id.
struct OpRow {
  int id;          // the operation parameter
  Op op;
  int code;        // PasteLayer code (kPaste), fill type for 24
  uint16_t reads;  // Modifier bits
};

// In the order the operation is picked.
constexpr OpRow kOps[] = {
    {F::resize, Op::kResize, 0, kModInPlace},
    {F::resize_smooth, Op::kResizeSmooth, 0, kModInPlace},
    {F::resize_fine, Op::kResizeFine, 0, kModInPlace},
    {F::rotate_method, Op::kRotateMethod, 0, kModAngle | kModFillByte},
    {F::rotate, Op::kRotate, 0, kModFillByte},
    {F::saturation, Op::kPaste, 30, 0},
    {F::tone, Op::kPaste, 12, 0},
    {F::sepia, Op::kPaste, 39, 0},
    {F::brightness, Op::kPaste, 1, 0},
    {F::threshold, Op::kPaste, 19, 0},
    {F::flip, Op::kPaste, 38, 0},
    {F::mirror, Op::kPaste, 11, 0},
    {F::mosaic, Op::kPaste, 20, 0},
    {F::blur, Op::kPaste, 2, 0},
    {F::blur_h, Op::kPaste, 3, 0},
    {F::blur_v, Op::kPaste, 4, 0},
    {F::blur_box, Op::kPaste, 5, 0},
    {F::shadow, Op::kPaste, 6, 0},
    {F::shadow_box, Op::kPaste, 7, 0},
    {F::scatter, Op::kPaste, 10, 0},
    {F::negative, Op::kPaste, 28, 0},
    {F::fill_colour, Op::kPaste, 24, 0},
    {F::fill_alpha, Op::kPaste, 24, 0},
    {F::fill_argb, Op::kPaste, 24, 0},
    {F::gradient, Op::kPaste, 27, kModGradient},
    {F::draw, Op::kDraw, 0, 0},
    {F::draw_fade, Op::kDrawFade, 0, 0},
    {F::mix, Op::kMix, 0, 0},
    {F::difference, Op::kDifference, 0, 0},
    {F::common, Op::kCommon, 0, 0},
    {F::trim, Op::kTrim, 0, kModTrimEdges},
    {F::copy, Op::kPaste, 8, 0},
    {F::copy_pixels, Op::kPaste, 9, 0},
    {F::draw_text, Op::kText, 0, kModText},
    {F::capture, Op::kCapture, 0, 0},
    {F::swirl, Op::kPaste, 40, 0},
    {F::wave, Op::kPaste, 23, kModPhase},
    {F::wave_v, Op::kPaste, 22, kModPhase},
    {F::wave_h, Op::kPaste, 21, kModPhase},
};

// Parameters can share a bit: gradient_start and gradient_end both map to kModGradient, so an
// operation takes or refuses them together.
struct ModRow {
  int id;
  uint16_t bit;
};
// Parameters missing from this table, such as sx or dw, pass the modifier check with every
// operation, whether it reads them or not.
constexpr ModRow kMods[] = {
    {F::in_place, kModInPlace},        {F::angle, kModAngle},        {F::fill_byte, kModFillByte},
    {F::gradient_start, kModGradient}, {F::gradient_end, kModGradient}, {F::trim_edges, kModTrimEdges},
    {F::text, kModText},               {F::pen_x, kModText},         {F::pen_y, kModText},
    {F::edge, kModText},               {F::text_context, kModText},  {F::phase, kModPhase},
};

// The pointer goes straight into the parameter definition, without a copy. An unknown id gives an
// empty string, not null.
const char* ParamName(int id) {
  const cmd::ParamDef* p = cmd::FindParamById(cmd::LAYER_FILTER, id);
  return p ? p->name.data() : "";
}
std::string ParamText(int id) {
  const cmd::ParamDef* p = cmd::FindParamById(cmd::LAYER_FILTER, id);
  return p ? std::string(p->name) : std::string();
}

// Resolves one of the three layer parameters; a missing layer is created
// as a leaf of priority 1. Not given: null without a report.
int Layer(int name_id, int index_id, LayerNode** out) {
  *out = nullptr;
  // The name alone decides: an index given without its name is ignored and the layer counts as not
  // given.
  if (!vm::ArgGiven(name_id)) return 0;
  std::string path;
  bool container = false;
  const char* name = vm::ArgText(name_id);
  // An empty name is accepted only together with an index. The tests run left to right, so path is
  // read only after ResolveLayerName has returned 0.
  if ((!name[0] && !vm::ArgGiven(index_id)) ||
      ResolveLayerName(name, vm::ArgGiven(index_id), vm::ArgInt(index_id), &path, &container) != 0 || path.empty() ||
      path == "W0") {
    ReportScriptError(err::kErrNameMalformed, 1, ParamText(name_id).c_str());
    return -1;
  }
  LayerNode* node = FindNamedLayer(path, container);
  // The kind comes from the resolved name, so a name that resolves to a container is also created
  // as one.
  if (!node) node = CreateLayerNode(LayerRoot(), path, container, 1);
  if (!node) return -1;
  *out = node;
  return 0;
}

}  // namespace

int8_t LayerImageCommand() { return vm::FetchCommandArgs(cmd::LAYER_FILTER) != 0 ? -1 : RunLayerFilter(); }

// Names, operation and modifiers are checked in that order, and the first failure ends the
// command. Layers created by then stay in the tree.
int8_t RunLayerFilter() {
  LayerNode *dest = nullptr, *source = nullptr, *source2 = nullptr;
  if (Layer(F::dest, F::dest_index, &dest) != 0 || Layer(F::source, F::source_index, &source) != 0 ||
      Layer(F::source2, F::source2_index, &source2) != 0)
    return -1;
  // Dest and source stand in for each other, so a single named layer is filtered onto itself.
  // Afterwards both are set or both are null, which is why testing dest is enough.
  if (!dest) dest = source;
  if (!source) source = dest;
  if (!dest) {
    ReportScriptError(err::kErrLayerArgumentInvalid, 1);
    return -1;
  }
  const OpRow* op = nullptr;
  for (const OpRow& row : kOps) {
    if (!vm::ArgGiven(row.id)) continue;
    // The scan goes on after a match to catch a second operation, and the report names the later
    // row: sepia with blur reports blur.
    if (op) {
      ReportScriptError(err::kErrArgumentExcludes, 1, ParamName(row.id));
      return -1;
    }
    op = &row;
  }
  // No operation is not an error; the command ends without checking modifiers or asking for a
  // redraw.
  if (!op) return 0;
  // For rotate, reads is 4: fill_byte (4) passes, but angle (2) gives 4 & 2 = 0 and is refused,
  // because rotate takes the angle as its own value.
  for (const ModRow& m : kMods)
    if (vm::ArgGiven(m.id) && !(op->reads & m.bit)) {
      ReportScriptError(err::kErrArgumentConflicts, 1, ParamName(m.id));
      return -1;
    }

  LayerRecord* s = LayerOf(source);
  const int64_t value = vm::ArgInt(op->id);
  // Source rectangle: whole layer by default; hundredths default to 100 x the plain values.
  // Coordinates are limited to +-2^40 (far beyond any image) so that no sum below overflows.
  auto pos = [](int param, int64_t fallback) { return LayerPos(vm::ArgInt(param, fallback)); };
  const int64_t sx = pos(F::sx, 0), sy = pos(F::sy, 0);
  const int64_t sw = pos(F::sw, s ? s->width : 0), sh = pos(F::sh, s ? s->height : 0);
  const int64_t dx = pos(F::dx, 0), dy = pos(F::dy, 0);
  int rc = 0;
  switch (op->op) {
    case Op::kResize:
    case Op::kResizeSmooth:
    case Op::kResizeFine: {
      ResizeRequest q;
      // The value selects a variant: resize_smooth with 1 gives 20 + 1 = 21. Clamping before the
      // cast keeps a huge value from wrapping into a known kind.
      q.kind = op->op == Op::kResize ? 10 : static_cast<int>((op->op == Op::kResizeSmooth ? 20 : 30) + std::clamp<int64_t>(value, -1000, 1000));
      if (!ResizeKindKnown(q.kind)) {
        ReportScriptError(err::kErrArgumentConflicts, 1, ParamName(op->id));
        return -1;
      }
      // With sx 5 and no sx100 this is 500. Even a position at the limit times 100 fits 64 bits,
      // and pos limits the result again.
      q.sx100 = pos(F::sx100, sx * 100);
      q.sy100 = pos(F::sy100, sy * 100);
      q.sw100 = pos(F::sw100, sw * 100);
      q.sh100 = pos(F::sh100, sh * 100);
      const int64_t tw = pos(F::dw, sw), th = pos(F::dh, sh);
      // Only kinds 21 and 41 take the target size in hundredths: a width of 320 is passed as 32000
      // there and as 320 otherwise.
      const bool hundredths = q.kind == 21 || q.kind == 41;
      q.tw = hundredths ? pos(F::dw100, tw * 100) : tw;
      q.th = hundredths ? pos(F::dh100, th * 100) : th;
      q.in_place = vm::ArgInt(F::in_place, 0) != 0;
      rc = ResizeLayer(dest, source, q);
      break;
    }
    case Op::kRotateMethod:
    case Op::kRotate: {
      if (op->op == Op::kRotateMethod && value != 1 && value != 2) {
        ReportScriptError(err::kErrArgumentConflicts, 1, ParamName(op->id));
        return -1;
      }
      const int64_t angle = op->op == Op::kRotate ? value : vm::ArgInt(F::angle, 0);
      // The cast keeps the low 8 bits, so a fill_byte of 256 becomes 0.
      rc = RotateLayer(dest, source, angle, static_cast<uint8_t>(vm::ArgInt(F::fill_byte, 0)));
      break;
    }
    case Op::kPaste: {
      FilterParams p;
      p.value = value;
      // The three fill parameters share code 24, so the id sets the type: fill_colour 1,
      // fill_alpha 2, fill_argb 3.
      if (op->code == 24) p.fill_type = op->id == F::fill_colour ? 1 : (op->id == F::fill_alpha ? 2 : 3);
      if (op->code == 27) {
        p.start = pos(F::gradient_start, sx);
        // The end is inclusive: sx 10 and sw 100 give a default gradient from 10 to 109.
        p.end = pos(F::gradient_end, sx + sw - 1);
      }
      if (op->code >= 21 && op->code <= 23) p.phase = pos(F::phase, 0);
      // Only scatter draws a seed, so the other filters take no number from NextRandom.
      if (op->code == 10) p.seed = vm::NextRandom();
      // Edges are inclusive. Limiting them to half the 32-bit range keeps the casts from wrapping,
      // and the difference of two edges still fits an int32_t.
      const IRect rect{static_cast<int32_t>(std::clamp<int64_t>(sx, INT32_MIN / 2, INT32_MAX / 2)),
                       static_cast<int32_t>(std::clamp<int64_t>(sy, INT32_MIN / 2, INT32_MAX / 2)),
                       static_cast<int32_t>(std::clamp<int64_t>(sx + sw - 1, INT32_MIN / 2, INT32_MAX / 2)),
                       static_cast<int32_t>(std::clamp<int64_t>(sy + sh - 1, INT32_MIN / 2, INT32_MAX / 2))};
      rc = PasteLayer(op->code, dest, source, rect, p);
      break;
    }
    case Op::kDraw: rc = DrawLayerInto(dest, source, dx, dy, false); break;
    case Op::kDrawFade: rc = DrawLayerInto(dest, source, dx, dy, true); break;
    case Op::kMix: rc = MixLayers(dest, source, source2 ? source2 : source, dx, dy, value); break;
    case Op::kDifference: rc = CompareLayers(dest, source, dx, dy, false); break;
    case Op::kCommon: rc = CompareLayers(dest, source, dx, dy, true); break;
    case Op::kTrim: rc = TrimLayer(dest, source, value, vm::ArgInt(F::trim_edges, 15)); break;
    case Op::kText:
      // Without a hook rc stays 0, so the command still succeeds and invalidates dest.
      if (LayerHooks().draw_text)
        rc = LayerHooks().draw_text(dest, vm::ArgText(F::text), vm::ArgInt(F::pen_x), vm::ArgInt(F::pen_y),
                                    vm::ArgInt(F::edge), vm::ArgInt(F::text_context));
      break;
    case Op::kCapture:
      // The argument orders differ: the hook takes source first, CaptureLayerCpu takes dest first.
      rc = LayerHooks().capture_layer ? LayerHooks().capture_layer(source, dest) : CaptureLayerCpu(dest, source);
      break;
  }
  if (rc != 0) return -1;
  // This raises dest's base_stamp and marks its area in the ancestors, so the requested frame has
  // something to recompose.
  InvalidateLayer(dest);
  RequestFrameRedraw();
  return 0;
}

}  // namespace kavro::gfx
