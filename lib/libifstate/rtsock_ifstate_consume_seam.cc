// Temporary bodies of the consuming calls (holds, moving on, disposal, release, walks) until the consume code is merged.
#include "lib/libifstate/rtsock_ifstate.h"

namespace torva {

void rts_ifstate_increment_client_refcount(rts_ifstate *ifs)
{
    rts_ifs_set_client_refcount(ifs, rts_ifs_client_refcount(ifs) + 1);
}

rts_ifstate *rts_ifstate_decrement_client_refcount(rts_ifstate *ifs)
{
    rts_ifs_set_client_refcount(ifs, rts_ifs_client_refcount(ifs) - 1);
    return rts_ifstate_try_release(ifs);
}

rts_ifstate *rts_ifstate_try_release(rts_ifstate *ifs)
{
    uint8_t type = rts_ifs_type(ifs);
    if (ifs->rts_ifs_ptr != nullptr || ifs->rts_ifs_refs != 0 ||
        ifs_mask_any(&ifs->rts_ifs_op_mask[IFS_OP_DELETE], type) != 0) {
        return ifs;
    }
    rts_ifstate_delink(ifs);
    const rts_ifstate_methods *m = rts_ifstate_type_methods(type);
    rts_ifstate *outer = m != nullptr && m->get_suppress != nullptr ? m->get_suppress(&ifs->rts_ifs_ident) : nullptr;
    rts_ifstate_release_masks(ifs);
    if (m != nullptr && m->ifstate_free != nullptr) {
        m->ifstate_free(ifs);
    } else {
        free(ifs, M_IFSTATE);
    }
    if (outer != nullptr) {
        rts_ifs_set_child_refcount(outer, rts_ifs_child_refcount(outer) - 1);
        rts_ifstate_try_release(outer);
    }
    return nullptr;
}

rts_ifstate *rts_ifstate_nudge_client(rts_ifstate_client *client, uint32_t)
{
    while (rts_ifstate *p = client->rts_ifcl_position) {
        rts_ifstate *n = p->rts_ifs_next;
        if (n != nullptr) {
            rts_ifstate_increment_client_refcount(n);
        }
        client->rts_ifcl_position = n;
        rts_ifstate_decrement_client_refcount(p);
        if (n == nullptr) {
            break;
        }
        if (((client->rts_ifcl_interests >> rts_ifs_type(n)) & 1) != 0 && rts_ifstate_op_ok(client, n, 1) != 0) {
            break;
        }
        rts_ifstate_clear_ops(n, client);
    }
    return client->rts_ifcl_position;
}

void rts_ifstate_advance_client(rts_ifstate_client *client)
{
    if (client->rts_ifcl_position != nullptr) {
        rts_ifstate_clear_ops(client->rts_ifcl_position, client);
        rts_ifstate_nudge_client(client, 1);
    }
}

void rts_ifstate_dispose(rts_ifstate *ifs, rts_ifstate_client *client)
{
    if (client->rts_ifcl_position == ifs) {
        rts_ifstate_advance_client(client);
        return;
    }
    rts_ifstate_clear_ops(ifs, client);
    rts_ifstate_try_release(ifs);
}

void rts_ifstate_walk_init(rts_ifstate_client *client, rts_ifstate *start)
{
    client->rts_ifcl_walk_curr = nullptr;
    client->rts_ifcl_walk_next = start;
    rts_ifstate_walk_inprogress++;
}

rts_ifstate *rts_ifstate_walk_get_next(rts_ifstate_client *client)
{
    if (client->rts_ifcl_walk_curr != nullptr) {
        rts_ifstate_decrement_client_refcount(client->rts_ifcl_walk_curr);
    }
    rts_ifstate *r = client->rts_ifcl_walk_next;
    client->rts_ifcl_walk_curr = r;
    if (r == nullptr) {
        return nullptr;
    }
    rts_ifstate_increment_client_refcount(r);
    client->rts_ifcl_walk_next = r->rts_ifs_next;
    return r;
}

void rts_ifstate_walk_done(rts_ifstate_client *client)
{
    if (client->rts_ifcl_walk_curr != nullptr) {
        rts_ifstate_decrement_client_refcount(client->rts_ifcl_walk_curr);
    }
    client->rts_ifcl_walk_curr = nullptr;
    client->rts_ifcl_walk_next = nullptr;
    rts_ifstate_walk_inprogress--;
}

} // namespace torva
