// Protocol-switch entries: what a protocol of a domain offers the rest of the kernel.
#pragma once

namespace torva {

struct protosw {
    void (*pr_drain)(); // called when memory is short; may be null
};

} // namespace torva
