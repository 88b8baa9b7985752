// Character devices: unit and minor numbers, one node per switch and minor, the standard clone
// names, clone units, nodes destroyed while referenced, names of unnamed nodes, and destruction
// that waits for the threads inside the driver.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "sys/sys/kthread.h"
#include "tests/sys/kern/bus/bus_test_util.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace {

using namespace torva;
using ktest::console_capture;

int read_five(cdev *, uio *, int)
{
    return 5;
}

TEST(Cdev, UnitsAndMinors)
{
    EXPECT_EQ(unit2minor(0x12345), 0x1230045);
    EXPECT_EQ(minor2unit(0x1230045), 0x12345);
    for (int u : {0, 0xff, 0x100, 0xfffff}) {
        EXPECT_EQ(minor2unit(static_cast<uint32_t>(unit2minor(u))), u);
        EXPECT_EQ(unit2minor(u) & 0xff00, 0);
    }
    EXPECT_EQ(uminor(0x12345678), 0x12340078u);
    EXPECT_EQ(umajor(0x12345678), 0x56);
    EXPECT_EQ(minor(nullptr), -1);
    EXPECT_EQ(dev2unit(nullptr), -1);
}

TEST(Cdev, StdClone)
{
    struct {
        const char *name;
        int result;
        int unit;
        const char *rest;
    } cases[] = {
        {"tun0", 1, 0, ""},     {"tun12a", 2, 12, "a"}, {"tun01", 0, -1, nullptr},
        {"tunx", 0, -1, nullptr}, {"tun16777216", 0, -1, nullptr}, {"tun16777215", 1, 0xffffff, ""},
        {"tu", 0, -1, nullptr},
    };
    for (auto c : cases) {
        std::string name = c.name;
        char *rest = nullptr;
        int unit = -1;
        EXPECT_EQ(dev_stdclone(name.data(), &rest, "tun", &unit), c.result) << c.name;
        EXPECT_EQ(unit, c.unit) << c.name;
        if (c.rest != nullptr) {
            EXPECT_STREQ(rest, c.rest) << c.name;
        }
    }
}

TEST(Cdev, NodesClonesAndDestruction)
{
    bustest::run([] {
        static cdevsw sw = {.d_version = D_VERSION, .d_name = "tst", .d_read = read_five};
        cdev *a = make_dev(&sw, 7, 0, 0, 0600, "tst%d", 7);
        ASSERT_NE(a, nullptr);
        EXPECT_STREQ(devtoname(a), "tst7");
        EXPECT_NE(sw.d_flags & D_INIT, 0u);
        // One node per switch and minor; a named cheap clone is not renamed.
        EXPECT_EQ(make_dev(&sw, 7, 0, 0, 0600, "other"), a);
        EXPECT_STREQ(devtoname(a), "other");
        a->si_flags |= SI_CHEAPCLONE;
        EXPECT_EQ(make_dev(&sw, 7, 0, 0, 0600, "third"), a);
        EXPECT_STREQ(devtoname(a), "other");
        // Names go through the radix-32 formatter.
        cdev *r = make_dev(&sw, 8, 0, 0, 0600, "r%r", 40);
        EXPECT_STREQ(devtoname(r), "r18");
        // Defaults of an empty switch entry.
        EXPECT_EQ(sw.d_write(a, nullptr, 0), ENODEV);
        EXPECT_EQ(sw.d_open(a, 0, 0, nullptr), 0);
        EXPECT_EQ(sw.d_poll(a, 0x1, nullptr), 0x1);
        EXPECT_EQ(sw.d_poll(a, 0x400, nullptr), 0x20);

        // An unnamed node of switch md with minor 300.
        static cdevsw md = {.d_version = D_VERSION, .d_name = "md"};
        cdev *m = make_dev(&md, 300, 0, 0, 0600, "");
        EXPECT_STREQ(devtoname(m), "(md)/0x12c");
        cdev *m5 = make_dev(&md, 5, 0, 0, 0600, "#x");
        EXPECT_STREQ(devtoname(m5), "(md)/5");

        // Clone units 0, 1 and 3; then -1 gets 2 between 1 and 3, and 4 after.
        static cdevsw csw = {.d_version = D_VERSION, .d_name = "cln"};
        clonedevs *list = nullptr;
        clone_setup(&list);
        cdev *d;
        for (int u : {0, 1, 3}) {
            int unit = u;
            EXPECT_EQ(clone_create(&list, &csw, &unit, &d, 0), 1);
        }
        int unit = 1;
        EXPECT_EQ(clone_create(&list, &csw, &unit, &d, 0), 0); // exists
        unit = -1;
        EXPECT_EQ(clone_create(&list, &csw, &unit, &d, 0), 1);
        EXPECT_EQ(unit, 2);
        unit = -1;
        EXPECT_EQ(clone_create(&list, &csw, &unit, &d, 0), 1);
        EXPECT_EQ(unit, 4);
        std::string order;
        for (cdev *c = list->head; c != nullptr; c = c->si_clone_next) {
            order += std::to_string(dev2unit(c));
        }
        EXPECT_EQ(order, "01234");
        clone_cleanup(&list);
        EXPECT_EQ(list, nullptr);

        // A destroyed node that is still referenced stays on the dead switch and answers
        // ENXIO; it is freed by the last dev_rel.
        static cdevsw gsw = {.d_version = D_VERSION, .d_flags = D_NEEDGIANT, .d_name = "g",
                             .d_read = read_five};
        cdev *g = make_dev(&gsw, 1, 0, 0, 0600, "g1");
        d_read_t *wrapper = gsw.d_read;
        EXPECT_EQ(wrapper(g, nullptr, 0), 5);
        dev_ref(g);
        destroy_dev(g);
        EXPECT_EQ(dev_refthread(g), nullptr);
        EXPECT_EQ(wrapper(g, nullptr, 0), ENXIO);
        EXPECT_EQ(dead_cdevsw.d_devs, g);
        // The switch's last node is gone: it is the driver's own again, ready to be prepared.
        EXPECT_EQ(gsw.d_read, read_five);
        EXPECT_EQ(gsw.d_flags & D_INIT, 0u);
        dev_rel(g);
        EXPECT_EQ(dead_cdevsw.d_devs, nullptr);
    });
}

