// Temporary start-up of the callout wheel (in kernel memory) until the VM start-up carves it.
#include "sys/sys/callout.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"

namespace torva {
namespace {

void callwheel_seam(void *)
{
    if (callwheel != nullptr) {
        return;
    }
    uintptr_t size = kern_timeout_callwheel_alloc(0) + 16;
    void *mem = malloc(size, M_TEMP, M_WAITOK | M_ZERO);
    kern_timeout_callwheel_alloc(reinterpret_cast<uintptr_t>(mem));
    kern_timeout_callwheel_init();
}

} // namespace
SYSINIT(callwheel_seam, SI_SUB_KMEM, SI_ORDER_ANY, callwheel_seam, nullptr);
} // namespace torva
