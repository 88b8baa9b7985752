// The device event channel: events queued without a reader and read oldest first, one per read;
// a short read; switching the channel off; a single opener; events of a device without parent;
// one report per unclaimed device; the queue's bound under a flood and the events lost when
// memory is short, with their rate-limited console line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sys/sys/bus_if.h"
#include "sys/sys/device_if.h"
#include "tests/sys/kern/bus/bus_test_util.h"

namespace {

using namespace torva;
using ktest::console_capture;

int yes_probe(device_t)
{
    return 0;
}
int yes_attach(device_t)
{
    return 0;
}
int yes_detach(device_t)
{
    return 0;
}
kobj_method yes_methods[] = {
    KOBJMETHOD(DEVICE_PROBE, yes_probe),
    KOBJMETHOD(DEVICE_ATTACH, yes_attach),
    KOBJMETHOD(DEVICE_DETACH, yes_detach),
    KOBJMETHOD_END,
};
DEFINE_CLASS_N("yes", yes_driver, yes_methods, 0, nullptr);

int dev_open()
{
    return devctl_dev->si_devsw->d_open(devctl_dev, 0, 0, nullptr);
}
int dev_close()
{
    return devctl_dev->si_devsw->d_close(devctl_dev, 0, 0, nullptr);
}
void set_nonblock(int on)
{
    ASSERT_EQ(devctl_dev->si_devsw->d_ioctl(devctl_dev, 0x8004667E, &on, 0, nullptr), 0);
}
std::string read_event(size_t cap = 1024, int *error = nullptr)
{
    int e;
    std::string s = bustest::cdev_read(devctl_dev, cap, 0, &e);
    if (error != nullptr) {
        *error = e;
    }
    return s;
}

TEST(Devctl, EventsWaitForTheReaderOldestFirst)
{
    bustest::run([] {
        devclass_add_driver(devclass_create("root"), &yes_driver);
        device_t a = device_add_child(root_bus, "yes", 0);
        device_t b = device_add_child(root_bus, "yes", 1);
        {
            console_capture con;
            ASSERT_EQ(device_probe_and_attach(a), 0);
            ASSERT_EQ(device_probe_and_attach(b), 0);
            ASSERT_EQ(device_detach(a), 0);
        }
        ASSERT_EQ(dev_open(), 0);
        EXPECT_EQ(dev_open(), EBUSY);
        set_nonblock(1);
        EXPECT_EQ(read_event(), "+yes0  at   on root0\n");
        EXPECT_EQ(read_event(), "+yes1  at   on root0\n");
        // A short read takes the beginning of the event; the rest is gone.
        EXPECT_EQ(read_event(10), "-yes0  at ");
        int error;
        EXPECT_EQ(read_event(1024, &error), "");
        EXPECT_EQ(error, EAGAIN);
        // Queued events survive a close and a new open.
        devctl_notify("SYS", "SUB", "TYPE", nullptr);
        devctl_notify("SYS", "SUB", "TYPE", "k=v");
        devctl_notify(nullptr, "SUB", "TYPE", nullptr);
        EXPECT_EQ(dev_close(), 0);
        ASSERT_EQ(dev_open(), 0);
        set_nonblock(1);
        EXPECT_EQ(read_event(), "!system=SYS subsystem=SUB type=TYPE\n");
        EXPECT_EQ(read_event(), "!system=SYS subsystem=SUB type=TYPE k=v\n");
        EXPECT_EQ(read_event(1024, &error), "");
        int bad = 0;
        EXPECT_EQ(devctl_dev->si_devsw->d_ioctl(devctl_dev, 0x12345678, &bad, 0, nullptr), ENOTTY);
    });
}

TEST(Devctl, DisableUnclaimedAndParentless)
{
    bustest::run([] {
        // A device without parent is "on ."; an unclaimed device is announced once.
        devnomatch(root_bus);
        device_t bus = device_add_child(root_bus, "quietbus", 0);
        device_t orphan = device_add_child(bus, nullptr, -1);
        EXPECT_EQ(device_probe_and_attach(orphan), ENXIO);
        EXPECT_EQ(device_probe_and_attach(orphan), ENXIO);
        ASSERT_EQ(dev_open(), 0);
        set_nonblock(1);
        EXPECT_EQ(read_event(), "? at   on .\n");
        EXPECT_EQ(read_event(), "? at   on quietbus0\n");
        int error;
        read_event(1024, &error);
        EXPECT_EQ(error, EAGAIN);

        // Switching off drops what is queued and stops device events, not notifications.
        devnomatch(bus);
        EXPECT_EQ(sctest::kset_int("hw.bus.devctl_disable", 1), 0);
        EXPECT_EQ(sctest::kint("hw.bus.devctl_disable"), 1);
        devnomatch(bus);
        devctl_notify("A", "B", "C", nullptr);
        EXPECT_EQ(read_event(), "!system=A subsystem=B type=C\n");
        read_event(1024, &error);
        EXPECT_EQ(error, EAGAIN);
        EXPECT_EQ(sctest::kset_int("hw.bus.devctl_disable", 0), 0);
        devnomatch(bus);
        EXPECT_EQ(read_event(), "? at   on root0\n");
    });
}

// The console's loss reports: each "devctl: N events lost (T in all)" line; the counts add up
// to the last total. (How often a line may appear is not looked at here: what is not reported
// yet waits in devctl_lost_unreported for the next report.)
uint32_t reported_losses(const std::string &text)
{
    uint32_t sum = 0;
    uint32_t total = 0;
    size_t pos = 0;
    while ((pos = text.find("devctl: ", pos)) != std::string::npos) {
        unsigned n = 0;
        unsigned t = 0;
        EXPECT_EQ(std::sscanf(text.c_str() + pos, "devctl: %u events lost (%u in all)", &n, &t), 2);
        sum += n;
        total = t;
        pos++;
    }
    EXPECT_EQ(sum, total);
    return sum;
}

TEST(Devctl, AFloodKeepsTheNewestEvents)
{
    bustest::run([] {
        console_capture con;
        for (int i = 0; i < 1024 + 10; i++) {
            char data[16];
            std::snprintf(data, sizeof(data), "n=%d", i);
            devctl_notify("S", "U", "T", data);
        }
        EXPECT_EQ(devctl_lost_events, 10u);
        EXPECT_EQ(con.text.rfind("devctl: 1 events lost (1 in all)\n", 0), 0u) << con.text;
        EXPECT_EQ(reported_losses(con.text) + devctl_lost_unreported, 10u);
        ASSERT_EQ(dev_open(), 0);
        set_nonblock(1);
        EXPECT_EQ(read_event(), "!system=S subsystem=U type=T n=10\n");
        int n = 1;
        int error = 0;
        std::string last;
        for (;;) {
            std::string e = read_event(1024, &error);
            if (error != 0) {
                break;
            }
            last = e;
            n++;
        }
        EXPECT_EQ(n, 1024);
        EXPECT_EQ(last, "!system=S subsystem=U type=T n=1033\n");
    });
}

// Takes every block of memory there is (largest first) and gives it back at the end.
struct memory_hog {
    std::vector<void *> blocks;
    memory_hog()
    {
        for (unsigned long size = 8ul << 20; size >= 16; size /= 2) {
            while (void *p = malloc(size, M_TEMP, M_NOWAIT)) {
                blocks.push_back(p);
            }
        }
    }
    ~memory_hog()
    {
        for (void *p : blocks) {
            free(p, M_TEMP);
        }
    }
};

TEST(Devctl, EventsLostForWantOfMemoryAreCounted)
{
    // Kernel memory is not started: malloc serves from its fixed boot arena, which can be used
    // up.
    vmtest::run(1, [] {
        vmtest::boot_memory(vmtest::default_memory, false);
        mtx_init(&Giant, "Giant", nullptr, MTX_RECURSE);
        kobj_init_mutex();
        mtx_init(&devmtx, "cdev", nullptr, MTX_DEF);
        root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
        auto *text = static_cast<char *>(malloc(32, M_BUS, M_WAITOK));
        std::snprintf(text, 32, "!held\n");
        console_capture con;
        {
            memory_hog hog;
            devctl_notify("S", "U", "T", nullptr); // no memory for the text
            devctl_queue_data(text);               // no memory for the queue entry
            devnomatch(root_bus);                  // no memory for the buffers
        }
        EXPECT_EQ(devctl_lost_events, 3u);
        EXPECT_EQ(reported_losses(con.text) + devctl_lost_unreported, 3u);
        devctl_notify("S", "U", "T", nullptr);
        ASSERT_EQ(dev_open(), 0);
        set_nonblock(1);
        EXPECT_EQ(read_event(), "!system=S subsystem=U type=T\n");
    });
}

} // namespace
