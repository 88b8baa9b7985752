// A booted machine with the ifstate chain started in one mask form, fake object types registered
// in free type slots, and clients placed directly in the client lists.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/libifstate/rtsock_ifstate.h"
#include "lib/libifstate/shared_bitvector.h"
#include "sys/mips/platform/tvkvqnle/tvkvqnle_caps.h"
#include "sys/netpfe/pfe_peer.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/sx.h"
#include "tests/sys/vm/vm_test_util.h"

namespace chaintest {

using namespace torva;

enum class form { separate, inline_bits, shared };

inline const char *form_name(form f)
{
    switch (f) {
    case form::separate:
        return "separate";
    case form::inline_bits:
        return "inline";
    case form::shared:
        return "shared";
    }
    return "?";
}

// The fake object types: 54 (plain), 50 (with four flag masks, substructures and a logical
// router), 48 (a child whose enclosing object is a type-50 object).
inline constexpr uint8_t T_PLAIN = 54;
inline constexpr uint8_t T_RICH = 50;
inline constexpr uint8_t T_CHILD = 48;

// The block an object owns: its record first.
struct block {
    rts_ifstate ifs;
    rts_ifstate_flag_area<4> flags;
    rts_ifstate_substruct_head subs;
    uint8_t lr;
    rts_ifstate *outer;  // the enclosing object's record (type 48)
    rts_ifstate *parent; // a record the client must see first (get_parent), or null
    int id;
};

// Freed records by id, in order, and the messages built.
inline std::vector<int> freed;
struct message {
    int op;
    int id;
    uint32_t client_slot;
};
inline std::vector<message> messages;

inline block *block_of(rts_ifstate *ifs)
{
    return reinterpret_cast<block *>(ifs);
}
inline block *block_of_info(rts_ifstate_ident *info)
{
    return reinterpret_cast<block *>(reinterpret_cast<char *>(info) - offsetof(rts_ifstate, rts_ifs_ident));
}

inline int fake_asyncmsg(int op, rts_ifstate_ident *info, rts_ifstate_client **owner, rts_ifstate **)
{
    messages.push_back({op, block_of_info(info)->id, (*owner)->rts_ifcl_num});
    return 0;
}
inline rts_ifstate *fake_get_parent(rts_ifstate_client *, rts_ifstate **ptr)
{
    return block_of(*ptr)->parent;
}
inline rts_ifstate *fake_get_suppress(rts_ifstate_ident *info)
{
    return block_of_info(info)->outer;
}
inline void fake_free(rts_ifstate *ifs)
{
    freed.push_back(block_of(ifs)->id);
    free(ifs, M_IFSTATE);
}
inline uint32_t fake_info(rts_ifstate **, rts_ifstate_ident *info, char *buf, rts_ifstate *)
{
    std::string s = "obj " + std::to_string(block_of_info(info)->id);
    if (buf != nullptr) {
        s.copy(buf, s.size());
    }
    return static_cast<uint32_t>(s.size());
}
inline void *fake_get_handle(rts_ifstate *ifs, int selector)
{
    block *b = block_of(ifs);
    switch (selector) {
    case IFS_HANDLE_FLAGS:
        return &b->flags;
    case IFS_HANDLE_SUBSTRUCT:
        return &b->subs;
    case IFS_HANDLE_LR:
        return &b->lr;
    default:
        return nullptr;
    }
}

inline const rts_ifstate_methods plain_methods = {fake_asyncmsg, nullptr, nullptr, fake_free, fake_info,
                                                  nullptr,       nullptr, nullptr, nullptr};
inline const rts_ifstate_methods rich_methods = {fake_asyncmsg, fake_get_parent, nullptr, fake_free, fake_info,
                                                 nullptr,       fake_get_handle, nullptr, nullptr};
inline const rts_ifstate_methods child_methods = {fake_asyncmsg, nullptr, fake_get_suppress, fake_free, fake_info,
                                                  nullptr,       fake_get_handle, nullptr, nullptr};

// Routing-socket clients' owners count their wake-ups.
struct socket_owner {
    rts_ifstate_client *client;
    int wakeups;
};
inline int socket_wakeup(rts_ifstate_client **owner)
{
    reinterpret_cast<socket_owner *>(owner)->wakeups++;
    return 0;
}
inline void socket_open(rts_ifstate_client **, uint64_t *) {}
inline void socket_close(rts_ifstate_client **) {}
inline const rts_ifstate_client_methods socket_methods = {socket_wakeup, socket_open, socket_close};

// One client placed in the lists: its owner is a forwarding peer (types 1-3) or a socket (0).
struct test_client {
    pfe_peer peer{};
    socket_owner sock{};
    rts_ifstate_client *c = nullptr;

    int wakeups() const { return c->rts_ifcl_type == 0 ? sock.wakeups : static_cast<int>(peer.pp_wakeups); }
};

struct chain {
    form f = form::separate;
    std::vector<std::unique_ptr<test_client>> clients;
    int next_id = 1;

