// Resource managers: ranges of one kind of resource handed out with alignment and boundary
// constraints, shared between requests that allow it, activated and merged back on release; and
// their export through hw.bus.rman.
#include "sys/sys/rman.h"

#include "sys/sys/mutex.h"
#include "sys/sys/synch.h"

namespace torva {

MALLOC_DEFINE(M_RMAN, "rman", "Resource manager");

constinit int rman_debug = 0;
TUNABLE_INT("debug.rman_debug", &rman_debug);
SYSCTL_INT(_debug, OID_AUTO, rman_debug, CTLFLAG_RW, &rman_debug, 0, "rman debug");

namespace {

constinit rman *rman_head_first = nullptr;
constinit rman *rman_head_last = nullptr;
constinit mtx rman_mtx{};
constinit bool rman_head_ready = false;
// Identities of managers and regions for the exported records.
constinit uint32_t rman_next_handle = 1;

uint32_t new_handle()
{
    return __atomic_fetch_add(&rman_next_handle, 1u, __ATOMIC_RELAXED);
}

const char *devname_or_null(device_t dev)
{
    return dev != nullptr ? device_get_nameunit(dev) : "<null>";
}

resource *new_record(rman *rm)
{
    auto *r = static_cast<resource *>(malloc(sizeof(resource), M_RMAN, M_NOWAIT | M_ZERO));
    if (r != nullptr) {
        r->r_rm = rm;
        r->r_handle = new_handle();
    }
    return r;
}

// Region list operations.
void insert_before(rman *rm, resource *pos, resource *r)
{
    r->r_link_next = pos;
    r->r_link_prev = pos != nullptr ? pos->r_link_prev : rm->rm_last;
    if (r->r_link_prev != nullptr) {
        r->r_link_prev->r_link_next = r;
    } else {
        rm->rm_first = r;
    }
    if (pos != nullptr) {
        pos->r_link_prev = r;
    } else {
        rm->rm_last = r;
    }
}

void insert_after(rman *rm, resource *pos, resource *r)
{
    insert_before(rm, pos->r_link_next, r);
}

void unlink(rman *rm, resource *r)
{
    if (r->r_link_prev != nullptr) {
        r->r_link_prev->r_link_next = r->r_link_next;
    } else {
        rm->rm_first = r->r_link_next;
    }
    if (r->r_link_next != nullptr) {
        r->r_link_next->r_link_prev = r->r_link_prev;
    } else {
        rm->rm_last = r->r_link_prev;
    }
    r->r_link_next = r->r_link_prev = nullptr;
}

// Replaces old by r at old's place in the region list.
void replace(rman *rm, resource *old, resource *r)
{
    insert_before(rm, old, r);
    unlink(rm, old);
}

// Share lists: head insertion, removal by the back link.
void share_insert_head(resource_head *head, resource *r)
{
    r->r_sharelink_next = head->first;
    if (head->first != nullptr) {
        head->first->r_sharelink_prev = &r->r_sharelink_next;
    }
    head->first = r;
    r->r_sharelink_prev = &head->first;
}

void share_remove(resource *r)
{
    if (r->r_sharelink_next != nullptr) {
        r->r_sharelink_next->r_sharelink_prev = r->r_sharelink_prev;
    }
    *r->r_sharelink_prev = r->r_sharelink_next;
    r->r_sharelink_next = nullptr;
    r->r_sharelink_prev = nullptr;
}

// Activation inside the manager's mutex: EBUSY with the active sharer in *whohas when another
// member of a time-shared list is active.
int int_rman_activate_resource(rman *, resource *r, resource **whohas)
{
    if ((r->r_flags & RF_ACTIVE) != 0 || (r->r_flags & RF_TIMESHARE) == 0 ||
        r->r_sharehead == nullptr) {
        r->r_flags |= RF_ACTIVE;
        return 0;
    }
    for (resource *s = r->r_sharehead->first; s != nullptr; s = s->r_sharelink_next) {
        if ((s->r_flags & RF_ACTIVE) != 0) {
            *whohas = s;
            return EBUSY;
        }
    }
    r->r_flags |= RF_ACTIVE;
    return 0;
}

int int_rman_deactivate_resource(resource *r)
{
    r->r_flags &= ~RF_ACTIVE;
    if ((r->r_flags & RF_WANTED) != 0) {
        r->r_flags &= ~RF_WANTED;
        wakeup(r->r_sharehead);
    }
    return 0;
}

int int_rman_release_resource(rman *rm, resource *r)
{
    if ((r->r_flags & RF_ACTIVE) != 0) {
        int_rman_deactivate_resource(r);
    }

    if (r->r_sharehead != nullptr) {
        resource_head *head = r->r_sharehead;
        share_remove(r);
        if ((r->r_flags & RF_FIRSTSHARE) != 0) {
            resource *s = head->first;
            s->r_flags |= RF_FIRSTSHARE;
            replace(rm, r, s);
        }
        resource *only = head->first;
        if (only != nullptr && only->r_sharelink_next == nullptr) {
            free(head, M_RMAN);
            only->r_sharehead = nullptr;
            only->r_sharelink_prev = nullptr;
            only->r_flags &= ~RF_FIRSTSHARE;
        }
        free(r, M_RMAN);
        return 0;
    }

    // Merge with free neighbours that are exactly adjacent.
    resource *s = r->r_link_prev;
    resource *t = r->r_link_next;
    bool merge_prev = s != nullptr && (s->r_flags & RF_ALLOCATED) == 0 && s->r_end + 1 == r->r_start;
    bool merge_next = t != nullptr && (t->r_flags & RF_ALLOCATED) == 0 && r->r_end + 1 == t->r_start;
    if (merge_prev && merge_next) {
        s->r_end = t->r_end;
        unlink(rm, r);
        unlink(rm, t);
        free(t, M_RMAN);
    } else if (merge_prev) {
        s->r_end = r->r_end;
        unlink(rm, r);
    } else if (merge_next) {
        t->r_start = r->r_start;
        unlink(rm, r);
    } else {
        r->r_flags &= ~RF_ALLOCATED;
        return 0;
    }
    free(r, M_RMAN);
    return 0;
}

} // namespace

int rman_init(rman *rm)
{
    if (!rman_head_ready) {
        rman_head_first = rman_head_last = nullptr;
        mtx_init(&rman_mtx, "rman head", nullptr, MTX_DEF);
        rman_head_ready = true;
    }
    if (rm->rm_type == RMAN_UNINIT) {
        panic("rman_init");
    }
    if (rm->rm_type == RMAN_GAUGE) {
        panic("implement RMAN_GAUGE");
    }
    rm->rm_first = rm->rm_last = nullptr;
    rm->rm_mtx = static_cast<mtx *>(malloc(sizeof(mtx), M_RMAN, M_NOWAIT | M_ZERO));
    if (rm->rm_mtx == nullptr) {
        return ENOMEM;
    }
    mtx_init(rm->rm_mtx, "rman", nullptr, MTX_DEF);
    rm->rm_handle = new_handle();
    mtx_lock(&rman_mtx);
    rm->rm_link_next = nullptr;
    rm->rm_link_prev = rman_head_last;
    if (rman_head_last != nullptr) {
        rman_head_last->rm_link_next = rm;
    } else {
        rman_head_first = rm;
    }
    rman_head_last = rm;
    mtx_unlock(&rman_mtx);
    return 0;
}

int rman_manage_region(rman *rm, uint32_t start, uint32_t end)
{
    if (rman_debug) {
        printf("rman_manage_region: <%s> request: start %#lx, end %#lx\n", rm->rm_descr, start,
               end);
    }
    resource *r = new_record(rm);
    if (r == nullptr) {
        return ENOMEM;
    }
    r->r_start = start;
    r->r_end = end;
    mtx_lock(rm->rm_mtx);
    resource *s = rm->rm_first;
    while (s != nullptr && s->r_end < r->r_start) {
        s = s->r_link_next;
    }
    insert_before(rm, s, r);
    mtx_unlock(rm->rm_mtx);
    return 0;
}

int rman_fini(rman *rm)
{
    mtx_lock(rm->rm_mtx);
    for (resource *r = rm->rm_first; r != nullptr; r = r->r_link_next) {
        if ((r->r_flags & RF_ALLOCATED) != 0) {
            mtx_unlock(rm->rm_mtx);
            return EBUSY;
        }
    }
    while (rm->rm_first != nullptr) {
        resource *r = rm->rm_first;
        unlink(rm, r);
        free(r, M_RMAN);
    }
    mtx_unlock(rm->rm_mtx);
    mtx_lock(&rman_mtx);
    if (rm->rm_link_prev != nullptr) {
        rm->rm_link_prev->rm_link_next = rm->rm_link_next;
    } else {
        rman_head_first = rm->rm_link_next;
    }
    if (rm->rm_link_next != nullptr) {
        rm->rm_link_next->rm_link_prev = rm->rm_link_prev;
    } else {
        rman_head_last = rm->rm_link_prev;
    }
    mtx_unlock(&rman_mtx);
    mtx_destroy(rm->rm_mtx);
    free(rm->rm_mtx, M_RMAN);
    rm->rm_mtx = nullptr;
    return 0;
}

resource *rman_reserve_resource_bound(rman *rm, uint32_t start, uint32_t end, uint32_t count,
                                      uint32_t bound, uint32_t flags, device_t dev)
{
    if (rman_debug) {
        printf("rman_reserve_resource: <%s> request: [%#lx, %#lx], length %#lx, flags %u, "
               "device %s\n",
               rm->rm_descr, start, end, count, flags, devname_or_null(dev));
    }
    uint32_t want_activate = flags & RF_ACTIVE;
    flags &= ~RF_ACTIVE;
    resource *rv = nullptr;

    mtx_lock(rm->rm_mtx);
    resource *first = rm->rm_first;
    while (first != nullptr && first->r_end < start) {
        first = first->r_link_next;
    }
    if (first == nullptr) {
        if (rman_debug) {
            printf("could not find a region\n");
        }
        mtx_unlock(rm->rm_mtx);
        return nullptr;
    }

    uint32_t amask = (uint32_t{1} << RF_ALIGNMENT(flags)) - 1;
    uint32_t bmask = ~bound + 1; // 0 for no boundary
    for (resource *s = first; s != nullptr; s = s->r_link_next) {
        if (rman_debug) {
            printf("considering [%#lx, %#lx]\n", s->r_start, s->r_end);
        }
        if (uint64_t{s->r_start} + count - 1 > end) {
            if (rman_debug) {
                printf("s->r_start (%#lx) + count - 1> end (%#lx)\n", s->r_start, end);
            }
            break;
        }
        if ((s->r_flags & RF_ALLOCATED) != 0) {
            if (rman_debug) {
                printf("region is allocated\n");
            }
            continue;
        }
        uint32_t rstart = s->r_start > start ? s->r_start : start;
        for (;;) {
            rstart = (rstart + amask) & ~amask;
            if (((rstart ^ (rstart + count - 1)) & bmask) != 0) {
                rstart += bound - (rstart & ~bmask);
            }
            if (!((rstart & amask) != 0 && rstart < end && rstart < s->r_end)) {
                break;
            }
        }
        uint32_t want_end = rstart + count - 1 > end ? rstart + count - 1 : end;
        uint32_t rend = s->r_end < want_end ? s->r_end : want_end;
        if (rstart > rend) {
            if (rman_debug) {
                printf("adjusted start exceeds end\n");
            }
            continue;
        }
        if (rman_debug) {
            printf("truncated region: [%#lx, %#lx]; size %#lx (requested %#lx)\n", rstart, rend,
                   rend - rstart + 1, count);
        }
        if (rend - rstart + 1 < count) {
            continue;
        }
        if (rman_debug) {
            printf("candidate region: [%#lx, %#lx], size %#lx\n", rstart, rend,
                   rend - rstart + 1);
        }
        if (s->r_end - s->r_start + 1 == count) {
            if (rman_debug) {
                printf("candidate region is entire chunk\n");
            }
            rv = s;
            rv->r_flags |= RF_ALLOCATED | flags;
            rv->r_dev = dev;
            goto out;
        }
        rv = new_record(rm);
        if (rv == nullptr) {
            goto out;
        }
        rv->r_start = rstart;
        rv->r_end = rstart + count - 1;
        rv->r_flags = flags | RF_ALLOCATED;
        rv->r_dev = dev;
        if (s->r_start < rv->r_start && s->r_end > rv->r_end) {
            if (rman_debug) {
                printf("splitting region in three parts: [%#lx, %#lx]; [%#lx, %#lx]; "
                       "[%#lx, %#lx]\n",
                       s->r_start, rv->r_start - 1, rv->r_start, rv->r_end, rv->r_end + 1,
                       s->r_end);
            }
            resource *r = new_record(rm);
            if (r == nullptr) {
                free(rv, M_RMAN);
                rv = nullptr;
                goto out;
            }
            r->r_start = rv->r_end + 1;
            r->r_end = s->r_end;
            r->r_flags = s->r_flags;
            s->r_end = rv->r_start - 1;
            insert_after(rm, s, rv);
            insert_after(rm, rv, r);
        } else if (s->r_start == rv->r_start) {
            if (rman_debug) {
                printf("allocating from the beginning\n");
            }
            s->r_start = rv->r_end + 1;
            insert_before(rm, s, rv);
        } else {
            if (rman_debug) {
                printf("allocating at the end\n");
            }
            s->r_end = rv->r_start - 1;
            insert_after(rm, s, rv);
        }
        goto out;
    }

    if (rman_debug) {
        printf("no unshared regions found\n");
    }
    if ((flags & (RF_SHAREABLE | RF_TIMESHARE)) == 0) {
        goto out;
    }
    for (resource *s = first; s != nullptr && s->r_start <= end; s = s->r_link_next) {
        if ((s->r_flags & flags) != flags || s->r_start < start || s->r_end > end ||
            s->r_end - s->r_start + 1 != count || (s->r_start & amask) != 0 ||
            ((s->r_start ^ s->r_end) & bmask) != 0) {
            continue;
        }
        rv = new_record(rm);
        if (rv == nullptr) {
            goto out;
        }
        rv->r_start = s->r_start;
        rv->r_end = s->r_end;
        rv->r_flags = s->r_flags & (RF_ALLOCATED | RF_SHAREABLE | RF_TIMESHARE);
        rv->r_dev = dev;
        if (s->r_sharehead == nullptr) {
            auto *head =
                static_cast<resource_head *>(malloc(sizeof(resource_head), M_RMAN, M_NOWAIT | M_ZERO));
            if (head == nullptr) {
                free(rv, M_RMAN);
                rv = nullptr;
                goto out;
            }
            s->r_sharehead = head;
            share_insert_head(head, s);
            s->r_flags |= RF_FIRSTSHARE;
        }
        rv->r_sharehead = s->r_sharehead;
        share_insert_head(s->r_sharehead, rv);
        goto out;
    }

out:
    if (rv != nullptr && want_activate) {
        resource *whohas;
        if (int_rman_activate_resource(rm, rv, &whohas) != 0) {
            int_rman_release_resource(rm, rv);
            rv = nullptr;
        }
    }
    mtx_unlock(rm->rm_mtx);
    return rv;
}

resource *rman_reserve_resource(rman *rm, uint32_t start, uint32_t end, uint32_t count,
                                uint32_t flags, device_t dev)
{
    return rman_reserve_resource_bound(rm, start, end, count, 0, flags, dev);
}

int rman_activate_resource(resource *r)
{
    rman *rm = r->r_rm;
    resource *whohas;
    mtx_lock(rm->rm_mtx);
    int error = int_rman_activate_resource(rm, r, &whohas);
    mtx_unlock(rm->rm_mtx);
    return error;
}

int rman_await_resource(resource *r, int pri, int timo)
{
    rman *rm = r->r_rm;
    mtx_lock(rm->rm_mtx);
    for (;;) {
        resource *whohas;
        int error = int_rman_activate_resource(rm, r, &whohas);
        if (error != EBUSY) {
            mtx_unlock(rm->rm_mtx);
            return error;
        }
        if (r->r_sharehead == nullptr) {
            panic("rman_await_resource");
        }
        whohas->r_flags |= RF_WANTED;
        error = msleep(r->r_sharehead, rm->rm_mtx, pri, "rmwait", timo);
        if (error != 0) {
            mtx_unlock(rm->rm_mtx);
            return error;
        }
    }
}

int rman_deactivate_resource(resource *r)
{
    rman *rm = r->r_rm;
    mtx_lock(rm->rm_mtx);
    int_rman_deactivate_resource(r);
    mtx_unlock(rm->rm_mtx);
    return 0;
}

int rman_release_resource(resource *r)
{
    rman *rm = r->r_rm;
    mtx_lock(rm->rm_mtx);
    int error = int_rman_release_resource(rm, r);
    mtx_unlock(rm->rm_mtx);
    return error;
}

uint32_t rman_make_alignment_flags(uint32_t size)
{
    uint32_t i = 0;
    while (i < 32 && (uint64_t{1} << i) < size) {
        i++;
    }
    return RF_ALIGNMENT_LOG2(i);
}

// ---- hw.bus.rman ----

namespace {

void copy_name(char *dst, size_t size, const char *src)
{
    size_t i = 0;
    if (src != nullptr) {
        for (; i + 1 < size && src[i] != '\0'; i++) {
            dst[i] = src[i];
        }
    }
    dst[i] = '\0';
}

int sysctl_rman(sysctl_oid *, void *arg1, int32_t arg2, sysctl_req *req)
{
    auto *name = static_cast<int32_t *>(arg1);
    if (arg2 != 3) {
        return EINVAL;
    }
    if (bus_data_generation_check(static_cast<uint32_t>(name[0]))) {
        return EINVAL;
    }
    int rman_idx = name[1];
    int res_idx = name[2];

    if (!rman_head_ready) {
        return ENOENT;
    }
    mtx_lock(&rman_mtx);
    rman *rm = rman_head_first;
    for (int i = 0; rm != nullptr && i < rman_idx; i++) {
        rm = rm->rm_link_next;
    }
    mtx_unlock(&rman_mtx);
    if (rman_idx < 0 || rm == nullptr) {
        return ENOENT;
    }

    if (res_idx == -1) {
        u_rman urm{};
        urm.rm_handle = rm->rm_handle;
        copy_name(urm.rm_descr, sizeof(urm.rm_descr), rm->rm_descr);
        urm.rm_start = rm->rm_start;
        urm.rm_size = rm->rm_end - rm->rm_start + 1;
        urm.rm_type = static_cast<uint32_t>(rm->rm_type);
        return SYSCTL_OUT(req, &urm, sizeof(urm));
    }

    u_resource ures{};
    bool found = false;
    mtx_lock(&rman_mtx);
    resource *res = rm->rm_first;
    for (int i = 0; res != nullptr && i < res_idx; i++) {
        res = res->r_link_next;
    }
    if (res_idx >= 0 && res != nullptr) {
        found = true;
        ures.r_handle = res->r_handle;
        ures.r_parent = rm->rm_handle;
        ures.r_device = res->r_dev != nullptr ? res->r_dev->handle : 0;
        if (res->r_dev != nullptr) {
            if (device_get_name(res->r_dev) != nullptr) {
                snprintf(ures.r_devname, sizeof(ures.r_devname), "%s%d",
                         device_get_name(res->r_dev), device_get_unit(res->r_dev));
            } else {
                copy_name(ures.r_devname, sizeof(ures.r_devname), "nomatch");
            }
        }
        ures.r_start = res->r_start;
        ures.r_size = res->r_end - res->r_start + 1;
        ures.r_flags = res->r_flags;
    }
    mtx_unlock(&rman_mtx);
    if (!found) {
        return ENOENT;
    }
    return SYSCTL_OUT(req, &ures, sizeof(ures));
}

} // namespace

SYSCTL_DECL(_hw_bus);
SYSCTL_NODE(_hw_bus, OID_AUTO, rman, CTLFLAG_RD, sysctl_rman, "kernel resource manager");

} // namespace torva
