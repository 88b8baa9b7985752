// Per-client marks on ifstate records: the three operation marks and what they tell a client,
// per-type flag marks, the interested-clients mask, and the registry masks that mirror each
// client's interest set.
#include "lib/libifstate/rtsock_ifstate.h"

namespace torva {

int rts_ifsops_to_op(const ifs_mask_cell *op_masks, const rts_ifstate_client *client, uint32_t type)
{
    uint32_t slot = client->rts_ifcl_num;
    if (ifs_mask_test(&op_masks[IFS_OP_DELETE], type, slot) != 0) {
        return RTM_IFS_DELETE;
    }
    if (ifs_mask_test(&op_masks[IFS_OP_ADD], type, slot) != 0) {
        return RTM_IFS_ADD;
    }
    if (ifs_mask_test(&op_masks[IFS_OP_CHANGE], type, slot) != 0) {
        return RTM_IFS_CHANGE;
    }
    return RTM_IFS_NONE;
}

} // namespace torva
