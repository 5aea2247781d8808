// LAYER_LOAD, LAYER_DELETE and LAYER_INFO on a headless layer tree: the
// property operators, creation rules, sharing, masks and the queries.
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "command_ids.h"
#include "common/engine_state.h"
#include "error_ids.h"
#include "graphics/layer_commands.h"
#include "graphics/layer_commands_internal.h"
#include "graphics/layer_fixture.h"
#include "layers/layer_args.h"
#include "vm/variables.h"

namespace kavro::gfx::testing {
namespace {

namespace L = arg::LAYER_LOAD;
namespace I = arg::LAYER_INFO;
namespace D = arg::LAYER_DELETE;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

class LayerCommandTest : public LayerTest {
 protected:
  void SetUp() override {
    LayerTest::SetUp();
    root_ = Group(nullptr, "W0", 64, 48);
    EngineSwitches()[kSwitchStrictLayerArgs] = 1;
    SetFocusLayer(nullptr);
  }
  void TearDown() override {
    SetFocusLayer(nullptr);
    vm::DestroyVariableTable();
    LayerTest::TearDown();
  }
  LayerNode* Named(const char* path, bool container = false) { return FindNamedLayer(path, container); }
  bool Reported(int32_t number) const {
    for (int32_t n : Captured().numbers)
      if (n == number) return true;
    return false;
  }
  LayerNode* root_ = nullptr;
};

TEST(LayerParamTables, EveryDefinedParameterHasExactlyOneRow) {
  for (int code = 1; code <= 4; ++code) {
    SCOPED_TRACE(std::string(cmd::kCommands[code].name));
    std::set<int> defined;
    for (const cmd::ParamDef& p : cmd::ParamsOf(code)) defined.insert(p.id);
    std::multiset<int> rows;
    for (const ParamRow& r : LayerParamTable(code)) rows.insert(r.id);
    for (int id : defined) EXPECT_EQ(rows.count(id), 1u) << "parameter " << cmd::FindParamById(code, id)->name;
    for (int id : rows) EXPECT_TRUE(defined.count(id)) << "row for undefined id " << id;
  }
}

struct OpCase {
  const char* what;
  uint8_t op;
  int64_t current, value, lo, hi, want;
};
const OpCase kOpCases[] = {
    {"set stores as given", vm::kOpSet, 5, 999, 0, 256, 999},
    {"add limits at hi", vm::kOpAdd, 200, 100, 0, 256, 256},
    {"subtract limits at lo", vm::kOpSub, 20, 50, 0, 256, 0},
    {"add of a negative limits at lo", vm::kOpAdd, 20, -50, 0, 256, 0},
    {"multiply limits at hi", vm::kOpMul, 100, 3, 0, 256, 256},
    {"multiply by a negative limits at lo", vm::kOpMul, 100, -3, 0, 256, 0},
    {"divide", vm::kOpDiv, 200, 3, 0, 256, 66},
    {"divide by 0 keeps", vm::kOpDiv, 77, 0, 0, 256, 77},
    {"add saturates without a range", vm::kOpAdd, kMax - 1, 10, 1, 0, kMax},
    {"subtract saturates without a range", vm::kOpSub, kMin + 1, 10, 1, 0, kMin},
    {"multiply saturates", vm::kOpMul, kMax / 2, -3, 1, 0, kMin},
    {"minimum divided by -1 saturates", vm::kOpDiv, kMin, -1, 1, 0, kMax},
    {"a saturated sum is then limited", vm::kOpAdd, kMax, kMax, 0, 256, 256},
};

TEST(LayerPropertyOps, OperatorsClampAndSaturate) {
  for (const OpCase& c : kOpCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ApplyPropertyOp(c.op, c.current, c.value, c.lo, c.hi), c.want);
  }
}

TEST_F(LayerCommandTest, OpacityOperatorsThroughTheCommand) {
  LayerNode* n = Leaf(root_, "a", 2, 2, 0, 0, 0xFF000000);
  struct Case { uint8_t op; int64_t start, value, want; } cases[] = {
      {vm::kOpAdd, 200, 100, 256}, {vm::kOpSub, 20, 50, 0}, {vm::kOpMul, 100, 2, 200}, {vm::kOpDiv, 100, 0, 100}};
  for (const auto& c : cases) {
    LayerOf(n)->opacity = static_cast<int16_t>(c.start);
    Args a;
    a.Text(L::name, "a").Num(L::opacity, c.value, c.op);
    ASSERT_EQ(RunLayerLoad(), 0);
    EXPECT_EQ(LayerOf(n)->opacity, c.want) << "op " << int(c.op) << " start " << c.start;
  }
}

TEST_F(LayerCommandTest, RelativeMovesKeepHundredthsInStep) {
  LayerNode* n = Leaf(root_, "a", 2, 2, 0, 0, 0xFF000000);
  LayerOf(n)->x = 5;
  LayerOf(n)->x100 = 500;
  {
    Args a;
    a.Text(L::name, "a").Num(L::x, 10, vm::kOpAdd).Num(L::y, 3);
    ASSERT_EQ(RunLayerLoad(), 0);
  }
  EXPECT_EQ(LayerOf(n)->x, 15);
  EXPECT_EQ(LayerOf(n)->x100, 1500);
  EXPECT_EQ(LayerOf(n)->y, 3);
  EXPECT_EQ(LayerOf(n)->y100, 300);
  LayerOf(root_)->dirty = 0;
  LayerOf(root_)->dirty_rect = Rect64{};
  {
    Args a;
    a.Text(L::name, "a").Num(L::x100, 1299);
    ASSERT_EQ(RunLayerLoad(), 0);
  }
  // The old area (15..16) and the new one (12..13) are handed up.
  EXPECT_EQ(LayerOf(root_)->dirty_rect.left, 12);
  EXPECT_EQ(LayerOf(root_)->dirty_rect.right, 16);
  EXPECT_EQ(LayerOf(n)->x, 12);
  EXPECT_EQ(LayerOf(n)->x100, 1299);
  // The old and the new area are handed up to the root.
  EXPECT_TRUE(FrameRedrawPending());
}

TEST_F(LayerCommandTest, MissingLeafWithoutFileFollowsTheStrictSwitch) {
  {
    Args a;
    a.Text(L::name, "ghost").Num(L::index, 3).Num(L::opacity, 10);
    EXPECT_EQ(RunLayerLoad(), -1);
    EXPECT_TRUE(Reported(err::kErrNothingToLoad));
  }
  Captured().numbers.clear();
  EngineSwitches()[kSwitchStrictLayerArgs] = 0;
  {
    Args a;
    a.Text(L::name, "ghost").Num(L::index, 3).Num(L::opacity, 10);
    EXPECT_EQ(RunLayerLoad(), 0);
  }
  EXPECT_TRUE(Captured().numbers.empty());
  EXPECT_EQ(Named("W0/ghost.3"), nullptr);
}

TEST_F(LayerCommandTest, SharedRecordSurvivesTheOtherLayersDeletion) {
  LayerNode* a = Leaf(root_, "a", 3, 2, 0, 0, 0xFF112233);
  {
    Args args;
    args.Text(L::name, "b").Text(L::source, "a");  // a new layer needs its index
    EXPECT_EQ(RunLayerLoad(), -1);
    EXPECT_TRUE(Reported(err::kErrPriorityRequired));
  }
  {
    Args args;
    args.Text(L::name, "b").Num(L::index, 2).Text(L::source, "nobody");
    EXPECT_EQ(RunLayerLoad(), -1);
    EXPECT_TRUE(Reported(err::kErrObjectNotFound));
  }
  {
    Args args;
    args.Text(L::name, "b").Num(L::index, 2).Text(L::source, "a").Num(L::x, 7);
    ASSERT_EQ(RunLayerLoad(), 0);
  }
  LayerNode* b = Named("W0/b.2");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->priority, 2);
  EXPECT_EQ(LayerOf(b), LayerOf(a));
  EXPECT_EQ(LayerOf(a)->ref_count, 2);
  {
    Args args;
    args.Text(D::name, "a");
    ASSERT_EQ(RunLayerDelete(), 0);
  }
  EXPECT_EQ(Named("W0/a"), nullptr);
  ASSERT_EQ(LayerOf(b)->ref_count, 1);
  EXPECT_EQ(At(LayerOf(b), 2, 1), 0xFF112233u);
  EXPECT_EQ(LayerOf(b)->x, 7);
}

