// The routing socket's kernel services as the ifstate chain calls them. The environment set-up and
// the group of a record are built; acknowledgement memory, commit proposals, the backup's
// acknowledgement reference, markers and duplicate records are not there yet, so their hooks do
// nothing and markers stay off.
#include "sys/netrtsock/rtsock_ifstate_services.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/mips/platform/tvkvqnle/tvkvqnle_caps.h"
#include "sys/sys/systm.h"

namespace torva {

void rts_ifs_env_init()
{
    tvq_update_max_ifstate_clients();
    rts_ifs_stats.with_obj_type =
        static_cast<uint32_t *>(malloc(ifstate_num_types * sizeof(uint32_t), M_IFSTATE, M_NOWAIT | M_ZERO));
    rts_ifs_stats.without_obj_type =
        static_cast<uint32_t *>(malloc(ifstate_num_types * sizeof(uint32_t), M_IFSTATE, M_NOWAIT | M_ZERO));
    rts_ifstate_registry = static_cast<rts_ifstate_registry_entry *>(
        malloc(ifstate_num_types * sizeof(rts_ifstate_registry_entry), M_IFSTATE, M_NOWAIT | M_ZERO));
    if (rts_ifs_stats.with_obj_type == nullptr || rts_ifs_stats.without_obj_type == nullptr ||
        rts_ifstate_registry == nullptr) {
        panic("%s No memory!\n", "rts_ifs_env_init");
    }
    for (uint32_t t = 0; t < ifstate_num_types; t++) {
        if (ifs_mask_create(&rts_ifstate_registry[t].clients, t, M_NOWAIT) != 0) {
            panic("%s No memory!\n", "rts_ifs_env_init");
        }
    }
}

uint32_t rts_ifstate_get_group(rts_ifstate *ifs)
{
    uint32_t ngroups = rts_ifs_num_groups();
    const rts_ifstate_methods *m = rts_ifstate_type_methods(rts_ifs_type(ifs));
    if (m == nullptr || m->get_handle == nullptr) {
        return ngroups;
    }
    auto *lr = static_cast<uint8_t *>(m->get_handle(ifs, IFS_HANDLE_LR));
    if (lr == nullptr || *lr == IFS_LR_NONE) {
        return ngroups;
    }
    return *lr % ngroups;
}

void ifstate_ack_notify(rts_ifstate *) {}
void kuackmem_ack_offset_set_on_ifstate_delete(rts_ifstate *) {}

void rts_pfe_client_has_new_state(rts_ifstate_client *) {}
void rts_clear_all_commit_proposal_ops(rts_ifstate_client *) {}

void rts_set_slave_ack_ptr(rts_ifstate *) {}
bool is_slave_next_ack_ptr(rts_ifstate *)
{
    return false;
}
void rts_advance_slave_ack_ptr(rts_ifstate *, uint16_t) {}

constinit int ifs_marker_enabled = 0;
constinit uint32_t rts_ifstates_since_last_marker = 0;
constinit uint32_t rts_ifstates_since_last_rrm = 0;
constinit uint32_t rts_marker_max_ifs = 2500;
constinit uint32_t rts_marker_RRM_SAM_ratio = 5;

void rts_marker_register_callback_call_async() {}
void rts_restart_marker_timer() {}
void rts_marker_try_release_substruct(rts_ifstate *) {}
bool rts_marker_is_listed(rts_ifstate *)
{
    return false;
}
uint16_t rts_marker_flags(rts_ifstate *)
{
    return 0;
}
rts_ifstate *rts_marker_newest()
{
    return nullptr;
}

rts_ifstate *duplicate_depend_ifstate(rts_ifstate *)
{
    return nullptr;
}

} // namespace torva
