// Temporary bodies of the chain primitives and marks that the record code (branch i40-core) builds.
#include "lib/libifstate/rtsock_ifstate.h"

namespace torva {

int rts_ifstate_ops(rts_ifstate *ifs, const rts_ifstate_client *client)
{
    uint8_t t = rts_ifs_type(ifs);
    uint32_t s = client->rts_ifcl_num;
    int add = ifs_mask_test(&ifs->rts_ifs_op_mask[IFS_OP_ADD], t, s);
    int chg = ifs_mask_test(&ifs->rts_ifs_op_mask[IFS_OP_CHANGE], t, s);
    int del = ifs_mask_test(&ifs->rts_ifs_op_mask[IFS_OP_DELETE], t, s);
    if (add != 0 && del != 0) {
        if ((client->rts_ifcl_flags & (0x0004 | 0x0200)) != 0) {
            return IFS_OPS_DELETE;
        }
        if (client->rts_ifcl_type == 2) {
            return (rts_ifs_flags(ifs) & RTS_IFSTATE_PFE_SEE_DEL) != 0 ? IFS_OPS_DELETE : 0;
        }
        if (client->rts_ifcl_type == 1) {
            return (rts_ifs_flags(ifs) & RTS_IFSTATE_PEER_SEE_DEL) != 0 ? IFS_OPS_DELETE : 0;
        }
        return 0;
    }
    return (add != 0 ? IFS_OPS_ADD : 0) | (chg != 0 ? IFS_OPS_CHANGE : 0) | (del != 0 ? IFS_OPS_DELETE : 0);
}

int rts_ifstate_op_set(rts_ifstate *ifs, const rts_ifstate_client *client, int op)
{
    return ifs_mask_set(&ifs->rts_ifs_op_mask[op], rts_ifs_type(ifs), client->rts_ifcl_num);
}

void rts_ifstate_clear_ops(rts_ifstate *ifs, const rts_ifstate_client *client)
{
    for (int op = 0; op < IFS_OP_COUNT; op++) {
        ifs_mask_clear(&ifs->rts_ifs_op_mask[op], rts_ifs_type(ifs), client->rts_ifcl_num);
    }
}

void rts_ifstate_delink(rts_ifstate *ifs)
{
    if (rts_ifstate_walk_inprogress != 0) {
        for (rts_ifstate_client *c = rts_ifs_client_head; c != nullptr; c = c->rts_ifcl_next) {
            if (c->rts_ifcl_walk_next == ifs) {
                c->rts_ifcl_walk_next = ifs->rts_ifs_next;
            }
            if (c->rts_ifcl_walk_start == ifs) {
                c->rts_ifcl_walk_start = ifs->rts_ifs_next;
            }
        }
    }
    if (ifs->rts_ifs_next != nullptr) {
        ifs->rts_ifs_next->rts_ifs_prev = ifs->rts_ifs_prev;
    } else {
        rts_ifstate_tail = ifs->rts_ifs_prev;
    }
    *ifs->rts_ifs_prev = ifs->rts_ifs_next;
    ifs->rts_ifs_next = nullptr;
    ifs->rts_ifs_prev = nullptr;
    rtsock_ifstates_count--;
}

void rts_ifstate_dequeue(rts_ifstate *ifs)
{
    for (rts_ifstate_client *c = rts_ifs_client_head; c != nullptr; c = c->rts_ifcl_next) {
        if (c->rts_ifcl_position == ifs) {
            rts_ifstate_nudge_client(c, 0);
        }
    }
    rts_ifstate_delink(ifs);
}

void rts_ifstate_enqueue_at_tail(rts_ifstate *ifs)
{
    ifs->rts_ifs_next = nullptr;
    ifs->rts_ifs_prev = rts_ifstate_tail;
    *rts_ifstate_tail = ifs;
    rts_ifstate_tail = &ifs->rts_ifs_next;
    rtsock_ifstates_count++;
}

void rts_ifstate_substruct_release(rts_ifstate_substruct_head *head, uint8_t forced, uint8_t type)
{
    rts_ifstate_substruct **pp = &head->first;
    while (*pp != nullptr) {
        rts_ifstate_substruct *n = *pp;
        if (n->rts_subs_op_done != nullptr) {
            n->rts_subs_op_done(n, n->rts_subs_present != 0 ? 1 : 3, forced);
        }
        if (n->rts_subs_present != 0 && n->rts_subs_keep == 0 && forced == 0) {
            pp = &n->rts_subs_next;
            continue;
        }
        *pp = n->rts_subs_next;
        if (n->rts_subs_next == nullptr) {
            head->last = pp;
        }
        n->rts_subs_prev = nullptr;
        for (int op = 0; op < IFS_OP_COUNT; op++) {
            ifs_mask_release(&n->rts_subs_mask[op], type);
        }
        free(n, M_IFSTATE);
    }
}

} // namespace torva

