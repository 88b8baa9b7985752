// Consuming the ifstate chain: choosing a client's next record (skipping what it does not want,
// dependencies first, repositioning records that wait on objects a peer has not consumed),
// moving a client on and clearing its marks, the client references that keep records alive,
// walks that survive records being unlinked, and the release of a record once nobody needs it.
// Everything here runs under Giant.
#include "lib/libifstate/rtsock_ifstate.h"
#include "lib/libifstate/rtsock_ifstate_log.h"

#include "sys/netpfe/pfe_peer.h"
#include "sys/netrtsock/rtsock_ifstate_services.h"
#include "sys/sys/callout.h"
#include "sys/sys/mutex.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace torva {

namespace {

// Dependency-check modes.
enum : int {
    IFS_CHK_ADD_ONLY = 0x1,   // only a pending add makes the record interesting
    IFS_CHK_NULL_EARLY = 0x2, // a record of no interest gives null at once
    IFS_CHK_NO_RECURSE = 0x4, // dependencies are not followed
};

// A repositioning loop this long (in ticks) is logged.
constexpr int IFS_REPOSITION_LOG_TICKS = 201;

bool client_wants_type(const rts_ifstate_client *client, uint8_t type)
{
    return type < 64 && ((client->rts_ifcl_interests >> type) & 1) != 0;
}

// The record's hold count changed by the library itself, without a release attempt.
void hold_raw(rts_ifstate *ifs)
{
    rts_ifs_set_client_refcount(ifs, rts_ifs_client_refcount(ifs) + 1);
}
void unhold_raw(rts_ifstate *ifs)
{
    rts_ifs_set_client_refcount(ifs, rts_ifs_client_refcount(ifs) - 1);
}

int op_mask_any(rts_ifstate *ifs, int op)
{
    return ifs_mask_any(&ifs->rts_ifs_op_mask[op], rts_ifs_type(ifs));
}

// The message operation the client's marks on the record give, for the filter check.
int client_message_op(rts_ifstate *ifs, const rts_ifstate_client *client)
{
    return rts_ifsops_to_op(ifs->rts_ifs_op_mask, client, rts_ifs_type(ifs));
}

// A slave-acknowledgement marker: a marker whose marker flags are exactly 0x1.
bool is_slave_ack_marker(rts_ifstate *ifs)
{
    return ifs_marker_enabled != 0 && rts_ifs_type(ifs) == IFSTATE_TYPE_MARKER &&
           rts_marker_flags(ifs) == 0x1;
}

// Whether the client is the backup routing engine's client for its VKS id.
bool client_is_backup(const rts_ifstate_client *client)
{
    return client->rts_ifcl_type == IFSTATE_CLIENT_RE_PEER &&
           pfe_peer_ifclient_is_slave(client->rts_ifcl_num, client->rts_ifcl_vksid);
}

} // namespace

SYSCTL_INT(_net, OID_AUTO, ifs_reposition_enabled, CTLFLAG_RW, &ifs_reposition_enabled, 0,
           "Reposition records that depend on objects a peer has not consumed");

// ---- dependency check ----

