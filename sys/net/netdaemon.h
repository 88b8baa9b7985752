// The net daemon: the kernel process "netdaemon" that runs the netisr protocols marked
// rate-limited, at a priority below the software interrupts.
#pragma once

namespace torva {

struct proc;

extern proc *netdaemon_proc;

// Start-up: makes netdaemon_mtx and, unless dispatch is direct, starts the daemon.
void start_netdaemon(void *);
// The daemon's body; never returns.
[[noreturn]] void netdaemon();

} // namespace torva
