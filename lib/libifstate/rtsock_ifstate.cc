// The ifstate chain's data model: client masks in their three storage forms, the type registry,
// the client-type methods, scopes and VKS ids, and start-up.
#include "lib/libifstate/rtsock_ifstate.h"

#include "lib/libifstate/rtsock_ifstate_log.h"
#include "lib/libifstate/shared_bitvector.h"
#include "sys/mips/platform/tvkvqnle/tvkvqnle_caps.h"
#include "sys/netrtsock/rtsock_ifstate_services.h"
#include "sys/sys/errno.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"

namespace torva {

MALLOC_DEFINE(M_IFSTATE, "ifstate", "ifstate records, clients and masks");

constinit int ifs_max_clients = 127;
constinit int tvq_chassis_max_ifstate_clients = 127;
constinit const uint64_t rts_ifstate_deft_alloc_registry = RTS_IFSTATE_DEFT_ALLOC_REGISTRY;
constinit uint64_t rts_ifstate_alloc_registry = RTS_IFSTATE_DEFT_ALLOC_REGISTRY;
constinit uint64_t ifs_env_alloc_registry = RTS_IFSTATE_DEFT_ALLOC_REGISTRY;
constinit int rts_shared_bitvector_ifstate_infra = 0;
constinit uint32_t ifstate_num_types = 0;
constinit uint32_t ifstate_max_client_types = 0;
constinit uint32_t ifstate_all_clients_mask = 0;
constinit rts_ifstate_registry_entry *rts_ifstate_registry = nullptr;
constinit rts_ifstate_client_methods const **client_methods = nullptr;
constinit rts_ifstate *rts_ifstate_head = nullptr;
constinit rts_ifstate **rts_ifstate_tail = &rts_ifstate_head;
constinit rts_ifstate_client *rts_ifs_client_head = nullptr;
constinit rts_ifstate_client **rts_ifs_client_grp_head = nullptr;
constinit uint64_t rts_ifs_grp_interests = 0;
constinit ifs_mask_cell rts_clients_reserved = {};
constinit uint32_t rtsock_ifstates_count = 0;
constinit uint32_t ifstate_clients_count = 0;
constinit uint32_t rts_ifstate_walk_inprogress = 0;
constinit int rts_ifstate_dump_in_progress = 0;
constinit int rts_ifs_all_clients_opt = 0;
constinit int rts_ifs_client_ack_enabled = 1;
constinit int rts_ifs_client_async_wakeup = 0;
constinit int ifs_client_full_tst_enabled = 0;
constinit int ifs_reposition_enabled = 1;
constinit int rts_ifstate_trace_enabled = 0;
constinit int slave_sync_upd_stats = 0;
constinit rts_ifs_stats_t rts_ifs_stats = {};
constinit rts_ifs_rep_stats_t rts_ifs_rep_stats = {};

SYSCTL_NODE(_hw, OID_AUTO, product, CTLFLAG_RW, nullptr, "Product");
SYSCTL_INT(_hw_product, OID_AUTO, ifs_max_clients, CTLFLAG_RD, &tvq_chassis_max_ifstate_clients, 0,
           "Maximum number of ifstate clients");
SYSCTL_OID(_net, OID_AUTO, kern_alloc_registry, CTLTYPE_QUAD | CTLFLAG_RD,
           static_cast<void *>(&rts_ifstate_alloc_registry), 0, sysctl_handle_quad, "QU",
           "Object types whose ifstate masks are kept inline");
SYSCTL_DECL(_net_pfe);
SYSCTL_INT(_net_pfe, OID_AUTO, slave_sync_upd_stats, CTLFLAG_RW, &slave_sync_upd_stats, 0,
           "Count published changes in the backup's synchronisation statistics");

// ---- client masks ----

namespace {

// Allocations may wait unless the caller is inside a spin-lock section, a critical section or an
// interrupt.
int alloc_how()
{
    thread *td = curthread;
    if (td == nullptr || td->td_md.md_spinlock_count != 0 || td->td_critnest != 0 ||
        td->td_intr_nesting_level != 0) {
        return M_NOWAIT;
    }
    return M_WAITOK;
}

const uint64_t zero_words[IFS_MASK_MAX_WORDS] = {};

} // namespace

uint32_t ifs_mask_words()
{
    return static_cast<uint32_t>(ifs_max_clients + 1) / 64;
}

uint32_t rts_ifs_num_groups()
{
    return static_cast<uint32_t>(ifs_max_clients + 3) / 4;
}

ifs_mask_form ifs_type_mask_form(uint32_t type)
{
    if (rts_shared_bitvector_ifstate_infra != 0) {
        return ifs_mask_form::shared;
    }
    if (type < 64 && ((rts_ifstate_alloc_registry >> type) & 1) != 0) {
        return ifs_mask_form::inline_bits;
    }
    return ifs_mask_form::separate;
}

int ifs_mask_create(ifs_mask_cell *cell, uint32_t type, int how)
{
    cell->ifsm_bits = 0;
    switch (ifs_type_mask_form(type)) {
    case ifs_mask_form::inline_bits:
        return 0;
    case ifs_mask_form::shared: {
        // The all-zeros node always exists: finding it never allocates.
        shared_bitvector *n = client_mask_lookup_and_create(nullptr, 0, zero_words, SHARED_BV_OP_MASS, how);
        if (n == nullptr) {
            return ENOMEM;
        }
        cell->ifsm_node = n;
        return 0;
    }
    case ifs_mask_form::separate: {
        uint32_t words = ifs_mask_words();
        if (words == 0) {
            return 0;
        }
        auto *w = static_cast<uint64_t *>(malloc(words * sizeof(uint64_t), M_IFSTATE, how | M_ZERO));
        if (w == nullptr) {
            return ENOMEM;
        }
        cell->ifsm_words = w;
        return 0;
    }
    }
    return 0;
}

void ifs_mask_release(ifs_mask_cell *cell, uint32_t type)
{
    switch (ifs_type_mask_form(type)) {
    case ifs_mask_form::inline_bits:
        break;
    case ifs_mask_form::shared:
        if (cell->ifsm_node != nullptr) {
            client_mask_del_ref(cell->ifsm_node);
        }
        break;
    case ifs_mask_form::separate:
        free(cell->ifsm_words, M_IFSTATE);
        break;
    }
    cell->ifsm_bits = 0;
}

int ifs_mask_test(const ifs_mask_cell *cell, uint32_t type, uint32_t slot)
{
    switch (ifs_type_mask_form(type)) {
    case ifs_mask_form::inline_bits:
        return slot < 64 ? static_cast<int>((cell->ifsm_bits >> slot) & 1) : 0;
    case ifs_mask_form::shared:
        return cell->ifsm_node != nullptr ? ifs_client_bit_test_node(&cell->ifsm_node, static_cast<uint16_t>(slot)) : 0;
    case ifs_mask_form::separate:
        if (cell->ifsm_words == nullptr || slot / 64 >= ifs_mask_words()) {
            return 0;
        }
        return static_cast<int>((cell->ifsm_words[slot / 64] >> (slot % 64)) & 1);
    }
    return 0;
}

int ifs_mask_set(ifs_mask_cell *cell, uint32_t type, uint32_t slot)
{
    switch (ifs_type_mask_form(type)) {
    case ifs_mask_form::inline_bits:
        if (slot >= 64) {
            return EINVAL;
        }
        cell->ifsm_bits |= uint64_t{1} << slot;
        return 0;
    case ifs_mask_form::shared:
        KASSERT(cell->ifsm_node != nullptr);
        return ifs_client_bit_set_node(&cell->ifsm_node, static_cast<uint16_t>(slot), alloc_how());
    case ifs_mask_form::separate:
        if (cell->ifsm_words == nullptr || slot / 64 >= ifs_mask_words()) {
            return EINVAL;
        }
        cell->ifsm_words[slot / 64] |= uint64_t{1} << (slot % 64);
        return 0;
    }
    return 0;
}

int ifs_mask_clear(ifs_mask_cell *cell, uint32_t type, uint32_t slot)
{
    switch (ifs_type_mask_form(type)) {
    case ifs_mask_form::inline_bits:
        if (slot < 64) {
            cell->ifsm_bits &= ~(uint64_t{1} << slot);
        }
        return 0;
    case ifs_mask_form::shared:
        if (cell->ifsm_node == nullptr) {
            return 0;
        }
        return ifs_client_bit_clear_node(&cell->ifsm_node, static_cast<uint16_t>(slot), alloc_how());
    case ifs_mask_form::separate:
        if (cell->ifsm_words != nullptr && slot / 64 < ifs_mask_words()) {
            cell->ifsm_words[slot / 64] &= ~(uint64_t{1} << (slot % 64));
        }
        return 0;
    }
    return 0;
}

void ifs_mask_clear_all(ifs_mask_cell *cell, uint32_t type)
{
    switch (ifs_type_mask_form(type)) {
    case ifs_mask_form::inline_bits:
        cell->ifsm_bits = 0;
        break;
    case ifs_mask_form::shared:
        if (cell->ifsm_node != nullptr) {
            ifs_client_bit_clear_all_node(&cell->ifsm_node);
        }
        break;
    case ifs_mask_form::separate:
        if (cell->ifsm_words != nullptr) {
            for (uint32_t i = 0; i < ifs_mask_words(); i++) {
                cell->ifsm_words[i] = 0;
            }
        }
        break;
    }
}

int ifs_mask_any(const ifs_mask_cell *cell, uint32_t type)
{
    switch (ifs_type_mask_form(type)) {
    case ifs_mask_form::inline_bits:
        return cell->ifsm_bits != 0 ? 1 : 0;
    case ifs_mask_form::shared:
        return cell->ifsm_node != nullptr ? ifs_client_test_all_bit(&cell->ifsm_node) : 0;
    case ifs_mask_form::separate:
        // Fewer than 64 slots make no word: such a mask is empty.
        if (cell->ifsm_words == nullptr) {
            return 0;
        }
        for (uint32_t i = 0; i < ifs_mask_words(); i++) {
            if (cell->ifsm_words[i] != 0) {
                return 1;
            }
        }
        return 0;
    }
    return 0;
}

void ifs_mask_read(const ifs_mask_cell *cell, uint32_t type, uint64_t *words)
{
    for (uint32_t i = 0; i < IFS_MASK_MAX_WORDS; i++) {
        words[i] = 0;
    }
    uint32_t n = ifs_mask_words();
    if (n > IFS_MASK_MAX_WORDS) {
        n = IFS_MASK_MAX_WORDS;
    }
    switch (ifs_type_mask_form(type)) {
    case ifs_mask_form::inline_bits:
        words[0] = cell->ifsm_bits;
        break;
    case ifs_mask_form::shared:
        if (cell->ifsm_node != nullptr) {
            for (uint32_t i = 0; i < n; i++) {
                words[i] = cell->ifsm_node->key.bits[i];
            }
        }
        break;
    case ifs_mask_form::separate:
        if (cell->ifsm_words != nullptr) {
            for (uint32_t i = 0; i < n; i++) {
                words[i] = cell->ifsm_words[i];
            }
        }
        break;
    }
}

int ifs_mask_assign(ifs_mask_cell *cell, uint32_t type, const uint64_t *words)
{
    uint32_t n = ifs_mask_words();
    switch (ifs_type_mask_form(type)) {
    case ifs_mask_form::inline_bits:
        for (uint32_t i = 1; i < n; i++) {
            if (words[i] != 0) {
                return EINVAL;
            }
        }
        cell->ifsm_bits = words[0];
        return 0;
    case ifs_mask_form::shared:
        KASSERT(cell->ifsm_node != nullptr);
        return set_the_mass_client_bit(words, &cell->ifsm_node, alloc_how());
    case ifs_mask_form::separate:
        if (cell->ifsm_words != nullptr) {
            for (uint32_t i = 0; i < n; i++) {
                cell->ifsm_words[i] = words[i];
            }
        }
        return 0;
    }
    return 0;
}

// ---- registry and client types ----

const rts_ifstate_methods *rts_ifstate_type_methods(uint32_t type)
{
    if (rts_ifstate_registry == nullptr || type >= ifstate_num_types) {
        return nullptr;
    }
    return rts_ifstate_registry[type].methods;
}

void *rts_ifs_get_handle(rts_ifstate *ifs, int selector)
{
    const rts_ifstate_methods *m = rts_ifstate_type_methods(rts_ifs_type(ifs));
    if (m == nullptr || m->get_handle == nullptr) {
        panic("Assertion %s (file %s, line %d) failed!", "RTS_IFS_GET_HANDLE(ifstype)",
              "libifstate/rtsock_ifstate", __LINE__);
    }
    return m->get_handle(ifs, selector);
}

int rts_ifstate_register(uint8_t type, const rts_ifstate_methods *methods, uint8_t nflags)
{
    mtx_assert(&Giant, MA_OWNED);
    if (type >= ifstate_num_types || methods == nullptr) {
        return EINVAL;
    }
    if (rts_ifstate_registry[type].methods != nullptr) {
        return EBUSY;
    }
    rts_ifstate_registry[type].methods = methods;
    rts_ifstate_registry[type].nflags = nflags;
    return 0;
}

void rts_ifstate_client_type_register(uint32_t type, const rts_ifstate_client_methods *methods)
{
    mtx_assert(&Giant, MA_OWNED);
    if (type >= ifstate_max_client_types || client_methods[type] != nullptr) {
        panic("%s : Invalid client type %d\n", "rts_ifstate_client_type_register", static_cast<int>(type));
    }
    client_methods[type] = methods;
}

int rts_ifstate_client_wakeup(rts_ifstate_client *client)
{
    return client_methods[client->rts_ifcl_type]->ifcl_wakeup(client->rts_ifcl_owner);
}

void rts_ifstate_client_update_flags(rts_ifstate_client *client, uint32_t enable, uint32_t disable)
{
    KASSERT(!((enable | disable) & ~IFCL_FLAG_MASK));
    if (rts_ifs_client_ack_enabled == 0) {
        enable &= ~(IFCL_FLAG_ACK | IFCL_FLAG_SEE_DEL);
    }
    client->rts_ifcl_flags = (client->rts_ifcl_flags | enable) & ~disable;
}

void rts_ifstate_client_suppress_del(rts_ifstate_client *client, uint8_t on)
{
    client->rts_ifcl_suppress_del = on;
}

// ---- scope and VKS ----

bool rts_ifstate_is_private(const rts_ifstate *ifs)
{
    return ifs == nullptr || (ifs->rts_ifs_ident.rts_ifs_flags & RTS_IFSTATE_PRIVATE) != 0;
}

bool rts_ifstate_is_chassis_local(const rts_ifstate *ifs)
{
    return ifs == nullptr || (ifs->rts_ifs_ident.rts_ifs_flags & RTS_IFSTATE_CHASSIS_LOCAL) != 0;
}

int rts_ifstate_get_scope(uint16_t flags)
{
    if ((flags & RTS_IFSTATE_PRIVATE) != 0) {
        return IFS_SCOPE_PRIVATE;
    }
    if ((flags & RTS_IFSTATE_CHASSIS_LOCAL) != 0) {
        return IFS_SCOPE_CHASSIS_LOCAL;
    }
    return IFS_SCOPE_GLOBAL;
}

bool rts_ifstate_vks_interesting(uint16_t vksid, const rts_ifstate_client *client)
{
    return tvq_kernel_cap(TVQ_CAP_VKS) == 0 || client->rts_ifcl_vksid == vksid ||
           client->rts_ifcl_vksid == 0xffff || vksid == 0xffff;
}

// ---- messages and summaries ----

uint32_t rts_ifstate_info(rts_ifstate *ifs, char *buf)
{
    const rts_ifstate_methods *m = rts_ifstate_type_methods(rts_ifs_type(ifs));
    if (m == nullptr || m->ifstate_info == nullptr) {
        return 0;
    }
    return m->ifstate_info(ifs->rts_ifs_ptr, &ifs->rts_ifs_ident, buf, ifs);
}

int rts_ifstate_asyncmsg(uint32_t, rts_ifstate *ifs, rts_ifstate_client *client)
{
    int op = rts_ifsops_to_op(ifs->rts_ifs_op_mask, client, rts_ifs_type(ifs));
    if (op == RTM_IFS_NONE) {
        return 0;
    }
    const rts_ifstate_methods *m = rts_ifstate_type_methods(rts_ifs_type(ifs));
    if (m == nullptr || m->asyncmsg == nullptr) {
        return EINVAL;
    }
    return m->asyncmsg(op, &ifs->rts_ifs_ident, client->rts_ifcl_owner, ifs->rts_ifs_ptr);
}

// ---- start-up ----

void rts_ifstate_init(uint32_t ntypes, uint32_t nclient_types)
{
    ifstate_num_types = ntypes;
    ifstate_max_client_types = nclient_types;
    ifstate_all_clients_mask = (1u << nclient_types) - 1;

    rts_ifstate_head = nullptr;
    rts_ifstate_tail = &rts_ifstate_head;
    rts_ifs_client_head = nullptr;

    uint32_t ngroups = rts_ifs_num_groups() + 1;
    rts_ifs_client_grp_head = static_cast<rts_ifstate_client **>(
        malloc(ngroups * sizeof(rts_ifstate_client *), M_IFSTATE, M_WAITOK | M_ZERO));
    if (rts_ifs_client_grp_head == nullptr) {
        panic("%s No memory!\n", "rts_ifstate_init");
    }

    rts_ifs_grp_interests = 0;
    if (ifs_mask_create(&rts_clients_reserved, IFS_RESERVED_MASK_TYPE, M_WAITOK) != 0) {
        panic("%s No memory!\n", "rts_ifstate_init");
    }

    rts_ifs_stats = {};
    rts_ifs_rep_stats = {};
    client_methods = static_cast<rts_ifstate_client_methods const **>(
        malloc(nclient_types * sizeof(*client_methods), M_IFSTATE, M_WAITOK | M_ZERO));
    if (client_methods == nullptr) {
        panic("%s No memory!\n", "rts_ifstate_init");
    }

    if (ifs_marker_enabled != 0) {
        rts_restart_marker_timer();
    }
    rts_ifstate_tracerec_init();
    rts_ifs_env_init();
}

} // namespace torva
