// Publishing object changes into the ifstate chain: creating records, moving them in the chain,
// marking the operation for every client that may see it, positioning idle clients and waking
// them, and the substructures published through a record.
//
// A publish never leaves a mask half made: the marks of a pass are worked out first in word
// arrays, and in the shared form the nodes they need are found or made (waiting when the caller
// may sleep) before the record is touched. When a node cannot be had, the publish fails and the
// record keeps its place and its masks.
#include "lib/libifstate/rtsock_ifstate.h"

#include "lib/libifstate/rtsock_ifstate_log.h"
#include "lib/libifstate/shared_bitvector.h"
#include "sys/mips/platform/tvkvqnle/tvkvqnle_caps.h"
#include "sys/netpfe/pfe_peer.h"
#include "sys/netrtsock/rtsock_ifstate_services.h"
#include "sys/sys/errno.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace torva {

namespace {

constexpr const char *IFS_FILE = "libifstate/rtsock_ifstate";

[[noreturn]] void ifs_assert_failed(const char *text, int line)
{
    panic("Assertion %s (file %s, line %d) failed!", text, IFS_FILE, line);
}
#define IFS_ASSERT(exp, text)                                                                      \
    do {                                                                                           \
        if (__builtin_expect(!(exp), 0))                                                           \
            ifs_assert_failed(text, __LINE__);                                                     \
    } while (0)

int alloc_how()
{
    thread *td = curthread;
    if (td == nullptr || td->td_md.md_spinlock_count != 0 || td->td_critnest != 0 ||
        td->td_intr_nesting_level != 0) {
        return M_NOWAIT;
    }
    return M_WAITOK;
}

uint8_t rec_type(const rts_ifstate *ifs)
{
    return ifs->rts_ifs_ident.rts_ifs_type;
}

bool interested(const rts_ifstate_client *client, uint32_t type)
{
    return type < 64 && ((client->rts_ifcl_interests >> type) & 1) != 0;
}

bool word_test(const uint64_t *w, uint32_t slot)
{
    return slot / 64 < IFS_MASK_MAX_WORDS && ((w[slot / 64] >> (slot % 64)) & 1) != 0;
}
void word_set(uint64_t *w, uint32_t slot)
{
    if (slot / 64 < IFS_MASK_MAX_WORDS) {
        w[slot / 64] |= uint64_t{1} << (slot % 64);
    }
}
void word_clear(uint64_t *w, uint32_t slot)
{
    if (slot / 64 < IFS_MASK_MAX_WORDS) {
        w[slot / 64] &= ~(uint64_t{1} << (slot % 64));
    }
}
bool words_equal(const uint64_t *a, const uint64_t *b)
{
    for (uint32_t i = 0; i < IFS_MASK_MAX_WORDS; i++) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

// New contents for up to three cells of one type, made ready so that storing them cannot fail.
// The stash keeps nodes made while waiting: a wait may let go of Giant, so the contents are worked
// out again afterwards, and the stashed nodes make sure they are then found without waiting.
struct mask_update {
    ifs_mask_cell *cell[IFS_OP_COUNT];
    uint64_t words[IFS_OP_COUNT][IFS_MASK_MAX_WORDS];
    shared_bitvector *held[IFS_OP_COUNT];
    shared_bitvector *stash[IFS_OP_COUNT];
    uint32_t type;
    int n;
};

constexpr int UPDATE_REPLAN = -1;

void update_init(mask_update *u)
{
    for (int i = 0; i < IFS_OP_COUNT; i++) {
        u->held[i] = nullptr;
        u->stash[i] = nullptr;
    }
    u->n = 0;
}

// Reads the cells into the update.
void update_begin(mask_update *u, ifs_mask_cell *cells, int n, uint32_t type)
{
    u->type = type;
    u->n = n;
    for (int i = 0; i < n; i++) {
        u->cell[i] = &cells[i];
        u->held[i] = nullptr;
        ifs_mask_read(&cells[i], type, u->words[i]);
    }
}

void drop(shared_bitvector **n)
{
    if (*n != nullptr) {
        client_mask_del_ref(*n);
        *n = nullptr;
    }
}

// Takes the shared nodes of the new contents without waiting: 0. When a node is missing, a caller
// that may not sleep gets ENOMEM (nothing held); one that may sleep has the nodes made (waiting)
// into the stash and gets UPDATE_REPLAN: the caller works the contents out again and retries.
int update_reserve(mask_update *u)
{
    if (ifs_type_mask_form(u->type) != ifs_mask_form::shared) {
        return 0;
    }
    for (int i = 0; i < u->n; i++) {
        uint64_t old[IFS_MASK_MAX_WORDS];
        ifs_mask_read(u->cell[i], u->type, old);
        if (words_equal(old, u->words[i])) {
            continue;
        }
        u->held[i] = client_mask_lookup_and_create(nullptr, 0, u->words[i], SHARED_BV_OP_MASS, M_NOWAIT);
        if (u->held[i] != nullptr) {
            continue;
        }
        for (int j = 0; j < i; j++) {
            drop(&u->held[j]);
        }
        if (alloc_how() != M_WAITOK) {
            return ENOMEM;
        }
        for (int j = 0; j < u->n; j++) {
            shared_bitvector *n =
                client_mask_lookup_and_create(nullptr, 0, u->words[j], SHARED_BV_OP_MASS, M_WAITOK);
            drop(&u->stash[j]);
            u->stash[j] = n;
        }
        return UPDATE_REPLAN;
    }
    return 0;
}

// Stores the new contents (the nodes are held, so nothing is allocated) and lets go of the holds.
void update_commit(mask_update *u)
{
    for (int i = 0; i < u->n; i++) {
        uint64_t old[IFS_MASK_MAX_WORDS];
        ifs_mask_read(u->cell[i], u->type, old);
        if (!words_equal(old, u->words[i])) {
            int error = ifs_mask_assign(u->cell[i], u->type, u->words[i]);
            KASSERT(error == 0);
        }
        drop(&u->held[i]);
    }
    for (int i = 0; i < IFS_OP_COUNT; i++) {
        drop(&u->stash[i]);
    }
}

void update_abandon(mask_update *u)
{
    for (int i = 0; i < u->n; i++) {
        drop(&u->held[i]);
    }
    for (int i = 0; i < IFS_OP_COUNT; i++) {
        drop(&u->stash[i]);
    }
}

// The operation set of a slot in word arrays, with the cancellation rules of rts_ifstate_ops.
int plan_ops(const mask_update *u, const rts_ifstate *ifs, const rts_ifstate_client *c)
{
    uint32_t slot = c->rts_ifcl_num;
    bool add = word_test(u->words[IFS_OP_ADD], slot);
    bool chg = word_test(u->words[IFS_OP_CHANGE], slot);
    bool del = word_test(u->words[IFS_OP_DELETE], slot);
    if (add && del) {
        uint16_t flags = ifs->rts_ifs_ident.rts_ifs_flags;
        if ((c->rts_ifcl_flags & (IFCL_FLAG_SEE_DEL | IFCL_FLAG_SEE_DEL2)) != 0) {
            return IFS_OPS_DELETE;
        }
        if (c->rts_ifcl_type == IFSTATE_CLIENT_PFE) {
            return (flags & RTS_IFSTATE_PFE_SEE_DEL) != 0 ? IFS_OPS_DELETE : 0;
        }
        if (c->rts_ifcl_type == IFSTATE_CLIENT_RE_PEER) {
            return (flags & RTS_IFSTATE_PEER_SEE_DEL) != 0 ? IFS_OPS_DELETE : 0;
        }
        return 0;
    }
    return (add ? IFS_OPS_ADD : 0) | (chg ? IFS_OPS_CHANGE : 0) | (del ? IFS_OPS_DELETE : 0);
}

// What one pass does for one client, decided before the record is touched.
enum : uint8_t {
    ACT_POSITION = 0x01,     // position an idle client on the record and wake it
    ACT_PEER_COUNT = 0x02,   // count the record against the client's peer
    ACT_COMMIT = 0x04,       // tell the commit logic
    ACT_ACK_EXPECT = 0x08,   // record an acknowledgement expectation
    ACT_CANCELLED = 0x10,    // the marks cancelled: maybe raise the acknowledgement notification
    ACT_DELETED_CHECK = 0x20, // ok for the client: check the marks of a gone object
    ACT_INDIRECT = 0x40,     // seen through another type: position, count and tell when idle
};

// Whether a client stays positioned once the record is taken out of the chain: a client standing
// on the record moves on to the next record it wants, or to the tail.
bool stays_positioned(rts_ifstate_client *c, rts_ifstate *ifs)
{
    if (c->rts_ifcl_position != ifs) {
        return c->rts_ifcl_position != nullptr;
    }
    for (rts_ifstate *r = ifs->rts_ifs_next; r != nullptr; r = r->rts_ifs_next) {
        if (interested(c, rec_type(r)) && rts_ifstate_op_ok(c, r, RTM_IFS_ADD) != 0) {
            return true;
        }
    }
    return false;
}

struct publish_plan {
    mask_update marks;
    uint8_t act[IFS_MAX_CLIENTS_LIMIT + 1];
};

bool markers_counted()
{
    return tvq_kernel_cap(TVQ_CAP_MARKERS) != 0 || tvq_issu_in_progress();
}

// Works out the marks and the per-client steps of one pass and reserves the nodes they need.
int plan_marks(publish_plan *p, rts_ifstate *ifs, int op, uint32_t client_types, uint8_t interest_type, int mode,
               int ack_request);

int plan_make(publish_plan *p, rts_ifstate *ifs, int op, uint32_t client_types, uint8_t interest_type, int mode,
              int ack_request)
{
    update_init(&p->marks);
    for (;;) {
        int error = plan_marks(p, ifs, op, client_types, interest_type, mode, ack_request);
        if (error != UPDATE_REPLAN) {
            return error;
        }
    }
}

int plan_marks(publish_plan *p, rts_ifstate *ifs, int op, uint32_t client_types, uint8_t interest_type, int mode,
               int ack_request)
{
    uint8_t type = rec_type(ifs);
    update_begin(&p->marks, ifs->rts_ifs_op_mask, IFS_OP_COUNT, type);
    for (uint8_t &a : p->act) {
        a = 0;
    }
    ifs_client_iter it;
    for (rts_ifstate_client *c = rts_ifstate_first_client(ifs, &it); c != nullptr; c = get_next_client_sel(&it)) {
        uint32_t slot = c->rts_ifcl_num;
        uint8_t &act = p->act[slot <= IFS_MAX_CLIENTS_LIMIT ? slot : 0];
        bool ok = rts_ifstate_op_ok(c, ifs, op + 1) != 0;
        bool wanted = interested(c, interest_type);
        if (ok) {
            act |= ACT_DELETED_CHECK;
        }
        if (wanted && ok) {
            bool in_mask = client_types == ifstate_all_clients_mask || ((client_types >> c->rts_ifcl_type) & 1) != 0;
            if (in_mask) {
                if (ack_request == 0) {
                    word_set(p->marks.words[op], slot);
                }
                if ((c->rts_ifcl_flags & IFCL_FLAG_ACK) != 0) {
                    act |= ACT_PEER_COUNT | ACT_ACK_EXPECT | ACT_COMMIT;
                } else if (plan_ops(&p->marks, ifs, c) == 0) {
                    for (int i = 0; i < IFS_OP_COUNT; i++) {
                        word_clear(p->marks.words[i], slot);
                    }
                    act |= ACT_CANCELLED;
                    continue;
                } else {
                    act |= ACT_COMMIT;
                }
            }
            if (mode == IFS_ENQ_TAIL) {
                act |= ACT_POSITION;
            }
            continue;
        }
        // Not wanted or not ok.
        if (interest_type != type && !stays_positioned(c, ifs) && mode == IFS_ENQ_TAIL &&
            plan_ops(&p->marks, ifs, c) != 0) {
            act |= ACT_INDIRECT;
            continue;
        }
        if (type == IFSTATE_TYPE_KSYNC) {
            if (stays_positioned(c, ifs)) {
                if (mode == IFS_ENQ_TAIL && ack_request == 0) {
                    word_set(p->marks.words[op], slot);
                }
            } else {
                for (int i = 0; i < IFS_OP_COUNT; i++) {
                    word_clear(p->marks.words[i], slot);
                }
            }
        } else if (type == IFSTATE_TYPE_MARKER && ifs_marker_enabled != 0 &&
                   tvq_kernel_cap(TVQ_CAP_MARKERS) == 0 && stays_positioned(c, ifs) &&
                   mode == IFS_ENQ_TAIL && ack_request == 0) {
            word_set(p->marks.words[op], slot);
        } else if ((c->rts_ifcl_flags & IFCL_FLAG_VKS_FILTER) != 0 && tvq_kernel_cap(TVQ_CAP_MARKERS) != 0 &&
                   !rts_ifstate_vks_interesting(rts_ifstate_vksid(ifs), c) && mode == IFS_ENQ_TAIL &&
                   type != IFSTATE_TYPE_COMMIT_PROPOSAL) {
            act |= ACT_PEER_COUNT | ACT_COMMIT;
        }
    }
    return update_reserve(&p->marks);
}

// Counts a record against a forwarding peer; true when the peer overflowed.
bool peer_count(rts_ifstate_client *c, rts_ifstate *ifs)
{
    if (c->rts_ifcl_type == IFSTATE_CLIENT_USER_DAEMON || rts_ifstate_is_private(ifs) ||
        rec_type(ifs) == IFSTATE_TYPE_COMMIT_PROPOSAL || tvq_kernel_cap(TVQ_CAP_NO_PEER_COUNT) != 0 ||
        ifs_marker_enabled != 0) {
        return false;
    }
    pfe_peer *peer = pfe_peer_from_owner(c->rts_ifcl_owner);
    if (++peer->pp_ifs_since_cp > peer_unconsumed_ifstate_max_cnt) {
        peer->pp_flags |= PFE_PEER_OVERFLOW;
        peer->pp_ifs_since_cp = 0;
        return true;
    }
    return false;
}

void wake_positioned(rts_ifstate_client *c, rts_ifstate *ifs)
{
    c->rts_ifcl_position = ifs;
    rts_ifstate_increment_client_refcount(ifs);
    if (rts_ifs_client_async_wakeup != 0 && (c->rts_ifcl_flags & IFCL_FLAG_RTSOCK_ACK) != 0) {
        c->rts_ifcl_flags |= IFCL_FLAG_WAKEUP_PENDING;
    } else {
        rts_ifstate_client_wakeup(c);
    }
}

void enqueue_at_head(rts_ifstate *ifs)
{
    uint8_t type = rec_type(ifs);
    if (type != IFSTATE_TYPE_COMMIT_POINT && type != IFSTATE_TYPE_MARKER) {
        panic("rts_ifstate_enqueue_at_head: unsupported ifstate type %d\n", static_cast<int>(type));
    }
    rts_ifstate_log_producer(IFS_LOG_ENQ_HEAD, &ifs->rts_ifs_ident, "Enq head ohead=%p",
                             static_cast<void *>(rts_ifstate_head));
    ifs->rts_ifs_next = rts_ifstate_head;
    if (rts_ifstate_head != nullptr) {
        rts_ifstate_head->rts_ifs_prev = &ifs->rts_ifs_next;
    } else {
        rts_ifstate_tail = &ifs->rts_ifs_next;
    }
    rts_ifstate_head = ifs;
    ifs->rts_ifs_prev = &rts_ifstate_head;
    rtsock_ifstates_count++;
    rts_ifstate_update_stats(ifs, 1);
}

// Links the record, stores the planned marks and takes the per-client steps.
void plan_apply(publish_plan *p, rts_ifstate *ifs, int op, int mode, rts_ifstate **anchor, int ack_request)
{
    IFS_ASSERT(ifs->rts_ifs_prev == nullptr, "!ifstate->rts_ifs_prev");
    uint8_t type = rec_type(ifs);
    if (mode == IFS_ENQ_HEAD) {
        enqueue_at_head(ifs);
    } else if (mode == IFS_ENQ_AFTER) {
        rts_ifstate_enqueue_after(ifs, anchor);
    } else {
        rts_ifstate_enqueue_at_tail(ifs);
    }
    update_commit(&p->marks);

    rts_ifstate_increment_client_refcount(ifs);
    pfe_peer *slave = get_slave_peer(rts_ifstate_vksid(ifs));
    if (slave != nullptr && slave->pp_ifs_client != nullptr) {
        slave->pp_ifs_client->rts_ifcl_flags |= IFCL_FLAG_SLAVE_ENQ1 | IFCL_FLAG_SLAVE_ENQ2;
    }

    bool overflow = false;
    ifs_client_iter it;
    for (rts_ifstate_client *c = rts_ifstate_first_client(ifs, &it); c != nullptr; c = get_next_client_sel(&it)) {
        uint32_t slot = c->rts_ifcl_num;
        uint8_t act = p->act[slot <= IFS_MAX_CLIENTS_LIMIT ? slot : 0];
        if ((act & ACT_PEER_COUNT) != 0) {
            overflow = peer_count(c, ifs) || overflow;
        }
        if ((act & ACT_ACK_EXPECT) != 0) {
            rts_ifstate_set_ack_expected(ifs, c, 1);
        }
        if ((act & ACT_CANCELLED) != 0 && rts_ifs_client_refcount(ifs) == 1) {
            ifstate_ack_notify(ifs);
        }
        if ((act & ACT_COMMIT) != 0) {
            rts_pfe_client_has_new_state(c);
        }
        if ((act & ACT_POSITION) != 0 && c->rts_ifcl_position == nullptr) {
            wake_positioned(c, ifs);
        }
        if ((act & ACT_INDIRECT) != 0 && c->rts_ifcl_position == nullptr) {
            overflow = peer_count(c, ifs) || overflow;
            rts_pfe_client_has_new_state(c);
            wake_positioned(c, ifs);
        }
        if ((act & ACT_DELETED_CHECK) != 0 && ifs->rts_ifs_ptr == nullptr &&
            (rts_ifstate_ops_per_client(ifs, IFS_OP_ADD, slot) != 0 ||
             rts_ifstate_ops_per_client(ifs, IFS_OP_CHANGE, slot) != 0) &&
            rts_ifstate_ops_per_client(ifs, IFS_OP_DELETE, slot) == 0) {
            panic("ADD or CHANGE bits set for a deleted ifstate!\n");
        }
    }

    // The pass's own hold goes without a release attempt: the caller decides about release.
    rts_ifs_set_client_refcount(ifs, rts_ifs_client_refcount(ifs) - 1);
    if (mode == IFS_ENQ_TAIL || (mode == IFS_ENQ_AFTER && type == IFSTATE_TYPE_COMMIT_PROPOSAL)) {
        rts_set_slave_ack_ptr(ifs);
    }
    if (overflow && ifs_marker_enabled == 0) {
        peer_cp_enqueue(0xf);
    }
    if (ifs_marker_enabled != 0 && mode == IFS_ENQ_TAIL && markers_counted() &&
        rts_ifstates_since_last_marker >= rts_marker_max_ifs / rts_marker_RRM_SAM_ratio) {
        rts_marker_register_callback_call_async();
    }
    (void)op;
    (void)ack_request;
}

// The record's identity.
rts_ifstate_ident *ident(rts_ifstate *ifs)
{
    return &ifs->rts_ifs_ident;
}

} // namespace

// ---- new records ----

void rts_ifstate_release_masks(rts_ifstate *ifs)
{
    uint8_t type = rec_type(ifs);
    for (int i = 0; i < IFS_OP_COUNT; i++) {
        ifs_mask_release(&ifs->rts_ifs_op_mask[i], type);
    }
    ifs_mask_release(&ifs->rts_ifs_interested, type);
    const rts_ifstate_methods *m = rts_ifstate_type_methods(type);
    uint8_t nflags = rts_ifstate_registry[type].nflags;
    if (nflags != 0 && m != nullptr && m->get_handle != nullptr) {
        void *area = m->get_handle(ifs, IFS_HANDLE_FLAGS);
        if (area != nullptr) {
            for (uint32_t k = 0; k < nflags; k++) {
                ifs_mask_release(ifs_flag_mask(area, k), type);
            }
        }
    }
}

rts_ifstate **rts_ifstate_selective_add_with_mode(rts_ifstate *ifs, uint8_t type, rts_ifstate **parent,
                                                  rts_ifstate_ident **info, uint32_t client_types, uint8_t is_new,
                                                  uint16_t flags, int enqueue)
{
    mtx_assert(&Giant, MA_OWNED);
    const rts_ifstate_methods *m = rts_ifstate_type_methods(type);
    if (m == nullptr) {
        panic("%s: add called for %d without any methods!\n", "rts_ifstate_selective_add_with_mode",
              static_cast<int>(type));
    }
    if (is_new != 0) {
        if (parent == nullptr || *parent != nullptr) {
            panic("%s: parent structure %p null or in ifstate chain!\n", "rts_ifstate_selective_add_with_mode",
                  static_cast<void *>(parent));
        }
        // Every mask is made before the record is touched: the operation masks, the interested
        // mask and the per-type flag masks of the object's flag area.
        uint8_t nflags = rts_ifstate_registry[type].nflags;
        void *area = nflags != 0 && m->get_handle != nullptr ? m->get_handle(ifs, IFS_HANDLE_FLAGS) : nullptr;
        if (area == nullptr) {
            nflags = 0;
        }
        ifs_mask_cell cells[IFS_OP_COUNT + 1 + 255] = {};
        int ncells = IFS_OP_COUNT + 1 + nflags;
        int how = alloc_how();
        for (int i = 0; i < ncells; i++) {
            if (ifs_mask_create(&cells[i], type, how) != 0) {
                for (int j = 0; j < i; j++) {
                    ifs_mask_release(&cells[j], type);
                }
                log(LOG_ERR, "%s: no memory for the masks of ifstate %p type %d\n",
                    "rts_ifstate_selective_add_with_mode", static_cast<void *>(ifs), static_cast<int>(type));
                return nullptr;
            }
        }
        for (int k = 0; k < nflags; k++) {
            *ifs_flag_mask(area, static_cast<uint32_t>(k)) = cells[IFS_OP_COUNT + 1 + k];
        }
        if (area != nullptr) {
            ifs_flag_union(area) = 0;
        }
        ifs->rts_ifs_next = nullptr;
        ifs->rts_ifs_prev = nullptr;
        ifs->rts_ifs_refs = 0;
        ifs->rts_ifs_ptr = parent;
        ifs->rts_ifs_ident.rts_ifs_type = type;
        ifs->rts_ifs_ident.rts_ifs_flags |= flags;
        *parent = ifs;
        for (int i = 0; i < IFS_OP_COUNT; i++) {
            ifs->rts_ifs_op_mask[i] = cells[i];
        }
        ifs->rts_ifs_interested = cells[IFS_OP_COUNT];
        if (m->get_handle != nullptr) {
            auto *head = static_cast<rts_ifstate_substruct_head *>(m->get_handle(ifs, IFS_HANDLE_SUBSTRUCT));
            if (head != nullptr) {
                rts_ifstate_substruct_head_init(head);
            }
        }
    } else {
        if (ifs->rts_ifs_ptr == nullptr) {
            panic("%s: expected ifstate %p to have a parent, found none!\n", "rts_ifstate_selective_add_with_mode",
                  static_cast<void *>(ifs));
        }
    }
    if (enqueue == IFS_ENQ_TAIL || enqueue == IFS_ENQ_HEAD) {
        publish_plan p;
        if (plan_make(&p, ifs, IFS_OP_ADD, client_types, type, enqueue, 0) != 0) {
            // An old record stays where it is; a new one is taken back from its object.
            update_abandon(&p.marks);
            log(LOG_ERR, "%s: no memory to publish the add of ifstate %p type %d\n",
                "rts_ifstate_selective_add_with_mode", static_cast<void *>(ifs), static_cast<int>(type));
            if (is_new != 0) {
                rts_ifstate_release_masks(ifs);
                *parent = nullptr;
                ifs->rts_ifs_ptr = nullptr;
            }
            return nullptr;
        } else {
            if (is_new == 0) {
                rts_ifstate_dequeue(ifs);
            }
            plan_apply(&p, ifs, IFS_OP_ADD, enqueue, nullptr, 0);
        }
    } else if (is_new == 0) {
        rts_ifstate_dequeue(ifs);
    }
    if (info != nullptr) {
        *info = ident(ifs);
    }
    rts_ifstate_log_producer(IFS_LOG_SEL_ADD, ident(ifs), "Sel Add %x", client_types);
    if (ifs->rts_ifs_ptr == nullptr) {
        panic("%s: null ifstate->rts_ifs_ptr\n", "rts_ifstate_selective_add_with_mode");
    }
    return ifs->rts_ifs_ptr;
}

rts_ifstate **rts_ifstate_new_with_client_mask(rts_ifstate *ifs, uint8_t type, rts_ifstate **parent,
                                               rts_ifstate_ident **info, uint16_t flags, int enqueue,
                                               uint32_t client_types)
{
    if (rts_ifstate_type_methods(type) == nullptr) {
        panic("%s: ifstate_add called for %d without any methods!\n", "rts_ifstate_new_with_client_mask",
              static_cast<int>(type));
    }
    if (parent != nullptr && *parent != nullptr) {
        panic("%s: parent structure %p is already in ifstate chain!\n", "rts_ifstate_new_with_client_mask",
              static_cast<void *>(parent));
    }
    return rts_ifstate_selective_add_with_mode(ifs, type, parent, info, client_types, 1, flags, enqueue);
}

rts_ifstate **rts_ifstate_new(rts_ifstate *ifs, uint8_t type, rts_ifstate **parent, rts_ifstate_ident **info,
                              uint16_t flags, int enqueue)
{
    if (rts_ifstate_type_methods(type) == nullptr) {
        panic("%s: ifstate_add called for %d without any methods!\n", "rts_ifstate_new", static_cast<int>(type));
    }
    if (parent != nullptr && *parent != nullptr) {
        panic("%s: parent structure %p is already in ifstate chain!\n", "rts_ifstate_new",
              static_cast<void *>(parent));
    }
    return rts_ifstate_selective_add_with_mode(ifs, type, parent, info, ifstate_all_clients_mask, 1, flags,
                                               enqueue);
}

// ---- enqueueing ----

int rts_ifstate_selective_enqueue_int(rts_ifstate *ifs, int op, uint32_t client_types, uint8_t interest_type,
                                      int mode, rts_ifstate **anchor, int ack_request)
{
    mtx_assert(&Giant, MA_OWNED);
    IFS_ASSERT(ifs->rts_ifs_prev == nullptr, "!ifstate->rts_ifs_prev");
    publish_plan p;
    if (plan_make(&p, ifs, op, client_types, interest_type, mode, ack_request) != 0) {
        update_abandon(&p.marks);
        return ENOMEM;
    }
    plan_apply(&p, ifs, op, mode, anchor, ack_request);
    return 0;
}

int rts_ifstate_enqueue(rts_ifstate *ifs, int op, int mode, rts_ifstate **anchor)
{
    return rts_ifstate_selective_enqueue_int(ifs, op, ifstate_all_clients_mask, rec_type(ifs), mode, anchor, 0);
}

void rts_ifstate_enqueue_at_tail(rts_ifstate *ifs)
{
    uint8_t type = rec_type(ifs);
    if (rts_ifstate_dump_in_progress != 0 || type == IFSTATE_TYPE_COMMIT_POINT ||
        type == IFSTATE_TYPE_COMMIT_PROPOSAL) {
        rts_ifstate_log_producer(IFS_LOG_ENQ_TAIL, &ifs->rts_ifs_ident, "Enq otail=%p",
                                 static_cast<void *>(rts_ifstate_tail));
    }
    ifs->rts_ifs_next = nullptr;
    ifs->rts_ifs_prev = rts_ifstate_tail;
    *rts_ifstate_tail = ifs;
    rts_ifstate_tail = &ifs->rts_ifs_next;
    if ((ifs->rts_ifs_ident.rts_ifs_flags & RTS_IFSTATE_REPOSITION) != 0) {
        rts_ifs_stats.reposition_enq++;
    } else {
        rtsock_ifstates_count++;
    }
    if (ifs_marker_enabled != 0 && markers_counted() && type != IFSTATE_TYPE_MARKER &&
        type != IFSTATE_TYPE_COMMIT_PROPOSAL) {
        rts_ifstates_since_last_marker++;
        rts_ifstates_since_last_rrm++;
    }
    rts_ifstate_update_stats(ifs, 1);
}

void rts_ifstate_enqueue_after(rts_ifstate *ifs, rts_ifstate **anchor)
{
    uint8_t type = rec_type(ifs);
    if (type != IFSTATE_TYPE_COMMIT_POINT && type != IFSTATE_TYPE_COMMIT_PROPOSAL &&
        (ifs->rts_ifs_ident.rts_ifs_flags & RTS_IFSTATE_ANCHORED) == 0) {
        panic("rts_ifstate_enqueue_after: unsupported ifstate type %d\n", static_cast<int>(type));
    }
    rts_ifstate *next = *anchor;
    rts_ifstate_log_producer(IFS_LOG_ENQ_AFTER, &ifs->rts_ifs_ident, "Enq after anch=%p,anch_next=%p",
                             static_cast<void *>(anchor), static_cast<void *>(next));
    ifs->rts_ifs_next = next;
    ifs->rts_ifs_prev = anchor;
    *anchor = ifs;
    if (next != nullptr) {
        next->rts_ifs_prev = &ifs->rts_ifs_next;
    } else {
        IFS_ASSERT(rts_ifstate_tail == anchor, "rts_ifstate_tail == &anchor->rts_ifs_next");
        rts_ifstate_tail = &ifs->rts_ifs_next;
    }
    rtsock_ifstates_count++;
    rts_ifstate_update_stats(ifs, 1);
}

void rts_ifstate_dequeue(rts_ifstate *ifs)
{
    if (ifs->rts_ifs_prev == nullptr) {
        return;
    }
    if (rts_ifs_client_refcount(ifs) != 0) {
        for (rts_ifstate_client *c = rts_ifs_client_head; c != nullptr; c = c->rts_ifcl_next) {
            if (c->rts_ifcl_position == ifs) {
                rts_ifstate_nudge_client(c, 0);
            }
        }
    }
    rts_ifstate_delink(ifs);
    if (rec_type(ifs) == IFSTATE_TYPE_COMMIT_POINT || rec_type(ifs) == IFSTATE_TYPE_COMMIT_PROPOSAL) {
        rts_ifstate_log_producer(IFS_LOG_DEQUEUE, &ifs->rts_ifs_ident, "Dequeue");
    }
}

void rts_ifstate_delink(rts_ifstate *ifs)
{
    if (ifs->rts_ifs_prev == nullptr) {
        return;
    }
    if (is_slave_next_ack_ptr(ifs)) {
        rts_advance_slave_ack_ptr(ifs, rts_ifstate_vksid(ifs));
    }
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
    if (rts_ifstate_dump_in_progress != 0) {
        log(LOG_DEBUG, "IFS_DELINK:ifs=%p, prev=%p, next=%p\n", static_cast<void *>(ifs),
            static_cast<void *>(ifs->rts_ifs_prev), static_cast<void *>(ifs->rts_ifs_next));
    }
    if (ifs->rts_ifs_next != nullptr) {
        ifs->rts_ifs_next->rts_ifs_prev = ifs->rts_ifs_prev;
    } else {
        IFS_ASSERT(rts_ifstate_tail == &ifs->rts_ifs_next, "rts_ifstate_tail == &ifstate->rts_ifs_next");
        rts_ifstate_tail = ifs->rts_ifs_prev;
    }
    *ifs->rts_ifs_prev = ifs->rts_ifs_next;
    ifs->rts_ifs_prev = nullptr;
    ifs->rts_ifs_next = nullptr;
    if ((ifs->rts_ifs_ident.rts_ifs_flags & RTS_IFSTATE_REPOSITION) == 0) {
        ifs->rts_ifs_ident.rts_ifs_flags &= static_cast<uint16_t>(~RTS_IFSTATE_SEEN);
    }
    rts_ifstate_update_stats(ifs, 0);
}

void rts_ifstate_update_stats(rts_ifstate *ifs, uint8_t up)
{
    uint8_t type = rec_type(ifs);
    auto step16 = [up](uint16_t &v) { v = static_cast<uint16_t>(up != 0 ? v + 1 : v - 1); };
    auto step32 = [up](uint32_t &v) { v = up != 0 ? v + 1 : v - 1; };
    if (type == IFSTATE_TYPE_COMMIT_POINT || type == IFSTATE_TYPE_COMMIT_PROPOSAL) {
        step16(rts_ifs_stats.commit_count);
    } else if (type == IFSTATE_TYPE_MARKER && ifs_marker_enabled != 0) {
        step16(rts_ifs_stats.marker_count);
    } else if (type == IFSTATE_TYPE_NOTIFY) {
        step16(rts_ifs_stats.notify_count);
    } else if (ifs->rts_ifs_ptr != nullptr) {
        step32(rts_ifs_stats.with_obj);
        if (rts_ifs_stats.with_obj_type != nullptr && type < ifstate_num_types) {
            step32(rts_ifs_stats.with_obj_type[type]);
        }
    } else {
        step32(rts_ifs_stats.without_obj);
        if (rts_ifs_stats.without_obj_type != nullptr && type < ifstate_num_types) {
            step32(rts_ifs_stats.without_obj_type[type]);
        }
    }
}

// ---- change, acknowledgement request, delete, new parent ----

int rts_ifstate_selective_chg_int(rts_ifstate *ifs, rts_ifstate_ident **info, uint32_t client_types,
                                  uint32_t type_flags, uint8_t interest_type, int ack_request)
{
    mtx_assert(&Giant, MA_OWNED);
    if (ifs == nullptr) {
        panic("%s: null ifstate\n", "rts_ifstate_selective_chg_int");
    }
    if (ifs->rts_ifs_ptr == nullptr) {
        panic("%s: null ifstate->rts_ifs_ptr\n", "rts_ifstate_selective_chg_int");
    }
    uint8_t type = rec_type(ifs);
    // The flags first: marking them may wait for memory (and let go of Giant), so the pass's
    // marks are worked out afterwards.
    uint8_t nflags = rts_ifstate_registry[type].nflags;
    if (type_flags != 0 && nflags != 0) {
        void *area = rts_ifs_get_handle(ifs, IFS_HANDLE_FLAGS);
        if (area == nullptr) {
            panic("Assertion %s (file %s, line %d) failed!", "RTS_IFS_GET_HANDLE(ifstype)", IFS_FILE, __LINE__);
        }
        // The flag masks are the record's, in its type's form, whatever the interest type.
        int error = rts_ifstate_flags_mark_interested(area, nflags, type_flags, interest_type, type, client_types);
        if (error != 0) {
            return error;
        }
    }
    publish_plan p;
    if (plan_make(&p, ifs, IFS_OP_CHANGE, client_types, interest_type, IFS_ENQ_TAIL, ack_request) != 0) {
        update_abandon(&p.marks);
        return ENOMEM;
    }
    if (slave_sync_upd_stats != 0 && (client_types & (1u << IFSTATE_CLIENT_RE_PEER)) != 0 &&
        get_slave_peer(rts_ifstate_vksid(ifs)) != nullptr) {
        slave_sync_update_stats(ifs);
    }
    rts_ifstate_dequeue(ifs);
    plan_apply(&p, ifs, IFS_OP_CHANGE, IFS_ENQ_TAIL, nullptr, ack_request);
    rts_ifstate_log_producer(IFS_LOG_SEL_CHG, ident(ifs), "Sel Chg %x", client_types);
    if (info != nullptr) {
        *info = ident(ifs);
    }
    return 0;
}

int rts_ifstate_chg(rts_ifstate *ifs, rts_ifstate_ident **info, uint32_t type_flags)
{
    if (ifs == nullptr) {
        panic("%s: null ifstate: possible change called before add\n", "rts_ifstate_chg");
    }
    return rts_ifstate_selective_chg_int(ifs, info, ifstate_all_clients_mask, type_flags, rec_type(ifs), 0);
}

int rts_ifstate_selective_ack_request(rts_ifstate *ifs, rts_ifstate_ident **info, uint32_t client_types)
{
    if (ifs == nullptr) {
        panic("%s: null ifstate: possible change called before add\n", "rts_ifstate_selective_ack_request");
    }
    return rts_ifstate_selective_chg_int(ifs, info, client_types, 0, rec_type(ifs), 1);
}

rts_ifstate *rts_ifstate_selective_del(rts_ifstate *ifs, uint32_t client_types, uint8_t detach)
{
    mtx_assert(&Giant, MA_OWNED);
    if (ifs == nullptr) {
        panic("%s: null ifstate\n", "rts_ifstate_selective_del");
    }
    if (ifs->rts_ifs_ptr == nullptr) {
        panic("%s: null ifstate->rts_ifs_ptr\n", "rts_ifstate_selective_del");
    }
    uint8_t type = rec_type(ifs);
    publish_plan p;
    if (plan_make(&p, ifs, IFS_OP_DELETE, client_types, type, IFS_ENQ_TAIL, 0) != 0) {
        update_abandon(&p.marks);
        log(LOG_ERR, "%s: no memory to publish the delete of ifstate %p type %d\n", "rts_ifstate_selective_del",
            static_cast<void *>(ifs), static_cast<int>(type));
        return ifs;
    }
    ifs->rts_ifs_ident.rts_ifs_flags |= RTS_IFSTATE_DELETED;
    rts_ifstate_dequeue(ifs);
    const rts_ifstate_methods *m = rts_ifstate_type_methods(type);
    if (m != nullptr && m->get_suppress != nullptr) {
        rts_ifstate *outer = m->get_suppress(ident(ifs));
        if (outer != nullptr) {
            rts_ifs_set_child_refcount(outer, rts_ifs_child_refcount(outer) + 1);
        }
    }
    if (detach != 0) {
        *ifs->rts_ifs_ptr = nullptr;
        ifs->rts_ifs_ptr = nullptr;
    }
    plan_apply(&p, ifs, IFS_OP_DELETE, IFS_ENQ_TAIL, nullptr, 0);
    rts_ifstate_log_producer(IFS_LOG_SEL_DEL, ident(ifs), "Sel Del %x", client_types);
    return rts_ifstate_try_release(ifs);
}

rts_ifstate **rts_ifstate_replace_parent(rts_ifstate *ifs, rts_ifstate **new_parent)
{
    if (ifs == nullptr) {
        panic("%s: null ifstate: possible change called before add\n", "rts_ifstate_replace_parent");
    }
    if (*new_parent != nullptr) {
        panic("%s: new parent structure %p is already in ifstate chain!\n", "rts_ifstate_replace_parent",
              static_cast<void *>(new_parent));
    }
    rts_ifstate **old = ifs->rts_ifs_ptr;
    if (old != nullptr) {
        *old = nullptr;
    }
    ifs->rts_ifs_ptr = new_parent;
    *new_parent = ifs;
    return old;
}

// ---- substructures ----

namespace {

rts_ifstate_substruct_head *subs_head(rts_ifstate *ifs)
{
    const rts_ifstate_methods *m = rts_ifstate_type_methods(rec_type(ifs));
    IFS_ASSERT(m != nullptr && m->get_handle != nullptr, "RTS_IFS_GET_HANDLE(ifstype) != NULL");
    return static_cast<rts_ifstate_substruct_head *>(m->get_handle(ifs, IFS_HANDLE_SUBSTRUCT));
}

void subs_append(rts_ifstate_substruct_head *head, rts_ifstate_substruct *node)
{
    node->rts_subs_next = nullptr;
    node->rts_subs_prev = head->last;
    *head->last = node;
    head->last = &node->rts_subs_next;
}

void subs_unlink(rts_ifstate_substruct_head *head, rts_ifstate_substruct *node)
{
    if (node->rts_subs_next != nullptr) {
        node->rts_subs_next->rts_subs_prev = node->rts_subs_prev;
    } else {
        head->last = node->rts_subs_prev;
    }
    *node->rts_subs_prev = node->rts_subs_next;
    node->rts_subs_next = nullptr;
    node->rts_subs_prev = nullptr;
}

} // namespace

int rts_ifstate_substruct_request(rts_ifstate *ifs, rts_ifstate_substruct *node, int op)
{
    mtx_assert(&Giant, MA_OWNED);
    uint8_t type = rec_type(ifs);
    rts_ifstate_substruct_head *head = subs_head(ifs);
    if (node->rts_subs_masks_made == 0) {
        int how = alloc_how();
        for (int i = 0; i < IFS_OP_COUNT; i++) {
            if (ifs_mask_create(&node->rts_subs_mask[i], type, how) != 0) {
                for (int j = 0; j < i; j++) {
                    ifs_mask_release(&node->rts_subs_mask[j], type);
                }
                return ENOMEM;
            }
        }
        node->rts_subs_masks_made = 1;
    }
    if (head == nullptr) {
        return 0;
    }
    if (rts_ifstate_trace_enabled != 0) {
        log(LOG_DEBUG, "%s: ifs = %p ifss = %p node = %p op = %d\n", "rts_ifstate_substruct_request",
            static_cast<void *>(ifs), static_cast<void *>(head), static_cast<void *>(node), op);
    }
    mask_update u;
    update_init(&u);
    bool listed;
    for (;;) {
        uint64_t clients[IFS_MASK_MAX_WORDS];
        ifs_mask_read(&rts_ifstate_registry[type].clients, type, clients);
        update_begin(&u, node->rts_subs_mask, IFS_OP_COUNT, type);
        listed = node->rts_subs_prev != nullptr;
        switch (op) {
        case RTM_IFS_ADD:
            IFS_ASSERT(!listed, "node->list.tqe_prev == NULL");
            for (uint32_t i = 0; i < IFS_MASK_MAX_WORDS; i++) {
                u.words[IFS_OP_ADD][i] = clients[i];
            }
            break;
        case RTM_IFS_CHANGE:
            for (uint32_t i = 0; i < IFS_MASK_MAX_WORDS; i++) {
                u.words[IFS_OP_CHANGE][i] = clients[i];
            }
            break;
        case RTM_IFS_DELETE:
            for (uint32_t i = 0; i < IFS_MASK_MAX_WORDS; i++) {
                u.words[IFS_OP_DELETE][i] = clients[i];
                if (listed) {
                    // A client that never saw the sub-entry's add does not see its delete.
                    u.words[IFS_OP_DELETE][i] &= ~u.words[IFS_OP_ADD][i];
                    u.words[IFS_OP_ADD][i] = 0;
                    u.words[IFS_OP_CHANGE][i] = 0;
                }
            }
            break;
        default:
            update_abandon(&u);
            return EINVAL;
        }
        int error = update_reserve(&u);
        if (error == 0) {
            break;
        }
        if (error != UPDATE_REPLAN) {
            return error;
        }
    }
    update_commit(&u);
    if (op == RTM_IFS_ADD) {
        node->rts_subs_present = 1;
    }
    if (op == RTM_IFS_DELETE) {
        node->rts_subs_present = 0;
    }
    if (!listed) {
        subs_append(head, node);
    }
    rts_ifstate_try_release(ifs);
    return 0;
}

int rts_ifstate_substruct_replace_parent(rts_ifstate *old_ifs, rts_ifstate_substruct *node, rts_ifstate *new_ifs)
{
    rts_ifstate_substruct_head *from = subs_head(old_ifs);
    rts_ifstate_substruct_head *to = subs_head(new_ifs);
    if (from == nullptr || to == nullptr) {
        return -1;
    }
    if (node->rts_subs_prev != nullptr) {
        subs_unlink(from, node);
    }
    subs_append(to, node);
    rts_ifstate_try_release(old_ifs);
    return 0;
}

int rts_ifstate_substruct_update(rts_ifstate_client *client, void *arg, rts_ifstate *ifs, uint8_t kind,
                                 rts_subs_update_fn update)
{
    uint8_t type = rec_type(ifs);
    const rts_ifstate_methods *m = rts_ifstate_type_methods(type);
    if (m == nullptr || m->get_handle == nullptr) {
        log(LOG_WARNING, "substruc update is passed an ifstype %d which does not have proper handle",
            static_cast<int>(type));
        return 0;
    }
    auto *head = static_cast<rts_ifstate_substruct_head *>(m->get_handle(ifs, IFS_HANDLE_SUBSTRUCT));
    if (head == nullptr || head->first == nullptr) {
        return 0;
    }
    if (rts_ifstate_trace_enabled != 0) {
        log(LOG_DEBUG, "%s: client = %p ifs = %p ifss = %p \n", "rts_ifstate_substruct_update",
            static_cast<void *>(client), static_cast<void *>(ifs), static_cast<void *>(head));
    }
    for (rts_ifstate_substruct *n = head->first; n != nullptr;) {
        rts_ifstate_substruct *next = n->rts_subs_next;
        if (n->rts_subs_kind == kind && n->rts_subs_masks_made != 0) {
            int op = rts_ifsops_to_op(n->rts_subs_mask, client, type);
            if (op != RTM_IFS_NONE) {
                if (rts_ifstate_trace_enabled != 0) {
                    log(LOG_DEBUG, "%s: Calling rts_subs_update for node %p op %d\n", "rts_ifstate_substruct_update",
                        static_cast<void *>(n), op);
                }
                int r = update(arg, n, op);
                if (r != 0) {
                    return r;
                }
                for (int i = 0; i < IFS_OP_COUNT; i++) {
                    ifs_mask_clear(&n->rts_subs_mask[i], type, client->rts_ifcl_num);
                }
            }
        }
        n = next;
    }
    return 0;
}

int rts_ifstate_substruct_list_walk(rts_ifstate_client *client, rts_ifstate *ifs, uint8_t kind, rts_subs_walk_fn fn,
                                    uint8_t stop)
{
    uint8_t type = rec_type(ifs);
    const rts_ifstate_methods *m = rts_ifstate_type_methods(type);
    if (m == nullptr || m->get_handle == nullptr) {
        return 0;
    }
    auto *head = static_cast<rts_ifstate_substruct_head *>(m->get_handle(ifs, IFS_HANDLE_SUBSTRUCT));
    if (head == nullptr) {
        return 0;
    }
    for (rts_ifstate_substruct *n = head->first; n != nullptr;) {
        rts_ifstate_substruct *next = n->rts_subs_next;
        if (n->rts_subs_kind == kind) {
            int op;
            if (client != nullptr) {
                op = n->rts_subs_masks_made != 0 ? rts_ifsops_to_op(n->rts_subs_mask, client, type) : RTM_IFS_NONE;
            } else {
                op = n->rts_subs_present != 0 ? RTM_IFS_ADD : RTM_IFS_DELETE;
            }
            int r = fn(client, n, op);
            if (r != 0 && stop != 0) {
                return r;
            }
        }
        n = next;
    }
    return 0;
}

void rts_ifstate_substruct_release(rts_ifstate_substruct_head *head, uint8_t forced, uint8_t type)
{
    if (rts_ifstate_trace_enabled != 0) {
        log(LOG_DEBUG, "%s: ifss = %p\n", "rts_ifstate_substruct_release", static_cast<void *>(head));
    }
    for (rts_ifstate_substruct *n = head->first; n != nullptr;) {
        rts_ifstate_substruct *next = n->rts_subs_next;
        if (n->rts_subs_op_done != nullptr) {
            if (rts_ifstate_trace_enabled != 0) {
                log(LOG_DEBUG, "%s: Calling rts_subs_op_done for node %p \n", "rts_ifstate_substruct_release",
                    static_cast<void *>(n));
            }
            n->rts_subs_op_done(n, n->rts_subs_present != 0 ? RTM_IFS_ADD : RTM_IFS_DELETE, forced);
        }
        if (n->rts_subs_present != 0 && n->rts_subs_keep == 0 && forced == 0) {
            n = next;
            continue;
        }
        if (rts_ifstate_dump_in_progress != 0) {
            log(LOG_DEBUG, "IFS_SUBS_REL:ifss=%p,next=%p,prev=%p\n", static_cast<void *>(n),
                static_cast<void *>(n->rts_subs_next), static_cast<void *>(n->rts_subs_prev));
        }
        subs_unlink(head, n);
        if (n->rts_subs_masks_made != 0) {
            for (int i = 0; i < IFS_OP_COUNT; i++) {
                ifs_mask_release(&n->rts_subs_mask[i], type);
            }
        }
        free(n, M_IFSTATE);
        n = next;
    }
}

} // namespace torva
