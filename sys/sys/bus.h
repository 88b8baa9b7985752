// Device hints: configuration lines hint.<driver>.<unit>.<resource>=<value> that tell drivers
// about devices that cannot be discovered. Each lookup returns 0 or ENOENT unless stated.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "sys/sys/edge.h"
#include "sys/sys/interrupt.h"
#include "sys/sys/kobj.h"
#include "sys/sys/malloc.h"
#include "sys/sys/module.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"

namespace torva {

// The hint source: 1 reads the compiled-in table, 2 the loader's hints when there are any, 0 the
// kernel environment. checkmethod is set until the source has been chosen; hintp is the chosen
// line sequence (NUL-terminated lines ending with an empty one) unless use_kenv is set.
extern int hintmode;
extern int checkmethod;
extern char *hintp;
extern int use_kenv;
extern char static_hints[];

// The value as a number (base 0); EFTYPE for an empty value or trailing characters.
int resource_int_value(const char *name, int unit, const char *resname, int *result);
int resource_long_value(const char *name, int unit, const char *resname, int32_t *result);
// A pointer into the hint line at the first character of the value.
int resource_string_value(const char *name, int unit, const char *resname, const char **result);
// The int value of "disabled", or 0.
int resource_disabled(const char *name, int unit);
// The next hint at or after line *anchor whose resource and value are the given ones: its
// driver name (a copy that lasts until the name ring wraps over it) and unit; advances *anchor.
int resource_find_match(int *anchor, const char **name, int *unit, const char *resname,
                        const char *value);
// The next hint of driver name, any unit, at or after line *anchor with resname (and value,
// when given): its unit; advances *anchor.
int resource_find_dev(int *anchor, const char *name, int *unit, const char *resname,
                      const char *value);

// Start-up, lock phase: the mutex of resource_find_match's name ring.
void resource_hints_init();

} // namespace torva

// ---- The device tree ----
//
// Devices form a tree under the root bus. A driver is a kobj class implementing device_if (and
// bus_if when its devices have children); drivers are registered per bus device class, probed
// against the children of buses of that class, and bound to the winner. The tree has no lock of
// its own: start-up builds it alone, later changes run under Giant.

