// Stands in for the storage framework until it exists: no disks, so no events are ever pending
// and there is no disk to list.
#include "sys/geom/geom.h"
#include "sys/sys/systm.h"

namespace torva {

void g_waitidle() {}

void g_dev_print()
{
    printf("\n");
}

} // namespace torva
