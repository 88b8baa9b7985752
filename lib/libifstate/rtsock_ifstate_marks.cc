// Per-client marks on ifstate records: the three operation marks and what they tell a client,
// per-type flag marks, the interested-clients mask, the registry masks that mirror each client's
// interest set, and the walk over a record's clients that every per-client pass shares.
#include "lib/libifstate/rtsock_ifstate.h"

#include "sys/netrtsock/rtsock_ifstate_services.h"
#include "sys/sys/errno.h"
#include "sys/sys/mutex.h"
#include "sys/sys/systm.h"

namespace torva {

namespace {

uint8_t rec_type(const rts_ifstate *ifs)
{
    return ifs->rts_ifs_ident.rts_ifs_type;
}

bool in_types(const rts_ifstate_client *client, uint32_t client_types)
{
    return client_types == ifstate_all_clients_mask || ((client_types >> client->rts_ifcl_type) & 1) != 0;
}

bool interested(const rts_ifstate_client *client, uint32_t type)
{
    return type < 64 && ((client->rts_ifcl_interests >> type) & 1) != 0;
}

void words_set(uint64_t *words, uint32_t slot)
{
    words[slot / 64] |= uint64_t{1} << (slot % 64);
}

uint8_t type_nflags(uint32_t type)
{
    return type < ifstate_num_types && rts_ifstate_registry != nullptr ? rts_ifstate_registry[type].nflags : 0;
}

// The per-type flag area of a record, or null when the type has no flag masks.
void *flag_area(rts_ifstate *ifs)
{
    if (type_nflags(rec_type(ifs)) == 0) {
        return nullptr;
    }
    return rts_ifs_get_handle(ifs, IFS_HANDLE_FLAGS);
}

// ORs bits into a cell in one step.
int mask_or(ifs_mask_cell *cell, uint32_t type, const uint64_t *bits)
{
    uint64_t words[IFS_MASK_MAX_WORDS];
    ifs_mask_read(cell, type, words);
    bool changed = false;
    for (uint32_t i = 0; i < IFS_MASK_MAX_WORDS; i++) {
        changed = changed || (bits[i] & ~words[i]) != 0;
        words[i] |= bits[i];
    }
    return changed ? ifs_mask_assign(cell, type, words) : 0;
}

} // namespace

// ---- the record's clients ----

rts_ifstate_client *rts_ifstate_first_client(rts_ifstate *ifs, ifs_client_iter *it)
{
    uint32_t dflt = rts_ifs_num_groups();
    it->group = dflt;
    it->use_global = 0;
    if (rts_ifs_all_clients_opt == 0) {
        it->use_global = 1;
        it->client = rts_ifs_client_head;
        return it->client;
    }
    uint32_t g = rts_ifstate_get_group(ifs);
    if (g == dflt) {
        if (((rts_ifs_grp_interests >> rec_type(ifs)) & 1) != 0) {
            it->use_global = 1;
            it->client = rts_ifs_client_head;
        } else {
            it->client = rts_ifs_client_grp_head[dflt];
        }
        return it->client;
    }
    if (rts_ifs_client_grp_head[g] != nullptr) {
        it->group = g;
        it->client = rts_ifs_client_grp_head[g];
    } else {
        it->client = rts_ifs_client_grp_head[dflt];
    }
    return it->client;
}

rts_ifstate_client *get_next_client_sel(ifs_client_iter *it)
{
    if (it->client == nullptr) {
        return nullptr;
    }
    if (it->use_global != 0) {
        it->client = it->client->rts_ifcl_next;
        return it->client;
    }
    it->client = it->client->rts_ifcl_grp_next;
    uint32_t dflt = rts_ifs_num_groups();
    if (it->client == nullptr && it->group != dflt) {
        it->group = dflt;
        it->client = rts_ifs_client_grp_head[dflt];
    }
    return it->client;
}

// ---- operation marks ----

int rts_ifstate_op_set(rts_ifstate *ifs, const rts_ifstate_client *client, int op)
{
    return ifs_mask_set(&ifs->rts_ifs_op_mask[op], rec_type(ifs), client->rts_ifcl_num);
}

int rts_ifstate_op_clear(rts_ifstate *ifs, const rts_ifstate_client *client, int op)
{
    return ifs_mask_clear(&ifs->rts_ifs_op_mask[op], rec_type(ifs), client->rts_ifcl_num);
}

void rts_ifstate_clear_ops(rts_ifstate *ifs, const rts_ifstate_client *client)
{
    uint8_t type = rec_type(ifs);
    for (int op = 0; op < IFS_OP_COUNT; op++) {
        ifs_mask_clear(&ifs->rts_ifs_op_mask[op], type, client->rts_ifcl_num);
    }
    void *area = flag_area(ifs);
    if (area != nullptr) {
        for (uint32_t k = 0; k < type_nflags(type); k++) {
            ifs_mask_clear(ifs_flag_mask(area, k), type, client->rts_ifcl_num);
        }
    }
}

void rts_ifstate_selective_clear_ops(rts_ifstate *ifs, uint32_t client_types)
{
    ifs_client_iter it;
    for (rts_ifstate_client *c = rts_ifstate_first_client(ifs, &it); c != nullptr; c = get_next_client_sel(&it)) {
        if (in_types(c, client_types)) {
            rts_ifstate_clear_ops(ifs, c);
        }
    }
}

int rts_ifstate_ops(rts_ifstate *ifs, const rts_ifstate_client *client)
{
    uint8_t type = rec_type(ifs);
    uint32_t slot = client->rts_ifcl_num;
    int add = ifs_mask_test(&ifs->rts_ifs_op_mask[IFS_OP_ADD], type, slot);
    int chg = ifs_mask_test(&ifs->rts_ifs_op_mask[IFS_OP_CHANGE], type, slot);
    int del = ifs_mask_test(&ifs->rts_ifs_op_mask[IFS_OP_DELETE], type, slot);
    if (add != 0 && del != 0) {
        uint16_t flags = ifs->rts_ifs_ident.rts_ifs_flags;
        if ((client->rts_ifcl_flags & (IFCL_FLAG_SEE_DEL | IFCL_FLAG_SEE_DEL2)) != 0) {
            return IFS_OPS_DELETE;
        }
        if (client->rts_ifcl_type == IFSTATE_CLIENT_PFE) {
            return (flags & RTS_IFSTATE_PFE_SEE_DEL) != 0 ? IFS_OPS_DELETE : 0;
        }
        if (client->rts_ifcl_type == IFSTATE_CLIENT_RE_PEER) {
            return (flags & RTS_IFSTATE_PEER_SEE_DEL) != 0 ? IFS_OPS_DELETE : 0;
        }
        return 0;
    }
    return (add != 0 ? IFS_OPS_ADD : 0) | (chg != 0 ? IFS_OPS_CHANGE : 0) | (del != 0 ? IFS_OPS_DELETE : 0);
}

int rts_ifsops_to_op(const ifs_mask_cell *op_masks, const rts_ifstate_client *client, uint32_t type)
{
    uint32_t slot = client->rts_ifcl_num;
    if (ifs_mask_test(&op_masks[IFS_OP_DELETE], type, slot) != 0) {
        return RTM_IFS_DELETE;
    }
    if (ifs_mask_test(&op_masks[IFS_OP_ADD], type, slot) != 0) {
        return RTM_IFS_ADD;
    }
    if (ifs_mask_test(&op_masks[IFS_OP_CHANGE], type, slot) != 0) {
        return RTM_IFS_CHANGE;
    }
    return RTM_IFS_NONE;
}

int rts_ifstate_ops_per_client(rts_ifstate *ifs, int op, uint32_t slot)
{
    return ifs_mask_test(&ifs->rts_ifs_op_mask[op], rec_type(ifs), slot);
}

int rts_ifstate_del_pending(rts_ifstate *ifs, const rts_ifstate_client *client)
{
    uint32_t slot = client->rts_ifcl_num;
    return ifs_mask_test(&ifs->rts_ifs_op_mask[IFS_OP_DELETE], rec_type(ifs), slot) != 0 &&
                   ifs_mask_test(&ifs->rts_ifs_op_mask[IFS_OP_ADD], rec_type(ifs), slot) == 0
               ? 1
               : 0;
}

int rts_ifstate_client_seen_add(rts_ifstate *ifs, const rts_ifstate_client *client)
{
    return ifs_mask_test(&ifs->rts_ifs_op_mask[IFS_OP_ADD], rec_type(ifs), client->rts_ifcl_num) == 0 ? 1 : 0;
}

int rts_ifstate_ops_overall(rts_ifstate *ifs, int op, uint32_t slot, uint32_t client_types)
{
    uint8_t type = rec_type(ifs);
    if (client_types == ifstate_all_clients_mask) {
        uint64_t words[IFS_MASK_MAX_WORDS];
        ifs_mask_read(&ifs->rts_ifs_op_mask[op], type, words);
        if (slot / 64 < IFS_MASK_MAX_WORDS) {
            words[slot / 64] &= ~(uint64_t{1} << (slot % 64));
        }
        for (uint64_t w : words) {
            if (w != 0) {
                return 1;
            }
        }
        return 0;
    }
    ifs_client_iter it;
    for (rts_ifstate_client *c = rts_ifstate_first_client(ifs, &it); c != nullptr; c = get_next_client_sel(&it)) {
        if (c->rts_ifcl_num != slot && in_types(c, client_types) &&
            ifs_mask_test(&ifs->rts_ifs_op_mask[op], type, c->rts_ifcl_num) != 0) {
            return 1;
        }
    }
    return 0;
}

// ---- per-type flags ----

uint32_t rts_ifstate_flags_get(const rts_ifstate_client *client, rts_ifstate *ifs)
{
    void *area = flag_area(ifs);
    if (area == nullptr) {
        return 0;
    }
    uint32_t set = 0;
    uint8_t type = rec_type(ifs);
    for (uint32_t k = 0; k < type_nflags(type) && k < 32; k++) {
        if (ifs_mask_test(ifs_flag_mask(area, k), type, client->rts_ifcl_num) != 0) {
            set |= 1u << k;
        }
    }
    return set;
}

void rts_ifstate_flags_unset_interesting(const rts_ifstate_client *client, rts_ifstate *ifs, uint32_t flag_set)
{
    void *area = flag_area(ifs);
    if (area == nullptr) {
        return;
    }
    uint8_t type = rec_type(ifs);
    for (uint32_t k = 0; k < type_nflags(type) && k < 32; k++) {
        if (((flag_set >> k) & 1) != 0) {
            ifs_mask_clear(ifs_flag_mask(area, k), type, client->rts_ifcl_num);
        }
    }
}

int rts_ifstate_flags_mark_interested(void *area, uint8_t nflags, uint32_t flag_set,
                                      uint8_t interest_type, uint8_t record_type,
                                      uint32_t client_types)
{
    uint64_t clients[IFS_MASK_MAX_WORDS] = {};
    for (rts_ifstate_client *c = rts_ifs_client_head; c != nullptr; c = c->rts_ifcl_next) {
        if (interested(c, interest_type) && in_types(c, client_types)) {
            words_set(clients, c->rts_ifcl_num);
        }
    }
    ifs_flag_union(area) |= flag_set;
    int error = 0;
    for (uint32_t k = 0; k < nflags && k < 32; k++) {
        if (((flag_set >> k) & 1) != 0) {
            int e = mask_or(ifs_flag_mask(area, k), record_type, clients);
            error = error != 0 ? error : e;
        }
    }
    return error;
}

int rts_ifstate_selective_flags_set_interesting(void *area, uint8_t nflags, uint32_t flag_set, uint8_t type,
                                                uint32_t client_types)
{
    return rts_ifstate_flags_mark_interested(area, nflags, flag_set, type, type, client_types);
}

void rts_ifstate_selective_flags_unset_interesting(void *area, uint8_t nflags, uint32_t flag_set, uint8_t type)
{
    for (uint32_t k = 0; k < nflags && k < 32; k++) {
        if (((flag_set >> k) & 1) != 0) {
            ifs_mask_clear_all(ifs_flag_mask(area, k), type);
        }
    }
}

// ---- interest sets ----

int rts_ifstate_set_interesting(rts_ifstate_client *client, uint64_t types)
{
    mtx_assert(&Giant, MA_OWNED);
    uint32_t slot = client->rts_ifcl_num;
    uint64_t added = types & ~client->rts_ifcl_interests;
    // A type kept inline holds slots 0-63 only: such an interest is refused before anything
    // changes.
    for (uint32_t t = 0; t < ifstate_num_types && t < 64; t++) {
        if (((added >> t) & 1) != 0 && slot >= 64 && ifs_type_mask_form(t) == ifs_mask_form::inline_bits) {
            return EINVAL;
        }
    }
    for (uint32_t t = 0; t < ifstate_num_types && t < 64; t++) {
        if (((added >> t) & 1) == 0) {
            continue;
        }
        int error = ifs_mask_set(&rts_ifstate_registry[t].clients, t, slot);
        if (error != 0) {
            // Undo what this call set: the interest set and the registry stay as they were.
            for (uint32_t u = 0; u < t; u++) {
                if (((added >> u) & 1) != 0) {
                    ifs_mask_clear(&rts_ifstate_registry[u].clients, u, slot);
                }
            }
            return error;
        }
    }
    client->rts_ifcl_interests |= types;
    if (client->rts_ifcl_group != rts_ifs_num_groups()) {
        rts_ifs_grp_interests |= types;
    }
    return 0;
}

void rts_ifstate_clear_interesting(rts_ifstate_client *client)
{
    if (client == nullptr) {
        return;
    }
    for (uint32_t t = 0; t < ifstate_num_types; t++) {
        ifs_mask_clear(&rts_ifstate_registry[t].clients, t, client->rts_ifcl_num);
    }
    client->rts_ifcl_interests = 0;
}

int rts_ifstate_del_interesting(rts_ifstate_client *client, uint64_t types)
{
    mtx_assert(&Giant, MA_OWNED);
    KASSERT(client->rts_ifcl_type == IFSTATE_CLIENT_USER_DAEMON);
    for (uint32_t t = 0; t < ifstate_num_types && t < 64; t++) {
        if (((types >> t) & 1) != 0) {
            ifs_mask_clear(&rts_ifstate_registry[t].clients, t, client->rts_ifcl_num);
        }
    }
    rts_ifstate_walk_init(client, client->rts_ifcl_position);
    for (rts_ifstate *ifs = rts_ifstate_walk_get_next(client); ifs != nullptr; ifs = rts_ifstate_walk_get_next(client)) {
        uint8_t type = rec_type(ifs);
        if (rts_ifstate_vks_interesting(rts_ifstate_vksid(ifs), client) && interested(client, type) &&
            ((types >> type) & 1) != 0) {
            rts_ifstate_dispose(ifs, client);
        }
    }
    rts_ifstate_walk_done(client);
    client->rts_ifcl_interests &= ~types;
    return 0;
}

void rts_ifstate_interest_mask(uint8_t type, uint32_t client_types, uint64_t *out)
{
    if (client_types == ifstate_all_clients_mask) {
        uint64_t words[IFS_MASK_MAX_WORDS];
        ifs_mask_read(&rts_ifstate_registry[type].clients, type, words);
        for (uint32_t i = 0; i < IFS_MASK_MAX_WORDS; i++) {
            out[i] |= words[i];
        }
        return;
    }
    for (rts_ifstate_client *c = rts_ifs_client_head; c != nullptr; c = c->rts_ifcl_next) {
        if (interested(c, type) && in_types(c, client_types)) {
            words_set(out, c->rts_ifcl_num);
        }
    }
}

// ---- copies between records ----

int rts_ifstate_copy_interesting(rts_ifstate *src, rts_ifstate *dst)
{
    uint64_t bits[IFS_MASK_MAX_WORDS] = {};
    ifs_client_iter it;
    for (rts_ifstate_client *c = rts_ifstate_first_client(src, &it); c != nullptr; c = get_next_client_sel(&it)) {
        if (ifs_mask_test(&src->rts_ifs_interested, rec_type(src), c->rts_ifcl_num) != 0) {
            words_set(bits, c->rts_ifcl_num);
        }
    }
    return mask_or(&dst->rts_ifs_interested, rec_type(dst), bits);
}

int rts_ifstate_copy_ifstate_ops(rts_ifstate *src, rts_ifstate *dst, uint32_t client_types, int op)
{
    uint64_t bits[IFS_MASK_MAX_WORDS] = {};
    ifs_client_iter it;
    for (rts_ifstate_client *c = rts_ifstate_first_client(src, &it); c != nullptr; c = get_next_client_sel(&it)) {
        if (in_types(c, client_types) && ifs_mask_test(&src->rts_ifs_op_mask[op], rec_type(src), c->rts_ifcl_num) != 0) {
            words_set(bits, c->rts_ifcl_num);
        }
    }
    return mask_or(&dst->rts_ifs_op_mask[op], rec_type(dst), bits);
}

int rts_ifstate_copy_ops(const ifs_mask_cell *first, const ifs_mask_cell *second, rts_ifstate *ifs,
                         uint32_t client_types, uint32_t form_type)
{
    uint64_t bits[IFS_MASK_MAX_WORDS] = {};
    uint8_t type = rec_type(ifs);
    ifs_client_iter it;
    for (rts_ifstate_client *c = rts_ifstate_first_client(ifs, &it); c != nullptr; c = get_next_client_sel(&it)) {
        if (!interested(c, type) || rts_ifstate_op_ok(c, ifs, RTM_IFS_ADD) == 0 || !in_types(c, client_types)) {
            continue;
        }
        uint32_t slot = c->rts_ifcl_num;
        if (ifs_mask_test(first, form_type, slot) != 0 && ifs_mask_test(second, form_type, slot) == 0) {
            continue;
        }
        words_set(bits, slot);
    }
    return mask_or(&ifs->rts_ifs_op_mask[IFS_OP_ADD], type, bits);
}

void rts_ifstate_set_ack_expected_for_clients(rts_ifstate *ifs)
{
    uint8_t type = rec_type(ifs);
    ifs_client_iter it;
    for (rts_ifstate_client *c = rts_ifstate_first_client(ifs, &it); c != nullptr; c = get_next_client_sel(&it)) {
        if (interested(c, type) && rts_ifstate_op_ok(c, ifs, RTM_IFS_ADD) != 0 && rts_ifstate_ops(ifs, c) != 0 &&
            (c->rts_ifcl_flags & IFCL_FLAG_ACK) != 0) {
            rts_ifstate_set_ack_expected(ifs, c, 1);
        }
    }
}

} // namespace torva
