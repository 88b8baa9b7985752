// The device tree: unit tables, probing by driver priority through parent classes, named and
// nameless children, disabled and failing devices, busy propagation, subtree deletion, drivers
// loaded late and driver modules; attach lines, suspend rollback, interrupt set-up flags and
// the hw.bus exports.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sys/mips/platform/tvkvqnle/tvkvqnle_platform.h"
#include "sys/sys/bus_if.h"
#include "sys/sys/device_if.h"
#include "tests/sys/kern/bus/bus_test_util.h"

namespace {

using namespace torva;
using ktest::console_capture;

// What each driver answers, by name (probe default -1 000, attach/detach/suspend default 0), and
// the calls seen.
std::map<std::string, int> probe_answer;
std::map<std::string, int> attach_answer;
std::map<std::string, int> detach_answer; // by name with unit
std::map<std::string, int> suspend_answer;
std::vector<std::string> calls;
int last_intr_flags;

std::string unit_name(device_t dev)
{
    return device_get_nameunit(dev) != nullptr ? device_get_nameunit(dev) : "?";
}

int leaf_probe(device_t dev)
{
    std::string drv = device_get_driver(dev)->name;
    calls.push_back("probe " + drv + " unit " + std::to_string(device_get_unit(dev)));
    auto it = probe_answer.find(drv);
    int answer = it != probe_answer.end() ? it->second : -1000;
    if (answer <= 0) {
        device_set_desc(dev, device_get_driver(dev)->name);
    }
    return answer;
}
int leaf_attach(device_t dev)
{
    auto it = attach_answer.find(device_get_driver(dev)->name);
    return it != attach_answer.end() ? it->second : 0;
}
int leaf_detach(device_t dev)
{
    auto it = detach_answer.find(unit_name(dev));
    calls.push_back("detach " + unit_name(dev));
    return it != detach_answer.end() ? it->second : 0;
}
int leaf_suspend(device_t dev)
{
    calls.push_back("suspend " + unit_name(dev));
    auto it = suspend_answer.find(unit_name(dev));
    return it != suspend_answer.end() ? it->second : 0;
}
int leaf_resume(device_t dev)
{
    calls.push_back("resume " + unit_name(dev));
    return 0;
}
int bus_attach(device_t dev)
{
    return bus_generic_attach(dev);
}
int bus_detach(device_t dev)
{
    int error = bus_generic_detach(dev);
    if (error == 0) {
        calls.push_back("detach " + unit_name(dev));
    }
    return error;
}
int record_setup_intr(device_t, device_t, resource *, int flags, driver_intr_t, void *, void **)
{
    last_intr_flags = flags;
    return 0;
}
void quiet_dog(int) {}

kobj_method leaf_methods[] = {
    KOBJMETHOD(DEVICE_PROBE, leaf_probe),     KOBJMETHOD(DEVICE_ATTACH, leaf_attach),
    KOBJMETHOD(DEVICE_DETACH, leaf_detach),   KOBJMETHOD(DEVICE_SUSPEND, leaf_suspend),
    KOBJMETHOD(DEVICE_RESUME, leaf_resume),   KOBJMETHOD_END,
};
kobj_method bus_methods[] = {
    KOBJMETHOD(DEVICE_PROBE, leaf_probe),
    KOBJMETHOD(DEVICE_ATTACH, bus_attach),
    KOBJMETHOD(DEVICE_DETACH, bus_detach),
    KOBJMETHOD(DEVICE_SUSPEND, bus_generic_suspend),
    KOBJMETHOD(DEVICE_RESUME, bus_generic_resume),
    KOBJMETHOD(BUS_SETUP_INTR, record_setup_intr),
    KOBJMETHOD_END,
};

DEFINE_CLASS_N("alpha", alpha_driver, leaf_methods, 8, nullptr);
DEFINE_CLASS_N("beta", beta_driver, leaf_methods, 0, nullptr);
DEFINE_CLASS_N("gamma", gamma_driver, leaf_methods, 0, nullptr);
DEFINE_CLASS_N("tbus", tbus_driver, bus_methods, 0, nullptr);

class DeviceTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        probe_answer.clear();
        attach_answer.clear();
        detach_answer.clear();
        suspend_answer.clear();
        calls.clear();
        bootverbose = 0;
        dogreset = quiet_dog;
    }
    void TearDown() override { bootverbose = 0; }
};

