// A machine with the ifstate chain set up, for the tests of consumption, clients and client
// checks: test object types in free type slots (54, 50, 48 and the inline-form type 5), clients
// of every client type with their own wake-up counts, and helpers that publish through the
// chain's own calls. Objects are numbered; the order in which records are freed is kept.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "lib/libifstate/rtsock_ifstate.h"
#include "lib/libifstate/shared_bitvector.h"
#include "sys/mips/platform/tvkvqnle/tvkvqnle_caps.h"
#include "sys/netpfe/pfe_peer.h"
#include "sys/sys/msgbuf.h"
#include "sys/sys/mutex.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace ifstest {

using namespace torva;

// The three storage forms of the test types' masks.
enum class form { separate, inline_bits, shared };
inline const char *form_name(form f)
{
    return f == form::separate ? "separate" : f == form::inline_bits ? "inline" : "shared";
}

// Object types the tests register.
constexpr uint8_t T_A = 54;     // the main test type
constexpr uint8_t T_B = 50;     // a second type (a client may want one and not the other)
constexpr uint8_t T_NH = 6;     // next hops (acknowledgement processing)
constexpr uint8_t T_KSYNC = 35; // kernel sync (replay marks it regardless of interest)

struct test_obj {
    rts_ifstate ifs;           // the record, first in the block
    rts_ifstate *rec = nullptr; // the object's field pointing at its record
    int id = 0;
    rts_ifstate_substruct_head subs{};
    rts_ifstate_flag_area<2> flags{};
    ifs_mask_cell acks{};
    uint8_t lr = IFS_LR_NONE;
    test_obj *enclosing = nullptr; // get_suppress
    test_obj *depends = nullptr;   // get_parent: consumed first
    bool has_acks = true;
};

struct env {
    std::map<rts_ifstate *, int> ids;    // live records
    std::vector<int> freed;              // ids, in the order freed
    std::vector<std::pair<int, int>> retrospects; // (id, op)
    std::function<void(rts_ifstate_substruct *, int, int)> on_op_done;
    std::map<rts_ifstate_client **, int> wakeups;
    std::function<void()> on_ack_handle; // runs whenever a record's acknowledgement mask is asked
};
inline env *E = nullptr;

inline test_obj *obj_of(rts_ifstate *ifs)
{
    return reinterpret_cast<test_obj *>(ifs);
}
inline test_obj *obj_of_slot(rts_ifstate **ptr)
{
    return reinterpret_cast<test_obj *>(reinterpret_cast<char *>(ptr) - offsetof(test_obj, rec));
}
inline test_obj *obj_of_info(rts_ifstate_ident *info)
{
    return reinterpret_cast<test_obj *>(reinterpret_cast<char *>(info) - offsetof(rts_ifstate, rts_ifs_ident));
}

inline rts_ifstate *m_get_parent(rts_ifstate_client *client, rts_ifstate **ptr)
{
    test_obj *o = obj_of_slot(ptr);
    if (o->depends == nullptr) {
        return nullptr;
    }
    return rts_ifstate_chk_if_interesting(client, &o->depends->ifs, 0);
}
inline rts_ifstate *m_get_suppress(rts_ifstate_ident *info)
{
    test_obj *o = obj_of_info(info);
    return o->enclosing != nullptr ? &o->enclosing->ifs : nullptr;
}
inline void m_free(rts_ifstate *ifs)
{
    test_obj *o = obj_of(ifs);
    E->freed.push_back(o->id);
    E->ids.erase(ifs);
    ifs_mask_release(&o->acks, rts_ifs_type(ifs));
    o->~test_obj();
    free(o, M_TEMP);
}
inline void m_retrospect(int op, rts_ifstate **, rts_ifstate_ident *info)
{
    E->retrospects.emplace_back(obj_of_info(info)->id, op);
}
inline void *m_get_handle(rts_ifstate *ifs, int selector)
{
    test_obj *o = obj_of(ifs);
    switch (selector) {
    case IFS_HANDLE_FLAGS:
        return &o->flags;
    case IFS_HANDLE_SUBSTRUCT:
        return &o->subs;
    case IFS_HANDLE_ACK_MASK:
        if (E->on_ack_handle) {
            E->on_ack_handle();
        }
        return o->has_acks ? &o->acks : nullptr;
    case IFS_HANDLE_LR:
        return &o->lr;
    default:
        return nullptr;
    }
}
inline constexpr rts_ifstate_methods test_methods = {
    nullptr, m_get_parent, m_get_suppress, m_free, nullptr, m_retrospect, m_get_handle, nullptr, nullptr,
};

inline int c_wakeup(rts_ifstate_client **owner)
{
    E->wakeups[owner]++;
    return 0;
}
inline void c_open(rts_ifstate_client **, uint64_t *) {}
inline void c_close(rts_ifstate_client **) {}
inline constexpr rts_ifstate_client_methods test_client_methods = {c_wakeup, c_open, c_close};

inline form current_form = form::separate;

