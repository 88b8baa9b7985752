// The host's own view of the running call stack. Kernel code runs natively, so the kernel's
// backtraces of its own code come from the host's unwinder: each frame's return address and its
// canonical frame address (the caller's stack pointer at the call).
#pragma once

#include <cstdint>

namespace hw {

struct host_frame {
    uintptr_t ip;  // the return address (the program counter of the innermost frame)
    uintptr_t cfa; // the canonical frame address
};

// Fills frames with the calling thread's (fiber's) stack, the caller of host_backtrace first, at
// most max; returns the number of frames.
int host_backtrace(host_frame *frames, int max);

} // namespace hw