namespace torva {

void rts_ifstate_selective_enqueue_int(rts_ifstate *ifs, int op, uint32_t client_types, uint8_t interest_type,
                                       int mode, rts_ifstate **, int)
{
    rts_ifstate_enqueue_at_tail(ifs);
    rts_ifstate_increment_client_refcount(ifs);
    for (rts_ifstate_client *c = rts_ifs_client_head; c != nullptr; c = c->rts_ifcl_next) {
        bool wanted = ((c->rts_ifcl_interests >> interest_type) & 1) != 0;
        if (!wanted || rts_ifstate_op_ok(c, ifs, op + 1) == 0) {
            continue;
        }
        if (((client_types >> c->rts_ifcl_type) & 1) != 0) {
            rts_ifstate_op_set(ifs, c, op);
            if ((c->rts_ifcl_flags & IFCL_FLAG_ACK) != 0) {
                rts_ifstate_set_ack_expected(ifs, c, 0);
            } else if (rts_ifstate_ops(ifs, c) == 0) {
                rts_ifstate_clear_ops(ifs, c);
                continue;
            }
        }
        if (c->rts_ifcl_position == nullptr && mode == 0) {
            c->rts_ifcl_position = ifs;
            rts_ifstate_increment_client_refcount(ifs);
            rts_ifstate_client_wakeup(c);
        }
    }
    rts_ifs_set_client_refcount(ifs, rts_ifs_client_refcount(ifs) - 1);
}

rts_ifstate **rts_ifstate_new(rts_ifstate *ifs, uint8_t type, rts_ifstate **parent, rts_ifstate_ident **info,
                              uint16_t flags, int enqueue)
{
    ifs->rts_ifs_ptr = parent;
    ifs->rts_ifs_ident.rts_ifs_type = type;
    ifs->rts_ifs_ident.rts_ifs_flags |= flags;
    *parent = ifs;
    for (int op = 0; op < IFS_OP_COUNT; op++) {
        ifs_mask_create(&ifs->rts_ifs_op_mask[op], type, M_WAITOK);
    }
    ifs_mask_create(&ifs->rts_ifs_interested, type, M_WAITOK);
    if (info != nullptr) {
        *info = &ifs->rts_ifs_ident;
    }
    if (enqueue == 0) {
        rts_ifstate_selective_enqueue_int(ifs, IFS_OP_ADD, ifstate_all_clients_mask, type, 0, nullptr, 0);
    }
    return parent;
}

void rts_ifstate_chg(rts_ifstate *ifs, rts_ifstate_ident **, uint32_t)
{
    rts_ifstate_dequeue(ifs);
    rts_ifstate_selective_enqueue_int(ifs, IFS_OP_CHANGE, ifstate_all_clients_mask, rts_ifs_type(ifs), 0, nullptr, 0);
}

rts_ifstate *rts_ifstate_selective_del(rts_ifstate *ifs, uint32_t client_types, uint8_t detach)
{
    rts_ifs_flags(ifs) |= RTS_IFSTATE_DELETED;
    rts_ifstate_dequeue(ifs);
    const rts_ifstate_methods *m = rts_ifstate_type_methods(rts_ifs_type(ifs));
    if (m != nullptr && m->get_suppress != nullptr) {
        if (rts_ifstate *p = m->get_suppress(&ifs->rts_ifs_ident); p != nullptr) {
            rts_ifs_set_child_refcount(p, rts_ifs_child_refcount(p) + 1);
        }
    }
    if (detach != 0) {
        *ifs->rts_ifs_ptr = nullptr;
        ifs->rts_ifs_ptr = nullptr;
    }
    rts_ifstate_selective_enqueue_int(ifs, IFS_OP_DELETE, client_types, rts_ifs_type(ifs), 0, nullptr, 0);
    return rts_ifstate_try_release(ifs);
}

} // namespace torva