TEST_F(LayerCommandTest, MaskImageSizesMustMatch) {
  LayerNode* a = Leaf(root_, "a", 4, 2, 0, 0, 0xFF102030);
  LayerNode* m = Leaf(root_, "m", 4, 2, 0, 0, 0xFF000000);
  Put(LayerOf(m)->base + 4, 0xFF0000C8);  // pixel (1, 0): blue 200
  Leaf(root_, "small", 3, 2, 0, 0, 0xFF000000);
  {
    Args args;
    args.Text(L::name, "a").Text(L::mask_image, "m");
    ASSERT_EQ(RunLayerLoad(), 0);
  }
  EXPECT_EQ(LayerOf(a)->has_alpha, 1);
  EXPECT_EQ(At(LayerOf(a), 0, 0), 0x00102030u);
  EXPECT_EQ(At(LayerOf(a), 1, 0), 0xC8102030u);
  {
    Args args;
    args.Text(L::name, "a").Text(L::mask_image, "small");
    EXPECT_EQ(RunLayerLoad(), -1);
  }
  EXPECT_EQ(Captured().boxes.size(), 1u);
  EXPECT_EQ(StopRequested.load(), 1);
}

TEST_F(LayerCommandTest, ContainersAreSizedAndRefuseFiles) {
  {
    Args args;  // no size: nothing happens
    args.Text(L::name, "grp/").Num(L::index, 1);
    ASSERT_EQ(RunLayerLoad(), 0) << ::testing::PrintToString(Captured().numbers);
    EXPECT_EQ(Named("W0/grp.1", true), nullptr);
  }
  {
    Args args;
    args.Text(L::name, "grp/").Num(L::index, 1).Num(L::width, 8).Num(L::height, 4);
    ASSERT_EQ(RunLayerLoad(), 0);
  }
  LayerNode* g = Named("W0/grp.1", true);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(LayerOf(g)->width, 8);
  {
    Args args;
    args.Text(L::name, "grp.1/").Num(L::width, 2, vm::kOpMul);
    ASSERT_EQ(RunLayerLoad(), 0);
  }
  EXPECT_EQ(LayerOf(g)->width, 16);
  EXPECT_EQ(LayerOf(g)->height, 4);
  {
    Args args;
    args.Text(L::name, "grp.1/").Text(L::file, "bg");
    EXPECT_EQ(RunLayerLoad(), -1);
    EXPECT_TRUE(Reported(err::kErrGroupCannotLoad));
  }
  {
    Args args;  // a space in a level
    args.Text(L::name, "bad name").Num(L::index, 1).Text(L::file, "x");
    EXPECT_EQ(RunLayerLoad(), -1);
    EXPECT_TRUE(Reported(err::kErrNameHasSpace));
  }
}

