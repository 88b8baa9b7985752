// Shared client-mask nodes: look-up or creation of the node of a changed mask, cell moves,
// release, the all-zeros node and the debug sysctls. A cell changes only once its new node is
// in hand, so a failed allocation leaves it on its old node.
#include "lib/libifstate/shared_bitvector.h"

#include "sys/sys/errno.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace torva {

MALLOC_DEFINE(M_SHARED_BITVECTOR, "shared_bitvector", "shared client-mask nodes");

constinit torva_redblack_root *client_mask_rb_tree = nullptr;
constinit shared_bitvector *all_zero_shared_bitmask_node = nullptr;
constinit uint32_t rbtree_node_count = 0;
constinit uint32_t rbtree_node_count_HWM = 0;
constinit uint32_t rbtree_node_add_count = 0;
constinit uint32_t rbtree_node_del_count = 0;
constinit uint32_t rbtree_node_sysctl_count = 0;
constinit int VC_bv_debug = 0;

namespace {

// The widest mask the artificial-node sysctl builds: 1088 bits.
constexpr int RBNODE_GEN_WORDS = 17;

constexpr uint64_t bit_of(uint16_t slot)
{
    return uint64_t{1} << (slot % 64);
}

int cmp_u64(uint64_t a, uint64_t b)
{
    return a == b ? 0 : a > b ? 1 : -1;
}

const shared_bitvector_key &node_key(const void *node_key)
{
    return *static_cast<const shared_bitvector_key *>(node_key);
}

// The single-bit comparators: the key's mask with its slot's bit changed, word by word.
int compare_changed(const shared_bitvector_search_key &k, const shared_bitvector_key &n,
                    bool set)
{
    int kpop = static_cast<int>(k.key.popcount) + (set ? 1 : -1);
    int d = kpop - static_cast<int>(n.popcount);
    if (d != 0) {
        return d;
    }
    int words = shared_bitvector_words();
    int w = k.slot / 64;
    if (w >= words) {
        return memcmp_uin64(k.key.bits, n.bits, words);
    }
    if (int c = memcmp_uin64(k.key.bits, n.bits, w); c != 0) {
        return c;
    }
    uint64_t word = set ? (k.key.bits[w] | bit_of(k.slot)) : (k.key.bits[w] & ~bit_of(k.slot));
    if (int c = cmp_u64(word, n.bits[w]); c != 0) {
        return c;
    }
    return memcmp_uin64(k.key.bits + w + 1, n.bits + w + 1, words - w - 1);
}

void count_added(const char *fn)
{
    rbtree_node_count++;
    if (rbtree_node_count > rbtree_node_count_HWM) {
        rbtree_node_count_HWM = rbtree_node_count;
        if (VC_bv_debug != 0) {
            log(LOG_DEBUG, "%s: rbtree_node_count_HWM increased to %d\n", fn,
                static_cast<int>(rbtree_node_count_HWM));
        }
    }
}

// A new node with zeroed bits, not in the tree; null (logged for fn) when memory is short.
shared_bitvector *node_alloc(const char *fn, int how)
{
    auto *node = static_cast<shared_bitvector *>(
        malloc(sizeof(shared_bitvector), M_SHARED_BITVECTOR, how | M_ZERO));
    if (node == nullptr) {
        log(LOG_ERR, "%s malloc for node failed \n", fn);
        return nullptr;
    }
    unsigned long bytes = static_cast<unsigned long>((ifs_max_clients + 1) / 8) & ~7ul;
    node->key.bits = static_cast<uint64_t *>(
        malloc(bytes != 0 ? bytes : 8, M_SHARED_BITVECTOR, how | M_ZERO));
    if (node->key.bits == nullptr) {
        log(LOG_ERR, "%s malloc for bitvector failed \n", fn);
        free(node, M_SHARED_BITVECTOR);
        return nullptr;
    }
    return node;
}

void node_free(shared_bitvector *node)
{
    free(node->key.bits, M_SHARED_BITVECTOR);
    free(node, M_SHARED_BITVECTOR);
}

// Moves the cell to the node of the changed mask; the old node is released only once the new one
// is held.
int move_cell(const char *fn, shared_bitvector **cell, uint16_t slot, const uint64_t *bits,
              int op, int how)
{
    shared_bitvector *node = client_mask_lookup_and_create(cell, slot, bits, op, how);
    if (node == nullptr) {
        log(LOG_ERR, "%s NO Memory for shared bitvector node\n", fn);
        return ENOMEM;
    }
    shared_bitvector *old = *cell;
    *cell = node;
    if (old != nullptr) {
        client_mask_del_ref(old);
    }
    return 0;
}

int count_visit(torva_redblack_node *, void *)
{
    rbtree_node_sysctl_count++;
    return 0;
}

int sysctl_redblack_nodes(sysctl_oid *oidp, void *, int32_t, sysctl_req *req)
{
    rbtree_node_sysctl_count = 0;
    if (rts_shared_bitvector_ifstate_infra != 0 && client_mask_rb_tree != nullptr) {
        torva_redblack_walk(client_mask_rb_tree, count_visit, nullptr);
    }
    int32_t n = static_cast<int32_t>(rbtree_node_sysctl_count);
    return sysctl_handle_int(oidp, &n, 0, req);
}

// Writing n makes n artificial masks: mask i has slot k (128 to 1087) set when bit k % 32 of i
// is set; each keeps the reference of the local cell that was moved to it.
int rbnode_generate(sysctl_oid *oidp, void *, int32_t, sysctl_req *req)
{
    int32_t number = 0;
    int error = sysctl_handle_long(oidp, &number, 0, req);
    if (error != 0) {
        log(LOG_ERR, "%s sysctl func failed error %d\n", "rbnode_generate", error);
        return error;
    }
    if (req->newptr == nullptr || all_zero_shared_bitmask_node == nullptr) {
        return 0;
    }
    for (int32_t i = 1; i <= number; i++) {
        shared_bitvector *cell = all_zero_shared_bitmask_node;
        cell->key.refcount++;
        uint64_t bits[RBNODE_GEN_WORDS] = {};
        for (int k = 128; k < RBNODE_GEN_WORDS * 64; k++) {
            if ((static_cast<uint32_t>(i) >> (k % 32)) & 1) {
                bits[k / 64] |= uint64_t{1} << (k % 64);
            }
        }
        if (set_the_mass_client_bit(bits, &cell, M_WAITOK) != 0) {
            client_mask_del_ref(cell);
            return ENOMEM;
        }
    }
    return 0;
}

} // namespace