rts_ifstate *rts_ifstate_chk_if_interesting_int(rts_ifstate_client *client, rts_ifstate *ifs, int mode)
{
    if (ifs == nullptr) {
        return nullptr;
    }
    if ((rts_ifs_flags(ifs) & RTS_IFSTATE_DEP_CHECK) != 0) {
        panic("%s:ifstate=0x%p already in dependency chain!\n", "rts_ifstate_chk_if_interesting_int",
              static_cast<void *>(ifs));
    }
    uint8_t type = rts_ifs_type(ifs);
    int ops = rts_ifstate_ops(ifs, client);
    rts_ifstate *candidate = nullptr;
    if (client_wants_type(client, type) && ops != 0 &&
        ((mode & IFS_CHK_ADD_ONLY) == 0 || (ops & IFS_OPS_ADD) != 0)) {
        candidate = ifs;
    }
    if (candidate == nullptr && (mode & (IFS_CHK_NULL_EARLY | IFS_CHK_NO_RECURSE)) != 0) {
        return nullptr;
    }
    const rts_ifstate_methods *m = rts_ifstate_type_methods(type);
    if (m == nullptr) {
        return candidate;
    }
    if ((ops & IFS_OPS_DELETE) != 0) {
        // A child's delete is implied by its parent's when the client sees that one too.
        if (candidate != nullptr && client->rts_ifcl_suppress_del != 0 && m->get_suppress != nullptr) {
            rts_ifstate *parent = m->get_suppress(&ifs->rts_ifs_ident);
            if (parent != nullptr && (rts_ifstate_ops(parent, client) & IFS_OPS_DELETE) != 0) {
                return nullptr;
            }
        }
        return candidate;
    }
    if ((mode & IFS_CHK_NO_RECURSE) != 0) {
        return candidate;
    }
    rts_ifstate *first = nullptr;
    if (m->get_parent != nullptr) {
        rts_ifs_flags(ifs) |= RTS_IFSTATE_DEP_CHECK;
        first = m->get_parent(client, ifs->rts_ifs_ptr);
        rts_ifs_flags(ifs) &= static_cast<uint16_t>(~RTS_IFSTATE_DEP_CHECK);
    }
    if (first != nullptr) {
        return first;
    }
    if (candidate == ifs && (rts_ifs_flags(ifs) & RTS_IFSTATE_ANCHORED) != 0) {
        // Consumed out of order: the object's duplicate stands in for it. Without a duplicate
        // the record itself is delivered.
        rts_ifstate *dup = duplicate_depend_ifstate(ifs);
        if (dup != nullptr) {
            rts_ifstate_clear_ops(ifs, client);
            return dup;
        }
    }
    return candidate;
}

rts_ifstate *rts_ifstate_chk_if_interesting(rts_ifstate_client *client, rts_ifstate *ifs, uint8_t add_only)
{
    return rts_ifstate_chk_if_interesting_int(client, ifs, add_only != 0 ? 3 : 2);
}

rts_ifstate *rts_ifstate_chk_if_interesting_recurse(rts_ifstate_client *client, rts_ifstate *ifs,
                                                    uint8_t add_only)
{
    return rts_ifstate_chk_if_interesting_int(client, ifs, add_only != 0 ? 1 : 0);
}

rts_ifstate *rts_ifstate_chk_if_interesting_no_recurse(rts_ifstate_client *client, rts_ifstate *ifs,
                                                       uint8_t add_only)
{
    return rts_ifstate_chk_if_interesting_int(client, ifs, add_only != 0 ? 5 : 4);
}

// ---- the next record ----

namespace {

// Moves the record at the client's position to the tail, behind the unconsumed object it
// depends on. Clients that stood on it move on; a client left idle by that, with something still
// to see on the record, is placed on it again at the tail.
void reposition(rts_ifstate_client *client, rts_ifstate *unconsumed)
{
    rts_ifstate *moved = client->rts_ifcl_position;
    rts_ifs_flags(moved) |= RTS_IFSTATE_REPOSITION;
    rts_ifstate_increment_client_refcount(moved);
    rts_ifstate_dequeue(moved);
    unhold_raw(moved);
    rts_ifstate_enqueue_at_tail(moved);
    rts_ifs_flags(moved) |= RTS_IFSTATE_REPOSITIONED;
    rts_ifs_flags(moved) &= static_cast<uint16_t>(~RTS_IFSTATE_REPOSITION);
    for (rts_ifstate_client *c = rts_ifs_client_head; c != nullptr; c = c->rts_ifcl_next) {
        if (c->rts_ifcl_position == nullptr && client_wants_type(c, rts_ifs_type(moved)) &&
            rts_ifstate_ops(moved, c) != 0) {
            c->rts_ifcl_position = moved;
            rts_ifstate_increment_client_refcount(moved);
        }
    }
    if (rts_ifstate_trace_enabled != 0) {
        log(LOG_DEBUG,
            "%s: Dependency leads to the unconsumed object,repositioning dependent ifstate = %p, "
            "unconsumedifstate = %p by client num = %u (%s) \n",
            "rts_ifstate_get_next", static_cast<void *>(moved), static_cast<void *>(unconsumed),
            client->rts_ifcl_num, static_cast<const char *>(client->rts_ifcl_name));
    }
}

} // namespace

