// Ifstate clients: opening one (a slot, its interests, its group, and on request the catch-up
// replay of every existing object), closing it without a trace left in the chain, the
// logical-router groups, and the one-shot conversion of every mask between storage forms.
// Everything here runs under Giant.
#include "lib/libifstate/rtsock_ifstate.h"

#include "sys/mips/platform/tvkvqnle/tvkvqnle_caps.h"
#include "sys/netpfe/pfe_peer.h"
#include "sys/netrtsock/rtsock_ifstate_services.h"
#include "sys/sys/errno.h"
#include "sys/sys/mutex.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace torva {

namespace {

// The highest slot of a client that may be recorded in an inline mask.
constexpr int IFS_INLINE_MAX_SLOT = 62;

bool wants_type(const rts_ifstate_client *client, uint32_t type)
{
    return type < 64 && ((client->rts_ifcl_interests >> type) & 1) != 0;
}

void unlink_from_group(rts_ifstate_client *client)
{
    if (client->rts_ifcl_grp_prevp == nullptr) {
        return;
    }
    *client->rts_ifcl_grp_prevp = client->rts_ifcl_grp_next;
    if (client->rts_ifcl_grp_next != nullptr) {
        client->rts_ifcl_grp_next->rts_ifcl_grp_prevp = client->rts_ifcl_grp_prevp;
    }
    client->rts_ifcl_grp_next = nullptr;
    client->rts_ifcl_grp_prevp = nullptr;
}

void link_to_group(rts_ifstate_client *client, uint32_t group)
{
    rts_ifstate_client **head = &rts_ifs_client_grp_head[group];
    client->rts_ifcl_grp_next = *head;
    if (*head != nullptr) {
        (*head)->rts_ifcl_grp_prevp = &client->rts_ifcl_grp_next;
    }
    *head = client;
    client->rts_ifcl_grp_prevp = head;
    client->rts_ifcl_group = group;
}

// Removes the client's bit from the registry mask of every type.
void clear_registry_bits(uint32_t slot)
{
    for (uint32_t t = 0; t < ifstate_num_types; t++) {
        ifs_mask_clear(&rts_ifstate_registry[t].clients, t, slot);
    }
}

// Slots an open has chosen and is still reserving (under Giant).
uint64_t opening_slots[2];

bool slot_being_opened(uint32_t slot)
{
    return slot < 128 && ((opening_slots[slot / 64] >> (slot % 64)) & 1) != 0;
}

void claim_slot(uint32_t slot, bool on)
{
    if (slot >= 128) {
        return;
    }
    uint64_t bit = uint64_t{1} << (slot % 64);
    opening_slots[slot / 64] = on ? opening_slots[slot / 64] | bit : opening_slots[slot / 64] & ~bit;
}

// Writes store 0 or 1.
int sysctl_client_full_tst(sysctl_oid *oidp, void *, int32_t, sysctl_req *req)
{
    int32_t value = ifs_client_full_tst_enabled;
    int error = sysctl_handle_int(oidp, &value, 0, req);
    if (error != 0 || req->newptr == nullptr) {
        return error;
    }
    ifs_client_full_tst_enabled = value != 0 ? 1 : 0;
    return 0;
}

} // namespace

SYSCTL_PROC(_net, OID_AUTO, ifs_client_full_tst_enabled, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
            sysctl_client_full_tst, "I", "Simulate 'out of ifstate client bits' condition");

// ---- open and close ----