int shared_bitvector_words()
{
    return (ifs_max_clients + 1) / 64;
}

torva_redblack_root *kern_rb_root_alloc()
{
    return static_cast<torva_redblack_root *>(
        malloc(sizeof(torva_redblack_root), M_SHARED_BITVECTOR, M_NOWAIT | M_ZERO));
}

void kern_rb_root_free(torva_redblack_root *root)
{
    free(root, M_SHARED_BITVECTOR);
}

int shared_bitvector_infra_init()
{
    if (client_mask_rb_tree == nullptr) {
        torva_redblack_set_allocator(kern_rb_root_alloc, kern_rb_root_free);
        client_mask_rb_tree = torva_redblack_root_init(nullptr, 0, 0, 0);
        if (client_mask_rb_tree == nullptr) {
            return ENOMEM;
        }
    }
    if (all_zero_shared_bitmask_node == nullptr && create_all_zeros_node() == nullptr) {
        return ENOMEM;
    }
    return 0;
}

int memcmp_uin64(const uint64_t *a, const uint64_t *b, int words)
{
    for (int i = 0; i < words; i++) {
        if (int c = cmp_u64(a[i], b[i]); c != 0) {
            return c;
        }
    }
    return 0;
}

int calculate_bit_set(const uint64_t *bits)
{
    int n = 0;
    for (int i = 0; i < shared_bitvector_words(); i++) {
        n += __builtin_popcountll(bits[i]);
    }
    return n;
}

int rts_shared_bitvector_add_compare(const void *key, const void *nkey)
{
    const shared_bitvector_key &k = node_key(key);
    const shared_bitvector_key &n = node_key(nkey);
    int d = static_cast<int>(k.popcount) - static_cast<int>(n.popcount);
    if (d != 0) {
        return d;
    }
    return memcmp_uin64(k.bits, n.bits, shared_bitvector_words());
}