rts_ifstate *rts_ifstate_get_next(rts_ifstate_client *client)
{
    if (client == nullptr) {
        return nullptr;
    }
    int start = ticks;
    uint64_t repositions = 0;
    rts_ifstate *r = nullptr;
    for (;;) {
        rts_ifstate *pos = client->rts_ifcl_position;
        if (pos == nullptr) {
            r = nullptr;
            break;
        }
        r = rts_ifstate_chk_if_interesting(client, pos, 0);
        if (r == nullptr) {
            rts_ifstate_advance_client(client);
            continue;
        }
        if (rts_ifstate_op_ok(client, r, client_message_op(r, client)) == 0) {
            if (ifs_reposition_enabled != 0) {
                rts_ifs_flags(r) &= static_cast<uint16_t>(~RTS_IFSTATE_REPOSITION);
            }
            rts_ifstate_dispose(r, client);
            continue;
        }
        if (ifs_reposition_enabled == 0 || (rts_ifs_flags(r) & RTS_IFSTATE_REPOSITION) == 0) {
            break;
        }
        reposition(client, r);
        rts_ifs_flags(r) &= static_cast<uint16_t>(~RTS_IFSTATE_REPOSITION);
        repositions++;
    }
    int elapsed = ticks - start;
    if (elapsed >= IFS_REPOSITION_LOG_TICKS) {
        log(LOG_DEBUG, "%s: ifstates reposition loop ran for %d ticks\n", "rts_ifstate_get_next", elapsed);
    }
    if (elapsed > 0 && static_cast<uint32_t>(elapsed) > rts_ifs_rep_stats.max_loop_ticks) {
        rts_ifs_rep_stats.max_loop_ticks = static_cast<uint32_t>(elapsed);
    }
    if (repositions > rts_ifs_rep_stats.max_repositions) {
        rts_ifs_rep_stats.max_repositions = repositions;
    }
    return r;
}

// ---- moving on ----

void rts_ifstate_advance_client(rts_ifstate_client *client)
{
    rts_ifstate *pos = client->rts_ifcl_position;
    if (pos == nullptr) {
        return;
    }
    rts_ifstate_clear_ops(pos, client);
    rts_ifstate_nudge_client(client, 1);
}

rts_ifstate *rts_ifstate_nudge_client(rts_ifstate_client *client, uint32_t acknowledge)
{
    rts_ifstate *p;
    while ((p = client->rts_ifcl_position) != nullptr) {
        // A listed marker that only this client stands on takes a hold of its own, and no client
        // is left owing its add.
        if (ifs_marker_enabled != 0 && rts_ifs_type(p) == IFSTATE_TYPE_MARKER && rts_marker_is_listed(p) &&
            rts_ifs_client_refcount(p) <= 1) {
            rts_ifstate_increment_client_refcount(p);
            ifs_mask_clear_all(&p->rts_ifs_op_mask[IFS_OP_ADD], rts_ifs_type(p));
        }
        rts_ifstate *n = p->rts_ifs_next;
        if (n != nullptr) {
            rts_ifstate_increment_client_refcount(n);
        }
        client->rts_ifcl_position = n;
        if (acknowledge != 0 && rts_ifs_client_refcount(p) == 1 && op_mask_any(p, IFS_OP_ADD) == 0 &&
            op_mask_any(p, IFS_OP_CHANGE) == 0) {
            ifstate_ack_notify(p);
        }
        rts_ifstate_decrement_client_refcount(p);
        client->rts_ifcl_pos_count++;
        if (n == nullptr) {
            break;
        }
        if (client_wants_type(client, rts_ifs_type(n)) &&
            rts_ifstate_op_ok(client, n, client_message_op(n, client)) != 0) {
            if (!is_slave_ack_marker(n) || client_is_backup(client)) {
                break;
            }
        }
        rts_ifstate_clear_ops(n, client);
    }
    if (client->rts_ifcl_position == nullptr) {
        client->rts_ifcl_pos_count = rtsock_ifstates_count;
    }
    return client->rts_ifcl_position;
}