TEST_F(LayerCommandTest, PropertiesMaskNameFocusAndPriority) {
  LayerNode* a = Leaf(root_, "a", 2, 2, 0, 0, 0xFF000000, 5);
  Leaf(root_, "b", 2, 2, 0, 0, 0xFF000000, 7);
  Args args;
  args.Text(L::name, "a")
      .Num(L::priority, 9)
      .Text(L::mask_layer, "m")
      .Num(L::mask_index, 4)
      .Num(L::blend, 300)       // stored as a byte
      .Num(L::softness, 70000)  // stored as a 16-bit word, not limited
      .Num(L::tone, 0x102030)
      .Num(L::rotate_z, 4500)
      .Num(L::focus, 1)
      .Num(L::value_a, -4)
      .Text(L::gpu_name, "fx");
  ASSERT_EQ(RunLayerLoad(), 0);
  const LayerRecord* r = LayerOf(a);
  EXPECT_EQ(a->priority, 9);
  EXPECT_EQ(root_->last_child, a);
  EXPECT_STREQ(r->mask_name, "/W0/m.4");
  EXPECT_EQ(r->blend_mode, static_cast<int8_t>(300));
  EXPECT_EQ(r->mask_softness, static_cast<int16_t>(70000));
  EXPECT_EQ(r->tone, 0x102030);
  EXPECT_EQ(r->rotation[2], 4500.0f);
  EXPECT_EQ(r->script_a, -4);
  EXPECT_STREQ(r->gpu_name, "fx");
  EXPECT_EQ(FocusLayer(), a);
}

