// Image buffers, layer records, paths, sharing and invalidation.
#include <gtest/gtest.h>

#include "graphics/image.h"
#include "layer_fixture.h"

using namespace kavro;
using namespace kavro::gfx;
using kavro::gfx::testing::Captured;
using kavro::gfx::testing::LayerTest;

TEST_F(LayerTest, ImageWidthLimitAndSizes) {
  // The size includes one spare row and one spare pixel: 24 bytes of image, 12 for the row and 4
  // for the pixel make 40.
  EXPECT_EQ(ImageBytes(3, 2), 3 * 4 * 2 + 3 * 4 + 4);
  uint8_t* wide = AllocImage(nullptr, 8192, 2);
  ASSERT_NE(wide, nullptr);
  // The spare bytes must be zero too, so the loop runs over the full size and not just the visible
  // image.
  for (int64_t i = 0; i < ImageBytes(8192, 2); ++i) ASSERT_EQ(wide[i], 0) << i;
  // Too wide: the size message, error 100010, and the old buffer gone.
  wide = AllocImage(wide, 8193, 7);
  EXPECT_EQ(wide, nullptr);
  ASSERT_EQ(Captured().numbers, std::vector<int32_t>{kErrImageTooLarge});
  // Asserted rather than expected, because the next lines read the first entry.
  ASSERT_EQ(Captured().boxes.size(), 1u);
  EXPECT_NE(Captured().boxes[0].find("X=8193, Y=7"), std::string::npos);
  // "ＣＧサイズが大きすぎます。" in CP932 begins the text.
  EXPECT_EQ(Captured().boxes[0].rfind("\x82\x62\x82\x66\x83\x54\x83\x43\x83\x59", 0), 0u);
  // Height is not limited by the width rule.
  uint8_t* tall = AllocImage(nullptr, 1, 200000);
  EXPECT_NE(tall, nullptr);
  // This buffer belongs to no layer, so the test has to free it itself.
  FreeImage(tall);
  // Through a layer: 8192 accepted, 8193 refused and the record left without a buffer.
  LayerRecord* r = CreateSizedLayer("big", 8192, 3, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->width, 8192);
  // A refused size returns -1 and also resets the width, so that no one walks over a buffer that
  // is gone.
  EXPECT_EQ(ReallocLayerImage(r, 8193, 3), -1);
  EXPECT_EQ(r->base, nullptr);
  EXPECT_EQ(r->width, 0);
}

// The defaults describe a layer that is drawn unchanged: neutral tone and saturation, full opacity
// 256 and mask value 256, which means no masking. Many other tests set just one field and rely on
// the rest being as listed here.
TEST_F(LayerTest, RecordDefaults) {
  LayerNode* n = CreateLayerNode(LayerRoot(), "a", false, 5);
  ASSERT_NE(n, nullptr);
  const LayerRecord* r = LayerOf(n);
  EXPECT_EQ(n->priority, 5);
  EXPECT_EQ(r->ref_count, 1);
  EXPECT_EQ(r->dirty, 0);
  EXPECT_TRUE(r->dirty_rect.empty());
  EXPECT_EQ(r->saturation, 128);
  EXPECT_EQ(r->tone, 0x808080);
  EXPECT_EQ(r->width, 1);
  EXPECT_EQ(r->height, 1);
  EXPECT_EQ(r->loaded_width, 1);
  EXPECT_EQ(r->opacity, 256);
  EXPECT_EQ(r->mask_value, 256);
  EXPECT_EQ(r->mask_softness, 0);
  EXPECT_EQ(r->visible, 1);
  EXPECT_EQ(r->has_alpha, 0);
  EXPECT_EQ(r->blend_mode, 0);
  EXPECT_EQ(r->scale_x, 10000);
  EXPECT_EQ(r->scale_y, 10000);
  EXPECT_EQ(r->gpu_saturation, 128);
  EXPECT_EQ(r->gpu_tone, 0x808080);
  EXPECT_EQ(r->mask_name[0], 0);
  EXPECT_EQ(r->derived, nullptr);
  ASSERT_NE(r->base, nullptr);
  // No derived copy exists while tone and saturation are neutral, so the drawn pixels are the base
  // itself.
  EXPECT_EQ(r->pixels, r->base);
  EXPECT_EQ(r->base[0] | r->base[1] | r->base[2] | r->base[3], 0);
  EXPECT_EQ(r->whole_dirty, 1);  // the buffer was just allocated
  EXPECT_EQ(r->dirty_count, 0);
  EXPECT_EQ(r->x | r->y | r->script_a | r->script_b, 0);
  EXPECT_EQ(r->loaded_height, 1);
  EXPECT_EQ(r->x100 | r->y100 | r->centre_x | r->centre_y, 0);
  EXPECT_EQ(r->gpu_params[0] | r->gpu_params[1] | r->gpu_params[2], 0);
  EXPECT_EQ(r->rotation[0] + r->rotation[1] + r->rotation[2], 0.0f);
  EXPECT_EQ(r->draw_flag | r->texture_mode | r->gpu_switch | r->tile_counts[0] | r->tile_counts[1], 0);
  EXPECT_EQ(r->gpu_level, 0);
  EXPECT_EQ(r->gpu_name[0], 0);
  EXPECT_EQ(r->textures, nullptr);

  // A container made by CreateLayerNode alone recomposes its new buffer on the
  // first composition, though nothing was invalidated in it.
  LayerNode* g = CreateLayerNode(LayerRoot(), "g", true, 0);
  ASSERT_NE(g, nullptr);
  LayerRecord* gr = LayerOf(g);
  // The marker shows whether the buffer is rewritten: the empty container must come out as 0 in
  // spite of having no dirty rectangle, because whole_dirty forces it.
  Put(gr->base, 0x12345678);
  ASSERT_EQ(ComposeLayer(g, -1, 0, 0, Rect64{}), 0);
  EXPECT_EQ(At(gr, 0, 0), 0u);
  EXPECT_EQ(gr->whole_dirty, 0);
}

