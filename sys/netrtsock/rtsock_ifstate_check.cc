// Ifstate client checks and acknowledgement expectations. rts_ifstate_op_ok decides whether a
// client may see a record (chassis slot, commit objects for forwarding peers, the routing
// socket's own filter for sockets). The acknowledgement mask of a record (its type's get_handle,
// selector 2) names the clients that still owe an acknowledgement; all of them together hold one
// client reference on the record, dropped when the last acknowledgement arrives.
#include "sys/netrtsock/rtsock_ifstate_check.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/mips/platform/tvkvqnle/tvkvqnle_caps.h"
#include "sys/netpfe/pfe_peer.h"
#include "sys/netrtsock/rtsock_ifstate_ack_hooks.h"
#include "sys/netrtsock/rtsock_ifstate_services.h"
#include "sys/sys/callout.h"
#include "sys/sys/syslog.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/uio.h"

namespace torva {

constinit int rts_ifs_mbb_ack_disable = 0;

SYSCTL_NODE(_debug, OID_AUTO, ifs, CTLFLAG_RW, nullptr, "ifstate debug support");
SYSCTL_INT(_debug_ifs, OID_AUTO, rts_mbb_ack_disable, CTLFLAG_RW, &rts_ifs_mbb_ack_disable, 0,
           "disable ifstate mbb ack processing");

namespace {

// Whole-chain walks give the processor up this often (ticks).
constexpr int IFS_ACK_WALK_YIELD_TICKS = 100;
// A client bound to one chassis slot has an identity below this.
constexpr uint16_t IFS_ALL_SLOTS = 0xffff;

ifs_mask_cell *ack_mask(rts_ifstate *ifs)
{
    const rts_ifstate_methods *m = rts_ifstate_type_methods(rts_ifs_type(ifs));
    if (m == nullptr || m->get_handle == nullptr) {
        return nullptr;
    }
    return static_cast<ifs_mask_cell *>(m->get_handle(ifs, IFS_HANDLE_ACK_MASK));
}

// The mask's words as "0x%#llx " each, for the trace lines.
void mask_text(const ifs_mask_cell *cell, uint32_t type, char *buf, size_t size)
{
    uint64_t words[IFS_MASK_MAX_WORDS];
    ifs_mask_read(cell, type, words);
    size_t used = 0;
    buf[0] = '\0';
    for (uint32_t i = 0; i < ifs_mask_words() && i < IFS_MASK_MAX_WORDS && used < size; i++) {
        int n = snprintf(buf + used, size - used, "0x%#llx ", static_cast<unsigned long long>(words[i]));
        if (n < 0) {
            break;
        }
        used += static_cast<size_t>(n);
    }
}

rts_ifstate_client *client_of_slot(uint32_t slot)
{
    for (rts_ifstate_client *c = rts_ifs_client_head; c != nullptr; c = c->rts_ifcl_next) {
        if (c->rts_ifcl_num == slot) {
            return c;
        }
    }
    return nullptr;
}

// Whether every client left in the mask is the backup routing engine's client for the record's
// chassis slot (or serves every slot).
bool only_backup_owes(const ifs_mask_cell *mask, rts_ifstate *ifs)
{
    uint16_t vks = rts_ifstate_vksid(ifs);
    uint64_t words[IFS_MASK_MAX_WORDS];
    ifs_mask_read(mask, rts_ifs_type(ifs), words);
    for (uint32_t w = 0; w < IFS_MASK_MAX_WORDS; w++) {
        for (uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
            uint32_t slot = w * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
            rts_ifstate_client *c = client_of_slot(slot);
            if (c == nullptr) {
                return false;
            }
            bool backup = pfe_peer_ifclient_is_slave(slot, vks) ||
                          (c->rts_ifcl_vksid == IFS_ALL_SLOTS && pfe_peer_ifclient_is_slave(slot, 0));
            if (!backup) {
                return false;
            }
        }
    }
    return true;
}

// A backup routing engine is connected for the chassis slot: its peer has an ifstate client.
pfe_peer *connected_backup(uint16_t vks)
{
    pfe_peer *p = get_slave_peer(vks);
    return p != nullptr && p->pp_ifs_client != nullptr ? p : nullptr;
}

} // namespace

// ---- the client check ----

int rts_ifstate_op_ok(rts_ifstate_client *client, rts_ifstate *ifs, int op)
{
    if (tvq_cap_p->tvq_vc_slot != 0 && client->rts_ifcl_vksid < IFS_ALL_SLOTS &&
        rts_ifstate_vksid(ifs) != client->rts_ifcl_vksid) {
        return 0;
    }
    if (client->rts_ifcl_type != IFSTATE_CLIENT_USER_DAEMON) {
        if (rts_ifs_type(ifs) == IFSTATE_TYPE_COMMIT_PROPOSAL && op == RTM_IFS_ADD) {
            return rts_check_cp_ifs_peer(client, ifs);
        }
        return 1;
    }
    return rts_ifstate_rtsock_op_ok(client, ifs, op);
}

// ---- acknowledgement expectations ----

void rts_ifstate_set_ack_expected(rts_ifstate *ifs, rts_ifstate_client *client, int verbose)
{
    KASSERT(ifs && client);
    ifs_mask_cell *mask = ack_mask(ifs);
    uint8_t type = rts_ifs_type(ifs);
    if (mask == nullptr) {
        if (verbose != 0) {
            log(LOG_WARNING, "ifstate %p type %d does not have client mask handle\n", static_cast<void *>(ifs),
                static_cast<int>(type));
        }
        return;
    }
    // The reference is taken only for a bit the mask really holds (an inline mask has no bit
    // for a slot of 64 or above; a shared node may not be had).
    bool was_empty = ifs_mask_any(mask, type) == 0;
    if (ifs_mask_set(mask, type, client->rts_ifcl_num) != 0) {
        log(LOG_ERR, "%s: ifstate %p type %d cannot expect an acknowledgement from client %d\n",
            "rts_ifstate_set_ack_expected", static_cast<void *>(ifs), static_cast<int>(type),
            static_cast<int>(client->rts_ifcl_num));
        return;
    }
    if (was_empty) {
        rts_ifstate_increment_client_refcount(ifs);
    }
    if (rts_ifstate_trace_enabled != 0) {
        char text[64];
        mask_text(mask, type, text, sizeof(text));
        log(LOG_DEBUG, "%s: Set ifs %p, type %d, cl_m %s,refc %#x, client %d\n", "rts_ifstate_set_ack_expected",
            static_cast<void *>(ifs), static_cast<int>(type), static_cast<const char *>(text),
            rts_ifs_client_refcount(ifs), static_cast<int>(client->rts_ifcl_num));
    }
}

void rts_ifstate_clear_client_ack_mask(rts_ifstate *ifs, rts_ifstate_client *client)
{
    KASSERT(ifs && client);
    ifs_mask_cell *mask = ack_mask(ifs);
    uint8_t type = rts_ifs_type(ifs);
    if (mask == nullptr || ifs_mask_test(mask, type, client->rts_ifcl_num) == 0) {
        return;
    }
    ifs_mask_clear(mask, type, client->rts_ifcl_num);
    uint16_t vks = rts_ifstate_vksid(ifs);
    pfe_peer *backup = connected_backup(vks);
    bool from_backup = backup != nullptr && backup->pp_ifs_client == client;

    if (from_backup) {
        if (type == IFSTATE_TYPE_COMMIT_PROPOSAL) {
            rts_restart_slave_resource_timer_cp(ifs, client, mask);
        } else if (type == IFSTATE_TYPE_MARKER) {
            rts_restart_slave_resource_timer_marker(ifs, client, mask);
        }
    }
    if (rts_ifstate_trace_enabled != 0) {
        char text[64];
        mask_text(mask, type, text, sizeof(text));
        log(LOG_DEBUG, "%s: Cl ifs %p, type %d, cl_m %s, refc %d\n", "rts_ifstate_clear_client_ack_mask",
            static_cast<void *>(ifs), static_cast<int>(type), static_cast<const char *>(text),
            static_cast<int>(rts_ifs_client_refcount(ifs)));
    }

    if (ifs_mask_any(mask, type) == 0) {
        if (rts_ifstate_trace_enabled != 0) {
            log(LOG_DEBUG, "%s: ifstate %p, rfcnt %d, client_mask 0\n", "rts_ifstate_clear_client_ack_mask",
                static_cast<void *>(ifs), static_cast<int>(rts_ifs_client_refcount(ifs)));
        }
        if (rts_ifs_client_refcount(ifs) == 1) {
            ifstate_ack_notify(ifs);
        }
        ifstate_nh_ack_notify(ifs);
        // The acknowledgements' reference: the record goes when nothing else holds it.
        rts_ifstate_decrement_client_refcount(ifs);
        return;
    }
    // Only the backup still owes one: waiting processes need not wait for it.
    if (backup != nullptr && only_backup_owes(mask, ifs)) {
        ifstate_ack_notify(ifs);
        ifstate_nh_ack_notify(ifs);
    }
}

void rts_ifstate_try_release_resources(rts_ifstate_client *client, rts_ifstate *ifs)
{
    rts_ifstate_clear_client_ack_mask(ifs, client);
}

void rts_ifstate_clear_client_ack(rts_ifstate_client *client, rts_ifstate *, int clear_ops)
{
    if (client == nullptr) {
        panic("Assertion %s (file %s, line %d) failed!", "client != NULL", __FILE__, __LINE__);
    }
    int last_yield = ticks;
    rts_ifstate_walk_init(client, rts_ifstate_head);
    for (rts_ifstate *ifs; (ifs = rts_ifstate_walk_get_next(client)) != nullptr;) {
        if (rts_ifstate_vks_interesting(rts_ifstate_vksid(ifs), client)) {
            if (clear_ops == 1) {
                rts_ifstate_clear_ops(ifs, client);
            }
            rts_ifstate_clear_client_ack_mask(ifs, client);
        }
        if (ticks - last_yield >= IFS_ACK_WALK_YIELD_TICKS) {
            uio_yield();
            last_yield = ticks;
        }
    }
    rts_ifstate_walk_done(client);
}

// ---- next-hop acknowledgements ----

void rts_ifstate_ack(rts_ifstate *ifs)
{
    if (rts_ifs_type(ifs) == IFSTATE_TYPE_RNH) {
        rts_rnh_ifstate_process_ack(ifs);
    }
}

void ifstate_nh_ack_notify(rts_ifstate *ifs)
{
    if (rts_ifs_mbb_ack_disable == 3 || rts_ifs_type(ifs) != IFSTATE_TYPE_RNH) {
        return;
    }
    rts_rnh_ifstate_process_ack(ifs);
}

} // namespace torva