TEST_F(LayerCommandTest, DeletingAContainerForgetsWindowAndFocus) {
  LayerNode* g = Group(root_, "g", 4, 4);
  LayerNode* inner = Leaf(g, "x", 2, 2, 0, 0, 0xFF000000);
  SetFocusLayer(inner);
  WindowScreenOf(1).root = g;
  Args args;
  args.Text(D::name, "g/");
  ASSERT_EQ(RunLayerDelete(), 0);
  EXPECT_EQ(Named("W0/g", true), nullptr);
  EXPECT_EQ(FocusLayer(), nullptr);
  EXPECT_EQ(WindowScreenOf(1).root, nullptr);
  Args missing;
  missing.Text(D::name, "g/");
  EXPECT_EQ(RunLayerDelete(), 0);  // a missing layer: nothing
}

class LayerInfoTest : public LayerCommandTest {
 protected:
  void SetUp() override {
    LayerCommandTest::SetUp();
    ASSERT_EQ(vm::CreateVariableTable(1001), 0);
    ASSERT_EQ(vm::CreateIntVariable(1000, 99), 0);
    ASSERT_EQ(vm::CreateTextVariable(1001, "old", 3), 0);
  }
  int64_t Query(const char* name, int id, int64_t extra_id = -1) {
    Args args;
    args.Text(I::name, name).Var(I::var, 1000).Num(id, 1);
    if (extra_id >= 0) args.Num(static_cast<int>(extra_id), 1);
    EXPECT_EQ(RunLayerInfo(), 0);
    return vm::ReadIntElement(1000, 0);
  }
};

TEST_F(LayerInfoTest, QueriesAndMissingLayers) {
  LayerNode* a = Leaf(root_, "a", 5, 3, 0, 0, 0xFF000000, 4);
  LayerOf(a)->x = -6;
  std::snprintf(LayerOf(a)->mask_name, kLayerNameBytes, "%s", "/W0/m");
  EXPECT_EQ(Query("a", I::exists), 1);
  EXPECT_EQ(Query("a", I::width), 5);
  EXPECT_EQ(Query("a", I::priority), 4);
  EXPECT_EQ(Query("a", I::x), -6);
  // The first query in identifier order wins.
  EXPECT_EQ(Query("a", I::height, I::width), 5);
  EXPECT_EQ(Query("nope", I::exists), 0);
  EXPECT_EQ(Query("nope", I::width), 0);
  EXPECT_EQ(Query("nope", I::opacity), 0);
  {
    Args args;
    args.Text(I::name, "a").Var(I::var, 1001).Num(I::mask_layer, 1);
    ASSERT_EQ(RunLayerInfo(), 0);
    EXPECT_STREQ(vm::ReadTextElement(1001, 0), "/W0/m");
  }
  {
    Args args;
    args.Text(I::name, "nope").Var(I::var, 1001).Num(I::mask_layer, 1);
    ASSERT_EQ(RunLayerInfo(), 0);
    EXPECT_STREQ(vm::ReadTextElement(1001, 0), "");
  }
}

}  // namespace
}  // namespace kavro::gfx::testing

