/*
 * Builds small object trees under a root and checks creation, ordering, path lookup and deletion
 * through the public functions. A child is identified by its name together with its kind, so a
 * leaf and a container may share a name. CheckConsistent walks the whole tree recursively and
 * compares sibling links, counts and the hash index with each other; tests that reorder or delete
 * nodes run it after their changes, so damage outside the nodes they look at also fails.
 */
#include "common/object_tree.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/hash.h"

using namespace kavro;

namespace {

// Names come out in sibling order, so comparing the result checks the order as well as the set of
// children.
std::vector<std::string> ChildNames(const ObjectNode* parent) {
  std::vector<std::string> out;
  ForEachChild(parent, [&](ObjectNode* c) { out.push_back(c->name); });
  return out;
}

// Checks the links, the count and the index of every node below n.
void CheckConsistent(const ObjectNode* n) {
  uint32_t count = 0;
  const ObjectNode* prev = nullptr;
  for (const ObjectNode* c = n->first_child; c; c = c->next) {
    EXPECT_EQ(c->parent, n);
    // prev is still null at the first child, which therefore must have no predecessor.
    EXPECT_EQ(c->prev, prev);
    if (prev) {
      // Equal priorities are allowed; only a drop from one sibling to the next is an error.
      EXPECT_LE(prev->priority, c->priority);
    }
    // The lookup passes the node's own kind, because a same-named sibling of the other kind would
    // be a valid but different result.
    EXPECT_EQ(FindChild(n, c->name, c->container() ? NodeKind::kContainer : NodeKind::kLeaf), c);
    CheckConsistent(c);
    prev = c;
    ++count;
  }
  // For a node without children prev stays null, so last_child must be null too.
  EXPECT_EQ(n->last_child, prev);
  EXPECT_EQ(n->child_count, count);
  // A node may have no index; the links and counts above are checked either way.
  if (n->index) {
    EXPECT_EQ(n->index->size, count);
    // The entry after the last of the 256 buckets must equal the total number of entries.
    EXPECT_EQ(n->index->bucket_first[256], count);
    // The hashes ascend by their low 31 bits. The top bit marks containers and is masked off,
    // otherwise a container would compare above every leaf.
    for (uint32_t i = 1; i < n->index->size; ++i)
      EXPECT_LE(n->index->hashes[i - 1] & 0x7FFFFFFFu, n->index->hashes[i] & 0x7FFFFFFFu);
  }
}

}  // namespace

TEST(ObjectTree, NameHashIsMurmurWithLengthSeedAndContainerBit) {
  const char* names[] = {"bg", "W0", "\x83\x8c\x83\x43\x83\x84", "a_long_layer_name_0123456789"};
  auto root = CreateObjectRoot("W0");
  for (const char* nm : names) {
    std::string s = nm;
    // The seed is the name's length in bytes, 2 for "bg" and 28 for the longest name. Bit 31 is
    // cleared because the stored word uses it for the kind.
    uint32_t want = MurmurHash2(s.data(), s.size(), static_cast<uint32_t>(s.size())) & 0x7FFFFFFFu;
    EXPECT_EQ(ObjectNameHash(s), want) << s;
    ObjectNode* leaf = CreateChild(root.get(), s, false, 0, nullptr);
    ObjectNode* group = CreateChild(root.get(), s, true, 0, nullptr);
    ASSERT_TRUE(leaf && group) << s;
    EXPECT_NE(leaf, group);  // same name, different kinds: two nodes
    EXPECT_EQ(leaf->hash_word, want);
    EXPECT_EQ(group->hash_word, want | 0x80000000u);
    EXPECT_EQ(FindChild(root.get(), s, NodeKind::kLeaf), leaf);
    EXPECT_EQ(FindChild(root.get(), s, NodeKind::kContainer), group);
    // The linear search must agree with FindChild for both kinds, even though the two nodes differ
    // only in the container bit.
    EXPECT_EQ(FindChildLinear(root.get(), s, NodeKind::kContainer), group);
    EXPECT_EQ(FindChildLinear(root.get(), s, NodeKind::kLeaf), leaf);
  }
  CheckConsistent(root.get());
}

