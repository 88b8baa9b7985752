// The break system call, which grows and shrinks a process's data segment, and the old paging
// advice call.
#pragma once

#include <cstdint>

namespace torva {

struct thread;

struct obreak_args {
    void *nsize; // the new end of the data segment
};
// 0, ENOMEM (over the data limit, beyond the map, over the address-space limit, or no room) or
// EINVAL (below the start of the data segment).
int obreak(thread *td, const obreak_args *uap);

struct ovadvise_args {
    int32_t anom;
};
// Always EINVAL.
int ovadvise(thread *td, const ovadvise_args *uap);

} // namespace torva