// Threads inside a driver while its node is destroyed.
std::atomic<int> inside{0};
std::atomic<int> left{0};
std::atomic<int> purge_asked{0};
cdev *busy_node;
int stay_ticks; // how long a thread stays inside unless asked to leave

void purge_threads(cdev *)
{
    purge_asked = 1;
}

void in_driver(void *)
{
    ASSERT_NE(dev_refthread(busy_node), nullptr);
    inside++;
    int begin = ticks_get();
    while (purge_asked.load() == 0 && ticks_get() - begin < stay_ticks) {
        tsleep(&inside, 0, "indrv", 1);
    }
    left++;
    dev_relthread(busy_node);
    kthread_exit(0);
}

void destroy_with_threads_inside(cdevsw *sw, int stay)
{
    stay_ticks = stay;
    for (malloc_type *t : {M_DEVT, M_CDEVP, M_DEVBUF}) {
        malloc_init(t);
    }
    inside = 0;
    left = 0;
    purge_asked = 0;
    busy_node = make_dev(sw, 1, 0, 0, 0600, "busy");
    for (int cpu = 1; cpu < 4; cpu++) {
        ASSERT_NE(schedtest::spawn(in_driver, nullptr, cpu, "indrv"), nullptr);
    }
    ASSERT_TRUE(schedtest::wait_until([] { return inside.load() == 3; }));
    EXPECT_EQ(left.load(), 0);
    destroy_dev(busy_node);
    EXPECT_EQ(left.load(), 3);
}

TEST(Cdev, DestructionWaitsForThreadsInside)
{
    schedtest::run(4, [] {
        static cdevsw sw = {.d_version = D_VERSION, .d_name = "busy"};
        destroy_with_threads_inside(&sw, 2000);
        EXPECT_EQ(purge_asked.load(), 0);
    });
}

TEST(Cdev, DestructionPurgesThreadsInside)
{
    schedtest::run(4, [] {
        static cdevsw sw = {.d_version = D_VERSION, .d_name = "busy", .d_purge = purge_threads};
        console_capture con;
        destroy_with_threads_inside(&sw, 1000000);
        EXPECT_EQ(purge_asked.load(), 1);
        EXPECT_EQ(con.text.rfind("Purging 3 threads from busy\n", 0), 0u) << con.text;
        EXPECT_NE(con.text.find("All threads purged from busy\n"), std::string::npos);
    });
}

} // namespace