TEST(ObjectTree, PriorityOrderKeepsCreationOrderAmongEquals) {
  auto root = CreateObjectRoot("W0");
  struct Step { const char* name; int64_t prio; };
  // Each new node goes behind its equals: b (5) lands before a (10), c (10) after a, d (-1) in
  // front, e (5) after b, f (100) last, and g (10) after c but before f.
  const Step steps[] = {{"a", 10}, {"b", 5}, {"c", 10}, {"d", -1}, {"e", 5}, {"f", 100}, {"g", 10}};
  for (const auto& s : steps) ASSERT_TRUE(CreateChild(root.get(), s.name, false, s.prio, nullptr));
  EXPECT_EQ(ChildNames(root.get()), (std::vector<std::string>{"d", "b", "e", "a", "c", "g", "f"}));
  // Re-prioritising goes after every existing sibling of the same priority.
  SetNodePriority(FindChild(root.get(), "a"), 10);
  EXPECT_EQ(ChildNames(root.get()), (std::vector<std::string>{"d", "b", "e", "c", "g", "a", "f"}));
  // Moving f from 100 to 5 puts it behind b and e, the nodes already at 5, and ahead of c at 10.
  SetNodePriority(FindChild(root.get(), "f"), 5);
  EXPECT_EQ(ChildNames(root.get()), (std::vector<std::string>{"d", "b", "e", "f", "c", "g", "a"}));
  // The smallest 64-bit value must still sort before d at -1; ordering by subtracting priorities
  // would overflow here.
  SetNodePriority(FindChild(root.get(), "f"), INT64_MIN);
  EXPECT_EQ(ChildNames(root.get()).front(), "f");
  CheckConsistent(root.get());
}

TEST(ObjectTree, PathsNeedExistingContainersAndStepOverDoubleByteSlashes) {
  auto root = CreateObjectRoot("W0");
  TreeStatus st{};
  ObjectNode* g = CreateByPath(root.get(), "menu", true, 0, nullptr, &st);
  ASSERT_TRUE(g);
  EXPECT_EQ(st, TreeStatus::kOk);
  ObjectNode* leaf = CreateByPath(root.get(), "menu/item", false, 0, nullptr, &st);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->parent, g);
  // A missing middle level, or a middle level that is only a leaf, is refused.
  EXPECT_FALSE(CreateByPath(root.get(), "nothere/x", false, 0, nullptr, &st));
  EXPECT_EQ(st, TreeStatus::kPathMissing);
  EXPECT_FALSE(CreateByPath(root.get(), "menu/item/x", false, 0, nullptr, &st));
  EXPECT_EQ(st, TreeStatus::kPathMissing);
  // Duplicate of the same kind reports the existing node.
  ObjectNode* existing = nullptr;
  EXPECT_FALSE(CreateByPath(root.get(), "menu/item", false, 0, nullptr, &st, &existing));
  EXPECT_EQ(st, TreeStatus::kExists);
  EXPECT_EQ(existing, leaf);
  // A path of separators alone leaves no name to create, while the lookup of "/" below simply
  // returns the root.
  EXPECT_FALSE(CreateByPath(root.get(), "//", false, 0, nullptr, &st));
  EXPECT_EQ(st, TreeStatus::kEmptyName);
  // An unnamed child is allowed directly, once per kind, and no path reaches it.
  ObjectNode* unnamed = CreateChild(root.get(), "", true, 0, nullptr, &st);
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(FindChild(root.get(), "", NodeKind::kContainer), unnamed);
  EXPECT_FALSE(CreateChild(root.get(), "", true, 0, nullptr, &st));
  EXPECT_EQ(st, TreeStatus::kExists);
  EXPECT_EQ(FindByPath(root.get(), "/"), root.get());
  EXPECT_EQ(FindByPath(root.get(), "menu/item"), leaf);
  // Leading, doubled and trailing separators are skipped, so this reaches the same node as
  // "menu/item".
  EXPECT_EQ(FindByPath(root.get(), "/menu//item/"), leaf);
  EXPECT_EQ(FindByPath(root.get(), ""), root.get());
  // The requested kind applies to the last name, and item exists only as a leaf.
  EXPECT_EQ(FindByPath(root.get(), "menu/item", NodeKind::kContainer), nullptr);
  // "\x95\x2f" is one CP932 character whose trail byte is '/': not a separator.
  const std::string dbcs = "\x95/name";
  // If the name were split at its second byte, creation would look for a container named "\x95"
  // under menu and fail with kPathMissing.
  ObjectNode* d = CreateByPath(root.get(), "menu/" + dbcs, false, 0, nullptr, &st);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, dbcs);
  EXPECT_EQ(FindByPath(root.get(), "menu/" + dbcs), d);
}

