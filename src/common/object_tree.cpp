/*
 * Keeps trees of named nodes in which a parent holds each child twice: in a sibling list ordered
 * by priority and in an index ordered by name hash. FindChild searches the index, and the path
 * functions call it once for each level they descend. Creating a child checks for a duplicate and
 * for room before adding to either structure, and deleting a child takes it out of both before its
 * memory is freed. A change of priority moves the node in the list alone.
 */
#include "common/object_tree.h"

#include <cstring>

#include "common/cp932.h"
#include "common/hash.h"

namespace kavro {

namespace {

// A 31-bit hash shifted by 23 leaves eight bits, so the result lies in 0..255: 0x7FFFFFFF gives
// 255.
inline uint32_t BucketOf(uint32_t hash31) { return hash31 >> 23; }

bool KindMatches(const ObjectNode* n, NodeKind kind) {
  switch (kind) {
    case NodeKind::kAny: return true;
    case NodeKind::kContainer: return n->container();
    case NodeKind::kLeaf: return !n->container();
  }
  return false;
}

// First index in the bucket whose hash is >= hash31 (the bucket is sorted).
uint32_t LowerBound(const ChildIndex& ix, uint32_t hash31) {
  uint32_t b = BucketOf(hash31);
  uint32_t lo = ix.bucket_first[b], hi = lo + ix.bucket_count[b];
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    // The container bit is masked off before comparing, since it would otherwise put containers
    // after all leaves and break the order the search relies on.
    if ((ix.hashes[mid] & ~kObjectContainerBit) < hash31) lo = mid + 1; else hi = mid;
  }
  return lo;
}

void IndexInsert(ChildIndex& ix, ObjectNode* node) {
  uint32_t h = node->hash();
  uint32_t b = BucketOf(h);
  uint32_t end = ix.bucket_first[b] + ix.bucket_count[b];
  uint32_t pos = LowerBound(ix, h);
  while (pos < end && (ix.hashes[pos] & ~kObjectContainerBit) == h) ++pos;  // after equal hashes
  // Moves the tail up by one entry, which needs a free slot at the end; CreateChild refuses a full
  // index before calling here.
  std::memmove(&ix.hashes[pos + 1], &ix.hashes[pos], (ix.size - pos) * sizeof ix.hashes[0]);
  std::memmove(&ix.nodes[pos + 1], &ix.nodes[pos], (ix.size - pos) * sizeof ix.nodes[0]);
  ix.hashes[pos] = node->hash_word;
  ix.nodes[pos] = node;
  ++ix.size;
  ++ix.bucket_count[b];
  // Later buckets now start one entry further on, and entry 256, the total, grows too. An insert
  // into bucket 5 leaves bucket_first[5] alone and raises entries 6 to 256.
  for (uint32_t k = b + 1; k <= 256; ++k) ++ix.bucket_first[k];
}

void IndexRemove(ChildIndex& ix, ObjectNode* node) {
  uint32_t b = BucketOf(node->hash());
  // This is only the first entry with the hash. The walk that follows compares pointers, because a
  // container and a leaf of the same name have equal hashes.
  uint32_t pos = LowerBound(ix, node->hash());
  uint32_t end = ix.bucket_first[b] + ix.bucket_count[b];
  while (pos < end && ix.nodes[pos] != node) ++pos;
  if (pos >= end) return;
  std::memmove(&ix.hashes[pos], &ix.hashes[pos + 1], (ix.size - pos - 1) * sizeof ix.hashes[0]);
  std::memmove(&ix.nodes[pos], &ix.nodes[pos + 1], (ix.size - pos - 1) * sizeof ix.nodes[0]);
  --ix.size;
  --ix.bucket_count[b];
  for (uint32_t k = b + 1; k <= 256; ++k) --ix.bucket_first[k];
}

// Links node among parent's children after every child of priority <= node's.
void LinkByPriority(ObjectNode* parent, ObjectNode* node) {
  // Searching from the back places a new highest priority at once. With children 1, 3, 3, 5, a new
  // 3 stops at the second 3 and lands before the 5.
  ObjectNode* after = parent->last_child;
  while (after && after->priority > node->priority) after = after->prev;
  node->parent = parent;
  node->prev = after;
  node->next = after ? after->next : parent->first_child;
  if (node->next) node->next->prev = node; else parent->last_child = node;
  if (after) after->next = node; else parent->first_child = node;
}

// Changes list links only: node->parent, child_count and the index keep their values, so the
// caller must either relink the node or finish the removal.
void Unlink(ObjectNode* node) {
  ObjectNode* parent = node->parent;
  if (node->prev) node->prev->next = node->next; else parent->first_child = node->next;
  if (node->next) node->next->prev = node->prev; else parent->last_child = node->prev;
  node->prev = node->next = nullptr;
}

// Calls fn(level, is_last) for the non-empty "/"-separated levels of path.
template <class Fn> bool ForEachLevel(std::string_view path, Fn&& fn) {
  size_t pos = 0;
  // An empty path makes one pass with an empty level, so fn is not called and the result is true.
  while (pos <= path.size()) {
    size_t slash = Cp932Find(path, '/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view level = path.substr(pos, slash - pos);
    pos = slash + 1;
    // Last when nothing but empty levels follows.
    bool last = true;
    // Plain bytes can be compared here because '/' is 0x2F, below the range of CP932 trail bytes.
    // In "a/b//" only a slash is left after "b", so "b" counts as last.
    for (size_t i = pos; i < path.size(); ++i)
      if (path[i] != '/') { last = false; break; }
    if (!level.empty() && !fn(level, last)) return false;
    if (last) break;
  }
  return true;
}

// Hands every record of the subtree to release, children first.
void ReleaseRecursive(ObjectNode* node, ReleaseRecordFn release, void* ctx) {
  // c->next is read after the child's release, so the callback must leave the nodes and their
  // links in place.
  for (ObjectNode* c = node->first_child; c; c = c->next) ReleaseRecursive(c, release, ctx);
  release(node, ctx);
}

}  // namespace

ObjectNode::~ObjectNode() {
  for (ObjectNode* c = first_child; c;) {
    // Read before the delete, which frees c and, through its destructor, everything below it.
    ObjectNode* next = c->next;
    delete c;
    c = next;
  }
}

uint32_t ObjectNameHash(std::string_view name) {
  // As the seed equals the length, the hash's starting state, seed ^ len, is 0 for every name.
  return MurmurHash2(name.data(), name.size(), static_cast<uint32_t>(name.size())) & ~kObjectContainerBit;
}

std::unique_ptr<ObjectNode> CreateObjectRoot(std::string_view name, void* record) {
  auto root = std::make_unique<ObjectNode>();
  root->name = std::string(name);
  root->hash_word = ObjectNameHash(name) | kObjectContainerBit;
  root->record = record;
  return root;
}

ObjectNode* FindChild(const ObjectNode* parent, std::string_view name, NodeKind kind) {
  if (!parent || !parent->index) return nullptr;
  const ChildIndex& ix = *parent->index;
  uint32_t h = ObjectNameHash(name);
  uint32_t b = BucketOf(h);
  uint32_t end = ix.bucket_first[b] + ix.bucket_count[b];
  for (uint32_t i = LowerBound(ix, h); i < end && (ix.hashes[i] & ~kObjectContainerBit) == h; ++i) {
    ObjectNode* n = ix.nodes[i];
    // The name decides, since different names can share a 31-bit hash. Equal hashes stand in order
    // of insertion, so kAny gives the older of a container and a leaf with the same name.
    if (KindMatches(n, kind) && n->name == name) return n;
  }
  return nullptr;
}

ObjectNode* FindChildLinear(const ObjectNode* parent, std::string_view name, NodeKind kind) {
  if (!parent) return nullptr;
  uint32_t h = ObjectNameHash(name);
  for (ObjectNode* c = parent->first_child; c; c = c->next)
    if (c->hash() == h && KindMatches(c, kind) && c->name == name) return c;
  return nullptr;
}

ObjectNode* CreateChild(ObjectNode* parent, std::string_view name, bool container, int64_t priority,
                        void* record, TreeStatus* status, ObjectNode** existing) {
  auto fail = [&](TreeStatus s) -> ObjectNode* {
    if (status) *status = s;
    return nullptr;
  };
  // Only a node of the same kind counts as a duplicate, so a container and a leaf may share a
  // name. Empty names are compared too: a second unnamed child of the same kind is refused.
  if (ObjectNode* same = FindChild(parent, name, container ? NodeKind::kContainer : NodeKind::kLeaf)) {
    if (existing) *existing = same;
    return fail(TreeStatus::kExists);
  }
  // Once allocated, the index stays until the parent is destroyed, even when its last child goes.
  if (!parent->index) {
    parent->index = std::make_unique<ChildIndex>();
    std::memset(parent->index->bucket_first, 0, sizeof parent->index->bucket_first);
    std::memset(parent->index->bucket_count, 0, sizeof parent->index->bucket_count);
  }
  if (parent->index->size >= static_cast<uint32_t>(kObjectIndexCapacity)) return fail(TreeStatus::kFull);
  auto* node = new ObjectNode;
  node->name = std::string(name);
  node->hash_word = ObjectNameHash(name) | (container ? kObjectContainerBit : 0u);
  node->priority = priority;
  node->record = record;
  // priority and hash_word must be set by now, because they decide the node's place in the list
  // and in the index.
  LinkByPriority(parent, node);
  IndexInsert(*parent->index, node);
  ++parent->child_count;
  if (status) *status = TreeStatus::kOk;
  return node;
}

ObjectNode* FindByPath(ObjectNode* root, std::string_view path, NodeKind kind) {
  ObjectNode* cur = root;
  ForEachLevel(path, [&](std::string_view level, bool last) {
    cur = FindChild(cur, level, last ? kind : NodeKind::kContainer);
    return cur != nullptr;
  });
  return cur;
}

ObjectNode* CreateByPath(ObjectNode* root, std::string_view path, bool container, int64_t priority,
                         void* record, TreeStatus* status, ObjectNode** existing) {
  ObjectNode* cur = root;
  ObjectNode* made = nullptr;
  // This status remains when the path is empty or holds nothing but slashes, as the callback then
  // never runs.
  TreeStatus st = TreeStatus::kEmptyName;
  ForEachLevel(path, [&](std::string_view level, bool last) {
    if (last) {
      made = CreateChild(cur, level, container, priority, record, &st, existing);
      // Returning false only ends the walk; the outcome is in made and st.
      return false;
    }
    cur = FindChild(cur, level, NodeKind::kContainer);
    if (!cur) st = TreeStatus::kPathMissing;
    return cur != nullptr;
  });
  if (status) *status = st;
  return made;
}

void DeleteSubtree(ObjectNode* node, ReleaseRecordFn release, void* ctx) {
  if (!node) return;
  if (ObjectNode* parent = node->parent) {
    Unlink(node);
    if (parent->index) IndexRemove(*parent->index, node);
    --parent->child_count;
  }
  // All records are released before any node is freed, so the callback can still read the names
  // and children of the subtree.
  if (release) ReleaseRecursive(node, release, ctx);
  delete node;
}

void ClearChildren(ObjectNode* node, ReleaseRecordFn release, void* ctx) {
  while (node->first_child) DeleteSubtree(node->first_child, release, ctx);
}

void SetNodePriority(ObjectNode* node, int64_t priority) {
  node->priority = priority;
  if (!node->parent) return;
  ObjectNode* parent = node->parent;
  // The node goes behind its equals even if the priority is unchanged: with A and B both at 5,
  // setting A to 5 again gives B, A.
  Unlink(node);
  LinkByPriority(parent, node);
}

}  // namespace kavro
