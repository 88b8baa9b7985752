// The device tree: device classes and their unit tables, device records, driver registration,
// probing by driver priority, attach, detach and busy counting, the driver modules and the root
// bus; the generic bus methods, device printing, the requests a device makes of its parent,
// resource lists, and the export of the tree through sysctl.
#include "sys/sys/bus.h"

#include "sys/mips/platform/tvkvqnle/tvkvqnle_platform.h"
#include "sys/sys/bus_if.h"
#include "sys/sys/device_if.h"
#include "sys/sys/rman.h"

namespace torva {

MALLOC_DEFINE(M_BUS, "bus", "Bus data structures");
MALLOC_DEFINE(M_BUS_SC, "bus-sc", "Bus data structures, softc");

SYSCTL_NODE(_hw, OID_AUTO, bus, CTLFLAG_RW, nullptr, nullptr);

constinit uint32_t bus_data_generation = 1;
constinit device_t root_bus = nullptr;
constinit devclass_t root_devclass = nullptr;
constinit int device_status_print_disabled = 0;

namespace {
kobj_method null_methods[] = {KOBJMETHOD_END};
} // namespace
DEFINE_CLASS_N("null", null_class, null_methods, 0, nullptr);

namespace {

// Every class, in creation order; every device, in creation order.
constinit devclass_t devclasses_first = nullptr;
constinit devclass_t devclasses_last = nullptr;
constinit device_t bus_data_devices_first = nullptr;
constinit device_t bus_data_devices_last = nullptr;
constinit uint32_t next_device_handle = 1;

size_t slen(const char *s)
{
    return __builtin_strlen(s);
}

bool streq(const char *a, const char *b)
{
    return __builtin_strcmp(a, b) == 0;
}

char *strdup_nowait(const char *s, malloc_type *type)
{
    size_t n = slen(s) + 1;
    auto *p = static_cast<char *>(malloc(n, type, M_NOWAIT));
    if (p != nullptr) {
        __builtin_memcpy(p, s, n);
    }
    return p;
}

void bind(device_t dev, kobj_class *cls)
{
    kobj_init(reinterpret_cast<kobj_t>(dev), cls);
}

void unbind(device_t dev)
{
    kobj_delete(reinterpret_cast<kobj_t>(dev), nullptr);
}

devclass_t devclass_find_internal(const char *classname, const char *parentname, bool create)
{
    if (classname == nullptr) {
        return nullptr;
    }
    devclass_t dc;
    for (dc = devclasses_first; dc != nullptr; dc = dc->link) {
        if (streq(dc->name, classname)) {
            break;
        }
    }
    if (dc == nullptr && create) {
        size_t n = slen(classname) + 1;
        dc = static_cast<devclass_t>(malloc(sizeof(devclass) + n, M_BUS, M_NOWAIT | M_ZERO));
        if (dc == nullptr) {
            return nullptr;
        }
        dc->name = reinterpret_cast<char *>(dc + 1);
        __builtin_memcpy(dc->name, classname, n);
        if (devclasses_last != nullptr) {
            devclasses_last->link = dc;
        } else {
            devclasses_first = dc;
        }
        devclasses_last = dc;
        bus_data_generation_update();
    }
    if (parentname != nullptr && dc != nullptr && dc->parent == nullptr &&
        !streq(classname, parentname)) {
        dc->parent = devclass_find_internal(parentname, nullptr, false);
    }
    return dc;
}

int devclass_add_device(devclass_t dc, device_t dev)
{
    int unit = dev->unit;
    if (unit == -1) {
        for (unit = 0; unit < dc->maxunit && dc->devices[unit] != nullptr; unit++) {
        }
    } else if (unit < dc->maxunit && dc->devices[unit] != nullptr) {
        if (bootverbose) {
            printf("%s: %s%d already exists; skipping it\n", dc->name, dc->name, unit);
        }
        return EEXIST;
    }
    if (unit >= dc->maxunit) {
        int newsize = (unit + 4) & ~3; // the smallest multiple of 4 above unit
        auto *newlist = static_cast<device_t *>(
            malloc(sizeof(device_t) * static_cast<size_t>(newsize), M_BUS, M_NOWAIT | M_ZERO));
        if (newlist == nullptr) {
            return ENOMEM;
        }
        if (dc->devices != nullptr) {
            __builtin_memcpy(newlist, dc->devices,
                             sizeof(device_t) * static_cast<size_t>(dc->maxunit));
            free(dc->devices, M_BUS);
        }
        dc->devices = newlist;
        dc->maxunit = newsize;
    }
    int n = snprintf(nullptr, 0, "%s%d", dc->name, unit) + 1;
    dev->nameunit = static_cast<char *>(malloc(static_cast<size_t>(n), M_BUS, M_NOWAIT | M_ZERO));
    if (dev->nameunit == nullptr) {
        return ENOMEM;
    }
    snprintf(dev->nameunit, static_cast<size_t>(n), "%s%d", dc->name, unit);
    dev->unit = unit;
    dc->devices[unit] = dev;
    dev->devclass = dc;
    return 0;
}

int devclass_delete_device(devclass_t dc, device_t dev)
{
    if (dc == nullptr || dev == nullptr) {
        return 0;
    }
    if (dev->devclass != dc || dev->unit < 0 || dev->unit >= dc->maxunit ||
        dc->devices[dev->unit] != dev) {
        panic("devclass_delete_device: inconsistent device class");
    }
    dc->devices[dev->unit] = nullptr;
    if ((dev->flags & DF_WILDCARD) != 0) {
        dev->unit = -1;
    }
    dev->devclass = nullptr;
    free(dev->nameunit, M_BUS);
    dev->nameunit = nullptr;
    return 0;
}

// The global device list and a parent's children.
void all_append(device_t dev)
{
    dev->all_next = nullptr;
    dev->all_prev = bus_data_devices_last;
    if (bus_data_devices_last != nullptr) {
        bus_data_devices_last->all_next = dev;
    } else {
        bus_data_devices_first = dev;
    }
    bus_data_devices_last = dev;
}

void all_remove(device_t dev)
{
    if (dev->all_prev != nullptr) {
        dev->all_prev->all_next = dev->all_next;
    } else {
        bus_data_devices_first = dev->all_next;
    }
    if (dev->all_next != nullptr) {
        dev->all_next->all_prev = dev->all_prev;
    } else {
        bus_data_devices_last = dev->all_prev;
    }
}

void child_insert_before(device_t parent, device_t pos, device_t child)
{
    child->sib_next = pos;
    child->sib_prev = pos != nullptr ? pos->sib_prev : parent->children_last;
    if (child->sib_prev != nullptr) {
        child->sib_prev->sib_next = child;
    } else {
        parent->children_first = child;
    }
    if (pos != nullptr) {
        pos->sib_prev = child;
    } else {
        parent->children_last = child;
    }
}

void child_remove(device_t parent, device_t child)
{
    if (child->sib_prev != nullptr) {
        child->sib_prev->sib_next = child->sib_next;
    } else {
        parent->children_first = child->sib_next;
    }
    if (child->sib_next != nullptr) {
        child->sib_next->sib_prev = child->sib_prev;
    } else {
        parent->children_last = child->sib_prev;
    }
}

device_t make_device(device_t parent, const char *name, int unit)
{
    devclass_t dc = nullptr;
    if (name != nullptr) {
        dc = devclass_find_internal(name, nullptr, true);
        if (dc == nullptr) {
            printf("make_device: can't find device class %s\n", name);
            return nullptr;
        }
    }
    auto *dev = static_cast<device_t>(malloc(sizeof(device), M_BUS, M_NOWAIT | M_ZERO));
    if (dev == nullptr) {
        return nullptr;
    }
    dev->parent = parent;
    bind(dev, &null_class);
    dev->unit = unit;
    dev->flags = DF_ENABLED;
    if (unit == -1) {
        dev->flags |= DF_WILDCARD;
    }
    dev->order = 0;
    dev->handle = next_device_handle++;
    if (name != nullptr) {
        dev->flags |= DF_FIXEDCLASS;
        if (devclass_add_device(dc, dev) != 0) {
            unbind(dev);
            free(dev, M_BUS);
            return nullptr;
        }
    }
    dev->state = DS_NOTPRESENT;
    all_append(dev);
    bus_data_generation_update();
    return dev;
}

// ---- Per-device and per-class sysctl nodes ----

enum { DEVICE_SYSCTL_DESC, DEVICE_SYSCTL_DRIVER, DEVICE_SYSCTL_LOCATION, DEVICE_SYSCTL_PNPINFO,
       DEVICE_SYSCTL_PARENT };
enum { DEVCLASS_SYSCTL_PARENT };

int sysctl_devclass(sysctl_oid *, void *arg1, int32_t arg2, sysctl_req *req)
{
    auto *dc = static_cast<devclass_t>(arg1);
    const char *value;
    switch (arg2) {
    case DEVCLASS_SYSCTL_PARENT:
        value = dc->parent != nullptr ? dc->parent->name : "";
        break;
    default:
        return EINVAL;
    }
    return SYSCTL_OUT(req, value, slen(value));
}

int sysctl_device(sysctl_oid *, void *arg1, int32_t arg2, sysctl_req *req)
{
    auto *dev = static_cast<device_t>(arg1);
    char *buf = nullptr;
    const char *value;
    switch (arg2) {
    case DEVICE_SYSCTL_DESC:
        value = dev->desc != nullptr ? dev->desc : "";
        break;
    case DEVICE_SYSCTL_DRIVER:
        value = dev->driver != nullptr ? dev->driver->name : "";
        break;
    case DEVICE_SYSCTL_LOCATION:
        value = buf = static_cast<char *>(malloc(1024, M_BUS, M_WAITOK | M_ZERO));
        bus_child_location_str(dev, buf, 1024);
        break;
    case DEVICE_SYSCTL_PNPINFO:
        value = buf = static_cast<char *>(malloc(1024, M_BUS, M_WAITOK | M_ZERO));
        bus_child_pnpinfo_str(dev, buf, 1024);
        break;
    case DEVICE_SYSCTL_PARENT:
        value = dev->parent != nullptr ? dev->parent->nameunit : "";
        break;
    default:
        return EINVAL;
    }
    int error = SYSCTL_OUT(req, value, slen(value));
    if (buf != nullptr) {
        free(buf, M_BUS);
    }
    return error;
}

void device_sysctl_init(device_t dev)
{
    devclass_t dc = dev->devclass;
    if (dc == nullptr || dev->sysctl_tree != nullptr) {
        return;
    }
    if (dc->sysctl_tree == nullptr) {
        sysctl_ctx_init(&dc->sysctl_ctx);
        dc->sysctl_tree = sysctl_add_oid(&dc->sysctl_ctx, SYSCTL_CHILDREN_OF(_dev), OID_AUTO,
                                         dc->name, CTLTYPE_NODE | CTLFLAG_RD, nullptr, 0, nullptr,
                                         "N", "");
        if (dc->sysctl_tree == nullptr) {
            return;
        }
        sysctl_add_oid(&dc->sysctl_ctx, static_cast<sysctl_oid_list *>(dc->sysctl_tree->oid_arg1),
                       OID_AUTO, "%parent", CTLFLAG_RD, dc, DEVCLASS_SYSCTL_PARENT,
                       sysctl_devclass, "A", "parent class");
    }
    sysctl_ctx_init(&dev->sysctl_ctx);
    dev->sysctl_tree = sysctl_add_oid(
        &dev->sysctl_ctx, static_cast<sysctl_oid_list *>(dc->sysctl_tree->oid_arg1), OID_AUTO,
        dev->nameunit + slen(dc->name), CTLTYPE_NODE | CTLFLAG_RD, nullptr, 0, nullptr, "N", "");
    if (dev->sysctl_tree == nullptr) {
        return;
    }
    auto *children = static_cast<sysctl_oid_list *>(dev->sysctl_tree->oid_arg1);
    struct {
        const char *name;
        int selector;
        const char *descr;
    } leaves[] = {
        {"%desc", DEVICE_SYSCTL_DESC, "device description"},
        {"%driver", DEVICE_SYSCTL_DRIVER, "device driver name"},
        {"%location", DEVICE_SYSCTL_LOCATION, "device location relative to parent"},
        {"%pnpinfo", DEVICE_SYSCTL_PNPINFO, "device identification"},
        {"%parent", DEVICE_SYSCTL_PARENT, "parent device"},
    };
    for (auto &l : leaves) {
        sysctl_add_oid(&dev->sysctl_ctx, children, OID_AUTO, l.name, CTLFLAG_RD, dev, l.selector,
                       sysctl_device, "A", l.descr);
    }
}

void device_sysctl_fini(device_t dev)
{
    if (dev->sysctl_tree == nullptr) {
        return;
    }
    sysctl_ctx_free(&dev->sysctl_ctx);
    dev->sysctl_tree = nullptr;
}

// Posts the attach ("+") or detach ("-") event of dev.
void post_device_event(const char *type, device_t dev)
{
    auto *data = static_cast<char *>(malloc(1024, M_BUS, M_NOWAIT));
    auto *str = static_cast<char *>(malloc(1024, M_BUS, M_NOWAIT));
    if (data != nullptr && str != nullptr) {
        data[0] = '\0';
        if (dev->parent != nullptr) {
            bus_child_pnpinfo_str(dev, data, 1024);
        }
        snprintf(str, 1024, "%s %s", device_get_nameunit(dev), data);
        devaddq(type, str, dev);
    }
    free(data, M_BUS);
    free(str, M_BUS);
}

} // namespace

// ---- Device classes ----

devclass_t devclass_find(const char *classname)
{
    return devclass_find_internal(classname, nullptr, false);
}

devclass_t devclass_create(const char *classname)
{
    return devclass_find_internal(classname, nullptr, true);
}

const char *devclass_get_name(devclass_t dc)
{
    return dc->name;
}

devclass_t devclass_get_parent(devclass_t dc)
{
    return dc->parent;
}

void devclass_set_parent(devclass_t dc, devclass_t pdc)
{
    dc->parent = pdc;
}

sysctl_ctx_list *devclass_get_sysctl_ctx(devclass_t dc)
{
    return &dc->sysctl_ctx;
}

sysctl_oid *devclass_get_sysctl_tree(devclass_t dc)
{
    return dc->sysctl_tree;
}

device_t devclass_get_device(devclass_t dc, int unit)
{
    if (dc == nullptr || unit < 0 || unit >= dc->maxunit) {
        return nullptr;
    }
    return dc->devices[unit];
}

void *devclass_get_softc(devclass_t dc, int unit)
{
    device_t dev = devclass_get_device(dc, unit);
    return dev != nullptr ? device_get_softc(dev) : nullptr;
}

int devclass_get_count(devclass_t dc)
{
    int count = 0;
    for (int i = 0; i < dc->maxunit; i++) {
        if (dc->devices[i] != nullptr) {
            count++;
        }
    }
    return count;
}

int devclass_get_maxunit(devclass_t dc)
{
    return dc->maxunit;
}

int devclass_find_free_unit(devclass_t dc, int unit)
{
    if (dc == nullptr) {
        return unit;
    }
    while (unit < dc->maxunit && dc->devices[unit] != nullptr) {
        unit++;
    }
    return unit;
}

int devclass_get_devices(devclass_t dc, device_t **devlistp, int *devcountp)
{
    int count = devclass_get_count(dc);
    auto *list = static_cast<device_t *>(
        malloc(static_cast<size_t>(count) * sizeof(device_t), M_TEMP, M_NOWAIT | M_ZERO));
    if (list == nullptr) {
        return ENOMEM;
    }
    count = 0;
    for (int i = 0; i < dc->maxunit; i++) {
        if (dc->devices[i] != nullptr) {
            list[count++] = dc->devices[i];
        }
    }
    *devlistp = list;
    *devcountp = count;
    return 0;
}

int devclass_get_drivers(devclass_t dc, driver_t ***listp, int *countp)
{
    int count = 0;
    for (driverlink *dl = dc->drivers_first; dl != nullptr; dl = dl->next) {
        count++;
    }
    auto *list = static_cast<driver_t **>(
        malloc(static_cast<size_t>(count) * sizeof(driver_t *), M_TEMP, M_NOWAIT));
    if (list == nullptr) {
        return ENOMEM;
    }
    count = 0;
    for (driverlink *dl = dc->drivers_first; dl != nullptr; dl = dl->next) {
        list[count++] = dl->driver;
    }
    *listp = list;
    *countp = count;
    return 0;
}

driverlink *devclass_find_driver_internal(devclass_t dc, const char *classname)
{
    for (driverlink *dl = dc->drivers_first; dl != nullptr; dl = dl->next) {
        if (streq(dl->driver->name, classname)) {
            return dl;
        }
    }
    return nullptr;
}

driver_t *devclass_find_driver(devclass_t dc, const char *classname)
{
    driverlink *dl = devclass_find_driver_internal(dc, classname);
    return dl != nullptr ? dl->driver : nullptr;
}

int devclass_add_driver(devclass_t dc, driver_t *driver)
{
    auto *dl = static_cast<driverlink *>(malloc(sizeof(driverlink), M_BUS, M_NOWAIT | M_ZERO));
    if (dl == nullptr) {
        return ENOMEM;
    }
    kobj_class_compile(driver);
    devclass_find_internal(driver->name, nullptr, true);
    dl->driver = driver;
    if (dc->drivers_last != nullptr) {
        dc->drivers_last->next = dl;
    } else {
        dc->drivers_first = dl;
    }
    dc->drivers_last = dl;
    driver->refs++;
    for (int i = 0; i < dc->maxunit; i++) {
        if (dc->devices[i] != nullptr) {
            BUS_DRIVER_ADDED(dc->devices[i], driver);
        }
    }
    bus_data_generation_update();
    return 0;
}

namespace {

// The devices of the driver's class bound to this driver under a bus of busclass, in unit order.
template <class F> int for_each_driver_device(devclass_t busclass, driver_t *driver, F fn)
{
    devclass_t dc = devclass_find(driver->name);
    if (dc == nullptr) {
        return 0;
    }
    for (int i = 0; i < dc->maxunit; i++) {
        device_t dev = dc->devices[i];
        if (dev != nullptr && dev->driver == driver && dev->parent != nullptr &&
            dev->parent->devclass == busclass) {
            int error = fn(dev);
            if (error != 0) {
                return error;
            }
        }
    }
    return 0;
}

} // namespace

int devclass_delete_driver(devclass_t busclass, driver_t *driver)
{
    if (devclass_find(driver->name) == nullptr) {
        return 0;
    }
    driverlink *dl = devclass_find_driver_internal(busclass, driver->name);
    if (dl == nullptr || dl->driver != driver) {
        return ENOENT;
    }
    int error = for_each_driver_device(busclass, driver, [](device_t dev) {
        int e = device_detach(dev);
        if (e == 0) {
            device_set_driver(dev, nullptr);
        }
        return e;
    });
    if (error != 0) {
        return error;
    }
    driverlink **pp = &busclass->drivers_first;
    driverlink *prev = nullptr;
    while (*pp != dl) {
        prev = *pp;
        pp = &(*pp)->next;
    }
    *pp = dl->next;
    if (busclass->drivers_last == dl) {
        busclass->drivers_last = prev;
    }
    free(dl, M_BUS);
    if (--driver->refs == 0) {
        kobj_class_free(driver);
    }
    bus_data_generation_update();
    return 0;
}

int devclass_quiesce_driver(devclass_t busclass, driver_t *driver)
{
    if (devclass_find(driver->name) == nullptr) {
        return 0;
    }
    driverlink *dl = devclass_find_driver_internal(busclass, driver->name);
    if (dl == nullptr || dl->driver != driver) {
        return ENOENT;
    }
    return for_each_driver_device(busclass, driver, [](device_t dev) { return device_quiesce(dev); });
}

// ---- Devices ----

device_t device_add_child(device_t dev, const char *name, int unit)
{
    return device_add_child_ordered(dev, 0, name, unit);
}

device_t device_add_child_ordered(device_t dev, int order, const char *name, int unit)
{
    device_t child = make_device(dev, name, unit);
    if (child == nullptr) {
        return nullptr;
    }
    child->order = static_cast<uint8_t>(order);
    device_t place = dev->children_first;
    while (place != nullptr && place->order <= child->order) {
        place = place->sib_next;
    }
    child_insert_before(dev, place, child);
    bus_data_generation_update();
    return child;
}

int device_delete_child(device_t dev, device_t child)
{
    device_t grandchild;
    while ((grandchild = child->children_first) != nullptr) {
        int error = device_delete_child(child, grandchild);
        if (error != 0) {
            return error;
        }
    }
    int error = device_detach(child);
    if (error != 0) {
        return error;
    }
    if (child->devclass != nullptr) {
        devclass_delete_device(child->devclass, child);
    }
    child_remove(dev, child);
    all_remove(child);
    if (child->desc != nullptr && (child->flags & DF_DESCMALLOCED) != 0) {
        free(child->desc, M_BUS);
    }
    unbind(child);
    free(child, M_BUS);
    bus_data_generation_update();
    return 0;
}

device_t device_find_child(device_t dev, const char *classname, int unit)
{
    devclass_t dc = devclass_find(classname);
    if (dc == nullptr) {
        return nullptr;
    }
    if (unit != -1) {
        device_t child = devclass_get_device(dc, unit);
        return child != nullptr && child->parent == dev ? child : nullptr;
    }
    for (unit = 0; unit < dc->maxunit; unit++) {
        device_t child = dc->devices[unit];
        if (child != nullptr && child->parent == dev) {
            return child;
        }
    }
    return nullptr;
}

int device_get_children(device_t dev, device_t **devlistp, int *devcountp)
{
    int count = 0;
    for (device_t c = dev->children_first; c != nullptr; c = c->sib_next) {
        count++;
    }
    auto *list = static_cast<device_t *>(
        malloc(static_cast<size_t>(count) * sizeof(device_t), M_TEMP, M_NOWAIT | M_ZERO));
    if (list == nullptr) {
        return ENOMEM;
    }
    count = 0;
    for (device_t c = dev->children_first; c != nullptr; c = c->sib_next) {
        list[count++] = c;
    }
    *devlistp = list;
    *devcountp = count;
    return 0;
}

device_t device_get_parent(device_t dev)
{
    return dev->parent;
}

driver_t *device_get_driver(device_t dev)
{
    return dev->driver;
}

devclass_t device_get_devclass(device_t dev)
{
    return dev->devclass;
}

const char *device_get_name(device_t dev)
{
    if (dev != nullptr && dev->devclass != nullptr) {
        return devclass_get_name(dev->devclass);
    }
    return nullptr;
}

const char *device_get_nameunit(device_t dev)
{
    return dev->nameunit;
}

int device_get_unit(device_t dev)
{
    return dev->unit;
}

const char *device_get_desc(device_t dev)
{
    return dev->desc;
}

uint32_t device_get_flags(device_t dev)
{
    return dev->devflags;
}

void device_set_flags(device_t dev, uint32_t flags)
{
    dev->devflags = flags;
}

void *device_get_softc(device_t dev)
{
    return dev->softc;
}

void *device_get_ivars(device_t dev)
{
    return dev->ivars;
}

void device_set_ivars(device_t dev, void *ivars)
{
    dev->ivars = ivars;
}

device_state_t device_get_state(device_t dev)
{
    return dev->state;
}

sysctl_ctx_list *device_get_sysctl_ctx(device_t dev)
{
    return &dev->sysctl_ctx;
}

sysctl_oid *device_get_sysctl_tree(device_t dev)
{
    return dev->sysctl_tree;
}

void device_enable(device_t dev)
{
    dev->flags |= DF_ENABLED;
}

void device_disable(device_t dev)
{
    dev->flags &= ~DF_ENABLED;
}

void device_quiet(device_t dev)
{
    dev->flags |= DF_QUIET;
}

void device_verbose(device_t dev)
{
    dev->flags &= ~DF_QUIET;
}

int device_is_enabled(device_t dev)
{
    return (dev->flags & DF_ENABLED) != 0;
}

int device_is_quiet(device_t dev)
{
    return (dev->flags & DF_QUIET) != 0;
}

int device_is_alive(device_t dev)
{
    return dev->state >= DS_ALIVE;
}

int device_is_attached(device_t dev)
{
    return dev->state >= DS_ATTACHED;
}

namespace {

void device_set_desc_internal(device_t dev, const char *desc, bool copy)
{
    if (dev->desc != nullptr && (dev->flags & DF_DESCMALLOCED) != 0) {
        free(dev->desc, M_BUS);
        dev->flags &= ~DF_DESCMALLOCED;
        dev->desc = nullptr;
    }
    if (copy && desc != nullptr) {
        dev->desc = strdup_nowait(desc, M_BUS);
        if (dev->desc != nullptr) {
            dev->flags |= DF_DESCMALLOCED;
        }
    } else {
        dev->desc = const_cast<char *>(desc);
    }
    bus_data_generation_update();
}

} // namespace

void device_set_desc(device_t dev, const char *desc)
{
    device_set_desc_internal(dev, desc, false);
}

void device_set_desc_copy(device_t dev, const char *desc)
{
    device_set_desc_internal(dev, desc, true);
}

int device_set_devclass(device_t dev, const char *classname)
{
    if (classname == nullptr) {
        if (dev->devclass != nullptr) {
            devclass_delete_device(dev->devclass, dev);
        }
        return 0;
    }
    if (dev->devclass != nullptr) {
        printf("device_set_devclass: device class already set\n");
        return EINVAL;
    }
    devclass_t dc = devclass_find_internal(classname, nullptr, true);
    if (dc == nullptr) {
        return ENOMEM;
    }
    int error = devclass_add_device(dc, dev);
    bus_data_generation_update();
    return error;
}

int device_set_driver(device_t dev, driver_t *driver)
{
    if (dev->state >= DS_ATTACHED) {
        return EBUSY;
    }
    if (dev->driver == driver) {
        return 0;
    }
    if (dev->softc != nullptr && (dev->flags & DF_EXTERNALSOFTC) == 0) {
        free(dev->softc, M_BUS_SC);
        dev->softc = nullptr;
    }
    unbind(dev);
    dev->driver = driver;
    if (driver != nullptr) {
        bind(dev, driver);
        if ((dev->flags & DF_EXTERNALSOFTC) == 0 && driver->size > 0) {
            dev->softc = malloc(driver->size, M_BUS_SC, M_NOWAIT | M_ZERO);
            if (dev->softc == nullptr) {
                unbind(dev);
                bind(dev, &null_class);
                dev->driver = nullptr;
                return ENOMEM;
            }
        }
    } else {
        bind(dev, &null_class);
    }
    bus_data_generation_update();
    return 0;
}

int device_set_unit(device_t dev, int unit)
{
    devclass_t dc = device_get_devclass(dev);
    if (unit < dc->maxunit && dc->devices[unit] != nullptr) {
        return EBUSY;
    }
    int error = devclass_delete_device(dc, dev);
    if (error != 0) {
        return error;
    }
    dev->unit = unit;
    error = devclass_add_device(dc, dev);
    if (error != 0) {
        return error;
    }
    bus_data_generation_update();
    return 0;
}

void device_set_softc(device_t dev, void *softc)
{
    if (dev->softc != nullptr && (dev->flags & DF_EXTERNALSOFTC) == 0) {
        free(dev->softc, M_BUS_SC);
    }
    dev->softc = softc;
    if (softc != nullptr) {
        dev->flags |= DF_EXTERNALSOFTC;
    } else {
        dev->flags &= ~DF_EXTERNALSOFTC;
    }
}

void device_busy(device_t dev)
{
    if (dev->state < DS_ATTACHED) {
        panic("device_busy: called for unattached device");
    }
    if (dev->busy == 0 && dev->parent != nullptr) {
        device_busy(dev->parent);
    }
    dev->busy++;
    dev->state = DS_BUSY;
}

void device_unbusy(device_t dev)
{
    if (dev->state != DS_BUSY) {
        panic("device_unbusy: called for non-busy device %s", device_get_nameunit(dev));
    }
    dev->busy--;
    if (dev->busy == 0) {
        if (dev->parent != nullptr) {
            device_unbusy(dev->parent);
        }
        dev->state = DS_ATTACHED;
    }
}

int device_probe_child(device_t dev, device_t child)
{
    devclass_t dc = dev->devclass;
    if (dc == nullptr) {
        panic("device_probe_child: parent device has no devclass");
    }
    if (child->state == DS_ALIVE && (child->flags & DF_REBID) == 0) {
        return 0;
    }
    driverlink *best = nullptr;
    int pri = 0;
    for (; dc != nullptr; dc = dc->parent) {
        for (driverlink *dl = dc->drivers_first; dl != nullptr; dl = dl->next) {
            if (child->devclass != nullptr && !streq(dl->driver->name, child->devclass->name)) {
                continue;
            }
            if (device_set_driver(child, dl->driver) != 0) {
                continue;
            }
            bool classless = child->devclass == nullptr;
            if (classless && device_set_devclass(child, dl->driver->name) != 0) {
                // No unit in the driver's class (a fixed unit taken there, or no memory).
                device_set_driver(child, nullptr);
                continue;
            }
            int flags;
            if (resource_int_value(dl->driver->name, child->unit, "flags", &flags) == 0) {
                child->devflags = static_cast<uint32_t>(flags);
            }
            int result = DEVICE_PROBE(child);
            child->devflags = 0;
            if (classless) {
                device_set_devclass(child, nullptr);
            }
            if (result > 0) {
                device_set_driver(child, nullptr);
                continue;
            }
            if (best == nullptr || result > pri) {
                best = dl;
                pri = result;
            }
            if (result == 0) {
                break;
            }
        }
        if (best != nullptr && pri == 0) {
            break;
        }
    }
    if (best == nullptr) {
        return ENXIO;
    }
    if (child->state >= DS_ATTACHED && child->driver != best->driver) {
        int error = device_detach(child);
        if (error != 0) {
            return error;
        }
    }
    // The winner must end up with its class and its driver: a device is never alive without
    // them.
    if (child->devclass == nullptr) {
        int error = device_set_devclass(child, best->driver->name);
        if (error != 0) {
            device_set_driver(child, nullptr);
            return error;
        }
    }
    int error = device_set_driver(child, best->driver);
    if (error != 0) {
        if ((child->flags & DF_FIXEDCLASS) == 0) {
            device_set_devclass(child, nullptr);
        }
        return error;
    }
    int flags;
    if (resource_int_value(best->driver->name, child->unit, "flags", &flags) == 0) {
        child->devflags = static_cast<uint32_t>(flags);
    }
    if (pri < 0) {
        DEVICE_PROBE(child);
    } else {
        child->flags &= ~DF_REBID;
    }
    child->state = DS_ALIVE;
    bus_data_generation_update();
    return 0;
}

namespace {

int probe_common(device_t dev, bool attach)
{
    if (dev->state >= DS_ALIVE && (dev->flags & DF_REBID) == 0) {
        return 0;
    }
    if ((dev->flags & DF_ENABLED) == 0) {
        if (bootverbose && device_get_name(dev) != nullptr) {
            device_print_prettyname(dev);
            printf("not probed (disabled)\n");
        }
        return 0;
    }
    int error = device_probe_child(dev->parent, dev);
    if (error != 0) {
        if ((dev->flags & DF_DONENOMATCH) == 0) {
            BUS_PROBE_NOMATCH(dev->parent, dev);
            devnomatch(dev);
            dev->flags |= DF_DONENOMATCH;
        }
        return error;
    }
    return attach ? device_attach(dev) : 0;
}

} // namespace

int device_probe(device_t dev)
{
    return probe_common(dev, false);
}

int device_probe_and_attach(device_t dev)
{
    return probe_common(dev, true);
}

int device_attach(device_t dev)
{
    device_sysctl_init(dev);
    if (!device_is_quiet(dev) && !(device_status_print_disabled && !bootverbose)) {
        if (dev->state >= DS_ALIVE) {
            BUS_PRINT_CHILD(dev->parent, dev);
        } else {
            device_printf(dev, " not found\n");
        }
    }
    int error = DEVICE_ATTACH(dev);
    if (error != 0) {
        printf("device_attach: %s%d attach returned %d\n",
               dev->driver != nullptr ? dev->driver->name : "", dev->unit, error);
        device_set_driver(dev, nullptr);
        device_sysctl_fini(dev);
        dev->state = DS_NOTPRESENT;
        return error;
    }
    dev->state = DS_ATTACHED;
    post_device_event("+", dev);
    return 0;
}

int device_detach(device_t dev)
{
    if (dev->state == DS_BUSY) {
        return EBUSY;
    }
    if (dev->state != DS_ATTACHED) {
        return 0;
    }
    int error = DEVICE_DETACH(dev);
    if (error != 0) {
        return error;
    }
    post_device_event("-", dev);
    device_printf(dev, "detached\n");
    if (dev->parent != nullptr) {
        BUS_CHILD_DETACHED(dev->parent, dev);
    }
    if ((dev->flags & DF_FIXEDCLASS) == 0) {
        devclass_delete_device(dev->devclass, dev);
    }
    dev->state = DS_NOTPRESENT;
    device_set_driver(dev, nullptr);
    device_set_desc(dev, nullptr);
    device_sysctl_fini(dev);
    return 0;
}

int device_quiesce(device_t dev)
{
    if (dev->state == DS_BUSY) {
        return EBUSY;
    }
    if (dev->state != DS_ATTACHED) {
        return 0;
    }
    return DEVICE_QUIESCE(dev);
}

int device_shutdown(device_t dev)
{
    if (dev->state < DS_ATTACHED) {
        return 0;
    }
    return DEVICE_SHUTDOWN(dev);
}

void set_dev_rebid_flag(device_t dev)
{
    dev->flags |= DF_REBID;
}

void switch_devices(devclass_t dc, int unit_a, int unit_b)
{
    device_t a = devclass_get_device(dc, unit_a);
    if (a == nullptr) {
        printf("switch_devices: cannot find sio%d\n", unit_a);
        return;
    }
    device_t b = devclass_get_device(dc, unit_b);
    if (b == nullptr) {
        printf("switch_devices: cannot find sio%d\n", unit_b);
        return;
    }
    devclass_delete_device(dc, a);
    devclass_delete_device(dc, b);
    a->unit = unit_b;
    b->unit = unit_a;
    if (devclass_add_device(dc, a) != 0) {
        printf("switch_devices: cannot add sio%d\n", a->unit);
    }
    if (devclass_add_device(dc, b) != 0) {
        printf("switch_devices: cannot add sio%d\n", b->unit);
    }
}

int bus_data_generation_check(uint32_t generation)
{
    return generation != bus_data_generation;
}

void bus_data_generation_update()
{
    bus_data_generation++;
}

// ---- Driver modules and the root bus ----

int driver_module_handler(module_t mod, int what, void *arg)
{
    auto *dmd = static_cast<driver_module_data *>(arg);
    devclass_t bus_devclass = devclass_find_internal(dmd->dmd_busname, nullptr, true);
    int error = 0;
    switch (what) {
    case MOD_LOAD: {
        if (dmd->dmd_chainevh != nullptr) {
            dmd->dmd_chainevh(mod, what, dmd->dmd_chainarg);
        }
        driver_t *driver = dmd->dmd_driver;
        error = devclass_add_driver(bus_devclass, driver);
        if (error != 0) {
            break;
        }
        const char *parentname = nullptr;
        if (driver->baseclasses != nullptr && driver->baseclasses[0] != nullptr) {
            parentname = driver->baseclasses[0]->name;
        }
        *dmd->dmd_devclass = devclass_find_internal(driver->name, parentname, true);
        break;
    }
    case MOD_UNLOAD:
        error = devclass_delete_driver(bus_devclass, dmd->dmd_driver);
        if (error == 0 && dmd->dmd_chainevh != nullptr) {
            error = dmd->dmd_chainevh(mod, what, dmd->dmd_chainarg);
        }
        break;
    case MOD_QUIESCE:
        error = devclass_quiesce_driver(bus_devclass, dmd->dmd_driver);
        if (error == 0 && dmd->dmd_chainevh != nullptr) {
            error = dmd->dmd_chainevh(mod, what, dmd->dmd_chainarg);
        }
        break;
    default:
        error = EOPNOTSUPP;
        break;
    }
    return error;
}

namespace {

int root_setup_intr(device_t, device_t, resource *, int, driver_intr_t, void *, void **)
{
    panic("root_setup_intr");
}

int root_child_present(device_t, device_t)
{
    return -1;
}

kobj_method root_methods[] = {
    KOBJMETHOD(DEVICE_SHUTDOWN, bus_generic_shutdown),
    KOBJMETHOD(DEVICE_SUSPEND, bus_generic_suspend),
    KOBJMETHOD(DEVICE_RESUME, bus_generic_resume),
    KOBJMETHOD(BUS_PRINT_CHILD, root_print_child),
    KOBJMETHOD(BUS_READ_IVAR, bus_generic_read_ivar),
    KOBJMETHOD(BUS_WRITE_IVAR, bus_generic_write_ivar),
    KOBJMETHOD(BUS_SETUP_INTR, root_setup_intr),
    KOBJMETHOD(BUS_CHILD_PRESENT, root_child_present),
    KOBJMETHOD_END,
};

} // namespace

DEFINE_CLASS_N("root", root_driver, root_methods, 1, nullptr);

int root_bus_module_handler(module_t, int what, void *)
{
    switch (what) {
    case MOD_LOAD:
        bus_data_devices_first = bus_data_devices_last = nullptr;
        kobj_class_compile(&root_driver);
        root_bus = make_device(nullptr, "root", 0);
        device_set_desc(root_bus, "System root bus");
        device_set_driver(root_bus, &root_driver);
        root_bus->state = DS_ATTACHED;
        root_devclass = devclass_find_internal("root", nullptr, false);
        devinit();
        return 0;
    case MOD_SHUTDOWN:
        device_shutdown(root_bus);
        return 0;
    default:
        return EOPNOTSUPP;
    }
}

namespace {
constinit moduledata_t root_bus_mod = {"rootbus", root_bus_module_handler, nullptr};
} // namespace
DECLARE_MODULE(rootbus, root_bus_mod, SI_SUB_DRIVERS, SI_ORDER_FIRST);

void root_bus_configure()
{
    for (device_t dev = root_bus->children_first; dev != nullptr; dev = dev->sib_next) {
        device_probe_and_attach(dev);
    }
}

// ---- Printing ----

int device_print_prettyname(device_t dev)
{
    const char *name = device_get_name(dev);
    if (name == nullptr) {
        return printf("unknown: ");
    }
    return printf("%s%d: ", name, device_get_unit(dev));
}

int device_vprintf(device_t dev, const char *fmt, va_list ap)
{
    if (device_status_print_disabled && !bootverbose) {
        return 0;
    }
    int retval = device_print_prettyname(dev);
    retval += vprintf(fmt, ap);
    return retval;
}

namespace kfmt_detail {
int device_printf(device_t dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int retval = device_vprintf(dev, fmt, ap);
    va_end(ap);
    return retval;
}
} // namespace kfmt_detail

int bus_print_child_header(device_t, device_t child)
{
    if (child->desc != nullptr) {
        return device_printf(child, "<%s>", child->desc);
    }
    return printf("%s", device_get_nameunit(child));
}

int bus_print_child_footer(device_t dev, device_t)
{
    return printf(" on %s\n", device_get_nameunit(dev));
}

int bus_generic_print_child(device_t dev, device_t child)
{
    int retval = bus_print_child_header(dev, child);
    retval += bus_print_child_footer(dev, child);
    return retval;
}

int root_print_child(device_t dev, device_t child)
{
    int retval = bus_print_child_header(dev, child);
    retval += printf("\n");
    return retval;
}

// ---- Generic bus methods ----

int bus_generic_probe(device_t dev)
{
    devclass_t dc = dev->devclass;
    for (driverlink *dl = dc->drivers_first; dl != nullptr; dl = dl->next) {
        DEVICE_IDENTIFY(dl->driver, dev);
    }
    return 0;
}

int bus_generic_attach(device_t dev)
{
    for (device_t child = dev->children_first; child != nullptr; child = child->sib_next) {
        if (dogreset != nullptr) {
            dogreset(-1);
        }
        device_probe_and_attach(child);
    }
    return 0;
}

int bus_generic_detach(device_t dev)
{
    if (dev->state != DS_ATTACHED) {
        return EBUSY;
    }
    for (device_t child = dev->children_first; child != nullptr; child = child->sib_next) {
        int error = device_detach(child);
        if (error != 0) {
            return error;
        }
    }
    return 0;
}

int bus_generic_shutdown(device_t dev)
{
    for (device_t child = dev->children_first; child != nullptr; child = child->sib_next) {
        device_shutdown(child);
    }
    return 0;
}

int bus_generic_suspend(device_t dev)
{
    for (device_t child = dev->children_first; child != nullptr; child = child->sib_next) {
        int error = DEVICE_SUSPEND(child);
        if (error != 0) {
            for (device_t c = dev->children_first; c != nullptr && c != child; c = c->sib_next) {
                DEVICE_RESUME(c);
            }
            return error;
        }
    }
    return 0;
}

int bus_generic_resume(device_t dev)
{
    for (device_t child = dev->children_first; child != nullptr; child = child->sib_next) {
        DEVICE_RESUME(child);
    }
    return 0;
}

void bus_generic_driver_added(device_t dev, driver_t *driver)
{
    DEVICE_IDENTIFY(driver, dev);
    for (device_t child = dev->children_first; child != nullptr; child = child->sib_next) {
        if (child->state == DS_NOTPRESENT || (child->flags & DF_REBID) != 0) {
            device_probe_and_attach(child);
        }
    }
}

device_t bus_generic_add_child(device_t dev, int order, const char *name, int unit)
{
    return device_add_child_ordered(dev, order, name, unit);
}

int bus_generic_read_ivar(device_t, device_t, int, uintptr_t *)
{
    return ENOENT;
}

int bus_generic_write_ivar(device_t, device_t, int, uintptr_t)
{
    return ENOENT;
}

int bus_generic_child_present(device_t dev, device_t)
{
    return BUS_CHILD_PRESENT(device_get_parent(dev), dev);
}

int bus_generic_setup_intr(device_t dev, device_t child, resource *irq, int flags,
                           driver_intr_t intr, void *arg, void **cookiep)
{
    if (dev->parent == nullptr) {
        return EINVAL;
    }
    return BUS_SETUP_INTR(dev->parent, child, irq, flags, intr, arg, cookiep);
}

int bus_generic_teardown_intr(device_t dev, device_t child, resource *irq, void *cookie)
{
    if (dev->parent == nullptr) {
        return EINVAL;
    }
    return BUS_TEARDOWN_INTR(dev->parent, child, irq, cookie);
}

int bus_generic_bind_intr(device_t dev, device_t child, resource *irq, int cpu)
{
    if (dev->parent == nullptr) {
        return EINVAL;
    }
    return BUS_BIND_INTR(dev->parent, child, irq, cpu);
}

int bus_generic_describe_intr(device_t dev, device_t child, resource *irq, void *cookie,
                              const char *descr)
{
    if (dev->parent == nullptr) {
        return EINVAL;
    }
    return BUS_DESCRIBE_INTR(dev->parent, child, irq, cookie, descr);
}

int bus_generic_config_intr(device_t dev, int irq, int trig, int pol)
{
    if (dev->parent == nullptr) {
        return EINVAL;
    }
    return BUS_CONFIG_INTR(dev->parent, irq, trig, pol);
}

bus_dma_tag_t bus_generic_get_dma_tag(device_t dev, device_t child)
{
    if (dev->parent == nullptr) {
        return nullptr;
    }
    return BUS_GET_DMA_TAG(dev->parent, child);
}

// ---- Requests of a device to its parent ----

int bus_setup_intr(device_t dev, resource *r, int flags, driver_intr_t handler, void *arg,
                   void **cookiep)
{
    if (dev->parent == nullptr) {
        return EINVAL;
    }
    if ((flags & ~INTR_ENTROPY) == (INTR_TYPE_NET | INTR_MPSAFE) && debug_mpsafenet == 0) {
        flags &= ~INTR_MPSAFE;
    }
    int error = BUS_SETUP_INTR(dev->parent, dev, r, flags, handler, arg, cookiep);
    if (error == 0 && bootverbose) {
        if ((flags & (INTR_MPSAFE | INTR_FAST)) == 0) {
            device_printf(dev, "[GIANT-LOCKED]\n");
        } else if ((flags & INTR_MPSAFE) != 0) {
            device_printf(dev, "[MPSAFE]\n");
        } else if ((flags & INTR_FAST) != 0) {
            device_printf(dev, "[FAST]\n");
        }
    }
    return error;
}

int bus_teardown_intr(device_t dev, resource *r, void *cookie)
{
    if (dev->parent == nullptr) {
        return EINVAL;
    }
    return BUS_TEARDOWN_INTR(dev->parent, dev, r, cookie);
}

int bus_child_present(device_t child)
{
    return BUS_CHILD_PRESENT(device_get_parent(child), child);
}

int bus_child_pnpinfo_str(device_t child, char *buf, size_t buflen)
{
    device_t parent = device_get_parent(child);
    if (parent == nullptr) {
        *buf = '\0';
        return 0;
    }
    return BUS_CHILD_PNPINFO_STR(parent, child, buf, buflen);
}

int bus_child_location_str(device_t child, char *buf, size_t buflen)
{
    device_t parent = device_get_parent(child);
    if (parent == nullptr) {
        *buf = '\0';
        return 0;
    }
    return BUS_CHILD_LOCATION_STR(parent, child, buf, buflen);
}

void bus_enumerate_hinted_children(device_t bus)
{
    const char *dname;
    int dunit;
    int line = 0;
    while (resource_find_match(&line, &dname, &dunit, "at", device_get_nameunit(bus)) == 0) {
        BUS_HINTED_CHILD(bus, dname, dunit);
    }
    line = 0;
    while (resource_find_match(&line, &dname, &dunit, "at", device_get_name(bus)) == 0) {
        BUS_HINTED_CHILD(bus, dname, dunit);
    }
}

// ---- Resource lists ----

void resource_list_init(resource_list *rl)
{
    rl->first = nullptr;
    rl->last = &rl->first;
}

namespace {

void rl_remove(resource_list *rl, resource_list_entry **pp)
{
    resource_list_entry *rle = *pp;
    *pp = rle->next;
    if (rl->last == &rle->next) {
        rl->last = pp;
    }
    free(rle, M_BUS);
}

} // namespace

void resource_list_free(resource_list *rl)
{
    while (rl->first != nullptr) {
        if (rl->first->res != nullptr) {
            panic("resource_list_free: resource entry is busy");
        }
        rl_remove(rl, &rl->first);
    }
}

void resource_list_purge(resource_list *rl)
{
    while (rl->first != nullptr) {
        resource_list_entry *rle = rl->first;
        if (rle->res != nullptr) {
            bus_release_resource(rman_get_device(rle->res), rle->type, rle->rid, rle->res);
            rle->res = nullptr;
        }
        rl_remove(rl, &rl->first);
    }
}

resource_list_entry *resource_list_find(resource_list *rl, int type, int rid)
{
    for (resource_list_entry *rle = rl->first; rle != nullptr; rle = rle->next) {
        if (rle->type == type && rle->rid == rid) {
            return rle;
        }
    }
    return nullptr;
}

resource_list_entry *resource_list_add(resource_list *rl, int type, int rid, uint32_t start,
                                       uint32_t end, uint32_t count)
{
    resource_list_entry *rle = resource_list_find(rl, type, rid);
    if (rle == nullptr) {
        rle = static_cast<resource_list_entry *>(
            malloc(sizeof(resource_list_entry), M_BUS, M_NOWAIT));
        if (rle == nullptr) {
            panic("resource_list_add: can't record entry");
        }
        rle->next = nullptr;
        *rl->last = rle;
        rl->last = &rle->next;
        rle->type = type;
        rle->rid = rid;
        rle->res = nullptr;
    }
    if (rle->res != nullptr) {
        panic("resource_list_add: resource entry is busy");
    }
    rle->start = start;
    rle->end = end;
    rle->count = count;
    return rle;
}

int resource_list_add_next(resource_list *rl, int type, uint32_t start, uint32_t end,
                           uint32_t count)
{
    int rid = 0;
    while (resource_list_find(rl, type, rid) != nullptr) {
        rid++;
    }
    resource_list_add(rl, type, rid, start, end, count);
    return rid;
}

void resource_list_delete(resource_list *rl, int type, int rid)
{
    for (resource_list_entry **pp = &rl->first; *pp != nullptr; pp = &(*pp)->next) {
        if ((*pp)->type == type && (*pp)->rid == rid) {
            if ((*pp)->res != nullptr) {
                panic("resource_list_delete: resource has not been released");
            }
            rl_remove(rl, pp);
            return;
        }
    }
}

resource *resource_list_alloc(resource_list *rl, device_t bus, device_t child, int type,
                              int *rid, uint32_t start, uint32_t end, uint32_t count,
                              uint32_t flags)
{
    if (device_get_parent(child) != bus) {
        return BUS_ALLOC_RESOURCE(device_get_parent(bus), child, type, rid, start, end, count,
                                  flags);
    }
    resource_list_entry *rle = resource_list_find(rl, type, *rid);
    if (rle == nullptr) {
        return nullptr;
    }
    if (rle->res != nullptr) {
        panic("resource_list_alloc: resource entry is busy");
    }
    if (start == 0 && end == 0xffffffffu) {
        start = rle->start;
        count = count > rle->count ? count : rle->count;
        end = rle->end > start + count - 1 ? rle->end : start + count - 1;
    }
    rle->res = BUS_ALLOC_RESOURCE(device_get_parent(bus), child, type, rid, start, end, count,
                                  flags);
    if (rle->res != nullptr) {
        rle->start = rman_get_start(rle->res);
        rle->end = rman_get_end(rle->res);
        rle->count = count;
    }
    return rle->res;
}

int resource_list_release(resource_list *rl, device_t bus, device_t child, int type, int rid,
                          resource *res)
{
    if (device_get_parent(child) != bus) {
        return BUS_RELEASE_RESOURCE(device_get_parent(bus), child, type, rid, res);
    }
    resource_list_entry *rle = resource_list_find(rl, type, rid);
    if (rle == nullptr) {
        panic("resource_list_release: can't find resource");
    }
    if (rle->res == nullptr) {
        panic("resource_list_release: resource entry is not busy");
    }
    int error = BUS_RELEASE_RESOURCE(device_get_parent(bus), child, type, rid, res);
    if (error == 0) {
        rle->res = nullptr;
    }
    return error;
}

int resource_list_print_type(resource_list *rl, const char *name, int type, const char *format)
{
    int retval = 0;
    bool first = true;
    for (resource_list_entry *rle = rl->first; rle != nullptr; rle = rle->next) {
        if (rle->type != type) {
            continue;
        }
        if (first) {
            retval += printf(" %s ", name);
            first = false;
        } else {
            retval += printf(",");
        }
        retval += kfmt_detail::printf(format, rle->start);
        if (rle->count > 1) {
            retval += printf("-");
            retval += kfmt_detail::printf(format, rle->start + rle->count - 1);
        }
    }
    return retval;
}

resource *bus_alloc_resource(device_t dev, int type, int *rid, uint32_t start, uint32_t end,
                             uint32_t count, uint32_t flags)
{
    if (dev->parent == nullptr) {
        return nullptr;
    }
    return BUS_ALLOC_RESOURCE(dev->parent, dev, type, rid, start, end, count, flags);
}

int bus_release_resource(device_t dev, int type, int rid, resource *r)
{
    if (dev->parent == nullptr) {
        return EINVAL;
    }
    return BUS_RELEASE_RESOURCE(dev->parent, dev, type, rid, r);
}

int bus_free_resource(device_t dev, int type, resource *r)
{
    if (r == nullptr) {
        return 0;
    }
    return bus_release_resource(dev, type, rman_get_rid(r), r);
}

int bus_activate_resource(device_t dev, int type, int rid, resource *r)
{
    if (dev->parent == nullptr) {
        return EINVAL;
    }
    return BUS_ACTIVATE_RESOURCE(dev->parent, dev, type, rid, r);
}

int bus_deactivate_resource(device_t dev, int type, int rid, resource *r)
{
    if (dev->parent == nullptr) {
        return EINVAL;
    }
    return BUS_DEACTIVATE_RESOURCE(dev->parent, dev, type, rid, r);
}

int bus_set_resource(device_t dev, int type, int rid, uint32_t start, uint32_t count)
{
    return BUS_SET_RESOURCE(device_get_parent(dev), dev, type, rid, start, count);
}

int bus_get_resource(device_t dev, int type, int rid, uint32_t *startp, uint32_t *countp)
{
    return BUS_GET_RESOURCE(device_get_parent(dev), dev, type, rid, startp, countp);
}

uint32_t bus_get_resource_start(device_t dev, int type, int rid)
{
    uint32_t start, count;
    if (BUS_GET_RESOURCE(device_get_parent(dev), dev, type, rid, &start, &count) != 0) {
        return 0;
    }
    return start;
}

uint32_t bus_get_resource_count(device_t dev, int type, int rid)
{
    uint32_t start, count;
    if (BUS_GET_RESOURCE(device_get_parent(dev), dev, type, rid, &start, &count) != 0) {
        return 0;
    }
    return count;
}

void bus_delete_resource(device_t dev, int type, int rid)
{
    BUS_DELETE_RESOURCE(device_get_parent(dev), dev, type, rid);
}

int bus_alloc_resources(device_t dev, const resource_spec *rs, resource **res)
{
    for (int i = 0; rs[i].type != -1; i++) {
        res[i] = nullptr;
    }
    for (int i = 0; rs[i].type != -1; i++) {
        int rid = rs[i].rid;
        res[i] = bus_alloc_resource(dev, rs[i].type, &rid, 0, 0xffffffffu, 1,
                                    static_cast<uint32_t>(rs[i].flags));
        if (res[i] == nullptr && (rs[i].flags & RF_OPTIONAL) == 0) {
            bus_release_resources(dev, rs, res);
            return ENXIO;
        }
    }
    return 0;
}

void bus_release_resources(device_t dev, const resource_spec *rs, resource **res)
{
    for (int i = 0; rs[i].type != -1; i++) {
        if (res[i] != nullptr) {
            bus_release_resource(dev, rs[i].type, rs[i].rid, res[i]);
            res[i] = nullptr;
        }
    }
}

resource *bus_generic_alloc_resource(device_t dev, device_t child, int type, int *rid,
                                     uint32_t start, uint32_t end, uint32_t count,
                                     uint32_t flags)
{
    if (dev->parent == nullptr) {
        return nullptr;
    }
    return BUS_ALLOC_RESOURCE(dev->parent, child, type, rid, start, end, count, flags);
}

int bus_generic_release_resource(device_t dev, device_t child, int type, int rid, resource *r)
{
    if (dev->parent == nullptr) {
        return EINVAL;
    }
    return BUS_RELEASE_RESOURCE(dev->parent, child, type, rid, r);
}

int bus_generic_activate_resource(device_t dev, device_t child, int type, int rid, resource *r)
{
    if (dev->parent == nullptr) {
        return EINVAL;
    }
    return BUS_ACTIVATE_RESOURCE(dev->parent, child, type, rid, r);
}

int bus_generic_deactivate_resource(device_t dev, device_t child, int type, int rid,
                                    resource *r)
{
    if (dev->parent == nullptr) {
        return EINVAL;
    }
    return BUS_DEACTIVATE_RESOURCE(dev->parent, child, type, rid, r);
}

resource_list *bus_generic_get_resource_list(device_t, device_t)
{
    return nullptr;
}

int bus_generic_rl_get_resource(device_t dev, device_t child, int type, int rid,
                                uint32_t *startp, uint32_t *countp)
{
    resource_list *rl = BUS_GET_RESOURCE_LIST(dev, child);
    if (rl == nullptr) {
        return EINVAL;
    }
    resource_list_entry *rle = resource_list_find(rl, type, rid);
    if (rle == nullptr) {
        return ENOENT;
    }
    if (startp != nullptr) {
        *startp = rle->start;
    }
    if (countp != nullptr) {
        *countp = rle->count;
    }
    return 0;
}

int bus_generic_rl_set_resource(device_t dev, device_t child, int type, int rid, uint32_t start,
                                uint32_t count)
{
    resource_list *rl = BUS_GET_RESOURCE_LIST(dev, child);
    if (rl == nullptr) {
        return EINVAL;
    }
    resource_list_add(rl, type, rid, start, start + count - 1, count);
    return 0;
}

void bus_generic_rl_delete_resource(device_t dev, device_t child, int type, int rid)
{
    resource_list *rl = BUS_GET_RESOURCE_LIST(dev, child);
    if (rl == nullptr) {
        return;
    }
    resource_list_delete(rl, type, rid);
}

resource *bus_generic_rl_alloc_resource(device_t dev, device_t child, int type, int *rid,
                                        uint32_t start, uint32_t end, uint32_t count,
                                        uint32_t flags)
{
    resource_list *rl = BUS_GET_RESOURCE_LIST(dev, child);
    if (rl == nullptr) {
        return nullptr;
    }
    return resource_list_alloc(rl, dev, child, type, rid, start, end, count, flags);
}

int bus_generic_rl_release_resource(device_t dev, device_t child, int type, int rid,
                                    resource *r)
{
    resource_list *rl = BUS_GET_RESOURCE_LIST(dev, child);
    if (rl == nullptr) {
        return EINVAL;
    }
    return resource_list_release(rl, dev, child, type, rid, r);
}

// ---- Export through sysctl ----

namespace {

void copy_truncated(char *dst, size_t size, const char *src)
{
    size_t i = 0;
    if (src != nullptr) {
        for (; i + 1 < size && src[i] != '\0'; i++) {
            dst[i] = src[i];
        }
    }
    dst[i] = '\0';
}

int sysctl_bus(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    be32 words[2];
    words[0] = BUS_USER_VERSION;
    words[1] = bus_data_generation;
    return SYSCTL_OUT(req, words, sizeof(words));
}

int sysctl_devices(sysctl_oid *, void *arg1, int32_t arg2, sysctl_req *req)
{
    auto *name = static_cast<int32_t *>(arg1);
    if (arg2 != 2) {
        return EINVAL;
    }
    if (bus_data_generation_check(static_cast<uint32_t>(name[0]))) {
        return EINVAL;
    }
    int index = name[1];
    device_t dev = bus_data_devices_first;
    for (int i = 0; dev != nullptr && i < index; i++) {
        dev = dev->all_next;
    }
    if (index < 0 || dev == nullptr) {
        return ENOENT;
    }
    u_device udev{};
    udev.dv_handle = dev->handle;
    udev.dv_parent = dev->parent != nullptr ? dev->parent->handle : 0;
    copy_truncated(udev.dv_name, sizeof(udev.dv_name), dev->nameunit);
    copy_truncated(udev.dv_desc, sizeof(udev.dv_desc), dev->desc);
    copy_truncated(udev.dv_drivername, sizeof(udev.dv_drivername),
                   dev->driver != nullptr ? dev->driver->name : nullptr);
    bus_child_pnpinfo_str(dev, udev.dv_pnpinfo, sizeof(udev.dv_pnpinfo));
    bus_child_location_str(dev, udev.dv_location, sizeof(udev.dv_location));
    udev.dv_devflags = dev->devflags;
    udev.dv_flags = dev->flags;
    udev.dv_state = static_cast<uint32_t>(dev->state);
    return SYSCTL_OUT(req, &udev, sizeof(udev));
}

} // namespace

SYSCTL_NODE(_hw_bus, OID_AUTO, info, CTLFLAG_RW, sysctl_bus, "bus-related data");
SYSCTL_NODE(_hw_bus, OID_AUTO, devices, CTLFLAG_RD, sysctl_devices, "system device tree");

} // namespace torva
