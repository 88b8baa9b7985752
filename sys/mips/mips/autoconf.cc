// Device configuration at start-up: the platform's root bus device under the root bus, then the
// probe and attach of the whole tree.
#include "sys/mips/mips/autoconf.h"

#include "sys/mips/mips/cpufunc.h"
#include "sys/mips/mips/machdep.h"
#include "sys/mips/platform/tvkvqnle/tvkvqnle_platform.h"
#include "sys/sys/bus.h"
#include "sys/sys/cons.h"
#include "sys/sys/kernel.h"

namespace torva {

void configure_start() {}

void configure()
{
    uint32_t s = disableintr();
    device_add_child(root_bus, platform.bus_name, 0);
    root_bus_configure();
    restoreintr(s);
}

void configure_finish()
{
    cninit_finish();
    tvhost_determine_currbootdev();
}

SYSINIT(configure1, SI_SUB_CONFIGURE, SI_ORDER_FIRST, configure_start, nullptr);
SYSINIT(configure2, SI_SUB_CONFIGURE, SI_ORDER_THIRD, configure, nullptr);
SYSINIT(configure3, SI_SUB_CONFIGURE, SI_ORDER_ANY, configure_finish, nullptr);

} // namespace torva
