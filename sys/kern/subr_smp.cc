// Multiprocessor state. Until the secondary CPUs are started by the kernel, SMP never starts,
// so there are no CPUs to stop.
#include "sys/sys/smp.h"

namespace torva {

constinit int smp_active = 0;
constinit int smp_started = 0;
constinit uint32_t all_cpus = 0;
constinit uint32_t stopped_cpus = 0;

int stop_cpus_timed(uint32_t, int)
{
    return 0;
}

} // namespace torva
