// mainbus: the root of the machine's devices, with the managers of interrupt lines, I/O ports
// and I/O memory addresses. Interrupts are attached through the on-chip bus, never here.
#include "sys/mips/mips/autoconf.h"
#include "sys/mips/mips/pmap.h"
#include "sys/sys/bus_if.h"
#include "sys/sys/device_if.h"
#include "sys/sys/rman.h"

namespace torva {

namespace {

constinit rman irq_rman{};
constinit rman port_rman{};
constinit rman mem_rman{};

constexpr uint32_t MAINBUS_BUS_SPACE_IO = 0;
constexpr uint32_t MAINBUS_BUS_SPACE_MEM = 1;
constexpr uint32_t PAGE_MASK = 0xfff;

int mainbus_probe(device_t dev)
{
    device_quiet(dev);
    irq_rman.rm_start = 0;
    irq_rman.rm_end = 15;
    irq_rman.rm_type = RMAN_ARRAY;
    irq_rman.rm_descr = "Interrupt request lines";
    if (rman_init(&irq_rman) != 0 || rman_manage_region(&irq_rman, 0, 15) != 0) {
        panic("mainbus_probe irq_rman");
    }
    port_rman.rm_start = 0;
    port_rman.rm_end = 0xffff;
    port_rman.rm_type = RMAN_ARRAY;
    port_rman.rm_descr = "I/O ports";
    if (rman_init(&port_rman) != 0 || rman_manage_region(&port_rman, 0, 0xffff) != 0) {
        panic("mainbus_probe port_rman");
    }
    mem_rman.rm_start = 0;
    mem_rman.rm_end = 0xffffffff;
    mem_rman.rm_type = RMAN_ARRAY;
    mem_rman.rm_descr = "I/O memory addresses";
    if (rman_init(&mem_rman) != 0 || rman_manage_region(&mem_rman, 0, 0xffffffff) != 0) {
        panic("mainbus_probe mem_rman");
    }
    return bus_generic_probe(dev);
}

int mainbus_attach(device_t dev)
{
    bus_generic_attach(dev);
    return 0;
}

int mainbus_print_child(device_t bus, device_t child)
{
    int retval = bus_print_child_header(bus, child);
    retval += printf(" on motherboard\n");
    return retval;
}

device_t mainbus_add_child(device_t bus, int order, const char *name, int unit)
{
    return device_add_child_ordered(bus, order, name, unit);
}

int mainbus_activate_resource(device_t, device_t, int, int, resource *r)
{
    if (rman_get_bustag(r) == MAINBUS_BUS_SPACE_MEM) {
        uint32_t start = rman_get_start(r);
        uint32_t offset = start & PAGE_MASK;
        uint32_t va = pmap_mapdev(start & ~PAGE_MASK, rman_get_size(r) + offset);
        uintptr_t vaddr = uintptr_t{va} + offset;
        rman_set_virtual(r, reinterpret_cast<void *>(vaddr));
        rman_set_bushandle(r, vaddr);
    }
    return rman_activate_resource(r);
}

int mainbus_deactivate_resource(device_t, device_t, int, int, resource *r)
{
    if (rman_get_bustag(r) == MAINBUS_BUS_SPACE_MEM && rman_get_end(r) >= 0x100000) {
        auto va = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(rman_get_virtual(r)));
        pmap_unmapdev(va, rman_get_size(r));
    }
    return rman_deactivate_resource(r);
}

int mainbus_release_resource(device_t bus, device_t child, int type, int rid, resource *r)
{
    if ((rman_get_flags(r) & RF_ACTIVE) != 0) {
        int error = BUS_DEACTIVATE_RESOURCE(bus, child, type, rid, r);
        if (error != 0) {
            return error;
        }
    }
    return rman_release_resource(r);
}

int mainbus_setup_intr(device_t, device_t, resource *, int, driver_intr_t, void *, void **)
{
    panic("can never mainbus_setup_intr");
}

int mainbus_teardown_intr(device_t, device_t, resource *, void *)
{
    panic("can never mainbus_teardown_intr");
}

kobj_method mainbus_methods[] = {
    KOBJMETHOD(DEVICE_PROBE, mainbus_probe),
    KOBJMETHOD(DEVICE_ATTACH, mainbus_attach),
    KOBJMETHOD(DEVICE_DETACH, bus_generic_detach),
    KOBJMETHOD(DEVICE_SHUTDOWN, bus_generic_shutdown),
    KOBJMETHOD(DEVICE_SUSPEND, bus_generic_suspend),
    KOBJMETHOD(DEVICE_RESUME, bus_generic_resume),
    KOBJMETHOD(BUS_PRINT_CHILD, mainbus_print_child),
    KOBJMETHOD(BUS_ADD_CHILD, mainbus_add_child),
    KOBJMETHOD(BUS_READ_IVAR, bus_generic_read_ivar),
    KOBJMETHOD(BUS_WRITE_IVAR, bus_generic_write_ivar),
    KOBJMETHOD(BUS_ALLOC_RESOURCE, mainbus_alloc_resource),
    KOBJMETHOD(BUS_RELEASE_RESOURCE, mainbus_release_resource),
    KOBJMETHOD(BUS_ACTIVATE_RESOURCE, mainbus_activate_resource),
    KOBJMETHOD(BUS_DEACTIVATE_RESOURCE, mainbus_deactivate_resource),
    KOBJMETHOD(BUS_SETUP_INTR, mainbus_setup_intr),
    KOBJMETHOD(BUS_TEARDOWN_INTR, mainbus_teardown_intr),
    KOBJMETHOD_END,
};

} // namespace

resource *mainbus_alloc_resource(device_t bus, device_t child, int type, int *rid,
                                 uint32_t start, uint32_t end, uint32_t count, uint32_t flags)
{
    rman *rm;
    switch (type) {
    case SYS_RES_IRQ:
        rm = &irq_rman;
        break;
    case SYS_RES_MEMORY:
        rm = &mem_rman;
        break;
    case SYS_RES_IOPORT:
        rm = &port_rman;
        break;
    default:
        return nullptr;
    }
    resource *rv = rman_reserve_resource(rm, start, end, count, flags & ~RF_ACTIVE, child);
    if (rv == nullptr) {
        printf("mainbus_alloc_resource: no resource is available\n");
        return nullptr;
    }
    if (type == SYS_RES_MEMORY) {
        rman_set_bustag(rv, MAINBUS_BUS_SPACE_MEM);
    } else if (type == SYS_RES_IOPORT) {
        rman_set_bustag(rv, MAINBUS_BUS_SPACE_IO);
        rman_set_bushandle(rv, rman_get_start(rv));
    }
    if ((flags & RF_ACTIVE) != 0) {
        if (BUS_ACTIVATE_RESOURCE(bus, child, type, *rid, rv) != 0) {
            rman_release_resource(rv);
            return nullptr;
        }
    }
    return rv;
}

DEFINE_CLASS_N("mainbus", mainbus_driver, mainbus_methods, 1, nullptr);
constinit devclass_t mainbus_devclass = nullptr;
DRIVER_MODULE(mainbus, root, mainbus_driver, mainbus_devclass, nullptr, nullptr);

} // namespace torva