// A bus of class busclass under the root, bound to the tbus driver and attached.
device_t make_bus(const char *busclass)
{
    probe_answer["tbus"] = 0;
    devclass_add_driver(devclass_create("root"), &tbus_driver);
    device_t bus = device_add_child(root_bus, busclass, 0);
    device_set_driver(bus, &tbus_driver);
    bus->state = DS_ATTACHED;
    return bus;
}

TEST_F(DeviceTree, UnitTables)
{
    bustest::run([] {
        device_t a = device_add_child(root_bus, "unit", 0);
        device_t b = device_add_child(root_bus, "unit", 2);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(device_get_unit(device_add_child(root_bus, "unit", -1)), 1);
        EXPECT_EQ(device_get_unit(device_add_child(root_bus, "unit", -1)), 3);
        EXPECT_EQ(devclass_get_maxunit(devclass_find("unit")), 4);
        device_t five = device_add_child(root_bus, "five", 5);
        EXPECT_STREQ(device_get_nameunit(five), "five5");
        EXPECT_EQ(devclass_get_maxunit(devclass_find("five")), 8);
        EXPECT_EQ(devclass_get_count(devclass_find("five")), 1);
        {
            console_capture con;
            EXPECT_EQ(device_add_child(root_bus, "unit", 2), nullptr);
            EXPECT_EQ(con.text, "");
            bootverbose = 1;
            EXPECT_EQ(device_add_child(root_bus, "unit", 2), nullptr);
            EXPECT_EQ(con.text, "unit: unit2 already exists; skipping it\n");
        }
        EXPECT_EQ(devclass_get_device(devclass_find("unit"), 2), b);
        EXPECT_EQ(devclass_get_device(devclass_find("unit"), 4), nullptr);
        EXPECT_EQ(devclass_find_free_unit(devclass_find("unit"), 0), 4);
    });
}

struct probe_case {
    const char *name;
    std::vector<std::pair<driver_t *, int>> own;    // registered with the bus's class
    std::vector<std::pair<driver_t *, int>> parent; // with its parent class
    const char *winner;                             // null: no driver
    std::vector<std::string> probes;                // drivers probed, in order
};

TEST_F(DeviceTree, ProbeByPriority)
{
    bustest::run([] {
        std::vector<probe_case> cases = {
            {"equal negatives: the first registered wins",
             {{&alpha_driver, -10}, {&beta_driver, -10}},
             {},
             "alpha",
             {"alpha", "beta", "alpha"}},
            {"0 ends the search",
             {{&alpha_driver, -20}, {&beta_driver, 0}, {&gamma_driver, 0}},
             {},
             "beta",
             {"alpha", "beta"}},
            {"a positive answer excludes", {{&alpha_driver, 6}, {&beta_driver, -1}}, {}, "beta",
             {"alpha", "beta", "beta"}},
            {"a parent class beats a smaller match",
             {{&alpha_driver, -10}},
             {{&beta_driver, -5}},
             "beta",
             {"alpha", "beta", "beta"}},
            {"a parent class is not tried after 0",
             {{&alpha_driver, 0}},
             {{&beta_driver, 0}},
             "alpha",
             {"alpha"}},
            {"nobody", {{&alpha_driver, 6}}, {}, nullptr, {"alpha"}},
        };
        int n = 0;
        for (const probe_case &c : cases) {
            std::string busname = "pbus" + std::to_string(n);
            std::string parentname = "pparent" + std::to_string(n++);
            device_t bus = make_bus(busname.c_str());
            devclass_t dc = devclass_find(busname.c_str());
            devclass_t pdc = devclass_create(parentname.c_str());
            devclass_set_parent(dc, pdc);
            for (auto &d : c.own) {
                probe_answer[d.first->name] = d.second;
                devclass_add_driver(dc, d.first);
            }
            for (auto &d : c.parent) {
                probe_answer[d.first->name] = d.second;
                devclass_add_driver(pdc, d.first);
            }
            device_t child = device_add_child(bus, nullptr, -1);
            calls.clear();
            int error = device_probe(child);
            std::vector<std::string> probed;
            for (auto &s : calls) {
                probed.push_back(s.substr(6, s.find(' ', 6) - 6));
            }
            EXPECT_EQ(probed, c.probes) << c.name;
            if (c.winner == nullptr) {
                EXPECT_EQ(error, ENXIO) << c.name;
                EXPECT_EQ(device_get_state(child), DS_NOTPRESENT);
                EXPECT_EQ(device_get_devclass(child), nullptr);
            } else {
                EXPECT_EQ(error, 0) << c.name;
                EXPECT_EQ(device_get_state(child), DS_ALIVE) << c.name;
                EXPECT_STREQ(device_get_driver(child)->name, c.winner) << c.name;
                EXPECT_STREQ(device_get_name(child), c.winner) << c.name;
                EXPECT_STREQ(device_get_desc(child), c.winner) << c.name;
            }
        }
    });
}

