// Resource managers and lists: the [0, 15] region cases, alignment and boundaries, merges on
// release, exact sharing with the first-sharer hand-over, time-shared activation, a failed
// activation and the wait for it, resource lists and resource_spec arrays, and the hw.bus.rman
// export.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sys/sys/bus_if.h"
#include "sys/sys/device_if.h"
#include "sys/sys/kthread.h"
#include "tests/sys/kern/bus/bus_test_util.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace {

using namespace torva;
using ktest::console_capture;

using region = std::pair<uint32_t, uint32_t>;

struct layout {
    std::vector<region> all;
    std::vector<bool> allocated;
};

layout regions_of(rman *rm)
{
    layout l;
    for (resource *r = rm->rm_first; r != nullptr; r = r->r_link_next) {
        l.all.push_back({r->r_start, r->r_end});
        l.allocated.push_back((r->r_flags & RF_ALLOCATED) != 0);
    }
    return l;
}

void make_rman(rman *rm, uint32_t start, uint32_t end)
{
    *rm = rman{};
    rm->rm_type = RMAN_ARRAY;
    rm->rm_descr = "test lines";
    rm->rm_start = start;
    rm->rm_end = end;
    ASSERT_EQ(rman_init(rm), 0);
    ASSERT_EQ(rman_manage_region(rm, start, end), 0);
}