// A name is joined to the current directory and then resolved part by part. A leading '/' or ':'
// drops the directory, "." vanishes and ".." removes one part; going above the root stops at the
// empty path without an error.
TEST_F(LayerTest, PathNormalisation) {
  struct Case { const char* dir; const char* name; const char* want; bool slash; };
  const Case kCases[] = {
      {"W0", "bg", "W0/bg", false},
      {"W0/sub", "../x", "W0/x", false},
      {"W0/sub", "./a/./b/", "W0/sub/a/b", true},
      {"W0", "/a/b", "a/b", false},
      {"W0", ":/a", "a", false},
      {"W0", ":a", "a", false},
      {"W0", "../../..", "", false},
      {"", "x/../y", "y", false},
      {"W0", "\x95/", "W0/\x95/", false},  // a CP932 pair ending in '/' is one character
  };
  for (const auto& c : kCases) {
    std::string out;
    bool slash = false;
    ASSERT_EQ(NormaliseLayerPath(c.dir, c.name, &out, &slash), 0) << c.name;
    EXPECT_EQ(out, c.want) << c.dir << " + " << c.name;
    // The flag tells that the name ended in a separator, which is removed from the path:
    // "./a/./b/" under W0/sub becomes W0/sub/a/b with the flag set.
    EXPECT_EQ(slash, c.slash) << c.name;
  }
  EXPECT_TRUE(Captured().numbers.empty());
  std::string out;
  // A space in a name is refused and reported. The slash argument may be left out.
  EXPECT_EQ(NormaliseLayerPath("W0", "a b", &out), -1);
  EXPECT_EQ(Captured().numbers, std::vector<int32_t>{kErrLayerNameSpace});
}

// A leaf and a container may share one path, so a lookup says which it wants: 1 finds the
// container, 2 the leaf and 0 either of them.
TEST_F(LayerTest, CreateAndFindModes) {
  LayerNode* root = LayerRoot();
  LayerNode* g = CreateLayerNode(root, "W0", true, 0);
  LayerNode* leaf = CreateLayerNode(root, "W0/x", false, 0);
  LayerNode* group = CreateLayerNode(root, "W0/x", true, 0);
  ASSERT_TRUE(g && leaf && group);
  EXPECT_NE(leaf, group);
  EXPECT_EQ(CreateLayerNode(root, "W0/x", false, 3), leaf);  // existing node returned
  EXPECT_EQ(FindLayer(root, "W0/x", 1), group);
  EXPECT_EQ(FindLayer(root, "W0/x", 2), leaf);
  LayerNode* any = FindLayer(root, "W0/x", 0);
  EXPECT_TRUE(any == leaf || any == group);
  EXPECT_EQ(FindLayer(root, "W0/nothing", 0), nullptr);
  EXPECT_EQ(FindLayer(root, "W0/x/y", 0), nullptr);
  EXPECT_TRUE(Captured().numbers.empty());
  // Missing parents are not created on the way; the call fails and reports it. Lookups that find
  // nothing stay silent, as checked just above.
  EXPECT_EQ(CreateLayerNode(root, "missing/x", false, 0), nullptr);
  EXPECT_EQ(CreateLayerNode(root, "/", false, 0), nullptr);
  EXPECT_EQ(Captured().numbers, (std::vector<int32_t>{kErrLayerPathMissing, kErrLayerNameMissing}));
}