TEST_F(DeviceTree, NamedAndNamelessChildren)
{
    bustest::run([] {
        device_t bus = make_bus("nbus");
        devclass_t dc = devclass_find("nbus");
        probe_answer["alpha"] = -5;
        probe_answer["beta"] = -5;
        devclass_add_driver(dc, &alpha_driver);
        devclass_add_driver(dc, &beta_driver);
        device_add_child(root_bus, "beta", 0); // beta0 is taken elsewhere
        device_t named = device_add_child(bus, "beta", -1);
        device_t nameless = device_add_child(bus, nullptr, -1);
        calls.clear();
        EXPECT_EQ(device_probe(named), 0);
        EXPECT_EQ(calls, (std::vector<std::string>{"probe beta unit 1", "probe beta unit 1"}));
        calls.clear();
        EXPECT_EQ(device_probe(nameless), 0);
        // Each probe sees the unit it would get in that driver's class.
        EXPECT_EQ(calls, (std::vector<std::string>{"probe alpha unit 0", "probe beta unit 2",
                                                   "probe alpha unit 0"}));
        EXPECT_STREQ(device_get_nameunit(nameless), "alpha0");
    });
}

TEST_F(DeviceTree, DisabledFailingAndBusyDevices)
{
    bustest::run([] {
        device_t bus = make_bus("fbus");
        devclass_t dc = devclass_find("fbus");
        probe_answer["alpha"] = 0;
        devclass_add_driver(dc, &alpha_driver);
        // A disabled child is not probed; the walk reports success.
        device_t off = device_add_child(bus, nullptr, -1);
        device_disable(off);
        calls.clear();
        EXPECT_EQ(device_probe_and_attach(off), 0);
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(device_get_state(off), DS_NOTPRESENT);

        // A failed attach: the line, not present, no driver, no sysctl node, name kept.
        device_t bad = device_add_child(bus, "alpha", 7);
        attach_answer["alpha"] = 6;
        {
            console_capture con;
            EXPECT_EQ(device_probe_and_attach(bad), 6);
            EXPECT_EQ(con.text, "alpha7: <alpha> on fbus0\ndevice_attach: alpha7 attach returned 6\n");
        }
        EXPECT_EQ(device_get_state(bad), DS_NOTPRESENT);
        EXPECT_EQ(device_get_driver(bad), nullptr);
        EXPECT_EQ(device_get_softc(bad), nullptr);
        EXPECT_EQ(device_get_sysctl_tree(bad), nullptr);
        EXPECT_STREQ(device_get_nameunit(bad), "alpha7");

        // Busy propagates up; the bus cannot be detached until the last unbusy.
        attach_answer["alpha"] = 0;
        device_t child = device_add_child(bus, "alpha", -1);
        ASSERT_EQ(device_probe_and_attach(child), 0);
        EXPECT_NE(device_get_softc(child), nullptr);
        EXPECT_NE(device_get_sysctl_tree(child), nullptr);
        device_busy(child);
        EXPECT_EQ(device_get_state(bus), DS_BUSY);
        EXPECT_EQ(device_get_state(root_bus), DS_BUSY);
        EXPECT_EQ(device_detach(bus), EBUSY);
        device_unbusy(child);
        EXPECT_EQ(device_get_state(bus), DS_ATTACHED);
        EXPECT_EQ(device_get_state(child), DS_ATTACHED);
        // Detaching an alive but unattached device does nothing.
        device_t alive = device_add_child(bus, nullptr, -1);
        ASSERT_EQ(device_probe(alive), 0);
        EXPECT_EQ(device_detach(alive), 0);
        EXPECT_EQ(device_get_state(alive), DS_ALIVE);
    });
}

