// Radix trees of prefixes (bit strings with a length in bits): exact, longest-prefix and ordered
// queries, with several entries per prefix chained by a 16-bit instance number. Leaves live in
// the callers' records; inner nodes come from M_RNODE, through spares the caller may allocate
// ahead of time outside its locks. No lock: the owner serialises every operation.
#pragma once

#include <cstdint>

#include "sys/sys/malloc.h"

namespace torva {

MALLOC_DECLARE(M_RNODE);

struct radix_inode;

// The leaf, embedded in the caller's record; the key follows it (inline at the root's key offset
// after the leaf, or behind a pointer that follows the leaf).
struct radix_node {
    uint16_t rn_len;        // length in bits
    uint16_t rn_inst;       // instance
    radix_node *rn_next;    // next instance of the same prefix, ascending
    radix_inode *rn_parent; // the inner node that holds the chain; null for the only content
};

// Inner-node flags.
enum : uint16_t {
    RNF_ATTACHED = 0x01,   // an attached chain is present
    RNF_LCHAIN = 0x02,     // the left link is a chain head
    RNF_LEMPTY = 0x04,     // the left side is empty; its link holds the attached chain
    RNF_RCHAIN = 0x08,     // the right link is a chain head
    RNF_REMPTY = 0x10,     // the right side is empty; its link holds the attached chain
    RNF_ATTACHING = 0x100, // the node has the attached-chain field
};

struct radix_inode {
    radix_inode *ri_parent;
    void *ri_left;
    void *ri_right;
    uint16_t ri_bit;
    uint16_t ri_flags;
    radix_node *ri_attached; // attaching nodes only: the chain whose length equals ri_bit
};

struct radix_root {
    void *rr_top; // null, a chain head (no inner nodes) or the top inner node
    uint16_t rr_key_is_ptr;
    uint16_t rr_key_offset;
    uint32_t rr_leaves;
    uint32_t rr_inner;
    uint32_t rr_attaching;
    radix_inode *rr_spare_plain;
    radix_inode *rr_spare_attach;
};

radix_root *radix_init_root(radix_root *root, uint16_t key_is_ptr, uint16_t key_offset);
void radix_delete_root(radix_root *root);
int radix_mem_alloc(radix_root *root, int flags);
void radix_mem_free(radix_root *root);
radix_inode *radix_noattach_get(radix_root *root);
radix_inode *radix_attach_get(radix_root *root);
void radix_node_init(radix_node *leaf, uint16_t len, uint16_t inst);
int radix_add(radix_root *root, radix_node *leaf);
void radix_delete(radix_root *root, radix_node *leaf);
radix_node *radix_get(radix_root *root, uint16_t len, const void *key);
radix_node *radix_get_instance(radix_root *root, uint16_t len, const void *key, uint16_t inst);
radix_node *radix_lookup(radix_root *root, const void *key);
radix_node *radix_match(radix_root *root, uint16_t len, const void *key);
radix_node *radix_match_instance(radix_root *root, uint16_t len, const void *key, uint16_t inst);
radix_node *radix_find_next(radix_root *root, radix_node *leaf);
radix_node *radix_find_next_instance(radix_root *root, radix_node *leaf);
radix_node *radix_find_prev(radix_root *root, radix_node *leaf);
radix_node *radix_find_prev_instance(radix_root *root, radix_node *leaf);
radix_node *radix_getnext(radix_root *root, uint16_t len, const void *key);
radix_node *radix_getnext_instance(radix_root *root, uint16_t len, const void *key, uint16_t inst);
radix_node *radix_find_parent(radix_root *root, radix_node *leaf);
radix_node *radix_find_parent_instance(radix_root *root, radix_node *leaf, uint16_t inst);
radix_node *radix_subtree_first(radix_root *root, radix_node *leaf);
radix_node *radix_subtree_match(radix_root *root, uint16_t len, const void *key);
radix_node *radix_subtree_next(radix_root *root, radix_node *leaf, uint16_t len);
radix_node *radix_subtree_prune(radix_root *root, radix_node *leaf, uint16_t len);

} // namespace torva