TEST(Rman, ReservationsSplitAndMerge)
{
    bustest::run([] {
        static rman rm;
        make_rman(&rm, 0, 15);
        resource *a = rman_reserve_resource(&rm, 0, 15, 1, 0, nullptr);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(regions_of(&rm).all, (std::vector<region>{{0, 0}, {1, 15}}));
        resource *b = rman_reserve_resource(&rm, 8, 8, 1, 0, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(regions_of(&rm).all,
                  (std::vector<region>{{0, 0}, {1, 7}, {8, 8}, {9, 15}}));
        // Exactly the remaining size: the region record itself is the allocation.
        resource *free_upper = rm.rm_last;
        resource *c = rman_reserve_resource(&rm, 9, 15, 7, 0, nullptr);
        EXPECT_EQ(c, free_upper);
        EXPECT_EQ(regions_of(&rm).allocated, (std::vector<bool>{true, false, true, true}));
        // Between two allocated regions a release leaves a free region of its own; between
        // two free ones it merges the three.
        EXPECT_EQ(rman_release_resource(c), 0);
        EXPECT_EQ(regions_of(&rm).all, (std::vector<region>{{0, 0}, {1, 7}, {8, 8}, {9, 15}}));
        EXPECT_EQ(rman_release_resource(b), 0);
        EXPECT_EQ(regions_of(&rm).all, (std::vector<region>{{0, 0}, {1, 15}}));
        EXPECT_EQ(rman_fini(&rm), EBUSY);
        EXPECT_EQ(rman_release_resource(a), 0);
        EXPECT_EQ(regions_of(&rm).all, (std::vector<region>{{0, 15}}));
        EXPECT_EQ(rman_fini(&rm), 0);
    });
}

TEST(Rman, AlignmentAndBoundary)
{
    bustest::run([] {
        EXPECT_EQ(rman_make_alignment_flags(16), 0x1000u);
        EXPECT_EQ(rman_make_alignment_flags(3), 0x800u);
        EXPECT_EQ(rman_make_alignment_flags(1), 0u);
        EXPECT_EQ(rman_make_alignment_flags(0), 0u);
        static rman rm;
        make_rman(&rm, 0x13, 0xfff);
        resource *r = rman_reserve_resource(&rm, 0, 0xfff, 4, rman_make_alignment_flags(16), nullptr);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(rman_get_start(r), 0x20u);
        static rman rb;
        make_rman(&rb, 0xfc, 0xfff);
        resource *s = rman_reserve_resource_bound(&rb, 0, 0xfff, 8, 0x100, 0, nullptr);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(rman_get_start(s), 0x100u);
        EXPECT_EQ(rman_get_end(s), 0x107u);
    });
}

TEST(Rman, SharingAndTimeSharing)
{
    bustest::run([] {
        static rman rm;
        make_rman(&rm, 0, 15);
        resource *whole = rman_reserve_resource(&rm, 4, 7, 4, RF_SHAREABLE, nullptr);
        resource *second = rman_reserve_resource(&rm, 4, 7, 4, RF_SHAREABLE, nullptr);
        ASSERT_NE(whole, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_NE(rman_get_flags(whole) & RF_FIRSTSHARE, 0u);
        EXPECT_EQ(rman_get_flags(second) & RF_FIRSTSHARE, 0u);
        EXPECT_EQ(whole->r_sharehead, second->r_sharehead);
        EXPECT_EQ(rman_release_resource(whole), 0);
        // The second takes the first sharer's place; with one member left the list goes.
        EXPECT_EQ(rm.rm_first->r_link_next, second);
        EXPECT_EQ(second->r_sharehead, nullptr);
        EXPECT_EQ(rman_get_flags(second) & RF_FIRSTSHARE, 0u);

        static rman tm;
        make_rman(&tm, 0, 15);
        resource *t1 = rman_reserve_resource(&tm, 2, 2, 1, RF_TIMESHARE, nullptr);
        resource *t2 = rman_reserve_resource(&tm, 2, 2, 1, RF_TIMESHARE, nullptr);
        ASSERT_NE(t2, nullptr);
        EXPECT_EQ(rman_activate_resource(t1), 0);
        EXPECT_EQ(rman_activate_resource(t2), EBUSY);
        // A request that asks for activation at once and cannot have it gets nothing, and the
        // regions stay as they were.
        layout before = regions_of(&tm);
        EXPECT_EQ(rman_reserve_resource(&tm, 2, 2, 1, RF_TIMESHARE | RF_ACTIVE, nullptr), nullptr);
        EXPECT_EQ(regions_of(&tm).all, before.all);
        EXPECT_EQ(rman_deactivate_resource(t1), 0);
        EXPECT_EQ(rman_await_resource(t2, 0, 0), 0);
        EXPECT_NE(rman_get_flags(t2) & RF_ACTIVE, 0u);
    });
}

// A bus that keeps a resource list per child and passes allocations to a manager.
rman list_rman;
resource_list child_list;
int fail_type = -1;

resource *mgr_alloc(device_t, device_t child, int type, int *rid, uint32_t start, uint32_t end,
                    uint32_t count, uint32_t flags)
{
    if (type == fail_type) {
        return nullptr;
    }
    resource *r = rman_reserve_resource(&list_rman, start, end, count, flags, child);
    if (r != nullptr) {
        rman_set_rid(r, *rid);
    }
    return r;
}
int mgr_release(device_t, device_t, int, int, resource *r)
{
    return rman_release_resource(r);
}
resource_list *rl_of(device_t, device_t)
{
    return &child_list;
}
kobj_method mgr_methods[] = {
    KOBJMETHOD(BUS_ALLOC_RESOURCE, mgr_alloc),
    KOBJMETHOD(BUS_RELEASE_RESOURCE, mgr_release),
    KOBJMETHOD_END,
};
kobj_method rlbus_methods[] = {
    KOBJMETHOD(BUS_ALLOC_RESOURCE, bus_generic_rl_alloc_resource),
    KOBJMETHOD(BUS_RELEASE_RESOURCE, bus_generic_rl_release_resource),
    KOBJMETHOD(BUS_GET_RESOURCE_LIST, rl_of),
    KOBJMETHOD(BUS_GET_RESOURCE, bus_generic_rl_get_resource),
    KOBJMETHOD_END,
};
DEFINE_CLASS_N("mgr", mgr_driver, mgr_methods, 0, nullptr);
DEFINE_CLASS_N("rlbus", rlbus_driver, rlbus_methods, 0, nullptr);

TEST(ResourceList, AllocationThroughTheList)
{
    bustest::run([] {
        make_rman(&list_rman, 0, 0xffff);
        device_t mgr = device_add_child(root_bus, "mgr", 0);
        device_set_driver(mgr, &mgr_driver);
        device_t bus = device_add_child(mgr, "rlbus", 0);
        device_set_driver(bus, &rlbus_driver);
        device_t child = device_add_child(bus, "leaf", 0);
        resource_list_init(&child_list);
        resource_list_add(&child_list, 3, 0, 0x100, 0x1ff, 0x10);
        resource_list_add(&child_list, 3, 1, 0x400, 0x40f, 0x10);
        EXPECT_EQ(resource_list_add_next(&child_list, 3, 0x800, 0x80f, 0x10), 2);
        EXPECT_EQ(resource_list_add_next(&child_list, 1, 5, 5, 1), 0);
        {
            console_capture con;
            resource_list_print_type(&child_list, "mem", 3, "%#lx");
            EXPECT_EQ(con.text, " mem 0x100-0x10f,0x400-0x40f,0x800-0x80f");
        }
        // The default range takes the entry's start and count and records what was granted.
        int rid = 0;
        resource *r = bus_alloc_resource(child, 3, &rid, 0, 0xffffffffu, 1, 0);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(rman_get_start(r), 0x100u);
        EXPECT_EQ(rman_get_size(r), 0x10u);
        EXPECT_EQ(bus_get_resource_start(child, 3, 0), 0x100u);
        EXPECT_EQ(bus_get_resource_count(child, 3, 0), 0x10u);
        EXPECT_EQ(bus_release_resource(child, 3, 0, r), 0);

        // A required entry that fails releases what came before; an optional one does not stop.
        resource_spec spec[] = {{3, 0, 0}, {1, 0, 0}, {3, 1, 0}, {-1, 0, 0}};
        resource *res[3];
        fail_type = 1;
        EXPECT_EQ(bus_alloc_resources(child, spec, res), ENXIO);
        EXPECT_EQ(res[0], nullptr);
        EXPECT_EQ(res[1], nullptr);
        EXPECT_EQ(res[2], nullptr);
        EXPECT_EQ(resource_list_find(&child_list, 3, 0)->res, nullptr);
        spec[1].flags = RF_OPTIONAL;
        EXPECT_EQ(bus_alloc_resources(child, spec, res), 0);
        EXPECT_NE(res[0], nullptr);
        EXPECT_EQ(res[1], nullptr);
        EXPECT_NE(res[2], nullptr);
        bus_release_resources(child, spec, res);
        EXPECT_EQ(res[0], nullptr);
        resource_list_free(&child_list);
    });
}

TEST(Rman, Export)
{
    bustest::run([] {
        static rman rm;
        make_rman(&rm, 0, 15);
        device_t dev = device_add_child(root_bus, "owner", 3);
        resource *r = rman_reserve_resource(&rm, 4, 5, 2, 0, dev);
        ASSERT_NE(r, nullptr);
        int32_t g = static_cast<int32_t>(bus_data_generation);
        std::string out;
        ASSERT_EQ(bustest::export_get("hw.bus.rman", {g, 0, -1}, &out), 0);
        ASSERT_EQ(out.size(), 48u);
        EXPECT_EQ(out.substr(4, 11), std::string("test lines\0", 11));
        EXPECT_EQ(bustest::be32(out, 36), 0u);
        EXPECT_EQ(bustest::be32(out, 40), 16u);
        EXPECT_EQ(bustest::be32(out, 44), 2u);
        uint32_t manager = bustest::be32(out, 0);
        ASSERT_EQ(bustest::export_get("hw.bus.rman", {g, 0, 1}, &out), 0);
        ASSERT_EQ(out.size(), 56u);
        EXPECT_EQ(bustest::be32(out, 4), manager);
        EXPECT_EQ(bustest::be32(out, 8), dev->handle);
        EXPECT_EQ(out.substr(12, 7), std::string("owner3\0", 7));
        EXPECT_EQ(bustest::be32(out, 44), 4u);
        EXPECT_EQ(bustest::be32(out, 48), 2u);
        EXPECT_EQ(bustest::be32(out, 52), RF_ALLOCATED);
        EXPECT_EQ(bustest::export_get("hw.bus.rman", {g, 0, 3}, &out), sctest::K_ENOENT);
        EXPECT_EQ(bustest::export_get("hw.bus.rman", {g, 1, -1}, &out), sctest::K_ENOENT);
        EXPECT_EQ(bustest::export_get("hw.bus.rman", {g + 1, 0, -1}, &out), sctest::K_EINVAL);
        EXPECT_EQ(bustest::export_get("hw.bus.rman", {g, 0}, &out), sctest::K_EINVAL);
    });
}

} // namespace

namespace {

rman share_rman;
resource *waiter_res;
std::atomic<int> await_result{-1};

void await_turn(void *)
{
    await_result = rman_await_resource(waiter_res, 0, 0);
    kthread_exit(0);
}

TEST(Rman, AwaitSleepsUntilTheActiveSharerDeactivates)
{
    schedtest::run(2, [] {
        malloc_init(M_RMAN);
        make_rman(&share_rman, 0, 15);
        resource *t1 = rman_reserve_resource(&share_rman, 2, 2, 1, RF_TIMESHARE | RF_ACTIVE, nullptr);
        waiter_res = rman_reserve_resource(&share_rman, 2, 2, 1, RF_TIMESHARE, nullptr);
        ASSERT_NE(t1, nullptr);
        ASSERT_NE(waiter_res, nullptr);
        thread *td = schedtest::spawn(await_turn, nullptr, 1, "await");
        ASSERT_NE(td, nullptr);
        ASSERT_TRUE(schedtest::wait_until([td] {
            const char *w = std::atomic_ref<const char *>(td->td_wmesg).load();
            return w != nullptr && std::strcmp(w, "rmwait") == 0;
        }));
        EXPECT_NE(rman_get_flags(t1) & RF_WANTED, 0u);
        EXPECT_EQ(await_result.load(), -1);
        EXPECT_EQ(rman_deactivate_resource(t1), 0);
        ASSERT_TRUE(schedtest::wait_until([] { return await_result.load() != -1; }));
        EXPECT_EQ(await_result.load(), 0);
        EXPECT_NE(rman_get_flags(waiter_res) & RF_ACTIVE, 0u);
        EXPECT_EQ(rman_get_flags(t1) & RF_WANTED, 0u);
    });
}

} // namespace