namespace kavro::gfx::testing {
namespace {

namespace F = arg::LAYER_FILTER;

class FilterCommandTest : public LayerCommandTest {};

TEST_F(FilterCommandTest, OneOperationWithTheModifiersItReads) {
  LayerNode* a = Leaf(root_, "a", 3, 2, 0, 0, 0xFF102030);
  {
    Args args;  // the destination defaults to the source: in place
    args.Text(F::source, "a").Num(F::negative, 1);
    ASSERT_EQ(RunLayerFilter(), 0);
    EXPECT_EQ(At(LayerOf(a), 2, 1), 0xFFEFDFCFu);
  }
  {
    Args args;
    args.Text(F::source, "a").Num(F::brightness, 10).Num(F::sepia, 1);
    EXPECT_EQ(RunLayerFilter(), -1);
    EXPECT_TRUE(Reported(err::kErrArgumentExcludes));
  }
  {
    Args args;
    args.Text(F::source, "a").Num(F::brightness, 10).Num(F::angle, 30);
    EXPECT_EQ(RunLayerFilter(), -1);
    EXPECT_TRUE(Reported(err::kErrArgumentConflicts));
  }
  {
    Args args;
    args.Text(F::source, "a").Num(F::resize_smooth, 2).Num(F::dw, 4);  // kind 22 does not exist
    EXPECT_EQ(RunLayerFilter(), -1);
  }
  {
    Args args;
    args.Text(F::dest, "has space").Text(F::source, "a").Num(F::copy_pixels, 1);
    EXPECT_EQ(RunLayerFilter(), -1);
    EXPECT_TRUE(Reported(err::kErrNameMalformed));
  }
}

TEST_F(FilterCommandTest, MissingDestinationIsCreatedAndTakesTheRectangle) {
  LayerNode* a = Leaf(root_, "a", 6, 4, 0, 0, 0xFF000000);
  Put(LayerOf(a)->base + (1 * 6 + 2) * 4, 0xFFABCDEF);
  LayerOf(a)->has_alpha = 1;
  Args args;
  args.Text(F::dest, "part").Num(F::dest_index, 2).Text(F::source, "a").Num(F::sx, 2).Num(F::sy, 1).Num(F::sw, 3)
      .Num(F::sh, 2).Num(F::copy_pixels, 1);
  ASSERT_EQ(RunLayerFilter(), 0);
  LayerNode* part = Named("W0/part.2");
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->priority, 1);
  EXPECT_EQ(LayerOf(part)->width, 3);
  EXPECT_EQ(LayerOf(part)->height, 2);
  EXPECT_EQ(LayerOf(part)->has_alpha, 1);
  EXPECT_EQ(At(LayerOf(part), 0, 0), 0xFFABCDEFu);
}

TEST_F(FilterCommandTest, ResizeRotateAndDrawBetweenLayers) {
  LayerNode* a = Leaf(root_, "a", 4, 4, 0, 0, 0xFF204060);
  {
    Args args;
    args.Text(F::dest, "big").Text(F::source, "a").Num(F::resize, 1).Num(F::dw, 8).Num(F::dh, 6);
    ASSERT_EQ(RunLayerFilter(), 0);
    EXPECT_EQ(LayerOf(Named("W0/big"))->width, 8);
    EXPECT_EQ(At(LayerOf(Named("W0/big")), 7, 5), 0xFF204060u);
  }
  {
    Args args;  // a zero target is refused with the resize message
    args.Text(F::source, "a").Num(F::resize, 1).Num(F::dw, 0).Num(F::dh, 6);
    EXPECT_EQ(RunLayerFilter(), -1);
    EXPECT_FALSE(Captured().boxes.empty());
  }
  {
    Args args;  // in place and smaller: the buffer is kept, the size changes
    uint8_t* before = LayerOf(a)->base;
    args.Text(F::source, "a").Num(F::resize, 1).Num(F::dw, 2).Num(F::dh, 2).Num(F::in_place, 1);
    ASSERT_EQ(RunLayerFilter(), 0);
    EXPECT_EQ(LayerOf(a)->base, before);
    EXPECT_EQ(LayerOf(a)->width, 2);
  }
  {
    Args args;
    args.Text(F::source, "a").Num(F::rotate_method, 1).Num(F::angle, 90).Num(F::fill_byte, 3);
    ASSERT_EQ(RunLayerFilter(), 0);
    EXPECT_EQ(LayerOf(a)->width, 2);
  }
  // Drawing a layer into itself reads a copy: the same as from a twin.
  LayerNode* s = Leaf(root_, "s", 4, 1, 0, 0, 0x80FF0000);
  Put(LayerOf(s)->base, 0xFF0000FF);
  LayerNode* twin = Leaf(root_, "twin", 4, 1, 0, 0, 0);
  std::memcpy(LayerOf(twin)->base, LayerOf(s)->base, 16);
  LayerNode* t = Leaf(root_, "t", 4, 1, 0, 0, 0);
  std::memcpy(LayerOf(t)->base, LayerOf(s)->base, 16);
  {
    Args args;
    args.Text(F::dest, "s").Text(F::source, "s").Num(F::dx, 1).Num(F::draw, 1);
    ASSERT_EQ(RunLayerFilter(), 0);
  }
  {
    Args args;
    args.Text(F::dest, "t").Text(F::source, "twin").Num(F::dx, 1).Num(F::draw, 1);
    ASSERT_EQ(RunLayerFilter(), 0);
  }
  for (int x = 0; x < 4; ++x) EXPECT_EQ(At(LayerOf(s), x, 0), At(LayerOf(t), x, 0)) << x;
  EXPECT_EQ(LayerOf(s)->has_alpha, 1);
}

TEST_F(FilterCommandTest, TextOperationGoesThroughItsHook) {
  Leaf(root_, "a", 2, 2, 0, 0, 0);
  static std::string drawn;
  LayerHooks().draw_text = [](LayerNode*, const char* text, int64_t x, int64_t, int64_t, int64_t) {
    drawn = std::string(text) + "@" + std::to_string(x);
    return 0;
  };
  Args args;
  args.Text(F::dest, "a").Num(F::draw_text, 1).Text(F::text, "hi").Num(F::pen_x, 5);
  EXPECT_EQ(RunLayerFilter(), 0);
  LayerHooks().draw_text = nullptr;
  EXPECT_EQ(drawn, "hi@5");
}

}  // namespace
}  // namespace kavro::gfx::testing

