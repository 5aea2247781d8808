// The engine's named object tree: layers, sounds, menus and script tasks are
// nodes of trees of this one shape.
//
// A node has an owned CP932 name, a 31-bit MurmurHash2 of that name (seed =
// name length) whose stored word carries the container flag in its top bit,
// the usual parent / child / sibling links, a 64-bit priority that orders the
// children (ascending; a new child goes after all children of equal or lower
// priority) and an untyped pointer to the kind-specific record.
//
// Each parent indexes its children by hash: a 4096-entry array of hash words
// sorted by the 31-bit hash, a parallel array of child pointers, and two
// 257-entry 16-bit arrays giving, for each value of the hash's top byte
// (bits 23..30), the first index and the count of children in that bucket.
// At most 4096 children can be indexed; creating a 4097th child is refused.
//
// Paths separate levels with "/" (stepped over CP932 pairs whole). Every level
// but the last must name an existing container, else kErrObjectPathMissing.
// Layer-specific spellings (".", "..", ":" and the space rule) are resolved by
// the layer code before it calls in here.
//
// The tree owns its nodes, never their records: deleting a subtree hands every
// record to a release callback; destroying a node (a root going out of scope)
// frees its subtree's nodes without it. Not thread-safe (one owner thread per tree).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "error_ids.h"

namespace kavro {

using err::kErrObjectPathMissing;  // a level of the path does not exist

constexpr uint32_t kObjectContainerBit = 0x80000000u;
constexpr int kObjectIndexCapacity = 4096;

// Which kind of node a lookup may return.
enum class NodeKind : uint8_t { kAny = 0, kContainer = 1, kLeaf = 2 };

enum class TreeStatus : int8_t {
  kOk = 0,
  kPathMissing = 1,  // an intermediate level is missing (report kErrObjectPathMissing)
  kExists = 2,       // a node of that name and kind already exists (returned in *existing)
  kFull = 3,         // the parent already indexes kObjectIndexCapacity children
  kEmptyName = 4,    // the path has no level at all
};

struct ObjectNode;

// The child index of one parent; allocated with its first child.
struct ChildIndex {
  uint32_t hashes[kObjectIndexCapacity];      // stored words, sorted by the 31-bit hash
  ObjectNode* nodes[kObjectIndexCapacity];    // parallel to hashes
  uint16_t bucket_first[257];                 // by hash top byte; [256] = total
  uint16_t bucket_count[257];
  uint32_t size = 0;
};

struct ObjectNode {
  std::string name;          // CP932, the last path level
  uint32_t hash_word = 0;    // 31-bit name hash | kObjectContainerBit for containers
  ObjectNode* parent = nullptr;
  ObjectNode* first_child = nullptr;  // lowest priority (drawn first)
  ObjectNode* last_child = nullptr;   // highest priority (topmost)
  ObjectNode* prev = nullptr;
  ObjectNode* next = nullptr;
  uint32_t child_count = 0;
  int64_t priority = 0;
  void* record = nullptr;    // kind-specific record, owned by the tree's user
  std::unique_ptr<ChildIndex> index;

  ObjectNode() = default;
  ObjectNode(const ObjectNode&) = delete;
  ObjectNode& operator=(const ObjectNode&) = delete;
  // Frees the nodes of the whole subtree (records are not released).
  ~ObjectNode();

  bool container() const { return (hash_word & kObjectContainerBit) != 0; }
  uint32_t hash() const { return hash_word & ~kObjectContainerBit; }
  template <class T> T* As() const { return static_cast<T*>(record); }
};

// 31-bit name hash: MurmurHash2 of the bytes with seed = length, top bit cleared.
uint32_t ObjectNameHash(std::string_view name);

// Creates a root container (no parent, no index until its first child).
std::unique_ptr<ObjectNode> CreateObjectRoot(std::string_view name, void* record = nullptr);

// Finds a direct child by name through the index. kAny returns the first match
// of either kind (both kinds share a bucket).
ObjectNode* FindChild(const ObjectNode* parent, std::string_view name, NodeKind kind = NodeKind::kAny);
// The same by a linear scan of the children in priority order, comparing hash and name.
ObjectNode* FindChildLinear(const ObjectNode* parent, std::string_view name, NodeKind kind);

// Creates a direct child. The name may be empty (an unnamed child that no
// path can reach; CreateByPath never makes one). On failure returns null and
// sets *status (and *existing for kExists) when given.
ObjectNode* CreateChild(ObjectNode* parent, std::string_view name, bool container, int64_t priority,
                        void* record, TreeStatus* status = nullptr, ObjectNode** existing = nullptr);

// Resolves "a/b/c" below root: intermediate levels must be containers; the last
// level is matched with `kind`. Empty levels ("a//b", a leading or trailing
// "/") are skipped. An empty path returns root itself.
ObjectNode* FindByPath(ObjectNode* root, std::string_view path, NodeKind kind = NodeKind::kAny);

// Creates the last level of `path` below root; every earlier level must exist
// as a container, else kPathMissing.
ObjectNode* CreateByPath(ObjectNode* root, std::string_view path, bool container, int64_t priority,
                         void* record, TreeStatus* status = nullptr, ObjectNode** existing = nullptr);

// Deletes node and its whole subtree (children first), unlinking it from its
// parent. release, when given, is called once for every deleted node's record
// (also for null records). Must not be called on a root owned by a unique_ptr;
// use ClearChildren for that.
using ReleaseRecordFn = void (*)(ObjectNode* node, void* ctx);
void DeleteSubtree(ObjectNode* node, ReleaseRecordFn release = nullptr, void* ctx = nullptr);
// Deletes every child subtree of node, keeping node itself.
void ClearChildren(ObjectNode* node, ReleaseRecordFn release = nullptr, void* ctx = nullptr);

// Unlinks node and reinserts it after all siblings of equal or lower priority.
void SetNodePriority(ObjectNode* node, int64_t priority);

// Calls fn(child) for every direct child in ascending priority order. fn may
// not delete the child it is given.
template <class Fn> void ForEachChild(const ObjectNode* parent, Fn&& fn) {
  for (ObjectNode* c = parent->first_child; c; c = c->next) fn(c);
}

}  // namespace kavro
