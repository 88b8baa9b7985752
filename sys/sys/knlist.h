// A list of kernel-event notes (a process's event list).
#pragma once

namespace torva {

struct knote;

struct knlist {
    int kl_count;
    knote *kl_first; // its notes through kn_selnext, newest first (under the owner's lock)
};

} // namespace torva