int rts_shared_bitvector_set_compare(const void *key, const void *nkey)
{
    return compare_changed(*static_cast<const shared_bitvector_search_key *>(key), node_key(nkey),
                           true);
}

int rts_shared_bitvector_clear_compare(const void *key, const void *nkey)
{
    return compare_changed(*static_cast<const shared_bitvector_search_key *>(key), node_key(nkey),
                           false);
}

shared_bitvector *client_mask_lookup_and_create(shared_bitvector *const *cell, uint16_t slot,
                                                const uint64_t *bits, int op, int how)
{
    KASSERT(op == SHARED_BV_OP_SET || op == SHARED_BV_OP_CLEAR || op == SHARED_BV_OP_MASS);
    KASSERT(client_mask_rb_tree != nullptr);
    const int words = shared_bitvector_words();
    shared_bitvector_search_key search{};
    torva_redblack_compare_fn compare = rts_shared_bitvector_add_compare;
    // The node of the wanted mask, when there is one; it gains a reference.
    auto look_up = [&]() -> shared_bitvector * {
        if (op == SHARED_BV_OP_MASS) {
            search.key.bits = const_cast<uint64_t *>(bits);
            search.key.popcount = static_cast<uint16_t>(calculate_bit_set(bits));
        } else {
            search.key = (*cell)->key;
            search.slot = slot;
            compare = op == SHARED_BV_OP_SET ? rts_shared_bitvector_set_compare
                                             : rts_shared_bitvector_clear_compare;
        }
        torva_redblack_node *found = torva_redblack_get(client_mask_rb_tree, &search, compare);
        if (found == nullptr) {
            return nullptr;
        }
        auto *node = reinterpret_cast<shared_bitvector *>(found);
        node->key.refcount++;
        return node;
    };
    if (shared_bitvector *node = look_up()) {
        return node;
    }

    shared_bitvector *node = node_alloc("client_mask_lookup_and_create", how);
    if (node == nullptr) {
        return nullptr;
    }
    if ((how & M_WAITOK) != 0) {
        // The allocation may have slept and let go of Giant: another thread may have made the
        // same mask meanwhile, and the tree holds each mask once.
        if (shared_bitvector *made = look_up()) {
            node_free(node);
            return made;
        }
    }
    const uint64_t *src = op == SHARED_BV_OP_MASS ? bits : (*cell)->key.bits;
    for (int i = 0; i < words; i++) {
        node->key.bits[i] = src[i];
    }
    if (slot / 64 < words) {
        if (op == SHARED_BV_OP_SET) {
            node->key.bits[slot / 64] |= bit_of(slot);
        } else if (op == SHARED_BV_OP_CLEAR) {
            node->key.bits[slot / 64] &= ~bit_of(slot);
        }
    }
    node->key.refcount = 0;
    node->key.popcount = static_cast<uint16_t>(calculate_bit_set(node->key.bits));
    int added = torva_redblack_add(client_mask_rb_tree, &node->rb, rts_shared_bitvector_add_compare);
    KASSERT(added == 1);
    rbtree_node_add_count++;
    if (VC_bv_debug != 0) {
        log(LOG_DEBUG, "%s: rb node add - op %d, node_count=%d\n", "client_mask_lookup_and_create",
            op, static_cast<int>(rbtree_node_count + 1));
    }
    count_added("client_mask_lookup_and_create");
    node->key.refcount++;
    return node;
}

uint32_t client_mask_del_ref(shared_bitvector *node)
{
    KASSERT(node->key.refcount > 0);
    if (--node->key.refcount != 0) {
        return node->key.refcount;
    }
    torva_redblack_delete(client_mask_rb_tree, &node->rb);
    if (node == all_zero_shared_bitmask_node) {
        all_zero_shared_bitmask_node = nullptr;
    }
    node_free(node);
    rbtree_node_count--;
    rbtree_node_del_count++;
    if (VC_bv_debug != 0) {
        log(LOG_DEBUG, "%s: rb node del - node_count=%d\n", "client_mask_del_ref",
            static_cast<int>(rbtree_node_count));
    }
    return 0;
}

