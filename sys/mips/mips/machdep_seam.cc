// Temporary bodies until machine start-up is merged: the per-CPU records, wired memory.
#include "sys/mips/mips/memmap.h"
#include "sys/sys/pcpu.h"

namespace torva {

constinit pcpu __pcpu[MAXCPU] = {};

void install_global_wired_mem() {}

} // namespace torva