    // The client of slot `slot`, type `type`, wanting `interests`.
    rts_ifstate_client *open(uint32_t slot, uint32_t type, uint64_t interests, uint32_t flags = 0)
    {
        auto tc = std::make_unique<test_client>();
        auto *c = static_cast<rts_ifstate_client *>(malloc(sizeof(rts_ifstate_client), M_IFSTATE, M_WAITOK | M_ZERO));
        c->rts_ifcl_num = slot;
        c->rts_ifcl_type = type;
        c->rts_ifcl_flags = flags;
        c->rts_ifcl_vksid = 0xffff;
        c->rts_ifcl_group = rts_ifs_num_groups();
        sx_init(&c->rts_ifcl_walk_lock, "ifstate walk sx lock");
        if (type == 0) {
            tc->sock.client = c;
            c->rts_ifcl_owner = &tc->sock.client;
        } else {
            tc->peer.pp_ifs_client = c;
            c->rts_ifcl_owner = &tc->peer.pp_ifs_client;
        }
        c->rts_ifcl_next = rts_ifs_client_head;
        if (rts_ifs_client_head != nullptr) {
            rts_ifs_client_head->rts_ifcl_prevp = &c->rts_ifcl_next;
        }
        rts_ifs_client_head = c;
        c->rts_ifcl_prevp = &rts_ifs_client_head;
        rts_ifstate_client **g = &rts_ifs_client_grp_head[c->rts_ifcl_group];
        c->rts_ifcl_grp_next = *g;
        if (*g != nullptr) {
            (*g)->rts_ifcl_grp_prevp = &c->rts_ifcl_grp_next;
        }
        *g = c;
        c->rts_ifcl_grp_prevp = g;
        ifs_mask_set(&rts_clients_reserved, IFS_RESERVED_MASK_TYPE, slot);
        ifstate_clients_count++;
        EXPECT_EQ(rts_ifstate_set_interesting(c, interests), 0);
        tc->c = c;
        clients.push_back(std::move(tc));
        return c;
    }

    test_client &of(const rts_ifstate_client *c)
    {
        for (auto &tc : clients) {
            if (tc->c == c) {
                return *tc;
            }
        }
        ADD_FAILURE() << "no such client";
        return *clients.front();
    }

    // A new object block of a type (its record not yet published).
    block *object(uint8_t type)
    {
        auto *b = static_cast<block *>(malloc(sizeof(block), M_IFSTATE, M_WAITOK | M_ZERO));
        b->id = next_id++;
        b->lr = IFS_LR_NONE;
        return b;
    }

    // The parent slot an object keeps for its record.
    std::vector<std::unique_ptr<rts_ifstate *>> slots;
    rts_ifstate **slot()
    {
        slots.push_back(std::make_unique<rts_ifstate *>(nullptr));
        return slots.back().get();
    }

    // Adds an object of the type at the tail for all client types.
    block *add(uint8_t type, uint16_t flags = 0, uint32_t client_types = 0xf)
    {
        block *b = object(type);
        rts_ifstate **s = slot();
        EXPECT_EQ(rts_ifstate_new_with_client_mask(&b->ifs, type, s, nullptr, flags, IFS_ENQ_TAIL, client_types), s);
        return b;
    }
};

// The mask form's settings, before the chain starts.
inline void set_form(form f)
{
    rts_ifstate_alloc_registry = RTS_IFSTATE_DEFT_ALLOC_REGISTRY;
    rts_shared_bitvector_ifstate_infra = 0;
    if (f == form::inline_bits) {
        rts_ifstate_alloc_registry |= (uint64_t{1} << T_PLAIN) | (uint64_t{1} << T_RICH) | (uint64_t{1} << T_CHILD);
    } else if (f == form::shared) {
        rts_shared_bitvector_ifstate_infra = 1;
        ASSERT_EQ(shared_bitvector_infra_init(), 0);
    }
}

// Runs body on a booted machine with Giant held and the chain started in form f.
inline void with_chain(form f, const std::function<void(chain &)> &body)
{
    vmtest::run_booted(1, [&] {
        mutex_init();
        set_form(f);
        rts_ifstate_init(IFSTATE_NUM_TYPES, IFSTATE_MAX_CLIENT_TYPES);
        rts_ifstate_client_type_register(0, &socket_methods);
        for (uint32_t t = 1; t < 4; t++) {
            rts_ifstate_client_type_register(t, &peer_client_methods);
        }
        ASSERT_EQ(rts_ifstate_register(T_PLAIN, &plain_methods, 0), 0);
        ASSERT_EQ(rts_ifstate_register(T_RICH, &rich_methods, 4), 0);
        ASSERT_EQ(rts_ifstate_register(T_CHILD, &child_methods, 0), 0);
        freed.clear();
        messages.clear();
        chain ch;
        ch.f = f;
        body(ch);
    });
}

// The ids of the queued records, head first.
inline std::vector<int> chain_ids()
{
    std::vector<int> ids;
    for (rts_ifstate *r = rts_ifstate_head; r != nullptr; r = r->rts_ifs_next) {
        ids.push_back(block_of(r)->id);
    }
    return ids;
}

// The raw add/change/delete bits of a client on a record.
inline int raw_ops(rts_ifstate *ifs, const rts_ifstate_client *c)
{
    return rts_ifstate_ops_per_client(ifs, IFS_OP_ADD, c->rts_ifcl_num) |
           rts_ifstate_ops_per_client(ifs, IFS_OP_CHANGE, c->rts_ifcl_num) << 1 |
           rts_ifstate_ops_per_client(ifs, IFS_OP_DELETE, c->rts_ifcl_num) << 2;
}

inline constexpr uint64_t bit(uint32_t t)
{
    return uint64_t{1} << t;
}

} // namespace chaintest
