#pragma once

#include <cstddef>

namespace torva {

struct sysinit;
struct trapframe;

// Orders the start-up records by phase and order and runs each once; never returns.
[[noreturn]] void mi_startup();

// Queues the records of [first, last) for merging into the running start-up sequence; they are
// taken over when the running record returns.
void sysinit_add(sysinit **first, sysinit **last);

// Prints its argument, a NUL-terminated text, with "%s".
void print_caddr_t(const void *data);

// Counts one more level of verbosity when the boot flags ask for a verbose boot.
void set_boot_verbose(void *);

// The search list of the first program: colon-separated paths, replaced by the kernel
// environment's "init_path" when that is set.
inline constexpr size_t INIT_PATH_SIZE = 1024;
extern char init_path[INIT_PATH_SIZE];

// Makes the init process, a stopped child of process 0 that will run start_init.
void create_init(void *);
// Gives every process a fresh start time and run time once the clocks run; seeds random().
void proc0_post(void *);
// Puts init on the run queue.
void kick_init(void *);
// Init's first thread: mounts the root and executes the first program of init_path that runs.
void start_init(void *, trapframe *);

} // namespace torva
