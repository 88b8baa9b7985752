// The syncer's worklist in its minimal form: the mutex, the length and the call that puts a
// buffer object on the list. The syncer itself (its slots, its thread and its vnodes) lives here
// too once built.
#include "sys/kern/vfs_syncer.h"

#include "sys/sys/mutex.h"
#include "sys/sys/vnode.h"

namespace torva {

constinit mtx sync_mtx{};
constinit int syncer_worklist_len = 0;

MTX_SYSINIT(syncer_mtx, &sync_mtx, "Syncer mtx", MTX_DEF);

void vn_syncer_add_to_worklist(bufobj *bo, int)
{
    mtx_assert(bo->bo_mtx, MA_OWNED);
    mtx_lock(&sync_mtx);
    if ((bo->bo_flag & BO_ONWORKLST) == 0) {
        bo->bo_flag |= BO_ONWORKLST;
        syncer_worklist_len++;
    }
    mtx_unlock(&sync_mtx);
}

} // namespace torva