namespace {
void CountRelease(ObjectNode* node, void* ctx) {
  // Copies the name during the callback, since the node must not be used once the deletion is
  // done.
  static_cast<std::vector<std::string>*>(ctx)->push_back(node->name);
}
}  // namespace

TEST(ObjectTree, DeleteSubtreeReleasesChildrenFirstAndUnindexes) {
  auto root = CreateObjectRoot("W0");
  ObjectNode* g = CreateChild(root.get(), "g", true, 0, nullptr);
  CreateChild(g, "x", false, 0, nullptr);
  // Priority 1 places h after x at 0, which fixes the release order expected below.
  ObjectNode* h = CreateChild(g, "h", true, 1, nullptr);
  CreateChild(h, "y", false, 0, nullptr);
  CreateChild(root.get(), "keep", false, 0, nullptr);
  std::vector<std::string> released;
  DeleteSubtree(g, CountRelease, &released);
  // Siblings go in order and each node follows its own children: x, then y before its parent h,
  // and g last.
  EXPECT_EQ(released, (std::vector<std::string>{"x", "y", "h", "g"}));
  EXPECT_EQ(FindChild(root.get(), "g"), nullptr);
  EXPECT_EQ(ChildNames(root.get()), (std::vector<std::string>{"keep"}));
  CheckConsistent(root.get());
  // The name is free again.
  EXPECT_TRUE(CreateChild(root.get(), "g", true, 0, nullptr));
  released.clear();
  ClearChildren(root.get(), CountRelease, &released);
  // Two releases, keep and the new g: the root itself is neither released nor reported.
  EXPECT_EQ(released.size(), 2u);
  EXPECT_EQ(root->first_child, nullptr);
  CheckConsistent(root.get());
}

TEST(ObjectTree, IndexHoldsFullCapacityThenRefuses) {
  auto root = CreateObjectRoot("W0");
  for (int i = 0; i < kObjectIndexCapacity; ++i)
    ASSERT_TRUE(CreateChild(root.get(), "n" + std::to_string(i), (i % 3) == 0, i % 7, nullptr)) << i;
  TreeStatus st{};
  // The name is new, so the refusal comes from the capacity and not from a duplicate.
  EXPECT_FALSE(CreateChild(root.get(), "overflow", false, 0, nullptr, &st));
  EXPECT_EQ(st, TreeStatus::kFull);
  CheckConsistent(root.get());
  // Remove every other node, then look up the rest.
  for (int i = 0; i < kObjectIndexCapacity; i += 2)
    DeleteSubtree(FindChild(root.get(), "n" + std::to_string(i)));
  for (int i = 0; i < kObjectIndexCapacity; ++i) {
    ObjectNode* n = FindChild(root.get(), "n" + std::to_string(i));
    // Even numbers were deleted, so exactly the odd ones must still be found; an index entry lost
    // or left behind by a removal shows up here.
    EXPECT_EQ(n != nullptr, (i % 2) == 1) << i;
  }
  CheckConsistent(root.get());
}