void rts_ifstate_dispose(rts_ifstate *ifs, rts_ifstate_client *client)
{
    if (ifs == client->rts_ifcl_position) {
        rts_ifstate_advance_client(client);
        return;
    }
    rts_ifstate_clear_ops(ifs, client);
    if (rts_ifs_client_refcount(ifs) == 1) {
        ifstate_ack_notify(ifs);
    }
    rts_ifstate_try_release(ifs);
}

// ---- holds ----

void rts_ifstate_increment_client_refcount(rts_ifstate *ifs)
{
    KASSERT(rts_ifs_client_refcount(ifs) < RTS_IFS_CLIENT_REF_MAX);
    hold_raw(ifs);
}

rts_ifstate *rts_ifstate_decrement_client_refcount(rts_ifstate *ifs)
{
    if (rts_ifs_client_refcount(ifs) == 0) {
        panic("ifstate client refcount is zero");
    }
    unhold_raw(ifs);
    if ((rts_ifs_flags(ifs) & RTS_IFSTATE_RELEASING) != 0) {
        log(LOG_DEBUG, "%s Loop detected on ifstate %p\n", "rts_ifstate_decrement_client_refcount",
            static_cast<void *>(ifs));
        return ifs;
    }
    rts_ifs_flags(ifs) |= RTS_IFSTATE_RELEASING;
    rts_ifstate *left = rts_ifstate_try_release(ifs);
    if (left != nullptr) {
        rts_ifs_flags(left) &= static_cast<uint16_t>(~RTS_IFSTATE_RELEASING);
    }
    return left;
}

// ---- release ----

rts_ifstate *rts_ifstate_try_release(rts_ifstate *ifs)
{
    uint8_t type = rts_ifs_type(ifs);
    const rts_ifstate_methods *m = rts_ifstate_type_methods(type);
    if (rts_ifs_client_refcount(ifs) == 0) {
        ifstate_ack_notify(ifs);
        if (rts_ifs_client_refcount(ifs) == 0 && op_mask_any(ifs, IFS_OP_DELETE) == 0 &&
            ((op_mask_any(ifs, IFS_OP_ADD) == 0 && op_mask_any(ifs, IFS_OP_CHANGE) == 0) ||
             ifs->rts_ifs_ptr == nullptr) &&
            m != nullptr && m->get_handle != nullptr) {
            hold_raw(ifs);
            auto *head = static_cast<rts_ifstate_substruct_head *>(m->get_handle(ifs, IFS_HANDLE_SUBSTRUCT));
            if (head != nullptr && head->first != nullptr) {
                uint8_t forced = ifs->rts_ifs_ptr == nullptr || (rts_ifs_flags(ifs) & RTS_IFSTATE_DELETED) != 0;
                if (ifs_marker_enabled != 0 && type == IFSTATE_TYPE_MARKER) {
                    ifs->rts_ifs_ptr = nullptr;
                    forced = 1;
                }
                rts_ifstate_substruct_release(head, forced, type);
            }
            unhold_raw(ifs);
        }
    }
    if (ifs_marker_enabled != 0 && ifs == rts_marker_newest() && rts_ifs_client_refcount(ifs) != 0) {
        rts_marker_try_release_substruct(ifs);
    }
    if (ifs->rts_ifs_ptr != nullptr || rts_ifs_child_refcount(ifs) != 0 || rts_ifs_client_refcount(ifs) != 0 ||
        op_mask_any(ifs, IFS_OP_DELETE) != 0 || (type == IFSTATE_TYPE_NOTIFY && op_mask_any(ifs, IFS_OP_ADD) != 0)) {
        return ifs;
    }

    rts_ifstate_log_producer(IFS_LOG_FREE, &ifs->rts_ifs_ident, "Free");
    if (ifs->rts_ifs_prev != nullptr) {
        rts_ifstate_delink(ifs);
    }
    rts_ifstate *parent = nullptr;
    if (m != nullptr && m->get_suppress != nullptr) {
        parent = m->get_suppress(&ifs->rts_ifs_ident);
    }
    rts_ifstate_release_masks(ifs);
    if (ifs->rts_ifs_ident.ack_offset != 0) {
        kuackmem_ack_offset_set_on_ifstate_delete(ifs);
    }
    if (m != nullptr && m->ifstate_free != nullptr) {
        m->ifstate_free(ifs);
    } else {
        free(ifs, M_IFSTATE);
    }

    // The enclosing object's record lived on for this child; it may go now too.
    if (parent != nullptr) {
        if (rts_ifs_child_refcount(parent) == 0) {
            panic("ifstate child refcount is zero");
        }
        rts_ifs_set_child_refcount(parent, rts_ifs_child_refcount(parent) - 1);
        rts_ifstate_try_release(parent);
    }
    return nullptr;
}

