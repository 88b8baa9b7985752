// Resource managers and resource lists: the interrupt lines, memory windows and I/O ports a bus
// hands its children, as ranges of one kind of resource with alignment, boundaries, sharing and
// activation; and the per-child record of which ranges a child may use.
#pragma once

#include <cstdint>

#include "sys/sys/bus.h"
#include "sys/sys/edge.h"

namespace torva {

struct mtx;

MALLOC_DECLARE(M_RMAN);

// Flags of a region and of a request.
enum : uint32_t {
    RF_ALLOCATED = 0x0001,
    RF_ACTIVE = 0x0002,
    RF_SHAREABLE = 0x0004,
    RF_TIMESHARE = 0x0008,
    RF_WANTED = 0x0010,
    RF_FIRSTSHARE = 0x0020,
    RF_OPTIONAL = 0x0080,
    RF_ALIGNMENT_SHIFT = 10,
    RF_ALIGNMENT_MASK = 0x003F << 10,
};

inline constexpr uint32_t RF_ALIGNMENT_LOG2(uint32_t x)
{
    return x << RF_ALIGNMENT_SHIFT;
}
inline constexpr uint32_t RF_ALIGNMENT(uint32_t x)
{
    return (x & RF_ALIGNMENT_MASK) >> RF_ALIGNMENT_SHIFT;
}

enum rman_type : int { RMAN_UNINIT = 0, RMAN_GAUGE = 1, RMAN_ARRAY = 2 };

struct resource;

// The first sharer of an exactly shared region.
struct resource_head {
    resource *first;
};

struct resource {
    resource *r_link_next; // in the manager's region list, ascending
    resource *r_link_prev;
    resource *r_sharelink_next; // in the share list
    resource **r_sharelink_prev;
    resource_head *r_sharehead; // null unless shared
    uint32_t r_start;
    uint32_t r_end; // inclusive
    uint32_t r_flags;
    void *r_virtual;
    uint32_t r_bustag;
    uint64_t r_bushandle;
    device_t r_dev;
    struct rman *r_rm;
    int r_rid;
    uint32_t r_handle; // the identity exported to user space
};

struct rman {
    resource *rm_first; // regions
    resource *rm_last;
    mtx *rm_mtx;
    rman *rm_link_next; // rman_head
    rman *rm_link_prev;
    uint32_t rm_start;
    uint32_t rm_end;
    rman_type rm_type;
    const char *rm_descr;
    uint32_t rm_handle;
};

extern int rman_debug;

int rman_init(rman *rm);
int rman_fini(rman *rm);
int rman_manage_region(rman *rm, uint32_t start, uint32_t end);
resource *rman_reserve_resource_bound(rman *rm, uint32_t start, uint32_t end, uint32_t count,
                                      uint32_t bound, uint32_t flags, device_t dev);
resource *rman_reserve_resource(rman *rm, uint32_t start, uint32_t end, uint32_t count,
                                uint32_t flags, device_t dev);
int rman_release_resource(resource *r);
int rman_activate_resource(resource *r);
int rman_deactivate_resource(resource *r);
int rman_await_resource(resource *r, int pri, int timo);
uint32_t rman_make_alignment_flags(uint32_t size);

inline uint32_t rman_get_start(resource *r)
{
    return r->r_start;
}
inline void rman_set_start(resource *r, uint32_t v)
{
    r->r_start = v;
}
inline uint32_t rman_get_end(resource *r)
{
    return r->r_end;
}
inline void rman_set_end(resource *r, uint32_t v)
{
    r->r_end = v;
}
inline uint32_t rman_get_size(resource *r)
{
    return r->r_end - r->r_start + 1;
}
inline uint32_t rman_get_flags(resource *r)
{
    return r->r_flags;
}
inline void *rman_get_virtual(resource *r)
{
    return r->r_virtual;
}
inline void rman_set_virtual(resource *r, void *v)
{
    r->r_virtual = v;
}
inline uint32_t rman_get_bustag(resource *r)
{
    return r->r_bustag;
}
inline void rman_set_bustag(resource *r, uint32_t t)
{
    r->r_bustag = t;
}
inline uint64_t rman_get_bushandle(resource *r)
{
    return r->r_bushandle;
}
inline void rman_set_bushandle(resource *r, uint64_t h)
{
    r->r_bushandle = h;
}
inline int rman_get_rid(resource *r)
{
    return r->r_rid;
}
inline void rman_set_rid(resource *r, int rid)
{
    r->r_rid = rid;
}
inline device_t rman_get_device(resource *r)
{
    return r->r_dev;
}
inline void rman_set_device(resource *r, device_t dev)
{
    r->r_dev = dev;
}

// The records of hw.bus.rman, in the target's layout.
struct u_rman {
    be32 rm_handle;
    char rm_descr[32];
    be32 rm_start;
    be32 rm_size;
    be32 rm_type;
};
EDGE_RECORD(u_rman, 48);
EDGE_OFFSET(u_rman, rm_start, 36);
EDGE_OFFSET(u_rman, rm_type, 44);

struct u_resource {
    be32 r_handle;
    be32 r_parent;
    be32 r_device;
    char r_devname[32];
    be32 r_start;
    be32 r_size;
    be32 r_flags;
};
EDGE_RECORD(u_resource, 56);
EDGE_OFFSET(u_resource, r_devname, 12);
EDGE_OFFSET(u_resource, r_start, 44);
EDGE_OFFSET(u_resource, r_flags, 52);

// ---- Resource lists ----

struct resource_list_entry {
    resource_list_entry *next;
    int type;
    int rid;
    resource *res;
    uint32_t start;
    uint32_t end; // inclusive
    uint32_t count;
};

struct resource_list {
    resource_list_entry *first;
    resource_list_entry **last; // the link to append at
};

// A driver's list of several resources to allocate at once (resource_spec), ended by type -1.
struct resource_spec {
    int type;
    int rid;
    int flags;
};

void resource_list_init(resource_list *rl);
void resource_list_free(resource_list *rl);
void resource_list_purge(resource_list *rl);
resource_list_entry *resource_list_add(resource_list *rl, int type, int rid, uint32_t start,
                                       uint32_t end, uint32_t count);
int resource_list_add_next(resource_list *rl, int type, uint32_t start, uint32_t end,
                           uint32_t count);
resource_list_entry *resource_list_find(resource_list *rl, int type, int rid);
void resource_list_delete(resource_list *rl, int type, int rid);
resource *resource_list_alloc(resource_list *rl, device_t bus, device_t child, int type,
                              int *rid, uint32_t start, uint32_t end, uint32_t count,
                              uint32_t flags);
int resource_list_release(resource_list *rl, device_t bus, device_t child, int type, int rid,
                          resource *res);
int resource_list_print_type(resource_list *rl, const char *name, int type, const char *format);

// Requests of a device to its parent.
resource *bus_alloc_resource(device_t dev, int type, int *rid, uint32_t start, uint32_t end,
                             uint32_t count, uint32_t flags);
inline resource *bus_alloc_resource_any(device_t dev, int type, int *rid, uint32_t flags)
{
    return bus_alloc_resource(dev, type, rid, 0, 0xffffffffu, 1, flags);
}
int bus_release_resource(device_t dev, int type, int rid, resource *r);
int bus_free_resource(device_t dev, int type, resource *r);
int bus_activate_resource(device_t dev, int type, int rid, resource *r);
int bus_deactivate_resource(device_t dev, int type, int rid, resource *r);
int bus_set_resource(device_t dev, int type, int rid, uint32_t start, uint32_t count);
int bus_get_resource(device_t dev, int type, int rid, uint32_t *startp, uint32_t *countp);
uint32_t bus_get_resource_start(device_t dev, int type, int rid);
uint32_t bus_get_resource_count(device_t dev, int type, int rid);
void bus_delete_resource(device_t dev, int type, int rid);
int bus_alloc_resources(device_t dev, const resource_spec *rs, resource **res);
void bus_release_resources(device_t dev, const resource_spec *rs, resource **res);

// Generic resource methods of buses.
resource *bus_generic_alloc_resource(device_t bus, device_t child, int type, int *rid,
                                     uint32_t start, uint32_t end, uint32_t count,
                                     uint32_t flags);
int bus_generic_release_resource(device_t bus, device_t child, int type, int rid, resource *r);
int bus_generic_activate_resource(device_t bus, device_t child, int type, int rid, resource *r);
int bus_generic_deactivate_resource(device_t bus, device_t child, int type, int rid,
                                    resource *r);
resource_list *bus_generic_get_resource_list(device_t bus, device_t child);
int bus_generic_rl_get_resource(device_t bus, device_t child, int type, int rid,
                                uint32_t *startp, uint32_t *countp);
int bus_generic_rl_set_resource(device_t bus, device_t child, int type, int rid, uint32_t start,
                                uint32_t count);
void bus_generic_rl_delete_resource(device_t bus, device_t child, int type, int rid);
resource *bus_generic_rl_alloc_resource(device_t bus, device_t child, int type, int *rid,
                                        uint32_t start, uint32_t end, uint32_t count,
                                        uint32_t flags);
int bus_generic_rl_release_resource(device_t bus, device_t child, int type, int rid,
                                    resource *r);

} // namespace torva
