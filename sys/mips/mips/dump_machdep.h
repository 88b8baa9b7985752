// The machine layer's crash-dump writers: the full ELF core of dumpable memory, cut down by the
// partial-dump limit, and the minidump; and the spin barrier the dump path uses.
#pragma once

#include <cstdint>

#include "sys/sys/kerneldump.h"
#include "sys/sys/kformat.h"

namespace torva {

// One chunk of dumpable physical memory.
struct md_pa {
    uint64_t md_start;
    uint64_t md_size;
};

inline constexpr int DUMP_MAP_CHUNKS = 10;

// Minidumps instead of full dumps ("machdep.do_minidump").
extern int dominidump;
// The partial-dump limit in bytes (0: all of memory), "kern.partial_dump_size_mb".
extern uint64_t partial_dump_size;
// The dumpable memory size, computed once.
extern uint64_t physmem_size;
// 1 while a live full dump runs.
extern int live_dump_in_progress;

// Chooses minidumps for a nonzero flag, full dumps for 0; returns 1.
int set_minidump(int flag);

// The chunk map, built from dump_avail; the first chunk.
void md_pa_init();
md_pa *md_pa_first();
// Calls cb(chunk, sequence number, arg) for each chunk until one of size 0: the number of chunks,
// or minus the first nonzero result of the callback.
using chunk_cb = int (*)(md_pa *chunk, int seq, void *arg);
int foreach_chunk(chunk_cb cb, void *arg);

// Sets the partial-dump limit in megabytes: 0, or EINVAL (the old limit kept) when it exceeds
// memory.
int partial_dump_size_func(int64_t megabytes);

// Writes through the full dump's 512-byte gather buffer.
int buf_write(dumperinfo *di, const void *data, uint32_t length);

// Marks a physical page for the next minidump (atomic: any CPU may mark).
void dump_add_page(uint64_t pa);
// Writes whole 4 KB pieces of a minidump, with progress and the console's Control-C.
int blk_write(dumperinfo *di, const void *data, uint64_t length);

// Re-arms the watchdog when the board asks for it during dumps.
void dump_watchdog();
// Reports a failed dump: aborted, medium too small, or any other error through failed_fmt (which
// takes the positive error number).
void dump_report_error(int error, kfmt<int> failed_fmt);

// The machine's shutdown hook; nothing to do.
void mark_shutdown();

// A sense-reversing spin barrier for n CPUs: sense, arrival count, spare.
struct barrier_t {
    uint32_t sense;
    uint32_t count;
    uint32_t spare;
};
void barrier_init(barrier_t *b);
void barrier(barrier_t *b, uint32_t n);

} // namespace torva
