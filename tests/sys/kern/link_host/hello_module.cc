// A module built for the host, for the host linker class's tests: a module with a version and a
// load event, a start-up and a shut-down routine, and a sysctl. What ran is counted in
// hello_counts, which the tests find through the linker's symbol lookup.
#include "sys/sys/kernel.h"
#include "sys/sys/module.h"
#include "sys/sys/sysctl.h"

namespace torva {

// [0] load events, [1] unload events, [2] start-up routine runs, [3] shut-down routine runs.
int32_t hello_counts[4];
int32_t hello_value = 42;

namespace {

int hello_handler(module_t, int what, void *)
{
    if (what == MOD_LOAD) {
        hello_counts[0]++;
    } else if (what == MOD_UNLOAD) {
        hello_counts[1]++;
    }
    return 0;
}

constinit moduledata_t hello_mod = {"hello", hello_handler, nullptr};

void hello_start()
{
    hello_counts[2]++;
}

void hello_stop()
{
    hello_counts[3]++;
}

} // namespace

DECLARE_MODULE(hello, hello_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
MODULE_VERSION(hello, 1);
SYSINIT(hello_start, SI_SUB_DRIVERS, SI_ORDER_ANY, hello_start, nullptr);
SYSUNINIT(hello_stop, SI_SUB_DRIVERS, SI_ORDER_ANY, hello_stop, nullptr);
SYSCTL_INT(_debug, OID_AUTO, hello_value, CTLFLAG_RW, &hello_value, 0, "the hello module's value");

} // namespace torva
