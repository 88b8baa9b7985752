// The interface-state ("ifstate") chain: the kernel's change log of replicated objects.
//
// Every object that some consumer must mirror owns one `rts_ifstate` record. Each add, change or
// delete moves the record to its place in one global chain (normally the tail) and marks, per
// client, the operation that client still has to see. Clients (routing sockets, forwarding
// engines, PICs, the backup routing engine) walk the chain from their own positions and clear
// their marks as they consume; a deleted object's record stays until every client that had to
// see the delete has consumed it and nobody holds it.
//
// The chain, the type registry and the client list have no lock of their own: every caller holds
// Giant. Each client has a walk lock that admits one walk at a time.
//
// Client masks. A client owns a slot number (0 .. ifs_max_clients - 1, never 63). A client mask
// is a 64-bit cell holding the mask in one of three storage forms, chosen per object type:
//   separate  the cell points to an array of (ifs_max_clients + 1) / 64 words (the default);
//   inline    the cell is the mask (types whose bit is set in rts_ifstate_alloc_registry);
//             slots 0-63 only;
//   shared    the cell points to a reference-counted shared_bitvector node holding the bits
//             (every type, while rts_shared_bitvector_ifstate_infra is set).
// Slot n lives in word n / 64 at bit n % 64 (bit 0 the least significant).
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/sys/malloc.h"
#include "sys/sys/sx.h"

