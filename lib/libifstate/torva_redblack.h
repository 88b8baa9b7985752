// Intrusive red-black trees: the node is embedded at the start of the caller's object, the caller
// supplies the comparison, and the tree never allocates nodes (only roots, through a settable
// allocator). Every leaf points at the root's sentinel, which is always black. No lock inside:
// callers serialise.
#pragma once

#include <cstdint>

namespace torva {

inline constexpr uint8_t TORVA_REDBLACK_BLACK = 0;
inline constexpr uint8_t TORVA_REDBLACK_RED = 1;

// The linkage, embedded at the start of the caller's object; the caller's key area begins right
// after it.
struct torva_redblack_node {
    torva_redblack_node *left;
    torva_redblack_node *right;
    torva_redblack_node *parent; // null at the root
    uint8_t colour;              // TORVA_REDBLACK_RED or TORVA_REDBLACK_BLACK
};

struct torva_redblack_root {
    torva_redblack_node *root; // &sentinel when the tree is empty
    torva_redblack_node sentinel;
    uint8_t key_offset; // the key is this many bytes into the key area
    uint8_t indirect;   // the key area's first word points at the key area to use
    uint8_t duplicates; // equal keys are allowed (placed to the left)
};

// compare(search key, node key): positive when the search key is greater, negative when smaller,
// 0 when equal.
using torva_redblack_compare_fn = int (*)(const void *key, const void *node_key);
using torva_redblack_visit_fn = int (*)(torva_redblack_node *node, void *arg);
using torva_redblack_release_fn = void (*)(torva_redblack_node *node);
using torva_redblack_print_fn = void (*)(void *arg, torva_redblack_node *node, int depth);
using torva_redblack_root_alloc_fn = torva_redblack_root *(*)();
using torva_redblack_root_free_fn = void (*)(torva_redblack_root *root);

// The root allocator used by torva_redblack_root_init and torva_redblack_root_delete. Without
// one, the first root created installs the defaults (M_IFSTATE, no waiting, zeroed).
void torva_redblack_set_allocator(torva_redblack_root_alloc_fn alloc,
                                  torva_redblack_root_free_fn free_fn);
torva_redblack_root *redblack_root_alloc();
void redblack_root_free(torva_redblack_root *root);

// Makes root (allocated when null) an empty tree; null when the allocation fails.
torva_redblack_root *torva_redblack_root_init(torva_redblack_root *root, uint8_t indirect,
                                              uint8_t key_offset, uint8_t duplicates);
void torva_redblack_root_delete(torva_redblack_root *root);

void torva_redblack_node_init(torva_redblack_root *root, torva_redblack_node *node);
int torva_redblack_node_in_tree(const torva_redblack_root *root, const torva_redblack_node *node);

// The key address the comparator sees for node.
const void *torva_redblack_key(const torva_redblack_root *root, const torva_redblack_node *node);

// 1 when inserted, 0 when an equal key is present and duplicates are not allowed.
int torva_redblack_add(torva_redblack_root *root, torva_redblack_node *node,
                       torva_redblack_compare_fn compare);
// 0 for an empty tree, else 1; node must be in the tree.
int torva_redblack_delete(torva_redblack_root *root, torva_redblack_node *node);

torva_redblack_node *torva_redblack_get(const torva_redblack_root *root, const void *key,
                                        torva_redblack_compare_fn compare);
// The node with an equal key, else the one with the greatest smaller key, else null.
torva_redblack_node *torva_redblack_get_leq(const torva_redblack_root *root, const void *key,
                                            torva_redblack_compare_fn compare);
// include set: as torva_redblack_get_leq; else the first node whose key is greater.
torva_redblack_node *torva_redblack_getnext(const torva_redblack_root *root, const void *key,
                                            uint8_t include, torva_redblack_compare_fn compare);
// In-order successor (the first node for null) and predecessor (the last node for null).
torva_redblack_node *torva_redblack_find_next(const torva_redblack_root *root,
                                              const torva_redblack_node *node);
torva_redblack_node *torva_redblack_find_prev(const torva_redblack_root *root,
                                              const torva_redblack_node *node);

// visit(node, arg) for every node in ascending (descending) order; a negative result stops the
// walk and gives -1, else 0.
int torva_redblack_walk(const torva_redblack_root *root, torva_redblack_visit_fn visit, void *arg);
int torva_redblack_walk_backwards(const torva_redblack_root *root, torva_redblack_visit_fn visit,
                                  void *arg);
// release(node) for every node, both children before their parent.
void torva_redblack_free(torva_redblack_root *root, torva_redblack_release_fn release);
// print(arg, node, depth) for every node in descending order, the root at depth.
void torva_redblack_dump(void *arg, const torva_redblack_root *root,
                         torva_redblack_print_fn print, int depth);

} // namespace torva
