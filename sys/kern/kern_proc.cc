// The process tree's lock.
#include "sys/sys/kernel.h"
#include "sys/sys/proc.h"
#include "sys/sys/sx.h"

namespace torva {

constinit sx proctree_lock{};

namespace {

void procinit()
{
    sx_init(&proctree_lock, "proctree");
}

} // namespace

SYSINIT(procinit, SI_SUB_LOCK, SI_ORDER_ANY, procinit, nullptr);

} // namespace torva