shared_bitvector *create_all_zeros_node()
{
    KASSERT(client_mask_rb_tree != nullptr);
    shared_bitvector *node = node_alloc("create_all_zeros_node", M_NOWAIT);
    if (node == nullptr) {
        return nullptr;
    }
    node->key.popcount = 0;
    int added = torva_redblack_add(client_mask_rb_tree, &node->rb, rts_shared_bitvector_add_compare);
    KASSERT(added == 1);
    rbtree_node_add_count++;
    if (VC_bv_debug != 0) {
        log(LOG_DEBUG, "%s: rb node add - all-zero-node, node_count=%d\n", "create_all_zeros_node",
            static_cast<int>(rbtree_node_count + 1));
    }
    count_added("create_all_zeros_node");
    node->key.refcount = 1;
    all_zero_shared_bitmask_node = node;
    return node;
}

int ifs_client_bit_test_node(shared_bitvector *const *cell, uint16_t slot)
{
    if (slot / 64 >= shared_bitvector_words()) {
        return 0;
    }
    return ((*cell)->key.bits[slot / 64] & bit_of(slot)) != 0 ? 1 : 0;
}

int ifs_client_test_all_bit(shared_bitvector *const *cell)
{
    for (int i = shared_bitvector_words() - 1; i >= 0; i--) {
        if ((*cell)->key.bits[i] != 0) {
            return 1;
        }
    }
    return 0;
}

int ifs_client_bit_set_node(shared_bitvector **cell, uint16_t slot, int how)
{
    KASSERT(slot / 64 < shared_bitvector_words());
    if (ifs_client_bit_test_node(cell, slot) != 0) {
        return 0;
    }
    return move_cell("ifs_client_bit_set_node", cell, slot, nullptr, SHARED_BV_OP_SET, how);
}

int ifs_client_bit_clear_node(shared_bitvector **cell, uint16_t slot, int how)
{
    if (ifs_client_bit_test_node(cell, slot) == 0) {
        return 0;
    }
    return move_cell("ifs_client_bit_clear_node", cell, slot, nullptr, SHARED_BV_OP_CLEAR, how);
}

int ifs_client_bit_toggle_node(shared_bitvector **cell, uint16_t slot, int how)
{
    if (ifs_client_bit_test_node(cell, slot) != 0) {
        return ifs_client_bit_clear_node(cell, slot, how);
    }
    return ifs_client_bit_set_node(cell, slot, how);
}

int set_the_mass_client_bit(const uint64_t *bits, shared_bitvector **cell, int how)
{
    return move_cell("set_the_mass_client_bit", cell, 0, bits, SHARED_BV_OP_MASS, how);
}

void ifs_client_bit_clear_all_node(shared_bitvector **cell)
{
    shared_bitvector *zero = all_zero_shared_bitmask_node;
    KASSERT(zero != nullptr);
    if (*cell == zero) {
        return;
    }
    zero->key.refcount++;
    shared_bitvector *old = *cell;
    *cell = zero;
    if (old != nullptr) {
        client_mask_del_ref(old);
    }
}

SYSCTL_INT(_debug, OID_AUTO, VC_bv_debug, CTLFLAG_RW, &VC_bv_debug, 0,
           "VC bitvector debug logging switch (1:on, 0:off)");
SYSCTL_UINT(_debug, OID_AUTO, rb_node_HWM, CTLFLAG_RD, &rbtree_node_count_HWM, 0,
            "rbtree_node_count_HWM");
SYSCTL_UINT(_debug, OID_AUTO, rb_node_add_count, CTLFLAG_RD, &rbtree_node_add_count, 0,
            "rbtree_node_add_count");
SYSCTL_UINT(_debug, OID_AUTO, rb_node_del_count, CTLFLAG_RD, &rbtree_node_del_count, 0,
            "rbtree_node_del_count");
SYSCTL_PROC(_debug, OID_AUTO, redblack_nodes, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
            sysctl_redblack_nodes, "I", "Number of shared client-mask nodes");
SYSCTL_PROC(_debug, OID_AUTO, rb_node_number, CTLTYPE_LONG | CTLFLAG_WR, nullptr, 0,
            rbnode_generate, "L", "Generate artificial shared client-mask nodes");

} // namespace torva