int rts_ifstate_client_open(rts_ifstate_client **owner, uint32_t type, uint64_t interests,
                            uint8_t suppress_del, uint8_t resync, uint8_t acks, uint8_t inline_limit,
                            const char *name, uint16_t vksid)
{
    mtx_assert(&Giant, MA_OWNED);
    if (type >= ifstate_max_client_types) {
        panic("%s: Invalid client type %d\n", "rts_ifstate_client_open", static_cast<int>(type));
    }
    if (client_methods[type] == nullptr) {
        panic("%s: Client type has not been registered yet!\n", "rts_ifstate_client_open");
    }

    // A client that may be recorded in an inline mask must fit in 64 bits.
    int highest = ifs_max_clients - 1;
    if ((interests & rts_ifstate_alloc_registry) != 0 ||
        (type == IFSTATE_CLIENT_USER_DAEMON && inline_limit != 0 && rts_ifstate_alloc_registry != 0)) {
        if (highest > IFS_INLINE_MAX_SLOT) {
            highest = IFS_INLINE_MAX_SLOT;
        }
    }
    if (highest < 0) {
        return EAGAIN;
    }
    int slot = -1;
    for (int s = highest; s >= 0; s--) {
        if (static_cast<uint32_t>(s) == IFS_SKIPPED_SLOT) {
            continue;
        }
        if (ifs_mask_test(&rts_clients_reserved, IFS_RESERVED_MASK_TYPE, static_cast<uint32_t>(s)) == 0 &&
            !slot_being_opened(static_cast<uint32_t>(s))) {
            slot = s;
            break;
        }
    }
    if (slot < 0) {
        return EAGAIN;
    }
    uint32_t uslot = static_cast<uint32_t>(slot);
    // Reserving a shared-form mask may sleep and let go of Giant: the slot is claimed first, so
    // that an open meanwhile does not pick it too.
    claim_slot(uslot, true);
    int reserved = ifs_mask_set(&rts_clients_reserved, IFS_RESERVED_MASK_TYPE, uslot);
    claim_slot(uslot, false);
    if (reserved != 0) {
        return ENOMEM;
    }
    if (ifs_client_full_tst_enabled != 0) {
        ifs_mask_clear(&rts_clients_reserved, IFS_RESERVED_MASK_TYPE, uslot);
        return EAGAIN;
    }

    auto *client = static_cast<rts_ifstate_client *>(malloc(sizeof(rts_ifstate_client), M_IFSTATE, M_NOWAIT | M_ZERO));
    if (client == nullptr) {
        ifs_mask_clear(&rts_clients_reserved, IFS_RESERVED_MASK_TYPE, uslot);
        return ENOMEM;
    }
    // The registry masks mirror the interest set; a shared node that cannot be made undoes it all.
    for (uint32_t t = 0; t < ifstate_num_types && t < 64; t++) {
        if (((interests >> t) & 1) != 0 && ifs_mask_set(&rts_ifstate_registry[t].clients, t, uslot) != 0) {
            clear_registry_bits(uslot);
            free(client, M_IFSTATE);
            ifs_mask_clear(&rts_clients_reserved, IFS_RESERVED_MASK_TYPE, uslot);
            return ENOMEM;
        }
    }

    client->rts_ifcl_num = uslot;
    client->rts_ifcl_owner = owner;
    *owner = client;
    client->rts_ifcl_interests = interests;
    client->rts_ifcl_suppress_del = suppress_del;
    client->rts_ifcl_resync = resync;
    client->rts_ifcl_type = type;
    client->rts_ifcl_vksid = vksid;
    if (name != nullptr) {
        for (uint32_t i = 0; i < RTS_IFCL_NAME_LEN - 1 && name[i] != '\0'; i++) {
            client->rts_ifcl_name[i] = name[i];
        }
    }
    sx_init(&client->rts_ifcl_walk_lock, "ifstate walk sx lock");

    client->rts_ifcl_next = rts_ifs_client_head;
    if (rts_ifs_client_head != nullptr) {
        rts_ifs_client_head->rts_ifcl_prevp = &client->rts_ifcl_next;
    }
    rts_ifs_client_head = client;
    client->rts_ifcl_prevp = &rts_ifs_client_head;
    ifstate_clients_count++;
    if (static_cast<int>(ifstate_clients_count) >= ifs_max_clients - 3) {
        log(LOG_WARNING, "%s:Number of ifstate clients have reached threshold,current = %3d maximum = %3d ",
            "rts_ifstate_client_open", static_cast<int>(ifstate_clients_count), ifs_max_clients);
    }

    if (acks != 0 && rts_ifs_client_ack_enabled != 0) {
        uint32_t enable = IFCL_FLAG_ACK;
        if (tvq_kernel_cap(TVQ_CAP_VKS) == 0 || vksid == 1 || vksid == 0xffff) {
            enable |= IFCL_FLAG_VKS_FILTER;
        }
        if (type == IFSTATE_CLIENT_USER_DAEMON) {
            enable |= IFCL_FLAG_RTSOCK_ACK;
        }
        rts_ifstate_client_update_flags(client, enable, 0);
    }

    link_to_group(client, rts_ifs_num_groups());

    if (client_methods[type]->ifcl_open != nullptr) {
        client_methods[type]->ifcl_open(owner, &client->rts_ifcl_interests);
    }

    if (resync != 0) {
        rts_ifstate_retrospective(rts_ifstate_head, nullptr, client, 0);
        if (rts_ifs_client_async_wakeup != 0 && (client->rts_ifcl_flags & IFCL_FLAG_RTSOCK_ACK) != 0) {
            client->rts_ifcl_flags |= IFCL_FLAG_WAKEUP_PENDING;
        }
    } else {
        client->rts_ifcl_pos_count = rtsock_ifstates_count;
    }

    if (rts_ifstate_dump_in_progress != 0) {
        log(LOG_DEBUG, "IFS_OPEN:Opened client=%p,num=%d\n", static_cast<void *>(client), slot);
    }
    return 0;
}