TEST_F(DeviceTree, DeletingASubtreeStopsAtARefusal)
{
    bustest::run([] {
        device_t top = make_bus("dbus");
        probe_answer["tbus"] = 0;
        devclass_add_driver(devclass_find("dbus"), &tbus_driver);
        device_t mid = device_add_child(top, "tbus", 0);
        ASSERT_EQ(device_probe_and_attach(mid), 0);
        probe_answer["alpha"] = 0;
        devclass_add_driver(devclass_find("tbus"), &alpha_driver);
        device_t g0 = device_add_child(mid, "alpha", 0);
        device_t g1 = device_add_child(mid, "alpha", 1);
        ASSERT_EQ(device_probe_and_attach(g0), 0);
        ASSERT_EQ(device_probe_and_attach(g1), 0);
        detach_answer["alpha1"] = EBUSY;
        calls.clear();
        EXPECT_EQ(device_delete_child(root_bus, top), EBUSY);
        EXPECT_EQ(calls, (std::vector<std::string>{"detach alpha0", "detach alpha1"}));
        EXPECT_EQ(devclass_get_device(devclass_find("alpha"), 0), nullptr);
        EXPECT_EQ(devclass_get_device(devclass_find("alpha"), 1), g1);
        EXPECT_EQ(device_get_state(mid), DS_ATTACHED);
        EXPECT_EQ(device_find_child(root_bus, "dbus", 0), top);
        // Once it agrees, the whole subtree goes bottom-up.
        detach_answer.clear();
        calls.clear();
        EXPECT_EQ(device_delete_child(root_bus, top), 0);
        EXPECT_EQ(calls,
                  (std::vector<std::string>{"detach alpha1", "detach tbus0", "detach dbus0"}));
        EXPECT_EQ(device_find_child(root_bus, "dbus", 0), nullptr);
    });
}

TEST_F(DeviceTree, DriverLoadedLateIsOfferedToUnattachedDevices)
{
    bustest::run([] {
        device_t bus = make_bus("lbus");
        device_t child = device_add_child(bus, nullptr, -1);
        EXPECT_EQ(device_probe_and_attach(child), ENXIO);
        probe_answer["gamma"] = -3;
        console_capture con;
        EXPECT_EQ(devclass_add_driver(devclass_find("lbus"), &gamma_driver), 0);
        EXPECT_EQ(device_get_state(child), DS_ATTACHED);
        EXPECT_EQ(con.text, "gamma0: <gamma> on lbus0\n");
    });
}

TEST_F(DeviceTree, PrintingAndSuspendRollback)
{
    bustest::run([] {
        console_capture con;
        device_t bus = make_bus("sbus");
        // A child of the root bus: its line ends after the description.
        device_set_desc(bus, "Test bus");
        EXPECT_EQ(BUS_PRINT_CHILD(root_bus, bus), 18);
        device_t nameless = device_add_child(root_bus, nullptr, -1);
        device_print_prettyname(nameless);
        device_printf(bus, "x=%d\n", 5);
        device_status_print_disabled = 1;
        EXPECT_EQ(device_printf(bus, "hidden\n"), 0);
        device_status_print_disabled = 0;
        EXPECT_EQ(con.text, "sbus0: <Test bus>\nunknown: sbus0: x=5\n");

        probe_answer["alpha"] = 0;
        devclass_add_driver(devclass_find("sbus"), &alpha_driver);
        device_t kids[3];
        for (int i = 0; i < 3; i++) {
            kids[i] = device_add_child(bus, "alpha", i);
            ASSERT_EQ(device_probe_and_attach(kids[i]), 0);
        }
        suspend_answer["alpha2"] = EBUSY;
        calls.clear();
        EXPECT_EQ(DEVICE_SUSPEND(bus), EBUSY);
        EXPECT_EQ(calls, (std::vector<std::string>{"suspend alpha0", "suspend alpha1",
                                                   "suspend alpha2", "resume alpha0",
                                                   "resume alpha1"}));
    });
}