// Two nodes can show one record, which counts its users. Deleting a node gives up one reference,
// and the image has to live on until the last node is gone.
TEST_F(LayerTest, SharedRecordSurvivesDeletionOfOneNode) {
  LayerNode* root = LayerRoot();
  LayerNode* a = Leaf(root, "a", 4, 4, 0, 0, 0xFF112233);
  LayerNode* b = CreateLayerNode(root, "b", false, 0);
  ShareLayerRecord(b, LayerOf(a));
  LayerRecord* shared = LayerOf(a);
  EXPECT_EQ(shared->ref_count, 2);
  DeleteLayerNode(a);
  ASSERT_EQ(LayerOf(b), shared);
  // Read after node a is deleted: the count has gone from 2 to 1 and the record is still at the
  // same address.
  EXPECT_EQ(shared->ref_count, 1);
  EXPECT_EQ(At(shared, 3, 3), 0xFF112233u);  // still readable (ASan would object otherwise)
  EXPECT_EQ(FindLayer(root, "a", 0), nullptr);
  DeleteLayerNode(b);
  EXPECT_EQ(root->first_child, nullptr);
}

TEST_F(LayerTest, InvalidationClipsMergesAndDropsOutsideAreas) {
  LayerNode* top = Group(nullptr, "top", 100, 100);
  LayerNode* mid = Group(top, "mid", 10, 10, 20, 30);
  LayerRecord* m = LayerOf(mid);
  LayerRecord* t = LayerOf(top);
  // Creating the groups may already have marked them, so the dirty state is cleared to let the
  // checks below see the new leaves alone.
  m->dirty = 0;
  m->dirty_rect = Rect64{};
  m->dirty_count = 0;
  t->dirty = 0;
  t->dirty_rect = Rect64{};
  t->dirty_count = 0;

  // Wholly outside (right < 0): dropped, nothing merged anywhere.
  LayerNode* off = Leaf(mid, "off", 4, 4, -5, 3, 0xFF000000);
  // The leaf spans columns -5 to -2, so nothing of it lies in mid, and top must not be marked
  // either.
  EXPECT_EQ(m->dirty, 0);
  EXPECT_EQ(t->dirty, 0);
  EXPECT_TRUE(MergeDirtyRect(m, Rect64{10, 0, 12, 3}).empty());  // left >= width
  EXPECT_EQ(MergeDirtyRect(m, Rect64{10, 0, 12, 3}).left, kEmptyRect);

  // Partly outside: clipped to the buffer, then moved by mid's position.
  LayerNode* edge = Leaf(mid, "edge", 5, 5, 8, 8, 0xFF000000);
  EXPECT_EQ(m->dirty, 1);
  // The leaf spans 8 to 12, of which 8 and 9 lie inside the 10 x 10 buffer. Mid's position (20,
  // 30) turns that into 28 to 29 and 38 to 39 in top.
  EXPECT_EQ(m->dirty_rect.left, 8);
  EXPECT_EQ(m->dirty_rect.top, 8);
  EXPECT_EQ(m->dirty_rect.right, 9);
  EXPECT_EQ(m->dirty_rect.bottom, 9);
  EXPECT_EQ(t->dirty_rect.left, 28);
  EXPECT_EQ(t->dirty_rect.top, 38);
  EXPECT_EQ(t->dirty_rect.right, 29);
  EXPECT_EQ(t->dirty_rect.bottom, 39);

  // A second area grows the rectangle to the union and counts.
  Leaf(mid, "corner", 2, 2, 0, 1, 0xFF000000);
  EXPECT_EQ(m->dirty_count, 2);
  // The corner covers (0, 1) to (1, 2); joined with (8, 8) to (9, 9), the bounding rectangle is
  // (0, 1) to (9, 9).
  EXPECT_EQ(m->dirty_rect.left, 0);
  EXPECT_EQ(m->dirty_rect.top, 1);
  EXPECT_EQ(m->dirty_rect.right, 9);
  EXPECT_EQ(m->dirty_rect.bottom, 9);

  // A pure group takes the rectangle unclipped; its parent clips.
  LayerNode* pure = Group(top, "pure", 0, 0, 50, 50);
  LayerRecord* p = LayerOf(pure);
  p->dirty = 0;
  Leaf(pure, "big", 100, 100, -60, -70, 0xFF000000);
  EXPECT_EQ(p->dirty_rect.left, -60);
  EXPECT_EQ(p->dirty_rect.top, -70);
  EXPECT_EQ(p->dirty_rect.right, 39);
  // Moved by (50, 50) the area runs from (-10, -20) to (89, 79), and top cuts off the negative
  // part. The rectangle handed up earlier from mid lies inside it.
  EXPECT_EQ(t->dirty_rect.left, 0);
  EXPECT_EQ(t->dirty_rect.top, 0);
  EXPECT_EQ(t->dirty_rect.right, 89);
  EXPECT_EQ(t->dirty_rect.bottom, 79);

  // The own-area form hands a leaf's dirty rectangle up, moved by its position.
  SetComposeThroughWindow(false);
  // Clearing dirty alone is enough to start over: the old rectangle (0, 1) to (9, 9) stays in the
  // record but is not merged, since left is 9 afterwards.
  m->dirty = 0;
  LayerRecord* e = LayerOf(edge);
  e->dirty_rect = Rect64{1, 0, 1, 0};
  InvalidateLayerArea(edge);
  EXPECT_EQ(m->dirty_rect.left, 9);
  EXPECT_EQ(m->dirty_rect.right, 9);
  EXPECT_EQ(m->dirty_rect.top, 8);
  // Handing the area up empties the leaf's own rectangle, so it is not passed on a second time.
  EXPECT_TRUE(e->dirty_rect.empty());
  (void)off;
}