namespace torva {

MALLOC_DECLARE(M_BUS);
MALLOC_DECLARE(M_BUS_SC);

struct device;
struct devclass;
using device_t = device *;
using devclass_t = devclass *;
using driver_t = kobj_class;

enum device_state_t : int {
    DS_NOTPRESENT = 0, // no driver has claimed the device
    DS_ALIVE = 1,      // probed, not attached
    DS_ATTACHED = 2,
    DS_BUSY = 3, // attached and held busy
};

// Device flags.
enum : uint16_t {
    DF_ENABLED = 0x0001,
    DF_FIXEDCLASS = 0x0002,
    DF_WILDCARD = 0x0004,
    DF_DESCMALLOCED = 0x0008,
    DF_QUIET = 0x0010,
    DF_DONENOMATCH = 0x0020,
    DF_EXTERNALSOFTC = 0x0040,
    DF_REBID = 0x0080,
};

struct device {
    kobj_ops *ops; // the driver's class, or null_class while there is none
    device_t sib_next; // among the parent's children
    device_t sib_prev;
    device_t all_next; // bus_data_devices, in creation order
    device_t all_prev;
    device_t parent;
    device_t children_first; // sorted by order
    device_t children_last;
    driver_t *driver;
    devclass_t devclass;
    int32_t unit; // -1: not numbered yet
    char *nameunit;
    char *desc;
    int32_t busy;
    device_state_t state;
    uint32_t devflags; // the driver's word
    uint16_t flags;    // DF_*
    uint8_t order;
    void *ivars;
    void *softc;
    sysctl_ctx_list sysctl_ctx;
    sysctl_oid *sysctl_tree;
    uint32_t handle; // the identity exported to user space
};

struct driverlink {
    kobj_class *driver;
    driverlink *next;
};

struct devclass {
    devclass_t link; // devclasses, in creation order
    devclass_t parent;
    driverlink *drivers_first; // registration order
    driverlink *drivers_last;
    char *name; // stored behind the record
    device_t *devices; // unit table
    int32_t maxunit;   // table size, a multiple of 4
    sysctl_ctx_list sysctl_ctx;
    sysctl_oid *sysctl_tree;
};

extern uint32_t bus_data_generation;
extern device_t root_bus;
extern devclass_t root_devclass;
extern int device_status_print_disabled;
extern kobj_class null_class;
extern driver_t root_driver;

// Device classes.
devclass_t devclass_find(const char *classname);
devclass_t devclass_create(const char *classname);
const char *devclass_get_name(devclass_t dc);
devclass_t devclass_get_parent(devclass_t dc);
void devclass_set_parent(devclass_t dc, devclass_t pdc);
sysctl_ctx_list *devclass_get_sysctl_ctx(devclass_t dc);
sysctl_oid *devclass_get_sysctl_tree(devclass_t dc);
device_t devclass_get_device(devclass_t dc, int unit);
void *devclass_get_softc(devclass_t dc, int unit);
int devclass_get_count(devclass_t dc);
int devclass_get_maxunit(devclass_t dc);
int devclass_find_free_unit(devclass_t dc, int unit);
int devclass_get_devices(devclass_t dc, device_t **listp, int *countp);
int devclass_get_drivers(devclass_t dc, driver_t ***listp, int *countp);
driverlink *devclass_find_driver_internal(devclass_t dc, const char *classname);
driver_t *devclass_find_driver(devclass_t dc, const char *classname);
int devclass_add_driver(devclass_t dc, driver_t *driver);
int devclass_delete_driver(devclass_t busclass, driver_t *driver);
int devclass_quiesce_driver(devclass_t busclass, driver_t *driver);

// Devices.
device_t device_add_child(device_t dev, const char *name, int unit);
device_t device_add_child_ordered(device_t dev, int order, const char *name, int unit);
int device_delete_child(device_t dev, device_t child);
device_t device_find_child(device_t dev, const char *classname, int unit);
int device_get_children(device_t dev, device_t **devlistp, int *devcountp);
device_t device_get_parent(device_t dev);
driver_t *device_get_driver(device_t dev);
devclass_t device_get_devclass(device_t dev);
const char *device_get_name(device_t dev);
const char *device_get_nameunit(device_t dev);
int device_get_unit(device_t dev);
const char *device_get_desc(device_t dev);
uint32_t device_get_flags(device_t dev);
void device_set_flags(device_t dev, uint32_t flags);
void *device_get_softc(device_t dev);
void *device_get_ivars(device_t dev);
void device_set_ivars(device_t dev, void *ivars);
device_state_t device_get_state(device_t dev);
sysctl_ctx_list *device_get_sysctl_ctx(device_t dev);
sysctl_oid *device_get_sysctl_tree(device_t dev);
void device_enable(device_t dev);
void device_disable(device_t dev);
void device_quiet(device_t dev);
void device_verbose(device_t dev);
int device_is_enabled(device_t dev);
int device_is_quiet(device_t dev);
int device_is_alive(device_t dev);
int device_is_attached(device_t dev);
void device_set_desc(device_t dev, const char *desc);
void device_set_desc_copy(device_t dev, const char *desc);
int device_set_devclass(device_t dev, const char *classname);
int device_set_driver(device_t dev, driver_t *driver);
int device_set_unit(device_t dev, int unit);
void device_set_softc(device_t dev, void *softc);
void device_busy(device_t dev);
void device_unbusy(device_t dev);
int device_probe(device_t dev);
int device_probe_child(device_t bus, device_t child);
int device_probe_and_attach(device_t dev);
int device_attach(device_t dev);
int device_detach(device_t dev);
int device_quiesce(device_t dev);
int device_shutdown(device_t dev);
void set_dev_rebid_flag(device_t dev);
void switch_devices(devclass_t dc, int unit_a, int unit_b);
int bus_data_generation_check(uint32_t generation);
void bus_data_generation_update();

// The driver modules: one record per driver and bus.
struct driver_module_data {
    int (*dmd_chainevh)(module_t mod, int what, void *arg);
    void *dmd_chainarg;
    const char *dmd_busname;
    kobj_class *dmd_driver;
    devclass_t *dmd_devclass;
};
int driver_module_handler(module_t mod, int what, void *arg);
int root_bus_module_handler(module_t mod, int what, void *arg);
void root_bus_configure();

// ---- Printing ----
int device_print_prettyname(device_t dev);
int device_vprintf(device_t dev, const char *fmt, va_list ap);
namespace kfmt_detail {
int device_printf(device_t dev, const char *fmt, ...);
}
template <class... A>
inline int device_printf(device_t dev, kfmt<std::type_identity_t<A>...> fmt, A... args)
{
    return kfmt_detail::device_printf(dev, fmt.get(), args...);
}
int bus_print_child_header(device_t bus, device_t child);
int bus_print_child_footer(device_t bus, device_t child);

// ---- Generic bus methods ----
struct resource;
struct resource_list;
using bus_dma_tag_t = void *;
int bus_generic_print_child(device_t bus, device_t child);
int root_print_child(device_t bus, device_t child);
int bus_generic_probe(device_t bus);
int bus_generic_attach(device_t bus);
int bus_generic_detach(device_t bus);
int bus_generic_shutdown(device_t bus);
int bus_generic_suspend(device_t bus);
int bus_generic_resume(device_t bus);
void bus_generic_driver_added(device_t bus, driver_t *driver);
device_t bus_generic_add_child(device_t bus, int order, const char *name, int unit);
int bus_generic_read_ivar(device_t bus, device_t child, int index, uintptr_t *result);
int bus_generic_write_ivar(device_t bus, device_t child, int index, uintptr_t value);
int bus_generic_child_present(device_t bus, device_t child);
int bus_generic_setup_intr(device_t bus, device_t child, resource *irq, int flags,
                           driver_intr_t intr, void *arg, void **cookiep);
int bus_generic_teardown_intr(device_t bus, device_t child, resource *irq, void *cookie);
int bus_generic_bind_intr(device_t bus, device_t child, resource *irq, int cpu);
int bus_generic_describe_intr(device_t bus, device_t child, resource *irq, void *cookie,
                              const char *descr);
int bus_generic_config_intr(device_t bus, int irq, int trig, int pol);
bus_dma_tag_t bus_generic_get_dma_tag(device_t bus, device_t child);

// Requests of a device to its parent.
int bus_setup_intr(device_t dev, resource *r, int flags, driver_intr_t handler, void *arg,
                   void **cookiep);
int bus_teardown_intr(device_t dev, resource *r, void *cookie);
int bus_child_present(device_t child);
int bus_child_pnpinfo_str(device_t child, char *buf, size_t buflen);
int bus_child_location_str(device_t child, char *buf, size_t buflen);
void bus_enumerate_hinted_children(device_t bus);

// The network switch that bus_setup_intr looks at.
extern int32_t debug_mpsafenet;

// The export version of hw.bus.info.
inline constexpr uint32_t BUS_USER_VERSION = 1;

// A device record of hw.bus.devices, in the target's layout.
struct u_device {
    be32 dv_handle;
    be32 dv_parent;
    char dv_name[32];
    char dv_desc[32];
    char dv_drivername[32];
    char dv_pnpinfo[128];
    char dv_location[128];
    be32 dv_devflags;
    be16 dv_flags;
    be16 dv_zero;
    be32 dv_state;
};
EDGE_RECORD(u_device, 372);
EDGE_OFFSET(u_device, dv_desc, 40);
EDGE_OFFSET(u_device, dv_pnpinfo, 104);
EDGE_OFFSET(u_device, dv_location, 232);
EDGE_OFFSET(u_device, dv_devflags, 360);
EDGE_OFFSET(u_device, dv_flags, 364);
EDGE_OFFSET(u_device, dv_state, 368);

// ---- The device event channel ----
void devaddq(const char *type, const char *what, device_t dev);
void devnomatch(device_t dev);
void devctl_queue_data(char *data);
void devctl_notify(const char *system, const char *subsystem, const char *type, const char *data);
// The channel's device node and its state; made by the root bus when it loads.
void devinit();
extern int devctl_disable;
struct cdev;
extern cdev *devctl_dev;
// Events lost (dropped from a full queue or for want of memory) since start-up, and those of them
// not yet reported on the console (a report is printed at most once a second).
extern uint32_t devctl_lost_events;
extern uint32_t devctl_lost_unreported;

} // namespace torva

// Declares the module of a driver on a bus: "bus/driver".
#define DRIVER_MODULE(name, busname, driver, devclass, evh, arg)                                   \
    static constinit ::torva::driver_module_data name##_##busname##_driver_mod = {                 \
        evh, arg, #busname, &driver, &devclass};                                                   \
    static constinit ::torva::moduledata_t name##_##busname##_mod = {                              \
        #busname "/" #name, ::torva::driver_module_handler, &name##_##busname##_driver_mod};       \
    DECLARE_MODULE(name##_##busname, name##_##busname##_mod, ::torva::SI_SUB_DRIVERS,              \
                   ::torva::SI_ORDER_MIDDLE)