void rts_ifstate_client_close(rts_ifstate_client *client)
{
    mtx_assert(&Giant, MA_OWNED);
    if (rts_ifstate_dump_in_progress != 0) {
        log(LOG_DEBUG, "IFS_CLOSE:Closing client=%p,num=%d\n", static_cast<void *>(client),
            static_cast<int>(client->rts_ifcl_num));
    }
    uint32_t slot = client->rts_ifcl_num;
    clear_registry_bits(slot);
    if (wants_type(client, IFSTATE_TYPE_COMMIT_PROPOSAL)) {
        rts_clear_all_commit_proposal_ops(client);
    }
    unlink_from_group(client);
    if (client_methods[client->rts_ifcl_type]->ifcl_close != nullptr) {
        client_methods[client->rts_ifcl_type]->ifcl_close(client->rts_ifcl_owner);
    }

    while (client->rts_ifcl_position != nullptr) {
        rts_ifstate_advance_client(client);
    }

    // Marks the client never walked to (records put at the head or after an anchor while it
    // stood further on) would outlive it and keep their records, or reach the next client given
    // this slot: every record is swept. A routing socket's filter results go too.
    KASSERT(!client->rts_ifcl_walk_curr && !client->rts_ifcl_walk_next);
    rts_ifstate_walk_init(client, rts_ifstate_head);
    for (rts_ifstate *ifs; (ifs = rts_ifstate_walk_get_next(client)) != nullptr;) {
        if (client->rts_ifcl_type == IFSTATE_CLIENT_USER_DAEMON) {
            ifs_mask_clear(&ifs->rts_ifs_interested, rts_ifs_type(ifs), slot);
        }
        uint8_t type = rts_ifs_type(ifs);
        if (ifs_mask_test(&ifs->rts_ifs_op_mask[IFS_OP_ADD], type, slot) != 0 ||
            ifs_mask_test(&ifs->rts_ifs_op_mask[IFS_OP_CHANGE], type, slot) != 0 ||
            ifs_mask_test(&ifs->rts_ifs_op_mask[IFS_OP_DELETE], type, slot) != 0) {
            // The walk's hold keeps the record; dropping it offers the record for release.
            rts_ifstate_clear_ops(ifs, client);
        }
    }
    rts_ifstate_walk_done(client);

    KASSERT(!client->rts_ifcl_walk_curr && !client->rts_ifcl_walk_next);
    sx_destroy(&client->rts_ifcl_walk_lock);
    *client->rts_ifcl_prevp = client->rts_ifcl_next;
    if (client->rts_ifcl_next != nullptr) {
        client->rts_ifcl_next->rts_ifcl_prevp = client->rts_ifcl_prevp;
    }
    ifs_mask_clear(&rts_clients_reserved, IFS_RESERVED_MASK_TYPE, slot);
    *client->rts_ifcl_owner = nullptr;
    ifstate_clients_count--;
    free(client, M_IFSTATE);
}

int rts_ifstate_client_set_group(rts_ifstate_client *client, uint32_t group)
{
    if (group > rts_ifs_num_groups()) {
        return EINVAL;
    }
    if (group == client->rts_ifcl_group) {
        return 0;
    }
    unlink_from_group(client);
    link_to_group(client, group);
    if (group != rts_ifs_num_groups()) {
        rts_ifs_grp_interests |= client->rts_ifcl_interests;
    }
    return 0;
}

// ---- catch-up replay ----

