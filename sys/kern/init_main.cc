// Start-up records of the kernel's own: the banners.
#include "sys/kern/init_main.h"

#include "sys/kern/version.h"
#include "sys/sys/kernel.h"
#include "sys/sys/systm.h"

namespace torva {

void print_caddr_t(const void *data)
{
    printf("%s", static_cast<const char *>(data));
}

SYSINIT(announce, SI_SUB_COPYRIGHT, SI_ORDER_FIRST, print_caddr_t, copyright);
SYSINIT(trademark, SI_SUB_COPYRIGHT, SI_ORDER_SECOND, print_caddr_t, trademark);
SYSINIT(version, SI_SUB_COPYRIGHT, SI_ORDER_THIRD, print_caddr_t, version);

} // namespace torva