namespace kavro::gfx::testing {
namespace {

namespace F = arg::LAYER_FILTER;

// Script numbers at the ends of the 64-bit range reach the filters as
// positions and sizes; none may overflow on the way (the sanitizer build
// stops on any signed overflow).
TEST_F(LayerCommandTest, FilterArgumentsAtTheEndsOfTheRange) {
  Leaf(root_, "a", 5, 4, 0, 0, 0xFF336699);
  Leaf(root_, "b", 3, 3, 0, 0, 0x80112233);
  const int64_t kBig = std::numeric_limits<int64_t>::max(), kSmall = std::numeric_limits<int64_t>::min();
  struct Case {
    int op;
    int64_t value;
    int extra;
    int64_t extra_value;
  } cases[] = {
      {F::brightness, 10, F::sx, kBig},     {F::brightness, 10, F::sw, kBig},   {F::negative, 1, F::sy, kSmall},
      {F::draw, 1, F::dx, kBig},            {F::draw_fade, 1, F::dy, kSmall},   {F::difference, 1, F::dx, kSmall},
      {F::wave_h, kBig, F::phase, kBig},    {F::wave, kSmall, F::phase, kSmall}, {F::gradient, 1, F::gradient_end, kBig},
      {F::gradient, 1, F::gradient_start, kSmall}, {F::resize_smooth, 1, F::sx100, kBig}, {F::resize_fine, 21, F::sw100, kBig},
      {F::resize, 1, F::dw, kBig},          {F::rotate, kBig, F::fill_byte, 7}, {F::mosaic, kBig, F::sx, 1},
      {F::scatter, kBig, F::sh, 2},         {F::swirl, kSmall, F::sx, 0},       {F::trim, kSmall, F::trim_edges, 15},
      {F::mix, 256, F::dx, kSmall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(cmd::FindParamById(cmd::LAYER_FILTER, c.op)->name);
    Args args;
    args.Text(F::dest, "a").Text(F::source, "b").Text(F::source2, "a").Num(c.op, c.value).Num(c.extra, c.extra_value);
    const int8_t rc = RunLayerFilter();
    EXPECT_TRUE(rc == 0 || rc == -1);
    LayerRecord* r = LayerOf(Named("W0/a"));
    ASSERT_NE(r, nullptr);
    EXPECT_LE(r->width, kMaxImageWidth);
  }
}

}  // namespace
}  // namespace kavro::gfx::testing
