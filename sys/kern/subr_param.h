// Boot parameters: the clock rate, process-size limits and table sizes fixed early in start-up
// from loader tunables and physical memory, and the installed-memory figure.
#pragma once

#include <cstdint>

namespace torva {

// Set by init_param1 ("kern.hz" and the size tunables). hz lives with the clock.
extern int hz;
extern int tick; // microseconds per clock tick
extern int32_t maxswzone;
extern int32_t maxbcache;
extern uint32_t maxtsiz;
extern int32_t dfldsiz;
extern int32_t maxdsiz;
extern int32_t dflssiz;
extern int32_t maxssiz;
extern int32_t sgrowsiz;

// Set by init_param2.
extern int maxusers;
extern int maxproc;
extern int maxprocperuid;
extern int maxfiles;
extern int maxfilesperproc;
extern int nbuf;
extern int ncallout;
extern int lockable_mem_ratio;

// Set by init_param3: the pipes' address-space limit in bytes.
extern uint32_t maxpipekva;

// Installed memory in 512-byte units (hw.512binstalledmem), set by torva_mach_setup.
extern int32_t hw_512binstalledmem;

// Called by the machine start-up before the start-up records run.
void init_param1();
void init_param2(int physpages);
// Called by kmeminit with the kernel memory map's size in pages.
void init_param3(int32_t kmempages);

// Start-up (CPU phase, last order): computes hw_512binstalledmem.
void torva_mach_setup();

} // namespace torva