// A fresh chain (what an earlier one held is left behind): the settings of the current form,
// the client types and the test types registered, the counters zeroed.
inline void reset()
{
    static env e;
    e = env{};
    E = &e;
    rts_ifstate_alloc_registry = RTS_IFSTATE_DEFT_ALLOC_REGISTRY;
    rts_shared_bitvector_ifstate_infra = 0;
    ifs_max_clients = 127;
    if (current_form == form::inline_bits) {
        rts_ifstate_alloc_registry |= (1ull << T_A) | (1ull << T_B);
    } else if (current_form == form::shared) {
        ASSERT_EQ(shared_bitvector_infra_init(), 0);
        rts_shared_bitvector_ifstate_infra = 1;
    }
    ifs_reposition_enabled = 1;
    ifs_client_full_tst_enabled = 0;
    rts_ifstate_trace_enabled = 0;
    ifstate_clients_count = 0;
    rtsock_ifstates_count = 0;
    rts_ifstate_walk_inprogress = 0;
    rts_ifs_grp_interests = 0;
    rts_ifstate_init(IFSTATE_NUM_TYPES, IFSTATE_MAX_CLIENT_TYPES);
    for (uint32_t t = 0; t < IFSTATE_MAX_CLIENT_TYPES; t++) {
        rts_ifstate_client_type_register(t, &test_client_methods);
    }
    for (uint8_t t : {T_A, T_B, T_NH, T_KSYNC}) {
        EXPECT_EQ(rts_ifstate_register(t, &test_methods, 2), 0);
    }
}

// Boots a machine, sets up the chain with the test types' masks in the given form, then runs
// body under Giant. A test process boots once: rows of a table call reset() between them.
inline void run(form f, const std::function<void()> &body, unsigned ncpus = 1)
{
    schedtest::run(ncpus, [&] {
        malloc_init(M_IFSTATE);
        malloc_init(M_SHARED_BITVECTOR);
        malloc_init(M_TEMP);
        configured_log_level = 7;
        current_form = f;
        mtx_lock(&Giant);
        reset();
        body();
        mtx_unlock(&Giant);
        E = nullptr;
    });
}

// A new object of the type, its record added for every client type (enqueue choice 0: at the
// tail), or left out of the chain (choice 2).
inline test_obj *add(int id, uint8_t type = T_A, uint16_t flags = 0, int enqueue = 0)
{
    auto *o = new (malloc(sizeof(test_obj), M_TEMP, M_WAITOK | M_ZERO)) test_obj;
    o->id = id;
    rts_ifstate_substruct_head_init(&o->subs);
    ifs_mask_create(&o->acks, type, M_WAITOK);
    E->ids[&o->ifs] = id;
    rts_ifstate_new(&o->ifs, type, &o->rec, nullptr, flags, enqueue);
    return o;
}
inline void change(test_obj *o)
{
    rts_ifstate_chg(o->rec, nullptr, 0);
}
// The object's delete, the object letting go of its record: true when the record was freed at
// once.
inline bool remove(test_obj *o, uint32_t client_types = 0xf)
{
    return rts_ifstate_selective_del(o->rec != nullptr ? o->rec : &o->ifs, client_types, 1) == nullptr;
}

inline bool is_freed(int id)
{
    for (int f : E->freed) {
        if (f == id) {
            return true;
        }
    }
    return false;
}

// A client of the given type; its owner field is `owner`.
inline rts_ifstate_client *open(rts_ifstate_client **owner, uint64_t interests, uint32_t type = 2,
                                uint8_t resync = 0, uint8_t suppress_del = 0, uint8_t acks = 0,
                                uint16_t vksid = 0xffff)
{
    EXPECT_EQ(rts_ifstate_client_open(owner, type, interests, suppress_del, resync, acks, 0, "test", vksid), 0);
    return *owner;
}

inline uint64_t bit(uint8_t type)
{
    return 1ull << type;
}

// What the client reads, record by record: (id, message operation), each disposed of after it
// is read, until the client has nothing left.
inline std::vector<std::pair<int, int>> consume(rts_ifstate_client *c, int limit = 1000)
{
    std::vector<std::pair<int, int>> seen;
    for (int i = 0; i < limit; i++) {
        rts_ifstate *r = rts_ifstate_get_next(c);
        if (r == nullptr) {
            break;
        }
        seen.emplace_back(E->ids.count(r) != 0 ? E->ids[r] : -1, rts_ifsops_to_op(r->rts_ifs_op_mask, c, rts_ifs_type(r)));
        rts_ifstate_dispose(r, c);
    }
    return seen;
}

// The ids of the records in the chain, head first.
inline std::vector<int> chain_ids()
{
    std::vector<int> ids;
    for (rts_ifstate *r = rts_ifstate_head; r != nullptr; r = r->rts_ifs_next) {
        ids.push_back(E->ids.count(r) != 0 ? E->ids[r] : -1);
    }
    return ids;
}

using seq = std::vector<std::pair<int, int>>;

} // namespace ifstest