void rts_ifstate_retrospective(rts_ifstate *start, rts_ifstate *stop, rts_ifstate_client *client,
                               uint8_t include_deleted)
{
    if (ifs_marker_enabled != 0 && (tvq_kernel_cap(TVQ_CAP_MARKERS) != 0 || tvq_issu_in_progress()) &&
        start != nullptr && rts_ifs_type(start) == IFSTATE_TYPE_MARKER && start->rts_ifs_next != nullptr) {
        start = start->rts_ifs_next;
    }
    uint32_t slot = client->rts_ifcl_num;
    rts_ifstate *first = nullptr;
    for (rts_ifstate *r = start; r != nullptr && r != stop; r = r->rts_ifs_next) {
        uint8_t type = rts_ifs_type(r);
        const rts_ifstate_methods *m = rts_ifstate_type_methods(type);
        int op = r->rts_ifs_ptr != nullptr ? RTM_IFS_ADD : RTM_IFS_DELETE;
        if (!wants_type(client, type) || rts_ifstate_op_ok(client, r, op) == 0) {
            if (r->rts_ifs_ptr != nullptr && type == IFSTATE_TYPE_KSYNC && first != nullptr) {
                rts_ifstate_op_set(r, client, IFS_OP_ADD);
            }
            continue;
        }
        if (r->rts_ifs_ptr == nullptr) {
            if (include_deleted == 0) {
                continue;
            }
            rts_ifstate_op_set(r, client, IFS_OP_DELETE);
            if (m != nullptr && m->retrospect != nullptr) {
                m->retrospect(RTM_IFS_DELETE, r->rts_ifs_ptr, &r->rts_ifs_ident);
            }
            if ((client->rts_ifcl_flags & IFCL_FLAG_ACK) != 0) {
                rts_ifstate_set_ack_expected(r, client, 0);
            }
        } else {
            rts_ifstate_op_set(r, client, IFS_OP_ADD);
            if (m != nullptr && m->get_handle != nullptr) {
                auto *head = static_cast<rts_ifstate_substruct_head *>(m->get_handle(r, IFS_HANDLE_SUBSTRUCT));
                for (rts_ifstate_substruct *n = head != nullptr ? head->first : nullptr; n != nullptr;
                     n = n->rts_subs_next) {
                    if (n->rts_subs_present == 0) {
                        continue;
                    }
                    if (n->rts_subs_masks_made == 0) {
                        for (int i = 0; i < IFS_OP_COUNT; i++) {
                            ifs_mask_create(&n->rts_subs_mask[i], type, M_WAITOK);
                        }
                        n->rts_subs_masks_made = 1;
                    }
                    ifs_mask_set(&n->rts_subs_mask[IFS_OP_ADD], type, slot);
                }
            }
            uint8_t nflags = rts_ifstate_registry[type].nflags;
            if (nflags != 0) {
                if (m == nullptr || m->get_handle == nullptr) {
                    panic("Assertion %s (file %s, line %d) failed!", "RTS_IFS_GET_HANDLE(type)",
                          "libifstate/rtsock_ifstate", __LINE__);
                }
                void *area = m->get_handle(r, IFS_HANDLE_FLAGS);
                if (area != nullptr && ifs_flag_union(area) != 0) {
                    uint32_t raised = ifs_flag_union(area);
                    for (uint32_t k = 0; k < nflags && k < 32; k++) {
                        if (((raised >> k) & 1) != 0) {
                            ifs_mask_set(ifs_flag_mask(area, k), type, slot);
                        }
                    }
                }
            }
            if (m != nullptr && m->retrospect != nullptr) {
                m->retrospect(RTM_IFS_ADD, r->rts_ifs_ptr, &r->rts_ifs_ident);
            }
            if (ifs_mask_test(&r->rts_ifs_op_mask[IFS_OP_ADD], type, slot) != 0 &&
                (client->rts_ifcl_flags & IFCL_FLAG_ACK) != 0) {
                rts_ifstate_set_ack_expected(r, client, 0);
            }
        }
        if (first == nullptr) {
            first = r;
        }
    }
    rts_ifstate *old = client->rts_ifcl_position;
    if (old != nullptr) {
        rts_ifs_set_client_refcount(old, rts_ifs_client_refcount(old) - 1);
    }
    client->rts_ifcl_position = first;
    if (first != nullptr) {
        rts_ifstate_increment_client_refcount(first);
    }
}

int rtsock_get_slave_client_num(uint32_t *slot)
{
    pfe_peer *peer = get_slave_peer(0);
    if (peer == nullptr || peer->pp_ifs_client == nullptr) {
        return 0;
    }
    *slot = peer->pp_ifs_client->rts_ifcl_num;
    return 1;
}

// ---- storage conversion ----

