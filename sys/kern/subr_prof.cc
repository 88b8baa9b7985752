// Profiling, until the debugger and crash handling subsystem: kernel profiling stays off and
// user profiling ticks are not charged.
#include "sys/kern/subr_prof.h"

namespace torva {

constinit gmonparam _gmonparam = {GMON_PROF_OFF, 0, 0, nullptr};
constinit int cpu_hog_profiling_enable = 0;
constinit uint32_t *snap_prof_kcount_queue = nullptr;
constinit int snap_prof_kcount_queue_size = 0;

void addupc_intr(thread *, uintptr_t, int) {}

} // namespace torva