// In this mode a group is invalidated through the leaves below it and not by its own rectangle,
// and leaves that are not visible are skipped.
TEST_F(LayerTest, ComposeThroughWindowInvalidatesEveryShownLeafOfTheSubtree) {
  SetComposeThroughWindow(true);
  LayerNode* top = Group(nullptr, "top", 50, 50);
  LayerNode* g = Group(top, "g", 20, 20, 10, 10);
  LayerNode* shown = Leaf(g, "shown", 2, 2, 3, 4, 0xFF000000);
  LayerNode* hidden = Leaf(g, "hidden", 2, 2, 15, 15, 0xFF000000);
  LayerOf(hidden)->visible = 0;
  LayerRecord* gr = LayerOf(g);
  LayerRecord* tr = LayerOf(top);
  // Creating the leaves has already marked both groups, including the area of the hidden one, so
  // that is wiped before the call under test.
  for (LayerRecord* r : {gr, tr}) {
    r->dirty = 0;
    r->dirty_rect = Rect64{};
  }
  gr->dirty_rect = Rect64{};  // the group's own rectangle is empty: only the leaves count
  InvalidateLayerArea(g);
  // The shown leaf is 2 x 2 at (3, 4), so it covers (3, 4) to (4, 5) in g and, moved by (10, 10),
  // (13, 14) to (14, 15) in top.
  EXPECT_EQ(gr->dirty_rect.left, 3);
  EXPECT_EQ(gr->dirty_rect.top, 4);
  EXPECT_EQ(gr->dirty_rect.right, 4);
  EXPECT_EQ(gr->dirty_rect.bottom, 5);
  EXPECT_EQ(tr->dirty_rect.left, 13);
  EXPECT_EQ(tr->dirty_rect.right, 14);  // the hidden leaf at 25..26 was left out
  EXPECT_EQ(tr->dirty_rect.bottom, 15);
  (void)shown;
}

TEST_F(LayerTest, SizedLayerIsWholeDirtyAndInvalidatedInItsParents) {
  LayerRecord* top = CreateSizedLayer("W0", 10, 10, 0);
  ASSERT_NE(top, nullptr);
  // Clears what creating the top layer left behind, so that the marks checked below come from the
  // sub layer.
  top->dirty = 0;
  top->dirty_rect = Rect64{};
  LayerRecord* sub = CreateSizedLayer("W0/sub", 4, 3, 2);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->whole_dirty, 1);
  EXPECT_EQ(sub->width, 4);
  EXPECT_EQ(sub->height, 3);
  EXPECT_EQ(FindLayer(LayerRoot(), "W0/sub", 1)->priority, 2);
  EXPECT_EQ(top->dirty, 1);
  // The new 4 x 3 layer sits at the origin, which makes columns 0 to 3 and rows 0 to 2 dirty in
  // its parent.
  EXPECT_EQ(top->dirty_rect.left, 0);
  EXPECT_EQ(top->dirty_rect.right, 3);
  EXPECT_EQ(top->dirty_rect.bottom, 2);
  // Asking again resizes the same container.
  EXPECT_EQ(CreateSizedLayer("W0/sub", 6, 6, 2), sub);
  EXPECT_EQ(sub->width, 6);
  // As with plain nodes, a missing parent is an error and is not created.
  EXPECT_EQ(CreateSizedLayer("missing/sub", 6, 6, 0), nullptr);
  EXPECT_EQ(Captured().numbers, std::vector<int32_t>{kErrLayerPathMissing});
}
