// A list of kernel-event notes (a process's event list).
#pragma once

namespace torva {

struct knlist {
    int kl_count;
};

} // namespace torva