TEST_F(DeviceTree, NetworkInterruptsWithoutMpsafeNet)
{
    bustest::run([] {
        device_t bus = make_bus("ibus");
        device_t child = device_add_child(bus, "alpha", 0);
        struct {
            int flags;
            int given;
        } cases[] = {
            {INTR_TYPE_NET | INTR_MPSAFE, INTR_TYPE_NET},
            {INTR_TYPE_NET | INTR_MPSAFE | INTR_ENTROPY, INTR_TYPE_NET | INTR_ENTROPY},
            {INTR_TYPE_MISC | INTR_MPSAFE, INTR_TYPE_MISC | INTR_MPSAFE},
        };
        for (auto c : cases) {
            EXPECT_EQ(bus_setup_intr(child, nullptr, c.flags, nullptr, nullptr, nullptr), 0);
            EXPECT_EQ(last_intr_flags, c.given);
        }
        console_capture con;
        bootverbose = 1;
        bus_setup_intr(child, nullptr, INTR_TYPE_NET | INTR_MPSAFE, nullptr, nullptr, nullptr);
        bus_setup_intr(child, nullptr, INTR_TYPE_MISC | INTR_MPSAFE, nullptr, nullptr, nullptr);
        bus_setup_intr(child, nullptr, INTR_TYPE_MISC | INTR_FAST, nullptr, nullptr, nullptr);
        EXPECT_EQ(con.text, "alpha0: [GIANT-LOCKED]\nalpha0: [MPSAFE]\nalpha0: [FAST]\n");
        EXPECT_EQ(bus_setup_intr(root_bus, nullptr, 0, nullptr, nullptr, nullptr), EINVAL);
    });
}

TEST_F(DeviceTree, DeviceExport)
{
    bustest::run([] {
        std::string out;
        ASSERT_EQ(bustest::export_get("hw.bus.info", {}, &out), 0);
        ASSERT_EQ(out.size(), 8u);
        EXPECT_EQ(bustest::be32(out, 0), 1u);
        uint32_t gen = bustest::be32(out, 4);
        EXPECT_EQ(gen, bus_data_generation);
        int32_t g = static_cast<int32_t>(gen);
        ASSERT_EQ(bustest::export_get("hw.bus.devices", {g, 0}, &out), 0);
        ASSERT_EQ(out.size(), 372u);
        EXPECT_EQ(out.substr(8, 6), std::string("root0\0", 6));
        EXPECT_EQ(out.substr(40, 16), std::string("System root bus\0", 16));
        EXPECT_EQ(out.substr(72, 5), std::string("root\0", 5));
        EXPECT_EQ(bustest::be32(out, 4), 0u); // no parent
        EXPECT_EQ(bustest::be32(out, 368), 2u); // attached
        EXPECT_EQ(out[365], 0x03);              // enabled, fixed class
        EXPECT_EQ(bustest::export_get("hw.bus.devices", {g, 1}, &out), sctest::K_ENOENT);
        EXPECT_EQ(bustest::export_get("hw.bus.devices", {g + 1, 0}, &out), sctest::K_EINVAL);
        EXPECT_EQ(bustest::export_get("hw.bus.devices", {g}, &out), sctest::K_EINVAL);
        device_add_child(root_bus, "late", 0);
        EXPECT_EQ(bustest::export_get("hw.bus.devices", {g, 0}, &out), sctest::K_EINVAL);
    });
}

TEST_F(DeviceTree, DriverModuleLoadAndUnload)
{
    bustest::run([] {
        device_t bus = make_bus("mbus");
        device_t child = device_add_child(bus, nullptr, -1);
        probe_answer["gamma"] = -1;
        static devclass_t gamma_devclass = nullptr;
        static driver_module_data dmd = {nullptr, nullptr, "mbus", &gamma_driver, &gamma_devclass};
        {
            console_capture con;
            EXPECT_EQ(driver_module_handler(nullptr, MOD_LOAD, &dmd), 0);
        }
        EXPECT_EQ(gamma_devclass, devclass_find("gamma"));
        EXPECT_EQ(device_get_state(child), DS_ATTACHED);
        console_capture con;
        EXPECT_EQ(driver_module_handler(nullptr, MOD_UNLOAD, &dmd), 0);
        EXPECT_EQ(con.text, "gamma0: detached\n");
        EXPECT_EQ(device_get_state(child), DS_NOTPRESENT);
        EXPECT_EQ(device_get_driver(child), nullptr);
        EXPECT_EQ(devclass_find_driver(devclass_find("mbus"), "gamma"), nullptr);
        EXPECT_EQ(driver_module_handler(nullptr, MOD_UNLOAD, &dmd), ENOENT);
        EXPECT_EQ(driver_module_handler(nullptr, 99, &dmd), EOPNOTSUPP);
    });
}

} // namespace