rts_ifstate *rts_ifstate_free(rts_ifstate *ifs)
{
    if (rts_ifs_client_refcount(ifs) != 0) {
        // The library's own hold keeps the record while the clients on it move on.
        hold_raw(ifs);
        for (rts_ifstate_client *c = rts_ifs_client_head; c != nullptr; c = c->rts_ifcl_next) {
            if (c->rts_ifcl_position == ifs) {
                rts_ifstate_advance_client(c);
            }
        }
        unhold_raw(ifs);
        const rts_ifstate_methods *m = rts_ifstate_type_methods(rts_ifs_type(ifs));
        if (rts_ifs_client_refcount(ifs) != 0 && m != nullptr && m->get_handle != nullptr) {
            auto *acks = static_cast<ifs_mask_cell *>(m->get_handle(ifs, IFS_HANDLE_ACK_MASK));
            if (acks != nullptr && ifs_mask_any(acks, rts_ifs_type(ifs)) != 0) {
                // The remaining hold is the one the outstanding acknowledgements keep.
                ifs_mask_clear_all(acks, rts_ifs_type(ifs));
                rts_ifs_set_client_refcount(ifs, 0);
            }
        }
    }
    ifs_mask_clear_all(&ifs->rts_ifs_op_mask[IFS_OP_ADD], rts_ifs_type(ifs));
    ifs_mask_clear_all(&ifs->rts_ifs_op_mask[IFS_OP_CHANGE], rts_ifs_type(ifs));
    return rts_ifstate_try_release(ifs);
}

// ---- walks ----

void rts_ifstate_walk_init(rts_ifstate_client *client, rts_ifstate *start)
{
    client->rts_ifcl_walk_start = start;
    sx_xlock(&client->rts_ifcl_walk_lock);
    KASSERT(!client->rts_ifcl_walk_curr && !client->rts_ifcl_walk_next);
    client->rts_ifcl_walk_curr = nullptr;
    client->rts_ifcl_walk_next = client->rts_ifcl_walk_start;
    client->rts_ifcl_walk_start = nullptr;
    rts_ifstate_walk_inprogress++;
}

rts_ifstate *rts_ifstate_walk_get_next(rts_ifstate_client *client)
{
    if (client->rts_ifcl_walk_curr != nullptr) {
        rts_ifstate *curr = client->rts_ifcl_walk_curr;
        client->rts_ifcl_walk_curr = nullptr;
        rts_ifstate_decrement_client_refcount(curr);
    }
    rts_ifstate *curr = client->rts_ifcl_walk_next;
    client->rts_ifcl_walk_curr = curr;
    if (curr == nullptr) {
        return nullptr;
    }
    rts_ifstate_increment_client_refcount(curr);
    client->rts_ifcl_walk_next = curr->rts_ifs_next;
    return curr;
}

void rts_ifstate_walk_done(rts_ifstate_client *client)
{
    if (client->rts_ifcl_walk_curr != nullptr) {
        rts_ifstate *curr = client->rts_ifcl_walk_curr;
        client->rts_ifcl_walk_curr = nullptr;
        rts_ifstate_decrement_client_refcount(curr);
    }
    client->rts_ifcl_walk_next = nullptr;
    KASSERT(rts_ifstate_walk_inprogress > 0);
    rts_ifstate_walk_inprogress--;
    sx_xunlock(&client->rts_ifcl_walk_lock);
}

} // namespace torva