namespace torva {

struct shared_bitvector; // a shared client-mask node (lib/libifstate/shared_bitvector.h)
struct rts_ifstate;
struct rts_ifstate_client;

MALLOC_DECLARE(M_IFSTATE);

// ---------------------------------------------------------------------------------------------
// Limits and constants
// ---------------------------------------------------------------------------------------------

// Object types 0 .. 54 and client types 0 .. 3 after start-up.
inline constexpr uint32_t IFSTATE_NUM_TYPES = 55;
inline constexpr uint32_t IFSTATE_MAX_CLIENT_TYPES = 4;
// The most words a client mask can have: ifs_max_clients never exceeds 127.
inline constexpr uint32_t IFS_MAX_CLIENTS_LIMIT = 127;
inline constexpr uint32_t IFS_MASK_MAX_WORDS = (IFS_MAX_CLIENTS_LIMIT + 1) / 64;
// The slot no client is given.
inline constexpr uint32_t IFS_SKIPPED_SLOT = 63;
// The registry bit that selects the storage form of the reserved-slot mask.
inline constexpr uint32_t IFS_RESERVED_MASK_TYPE = 55;
// The default per-type allocation registry: routes (5) and next hops (6) keep inline masks.
inline constexpr uint64_t RTS_IFSTATE_DEFT_ALLOC_REGISTRY = 0x60;

// Client types.
enum : uint32_t {
    IFSTATE_CLIENT_USER_DAEMON = 0, // routing sockets
    IFSTATE_CLIENT_RE_PEER = 1,     // routing-engine peers (the backup among them)
    IFSTATE_CLIENT_PFE = 2,         // forwarding engines
    IFSTATE_CLIENT_PIC = 3,         // PICs
};

// Object types the library itself treats specially.
enum : uint8_t {
    IFSTATE_TYPE_RNH = 6,
    IFSTATE_TYPE_COMMIT_POINT = 26,
    IFSTATE_TYPE_COMMIT_PROPOSAL = 27,
    IFSTATE_TYPE_KSYNC = 35,
    IFSTATE_TYPE_NOTIFY = 52,
    IFSTATE_TYPE_MARKER = 53,
};

// Operation index (into rts_ifs_op_mask).
enum : int { IFS_OP_ADD = 0, IFS_OP_CHANGE = 1, IFS_OP_DELETE = 2, IFS_OP_COUNT = 3 };

// Message operations (what a client is told): 0 nothing, 1 add, 2 change, 3 delete.
enum : int { RTM_IFS_NONE = 0, RTM_IFS_ADD = 1, RTM_IFS_CHANGE = 2, RTM_IFS_DELETE = 3 };

// A client's operation set on a record.
enum : int { IFS_OPS_ADD = 0x1, IFS_OPS_CHANGE = 0x2, IFS_OPS_DELETE = 0x4 };

// Enqueue modes and enqueue choices.
enum : int { IFS_ENQ_TAIL = 0, IFS_ENQ_HEAD = 1, IFS_ENQ_AFTER = 2 };
// rts_ifstate_new's enqueue choice: 0 tail, 1 head, any other value leaves the record unqueued.
inline constexpr int IFS_ENQ_NONE = 2;

// rts_ifs_flags bits.
enum : uint16_t {
    RTS_IFSTATE_PRIVATE = 0x0001,       // private scope
    RTS_IFSTATE_SEEN = 0x0002,          // acknowledged by the backup routing engine
    RTS_IFSTATE_DELETED = 0x0004,       // the object's delete has been published
    RTS_IFSTATE_PFE_SEE_DEL = 0x0008,   // clients of type 2 see an add+delete as a delete
    RTS_IFSTATE_RELEASING = 0x0010,     // release in progress
    RTS_IFSTATE_PEER_SEE_DEL = 0x0020,  // clients of type 1 see an add+delete as a delete
    RTS_IFSTATE_CHASSIS_LOCAL = 0x0200, // chassis-local scope; the record's VKS id
    RTS_IFSTATE_DEP_CHECK = 0x0400,     // dependency check in progress
    RTS_IFSTATE_ID_PENDING_DEL = 0x0800,
    RTS_IFSTATE_ANCHORED = 0x1000,      // may be placed after an anchor; dependencies duplicated
    RTS_IFSTATE_REPOSITION = 0x2000,    // being repositioned behind an unconsumed object
    RTS_IFSTATE_REPOSITIONED = 0x4000,  // has been repositioned once
};

// Scopes (rts_ifstate_get_scope).
enum : int { IFS_SCOPE_GLOBAL = 0, IFS_SCOPE_PRIVATE = 1, IFS_SCOPE_CHASSIS_LOCAL = 2 };

// rts_ifcl_flags bits.
enum : uint32_t {
    IFCL_FLAG_ACK = 0x0002,          // acknowledgement mode
    IFCL_FLAG_SEE_DEL = 0x0004,      // acknowledgement mode; sees deletes of unconsumed adds
    IFCL_FLAG_SLAVE_ENQ1 = 0x0010,   // set on the backup's client when an object is enqueued
    IFCL_FLAG_SLAVE_ENQ2 = 0x0020,
    IFCL_FLAG_WAKEUP_PENDING = 0x0040, // asynchronous wake-up pending (set directly)
    IFCL_FLAG_WKUP_QUEUED = 0x0080,    // the socket is on the wakeup queue (Part of the wakeup daemon)
    IFCL_FLAG_VKS_FILTER = 0x0100,   // the client's VKS filter applies
    IFCL_FLAG_SEE_DEL2 = 0x0200,     // sees deletes of unconsumed adds
    IFCL_FLAG_RTSOCK_ACK = 0x0800,   // routing-socket client opened with acknowledgements
};
inline constexpr uint32_t IFCL_FLAG_MASK = 0x937;

// get_handle selectors.
enum : int {
    IFS_HANDLE_FLAGS = 0,      // per-type flag area
    IFS_HANDLE_SUBSTRUCT = 1,  // substructure list head
    IFS_HANDLE_ACK_MASK = 2,   // client acknowledgement mask
    IFS_HANDLE_LR = 3,         // pointer to the logical-router byte
};
inline constexpr uint8_t IFS_LR_NONE = 255;

// Reference-word layout.
inline constexpr uint32_t RTS_IFS_CHILD_REF_BITS = 20;
inline constexpr uint32_t RTS_IFS_CHILD_REF_MASK = (1u << RTS_IFS_CHILD_REF_BITS) - 1;
inline constexpr uint32_t RTS_IFS_CLIENT_REF_SHIFT = RTS_IFS_CHILD_REF_BITS;
inline constexpr uint32_t RTS_IFS_CLIENT_REF_MAX = (1u << (32 - RTS_IFS_CHILD_REF_BITS)) - 1;

inline constexpr uint32_t RTS_IFCL_NAME_LEN = 20;

// ---------------------------------------------------------------------------------------------
// Client masks
// ---------------------------------------------------------------------------------------------

// One client-mask cell; which member is live depends on the storage form of its type.
union ifs_mask_cell {
    uint64_t ifsm_bits;           // inline: the mask itself
    uint64_t *ifsm_words;         // separate: (ifs_max_clients + 1) / 64 words
    shared_bitvector *ifsm_node;  // shared: the node holding the bits
};
static_assert(sizeof(ifs_mask_cell) == 8);

enum class ifs_mask_form : uint8_t { separate, inline_bits, shared };

// The storage form of a type's masks (type 55: the reserved-slot mask).
ifs_mask_form ifs_type_mask_form(uint32_t type);
// Words in a full mask: (ifs_max_clients + 1) / 64.
uint32_t ifs_mask_words();

// Every operation takes the object type that selects the form. Slots are 0 .. 126.
// Creates an empty mask in the cell (shared: a reference on the all-zeros node). `how` is
// M_WAITOK or M_NOWAIT; 0 or ENOMEM (the cell then holds an empty separate/inline value that
// ifs_mask_release accepts).
int ifs_mask_create(ifs_mask_cell *cell, uint32_t type, int how);
// Drops the mask (shared: the reference; separate: the array) and zeroes the cell.
void ifs_mask_release(ifs_mask_cell *cell, uint32_t type);
// 1 when the slot's bit is set (an inline slot of 64 or above reads as 0).
int ifs_mask_test(const ifs_mask_cell *cell, uint32_t type, uint32_t slot);
// Sets the slot's bit: 0; EINVAL for an inline slot of 64 or above (nothing changes); ENOMEM when
// a shared node cannot be made (the cell keeps its old node).
int ifs_mask_set(ifs_mask_cell *cell, uint32_t type, uint32_t slot);
// Clears the slot's bit (inline slots of 64 or above: nothing). Clearing never allocates more
// than the node of the changed mask; a shared failure keeps the old node and returns ENOMEM.
int ifs_mask_clear(ifs_mask_cell *cell, uint32_t type, uint32_t slot);
// Clears every bit (shared: the cell moves to the all-zeros node).
void ifs_mask_clear_all(ifs_mask_cell *cell, uint32_t type);
// 1 when any bit is set.
int ifs_mask_any(const ifs_mask_cell *cell, uint32_t type);
// Reads the mask into IFS_MASK_MAX_WORDS words (words past the mask's size read as 0).
void ifs_mask_read(const ifs_mask_cell *cell, uint32_t type, uint64_t *words);
// Makes the mask equal to the given words in one step: 0; EINVAL when an inline mask would need a
// bit of slot 64 or above; ENOMEM when a shared node cannot be made (the cell keeps its node).
int ifs_mask_assign(ifs_mask_cell *cell, uint32_t type, const uint64_t *words);

// ---------------------------------------------------------------------------------------------
// The record
// ---------------------------------------------------------------------------------------------

// The identity handed to the type's methods (its address is the "info pointer").
struct rts_ifstate_ident {
    uint8_t rts_ifs_type;   // object type
    uint8_t rts_ifs_rtsid;  // the requesting routing socket's id (not interpreted here)
    uint16_t rts_ifs_flags; // RTS_IFSTATE_*
    uint32_t rts_ifs_pid;   // requester whose kernel-to-user acknowledgement is pending
    uint32_t ack_offset;    // offset of that acknowledgement in its acknowledgement memory
    uint32_t rts_ifs_spare; // for the object types
};

struct rts_ifstate {
    rts_ifstate *rts_ifs_next;  // next record, null at the tail
    rts_ifstate **rts_ifs_prev; // the previous record's rts_ifs_next (or &rts_ifstate_head);
                                // null while unlinked
    rts_ifstate **rts_ifs_ptr;  // the object's field that points at this record; null once the
                                // object has let go
    uint32_t rts_ifs_refs;      // child count (low 20 bits), client count (high 12 bits)
    ifs_mask_cell rts_ifs_op_mask[IFS_OP_COUNT]; // add, change, delete pending per client
    rts_ifstate_ident rts_ifs_ident;
    ifs_mask_cell rts_ifs_interested; // clients for which the record passed their filters
};

inline uint8_t rts_ifs_type(const rts_ifstate *ifs)
{
    return ifs->rts_ifs_ident.rts_ifs_type;
}
inline uint16_t &rts_ifs_flags(rts_ifstate *ifs)
{
    return ifs->rts_ifs_ident.rts_ifs_flags;
}
inline uint32_t rts_ifs_child_refcount(const rts_ifstate *ifs)
{
    return ifs->rts_ifs_refs & RTS_IFS_CHILD_REF_MASK;
}
inline uint32_t rts_ifs_client_refcount(const rts_ifstate *ifs)
{
    return ifs->rts_ifs_refs >> RTS_IFS_CLIENT_REF_SHIFT;
}
inline void rts_ifs_set_client_refcount(rts_ifstate *ifs, uint32_t n)
{
    ifs->rts_ifs_refs = (ifs->rts_ifs_refs & RTS_IFS_CHILD_REF_MASK) | (n << RTS_IFS_CLIENT_REF_SHIFT);
}
inline void rts_ifs_set_child_refcount(rts_ifstate *ifs, uint32_t n)
{
    ifs->rts_ifs_refs = (ifs->rts_ifs_refs & ~RTS_IFS_CHILD_REF_MASK) | (n & RTS_IFS_CHILD_REF_MASK);
}

// The per-type flag area (get_handle selector 0): the union of every flag bit raised on the
// object, then nflags client masks. Object types embed rts_ifstate_flag_area<N>.
struct rts_ifstate_flag_hdr {
    uint32_t rifs_flag_union;
    uint32_t rifs_pad;
};
template <unsigned N> struct rts_ifstate_flag_area {
    rts_ifstate_flag_hdr hdr;
    ifs_mask_cell masks[N];
};
// Flag mask k of an area.
inline ifs_mask_cell *ifs_flag_mask(void *area, uint32_t k)
{
    return reinterpret_cast<ifs_mask_cell *>(static_cast<char *>(area) + sizeof(rts_ifstate_flag_hdr)) + k;
}
inline uint32_t &ifs_flag_union(void *area)
{
    return static_cast<rts_ifstate_flag_hdr *>(area)->rifs_flag_union;
}

// A substructure node (owned by the object's code, listed through get_handle selector 1).
struct rts_ifstate_substruct;
using rts_subs_op_done_fn = void (*)(rts_ifstate_substruct *node, int op, int forced);
struct rts_ifstate_substruct {
    rts_ifstate_substruct *rts_subs_next;
    rts_ifstate_substruct **rts_subs_prev; // null while not listed
    ifs_mask_cell rts_subs_mask[IFS_OP_COUNT];
    uint8_t rts_subs_masks_made;           // the three masks exist
    uint8_t rts_subs_kind;
    uint8_t rts_subs_keep;                 // keep-on-release option
    uint32_t rts_subs_present;             // non-zero while the sub-entry exists
    rts_subs_op_done_fn rts_subs_op_done;  // or null
};
// The list head (selector 1): first node, address of the last node's next field.
struct rts_ifstate_substruct_head {
    rts_ifstate_substruct *first;
    rts_ifstate_substruct **last;
};
inline void rts_ifstate_substruct_head_init(rts_ifstate_substruct_head *h)
{
    h->first = nullptr;
    h->last = &h->first;
}

// ---------------------------------------------------------------------------------------------
// Method vectors
// ---------------------------------------------------------------------------------------------

struct rts_ifstate_methods {
    // Builds and queues the message of operation op (1 add, 2 change, 3 delete) for one client.
    int (*asyncmsg)(int op, rts_ifstate_ident *info, rts_ifstate_client **owner, rts_ifstate **ptr);
    // A record the client must consume before this one, or null.
    rts_ifstate *(*get_parent)(rts_ifstate_client *client, rts_ifstate **ptr);
    // The record of the enclosing object, or null.
    rts_ifstate *(*get_suppress)(rts_ifstate_ident *info);
    // Frees the record and its object block (null: the library frees the record from M_IFSTATE).
    void (*ifstate_free)(rts_ifstate *ifs);
    // Length of the object's trace summary; writes it when buf is not null.
    uint32_t (*ifstate_info)(rts_ifstate **ptr, rts_ifstate_ident *info, char *buf, rts_ifstate *ifs);
    // Adjusts what a replaying client sees (op 1 add, 3 delete).
    void (*retrospect)(int op, rts_ifstate **ptr, rts_ifstate_ident *info);
    // The area of a selector (IFS_HANDLE_*), or null.
    void *(*get_handle)(rts_ifstate *ifs, int selector);
    // Formats the object into buf (len bytes) for the log; detailed as asked.
    void (*log)(rts_ifstate *ifs, const char *tag, char *buf, uint32_t len, int detailed);
    // The filterable view of the object for routing-socket filters; *objtype receives its type.
    void *(*filter_object)(rts_ifstate *ifs, int *objtype);
};

struct rts_ifstate_client_methods {
    int (*ifcl_wakeup)(rts_ifstate_client **owner);
    void (*ifcl_open)(rts_ifstate_client **owner, uint64_t *interests);
    void (*ifcl_close)(rts_ifstate_client **owner);
};

// One registry entry per object type (16 bytes on the target).
struct rts_ifstate_registry_entry {
    const rts_ifstate_methods *methods; // null: not registered
    uint8_t nflags;                     // number of per-type flag masks
    ifs_mask_cell clients;              // clients whose interest set holds the type
};

// ---------------------------------------------------------------------------------------------
// The client
// ---------------------------------------------------------------------------------------------

struct rts_ifstate_client {
    rts_ifstate_client *rts_ifcl_next;    // list of open clients (newest first)
    rts_ifstate_client **rts_ifcl_prevp;
    rts_ifstate_client **rts_ifcl_owner;  // the owner's field holding this client
    uint32_t rts_ifcl_num;                // slot
    rts_ifstate *rts_ifcl_position;       // next record to look at; null at the tail
    uint8_t rts_ifcl_suppress_del;
    uint8_t rts_ifcl_resync;
    uint32_t rts_ifcl_type;
    uint64_t rts_ifcl_interests;          // bit t: object type t
    char rts_ifcl_name[RTS_IFCL_NAME_LEN];
    uint32_t rts_ifcl_flags;
    uint32_t rts_ifcl_pos_count;
    uint32_t rts_ifcl_states_last_count;
    uint16_t rts_ifcl_vksid;              // 0xffff: all
    rts_ifstate *rts_ifcl_walk_curr;
    rts_ifstate *rts_ifcl_walk_next;
    rts_ifstate *rts_ifcl_walk_start;
    sx rts_ifcl_walk_lock;                // "ifstate walk sx lock"
    rts_ifstate_client *rts_ifcl_grp_next;
    rts_ifstate_client **rts_ifcl_grp_prevp;
    uint32_t rts_ifcl_group;
    // Owned by the acknowledgement and commit code; the library only zeroes them.
    void *rts_ifcl_cp;
    void *rts_ifcl_cp_slave;
    uint32_t rts_ifcl_ack_state;
};

// ---------------------------------------------------------------------------------------------
// Global state
// ---------------------------------------------------------------------------------------------

struct rts_ifs_stats_t {
    uint32_t with_obj;          // records with an object
    uint32_t without_obj;       // records without an object
    uint32_t *with_obj_type;    // per type
    uint32_t *without_obj_type; // per type
    uint32_t rt_substruct[4];   // route-substructure counters kept by the route code
    uint16_t commit_count;      // type 26-27 records
    uint16_t marker_count;      // type 53 (markers enabled only)
    uint16_t notify_count;      // type 52
    uint32_t reposition_enq;    // repositioning enqueues
};
struct rts_ifs_rep_stats_t {
    uint32_t max_loop_ticks;
    uint64_t max_repositions;
};

extern int ifs_max_clients;                    // 127
extern int tvq_chassis_max_ifstate_clients;    // "hw.product.ifs_max_clients"
extern uint64_t rts_ifstate_alloc_registry;    // "net.kern_alloc_registry"
extern uint64_t ifs_env_alloc_registry;        // prepared from the environment
extern const uint64_t rts_ifstate_deft_alloc_registry;
extern int rts_shared_bitvector_ifstate_infra; // shared form on
extern uint32_t ifstate_num_types;
extern uint32_t ifstate_max_client_types;
extern uint32_t ifstate_all_clients_mask;
extern rts_ifstate_registry_entry *rts_ifstate_registry;
extern rts_ifstate_client_methods const **client_methods;
extern rts_ifstate *rts_ifstate_head;
extern rts_ifstate **rts_ifstate_tail;
extern rts_ifstate_client *rts_ifs_client_head;
extern rts_ifstate_client **rts_ifs_client_grp_head;
extern uint64_t rts_ifs_grp_interests;
extern ifs_mask_cell rts_clients_reserved;
extern uint32_t rtsock_ifstates_count;
extern uint32_t ifstate_clients_count;
extern uint32_t rts_ifstate_walk_inprogress;
extern int rts_ifstate_dump_in_progress;
extern int rts_ifs_all_clients_opt;
extern int rts_ifs_client_ack_enabled;          // 1
extern int rts_ifs_client_async_wakeup;
extern int ifs_client_full_tst_enabled;
extern int ifs_reposition_enabled;              // "net.ifs_reposition_enabled", 1
extern int rts_ifstate_trace_enabled;           // "net.rts_ifstate_trace_enable"
extern int slave_sync_upd_stats;                // "net.pfe.slave_sync_upd_stats"
extern rts_ifs_stats_t rts_ifs_stats;
extern rts_ifs_rep_stats_t rts_ifs_rep_stats;

// The number of groups besides the default one: ceil(ifs_max_clients / 4); the default group's
// number.
uint32_t rts_ifs_num_groups();

// ---------------------------------------------------------------------------------------------
// Records, clients and registration
// ---------------------------------------------------------------------------------------------

void rts_ifstate_init(uint32_t ntypes, uint32_t nclient_types);
int rts_ifstate_register(uint8_t type, const rts_ifstate_methods *methods, uint8_t nflags);
void rts_ifstate_client_type_register(uint32_t type, const rts_ifstate_client_methods *methods);
int rts_ifstate_client_wakeup(rts_ifstate_client *client);
void rts_ifstate_client_update_flags(rts_ifstate_client *client, uint32_t enable, uint32_t disable);
void rts_ifstate_client_suppress_del(rts_ifstate_client *client, uint8_t on);
bool rts_ifstate_is_private(const rts_ifstate *ifs);
bool rts_ifstate_is_chassis_local(const rts_ifstate *ifs);
int rts_ifstate_get_scope(uint16_t flags);
bool rts_ifstate_vks_interesting(uint16_t vksid, const rts_ifstate_client *client);
// The record's VKS id: 1 with flag 0x0200, else 0.
inline uint16_t rts_ifstate_vksid(const rts_ifstate *ifs)
{
    return (ifs->rts_ifs_ident.rts_ifs_flags & RTS_IFSTATE_CHASSIS_LOCAL) != 0 ? 1 : 0;
}
uint32_t rts_ifstate_info(rts_ifstate *ifs, char *buf);
int rts_ifstate_asyncmsg(uint32_t ignored, rts_ifstate *ifs, rts_ifstate_client *client);
// The methods of a type, or null (also for a type out of range).
const rts_ifstate_methods *rts_ifstate_type_methods(uint32_t type);
// The type's get_handle area; stops the system when the type has no get_handle.
void *rts_ifs_get_handle(rts_ifstate *ifs, int selector);

// ---------------------------------------------------------------------------------------------
// Publishing
// ---------------------------------------------------------------------------------------------

// Creating a record. Each returns the parent slot; null when the record's masks (operation,
// interested and per-type flag masks) or the nodes of its add could not be had without waiting in
// a caller that may not sleep: the object's parent slot then stays empty and nothing is queued.
rts_ifstate **rts_ifstate_new(rts_ifstate *ifs, uint8_t type, rts_ifstate **parent,
                              rts_ifstate_ident **info, uint16_t flags, int enqueue);
rts_ifstate **rts_ifstate_new_with_client_mask(rts_ifstate *ifs, uint8_t type, rts_ifstate **parent,
                                               rts_ifstate_ident **info, uint16_t flags, int enqueue,
                                               uint32_t client_types);
rts_ifstate **rts_ifstate_selective_add_with_mode(rts_ifstate *ifs, uint8_t type, rts_ifstate **parent,
                                                  rts_ifstate_ident **info, uint32_t client_types,
                                                  uint8_t is_new, uint16_t flags, int enqueue);

int rts_ifstate_enqueue(rts_ifstate *ifs, int op, int mode, rts_ifstate **anchor);
int rts_ifstate_chg(rts_ifstate *ifs, rts_ifstate_ident **info, uint32_t type_flags);
int rts_ifstate_selective_chg_int(rts_ifstate *ifs, rts_ifstate_ident **info, uint32_t client_types,
                                   uint32_t type_flags, uint8_t interest_type, int ack_request);
int rts_ifstate_selective_ack_request(rts_ifstate *ifs, rts_ifstate_ident **info,
                                       uint32_t client_types);
rts_ifstate *rts_ifstate_selective_del(rts_ifstate *ifs, uint32_t client_types, uint8_t detach);
rts_ifstate **rts_ifstate_replace_parent(rts_ifstate *ifs, rts_ifstate **new_parent);

// Releases the record's masks: the three operation masks, the interested mask and the per-type
// flag masks that rts_ifstate_new made in the object's flag area (the release path calls it).
void rts_ifstate_release_masks(rts_ifstate *ifs);

// The enqueue, change and acknowledgement-request calls return 0, or ENOMEM when the masks of the
// pass could not be had without waiting in a caller that may not sleep (the record is then left
// where it was, its masks unchanged). A delete that cannot be published returns the record
// unchanged.
// Chain primitives. The anchor is the address of a record's rts_ifs_next or of rts_ifstate_head.
int rts_ifstate_selective_enqueue_int(rts_ifstate *ifs, int op, uint32_t client_types,
                                       uint8_t interest_type, int mode, rts_ifstate **anchor,
                                       int ack_request);
void rts_ifstate_enqueue_at_tail(rts_ifstate *ifs);
void rts_ifstate_enqueue_after(rts_ifstate *ifs, rts_ifstate **anchor);
void rts_ifstate_dequeue(rts_ifstate *ifs);
void rts_ifstate_delink(rts_ifstate *ifs);
void rts_ifstate_update_stats(rts_ifstate *ifs, uint8_t up);

// Substructures.
using rts_subs_update_fn = int (*)(void *arg, rts_ifstate_substruct *node, int op);
using rts_subs_walk_fn = int (*)(rts_ifstate_client *client, rts_ifstate_substruct *node, int op);
int rts_ifstate_substruct_request(rts_ifstate *ifs, rts_ifstate_substruct *node, int op);
int rts_ifstate_substruct_replace_parent(rts_ifstate *old_ifs, rts_ifstate_substruct *node,
                                         rts_ifstate *new_ifs);
int rts_ifstate_substruct_update(rts_ifstate_client *client, void *arg, rts_ifstate *ifs, uint8_t kind,
                                 rts_subs_update_fn update);
int rts_ifstate_substruct_list_walk(rts_ifstate_client *client, rts_ifstate *ifs, uint8_t kind,
                                    rts_subs_walk_fn fn, uint8_t stop);
void rts_ifstate_substruct_release(rts_ifstate_substruct_head *head, uint8_t forced, uint8_t type);

// ---------------------------------------------------------------------------------------------
// Per-client marks, interest sets and per-type flags
// ---------------------------------------------------------------------------------------------

// Set/clear one operation mark: 0, or the error of ifs_mask_set/ifs_mask_clear.
int rts_ifstate_op_set(rts_ifstate *ifs, const rts_ifstate_client *client, int op);
int rts_ifstate_op_clear(rts_ifstate *ifs, const rts_ifstate_client *client, int op);
void rts_ifstate_clear_ops(rts_ifstate *ifs, const rts_ifstate_client *client);
void rts_ifstate_selective_clear_ops(rts_ifstate *ifs, uint32_t client_types);
int rts_ifstate_ops(rts_ifstate *ifs, const rts_ifstate_client *client);
int rts_ifsops_to_op(const ifs_mask_cell *op_masks, const rts_ifstate_client *client, uint32_t type);
int rts_ifstate_ops_per_client(rts_ifstate *ifs, int op, uint32_t slot);
int rts_ifstate_del_pending(rts_ifstate *ifs, const rts_ifstate_client *client);
int rts_ifstate_client_seen_add(rts_ifstate *ifs, const rts_ifstate_client *client);
int rts_ifstate_ops_overall(rts_ifstate *ifs, int op, uint32_t slot, uint32_t client_types);

uint32_t rts_ifstate_flags_get(const rts_ifstate_client *client, rts_ifstate *ifs);
void rts_ifstate_flags_unset_interesting(const rts_ifstate_client *client, rts_ifstate *ifs,
                                         uint32_t flag_set);
// 0, or ENOMEM when a shared node could not be made (marks already set stay).
int rts_ifstate_selective_flags_set_interesting(void *area, uint8_t nflags, uint32_t flag_set,
                                                uint8_t type, uint32_t client_types);
void rts_ifstate_selective_flags_unset_interesting(void *area, uint8_t nflags, uint32_t flag_set,
                                                   uint8_t type);
// The same marking for a record of another type than the interest: the flag masks are kept in the
// record type's form, the clients are those interested in interest_type.
int rts_ifstate_flags_mark_interested(void *area, uint8_t nflags, uint32_t flag_set,
                                      uint8_t interest_type, uint8_t record_type,
                                      uint32_t client_types);

// 0; EINVAL when a type kept inline would need the client's bit at slot 64 or above (nothing
// changes); ENOMEM when a shared node could not be made (nothing changes).
int rts_ifstate_set_interesting(rts_ifstate_client *client, uint64_t types);
void rts_ifstate_clear_interesting(rts_ifstate_client *client);
int rts_ifstate_del_interesting(rts_ifstate_client *client, uint64_t types);
// Fills out (IFS_MASK_MAX_WORDS words) with the clients interested in the type.
void rts_ifstate_interest_mask(uint8_t type, uint32_t client_types, uint64_t *out);

int rts_ifstate_copy_interesting(rts_ifstate *src, rts_ifstate *dst);
int rts_ifstate_copy_ifstate_ops(rts_ifstate *src, rts_ifstate *dst, uint32_t client_types, int op);
int rts_ifstate_copy_ops(const ifs_mask_cell *first, const ifs_mask_cell *second, rts_ifstate *ifs,
                         uint32_t client_types, uint32_t form_type);
void rts_ifstate_set_ack_expected_for_clients(rts_ifstate *ifs);

// Client iteration for a record: start with rts_ifstate_first_client; step with
// get_next_client_sel. The cursor state is kept in the iterator.
struct ifs_client_iter {
    rts_ifstate_client *client;
    uint32_t group;     // the group being walked
    uint8_t use_global; // walking the global list
};
rts_ifstate_client *rts_ifstate_first_client(rts_ifstate *ifs, ifs_client_iter *it);
rts_ifstate_client *get_next_client_sel(ifs_client_iter *it);

// ---------------------------------------------------------------------------------------------
// Consuming (lib/libifstate/rtsock_ifstate_consume.cc)
// ---------------------------------------------------------------------------------------------

rts_ifstate *rts_ifstate_chk_if_interesting(rts_ifstate_client *client, rts_ifstate *ifs, uint8_t add_only);
rts_ifstate *rts_ifstate_chk_if_interesting_recurse(rts_ifstate_client *client, rts_ifstate *ifs,
                                                    uint8_t add_only);
rts_ifstate *rts_ifstate_chk_if_interesting_no_recurse(rts_ifstate_client *client, rts_ifstate *ifs,
                                                       uint8_t add_only);
rts_ifstate *rts_ifstate_chk_if_interesting_int(rts_ifstate_client *client, rts_ifstate *ifs, int mode);
rts_ifstate *rts_ifstate_get_next(rts_ifstate_client *client);
void rts_ifstate_advance_client(rts_ifstate_client *client);
rts_ifstate *rts_ifstate_nudge_client(rts_ifstate_client *client, uint32_t acknowledge);
void rts_ifstate_dispose(rts_ifstate *ifs, rts_ifstate_client *client);
void rts_ifstate_increment_client_refcount(rts_ifstate *ifs);
rts_ifstate *rts_ifstate_decrement_client_refcount(rts_ifstate *ifs);
rts_ifstate *rts_ifstate_try_release(rts_ifstate *ifs);
rts_ifstate *rts_ifstate_free(rts_ifstate *ifs);
void rts_ifstate_walk_init(rts_ifstate_client *client, rts_ifstate *start);
rts_ifstate *rts_ifstate_walk_get_next(rts_ifstate_client *client);
void rts_ifstate_walk_done(rts_ifstate_client *client);

// ---------------------------------------------------------------------------------------------
// Clients: open, close, groups, replay, storage conversion (lib/libifstate/rtsock_ifstate_client.cc)
// ---------------------------------------------------------------------------------------------

int rts_ifstate_client_open(rts_ifstate_client **owner, uint32_t type, uint64_t interests,
                            uint8_t suppress_del, uint8_t resync, uint8_t acks, uint8_t inline_limit,
                            const char *name, uint16_t vksid);
void rts_ifstate_client_close(rts_ifstate_client *client);
int rts_ifstate_client_set_group(rts_ifstate_client *client, uint32_t group);
void rts_ifstate_retrospective(rts_ifstate *start, rts_ifstate *stop, rts_ifstate_client *client,
                               uint8_t include_deleted);
int rtsock_get_slave_client_num(uint32_t *slot);
int rts_ifstate_fixup(int new_max_clients, int new_peer_listeners, int mode, uint32_t ignored);

// ---------------------------------------------------------------------------------------------
// Client checks and acknowledgement expectations (sys/netrtsock)
// ---------------------------------------------------------------------------------------------

// Non-zero when the client may see the record (op: the message operation).
int rts_ifstate_op_ok(rts_ifstate_client *client, rts_ifstate *ifs, int op);
void rts_ifstate_set_ack_expected(rts_ifstate *ifs, rts_ifstate_client *client, int verbose);
void rts_ifstate_clear_client_ack_mask(rts_ifstate *ifs, rts_ifstate_client *client);

} // namespace torva
