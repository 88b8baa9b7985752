// Multiprocessor state shared by the machine-independent and machine layers.
#pragma once

#include <cstdint>

namespace torva {

extern int smp_active;        // number of secondary CPUs that were started
extern int smp_started;       // nonzero once every CPU runs the scheduler
extern uint32_t all_cpus;     // mask of the CPUs in use
extern uint32_t stopped_cpus; // mask of the CPUs parked by stop_cpus

// Stops the CPUs of map and waits until they are parked; with timed >= 1 gives up after a bounded
// number of polls. 1 when they stopped, 0 otherwise (and always 0 before SMP start).
int stop_cpus_timed(uint32_t map, int timed);

} // namespace torva
