// Height-balanced (AVL) trees of nodes embedded in the callers' records, ordered by a comparison
// function passed to every operation. A node without a right child keeps in its plus link a
// thread to its in-order successor (bit 0 set; 0 for the greatest node), so iteration needs no
// parent pointers and no stack. The tree allocates nothing and takes no lock.
#pragma once

#include <cstdint>

namespace torva {

// Signs and directions.
enum : unsigned {
    HBT_EQUAL = 0,
    HBT_PLUS = 1,
    HBT_MINUS = 3,
};

// The node: the minus link (left child, its two low bits the node's sign) and the plus link
// (right child, or a thread with bit 0 set, or 0).
struct hbtree {
    uintptr_t minus;
    uintptr_t plus;
};

// Negative when probe sorts before node, 0 when equal, positive after.
using hbt_cmp_fn = int (*)(const hbtree *probe, const hbtree *node);

inline constexpr int HBT_MAX_DEPTH = 32;

inline unsigned hbt_sign(const hbtree *n)
{
    return static_cast<unsigned>(n->minus & 3);
}
inline unsigned hbt_sign_inv(unsigned dir)
{
    return (0u - dir) & 3;
}
// The child in a direction; a thread is no child.
inline hbtree *hbt_descendent(const hbtree *n, unsigned dir)
{
    uintptr_t v = dir == HBT_MINUS ? (n->minus & ~uintptr_t{3}) : n->plus;
    if (v & 1)
        return nullptr;
    return reinterpret_cast<hbtree *>(v);
}

int hbt_insert(hbtree **rootp, hbtree *node, hbt_cmp_fn cmp);
void hbt_delete(hbtree **rootp, hbtree *node, hbt_cmp_fn cmp);
hbtree *hbt_lookup(hbtree *root, const hbtree *probe, hbt_cmp_fn cmp);
hbtree *hbt_getnext_internal(hbtree *root, const hbtree *probe, hbt_cmp_fn cmp, int or_equal);
hbtree *hbt_getnext(hbtree *root, const hbtree *probe, hbt_cmp_fn cmp);
hbtree *hbt_getnext_or_equal(hbtree *root, const hbtree *probe, hbt_cmp_fn cmp);
hbtree *hbt_iterate_next(hbtree *root, hbtree *node);
hbtree *hbt_max_element(hbtree *root);
int hbt_validate(hbtree *node);

} // namespace torva