namespace {

// Where a mask goes: mode 0 drops it, mode 2 keeps its bits in the form of the new settings.
struct fixup_plan {
    int mode;
    uint32_t new_words;
};

// The cells of every mask, read with the settings in force before the conversion and rewritten
// for the settings after it. Masks of types kept inline before stay as they are in mode 0.
void fixup_cell(ifs_mask_cell *cell, uint32_t type, const fixup_plan &plan)
{
    ifs_mask_form from = ifs_type_mask_form(type);
    if (plan.mode == 0) {
        if (from != ifs_mask_form::inline_bits) {
            ifs_mask_release(cell, type);
        }
        return;
    }
    uint64_t words[IFS_MASK_MAX_WORDS];
    ifs_mask_read(cell, type, words);
    ifs_mask_release(cell, type);
    if (type < 64 && ((RTS_IFSTATE_DEFT_ALLOC_REGISTRY >> type) & 1) != 0) {
        cell->ifsm_bits = words[0];
        return;
    }
    if (plan.new_words == 0) {
        return;
    }
    auto *w = static_cast<uint64_t *>(malloc(plan.new_words * sizeof(uint64_t), M_IFSTATE, M_WAITOK | M_ZERO));
    for (uint32_t i = 0; i < plan.new_words && i < IFS_MASK_MAX_WORDS; i++) {
        w[i] = words[i];
    }
    cell->ifsm_words = w;
}

void fixup_record(rts_ifstate *ifs, const fixup_plan &plan)
{
    uint8_t type = rts_ifs_type(ifs);
    for (int op = 0; op < IFS_OP_COUNT; op++) {
        fixup_cell(&ifs->rts_ifs_op_mask[op], type, plan);
    }
    fixup_cell(&ifs->rts_ifs_interested, type, plan);
    const rts_ifstate_methods *m = rts_ifstate_type_methods(type);
    if (m == nullptr || m->get_handle == nullptr) {
        return;
    }
    uint8_t nflags = rts_ifstate_registry[type].nflags;
    if (nflags != 0) {
        void *area = m->get_handle(ifs, IFS_HANDLE_FLAGS);
        for (uint32_t k = 0; area != nullptr && k < nflags; k++) {
            fixup_cell(ifs_flag_mask(area, k), type, plan);
        }
    }
    if (auto *acks = static_cast<ifs_mask_cell *>(m->get_handle(ifs, IFS_HANDLE_ACK_MASK)); acks != nullptr) {
        fixup_cell(acks, type, plan);
    }
    auto *head = static_cast<rts_ifstate_substruct_head *>(m->get_handle(ifs, IFS_HANDLE_SUBSTRUCT));
    for (rts_ifstate_substruct *n = head != nullptr ? head->first : nullptr; n != nullptr; n = n->rts_subs_next) {
        if (n->rts_subs_masks_made != 0) {
            for (int i = 0; i < IFS_OP_COUNT; i++) {
                fixup_cell(&n->rts_subs_mask[i], type, plan);
            }
        }
    }
}

} // namespace

int rts_ifstate_fixup(int new_max_clients, int new_peer_listeners, int mode, uint32_t)
{
    mtx_assert(&Giant, MA_OWNED);
    if (rts_ifs_client_head != nullptr) {
        panic("Client Present during ifstate fixup");
    }
    if (mode == 0) {
        if (new_max_clients != 63 || new_peer_listeners >= 64) {
            panic("rts_ifstate_fixup: invalid arguments");
        }
    } else if (mode != 2 || new_max_clients < 1 || new_max_clients > static_cast<int>(IFS_MAX_CLIENTS_LIMIT)) {
        // Nothing else converts soundly: the masks and the settings are left as they are.
        return 2;
    }

    fixup_plan plan{mode, static_cast<uint32_t>(new_max_clients + 1) / 64};
    for (rts_ifstate *ifs = rts_ifstate_head; ifs != nullptr; ifs = ifs->rts_ifs_next) {
        fixup_record(ifs, plan);
    }
    fixup_cell(&rts_clients_reserved, IFS_RESERVED_MASK_TYPE, plan);
    for (uint32_t t = 0; t < ifstate_num_types; t++) {
        fixup_cell(&rts_ifstate_registry[t].clients, t, plan);
    }

    // No client is open, so every group list is empty: the heads are made again for the new
    // number of groups.
    free(rts_ifs_client_grp_head, M_IFSTATE);
    ifs_max_clients = new_max_clients;
    tvq_chassis_max_ifstate_clients = new_max_clients;
    rts_ifs_client_grp_head = static_cast<rts_ifstate_client **>(
        malloc((rts_ifs_num_groups() + 1) * sizeof(rts_ifstate_client *), M_IFSTATE, M_WAITOK | M_ZERO));
    max_peer_listeners = new_peer_listeners;
    if (mode == 0) {
        // Every type inline: the shared form, if it was on, is given up with its nodes.
        rts_ifstate_alloc_registry = ~0ull;
        rts_shared_bitvector_ifstate_infra = 0;
        return -1;
    }
    rts_ifstate_alloc_registry = RTS_IFSTATE_DEFT_ALLOC_REGISTRY;
    rts_shared_bitvector_ifstate_infra = 0;
    return 0;
}

} // namespace torva
