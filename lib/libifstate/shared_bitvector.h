// Shared client-mask nodes. In the shared storage form a client-mask cell points at a
// reference-counted, immutable node, and every cell with the same bits points at the same node.
// The nodes are kept unique in a red-black tree ordered by population count, then by contents,
// so the node of a mask with one client's bit changed is found without building that mask.
// Changing a bit moves the cell to another node (found or created) and releases the old one.
// All of it runs under Giant.
#pragma once

#include <cstdint>

#include "lib/libifstate/torva_redblack.h"
#include "sys/sys/malloc.h"

namespace torva {

MALLOC_DECLARE(M_SHARED_BITVECTOR);

// The tree key of a node: it follows the tree linkage.
struct shared_bitvector_key {
    uint64_t *bits;    // shared_bitvector_words() words; slot n is bit n % 64 of word n / 64
    uint32_t refcount; // cells pointing at the node
    uint16_t popcount; // bits set
};

struct shared_bitvector {
    torva_redblack_node rb;
    shared_bitvector_key key;
};
static_assert(__builtin_offsetof(shared_bitvector, key) == sizeof(torva_redblack_node));

// A search key: a node key plus the client slot the single-bit searches change.
struct shared_bitvector_search_key {
    shared_bitvector_key key;
    uint16_t slot;
};

// Operations of client_mask_lookup_and_create.
enum : int {
    SHARED_BV_OP_SET = 0,
    SHARED_BV_OP_CLEAR = 1,
    SHARED_BV_OP_MASS = 2,
};

// The slot count of the chain's client masks, and whether the shared form is on; both belong to
// the ifstate chain's records.
extern int ifs_max_clients;
extern int rts_shared_bitvector_ifstate_infra;

extern torva_redblack_root *client_mask_rb_tree;
extern shared_bitvector *all_zero_shared_bitmask_node;
extern uint32_t rbtree_node_count;
extern uint32_t rbtree_node_count_HWM;
extern uint32_t rbtree_node_add_count;
extern uint32_t rbtree_node_del_count;
extern uint32_t rbtree_node_sysctl_count;
extern int VC_bv_debug;

// Words of a mask: (ifs_max_clients + 1) / 64.
int shared_bitvector_words();

// Creates the node tree and the all-zeros node when they do not exist yet: 0, or ENOMEM with
// nothing created.
int shared_bitvector_infra_init();

// A cell of the shared form is the node pointer. Cells start on the all-zeros node (the caller
// takes a reference on it).
//
// Moving a cell: 0 when the cell now holds the wanted mask (also when the bit already had the
// wanted value, which changes no count), or ENOMEM when the node of the changed mask could not be
// allocated: then the cell keeps its node and every count is unchanged. how is M_NOWAIT or
// M_WAITOK (for callers that may sleep; it does not fail).
int ifs_client_bit_set_node(shared_bitvector **cell, uint16_t slot, int how);
int ifs_client_bit_clear_node(shared_bitvector **cell, uint16_t slot, int how);
int ifs_client_bit_toggle_node(shared_bitvector **cell, uint16_t slot, int how);
// Moves the cell to the node whose first shared_bitvector_words() words equal bits.
int set_the_mass_client_bit(const uint64_t *bits, shared_bitvector **cell, int how);
// Moves the cell to the all-zeros node (never allocates).
void ifs_client_bit_clear_all_node(shared_bitvector **cell);

// 1 when the slot's bit is set in the cell's node.
int ifs_client_bit_test_node(shared_bitvector *const *cell, uint16_t slot);
// 1 when any bit of the cell's node is set.
int ifs_client_test_all_bit(shared_bitvector *const *cell);

// The node of the cell's mask with the slot set (SHARED_BV_OP_SET) or cleared
// (SHARED_BV_OP_CLEAR), or of bits (SHARED_BV_OP_MASS; cell unused), found or created, with one
// reference taken for the caller; null when it had to be created and could not be.
shared_bitvector *client_mask_lookup_and_create(shared_bitvector *const *cell, uint16_t slot,
                                                const uint64_t *bits, int op, int how);
// Drops one reference; at zero the node leaves the tree and is freed. Returns the references
// left.
uint32_t client_mask_del_ref(shared_bitvector *node);
// Makes the all-zeros node (one reference) and stores it in all_zero_shared_bitmask_node; null
// when it cannot be allocated.
shared_bitvector *create_all_zeros_node();

int calculate_bit_set(const uint64_t *bits);
// 0 when the words are equal, else 1 or -1 by the first differing word as an unsigned number.
int memcmp_uin64(const uint64_t *a, const uint64_t *b, int words);

int rts_shared_bitvector_add_compare(const void *key, const void *node_key);
int rts_shared_bitvector_set_compare(const void *key, const void *node_key);
int rts_shared_bitvector_clear_compare(const void *key, const void *node_key);

torva_redblack_root *kern_rb_root_alloc();
void kern_rb_root_free(torva_redblack_root *root);

} // namespace torva
