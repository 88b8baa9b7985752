// Test boots without the init process. A test kernel has no root image to start a first program
// from (and its tests mount, unmount and place files on the root themselves), so a binary that
// boots the kernel through the start-up sequence includes this header: a record at the very start
// of the sequence marks the making and the release of init as done, and they never run.
// Everything else of the sequence runs as in the kernel program.
#pragma once

#include "sys/kern/init_main.h"
#include "sys/sys/kernel.h"

SET_DECLARE(sysinit_set, torva::sysinit);

namespace torva {
namespace boot_without_init {

inline void skip_init_records()
{
    for (sysinit **p = SET_BEGIN(sysinit_set); p < SET_LIMIT(sysinit_set); p++) {
        if ((*p)->func == &sysinit_detail::thunk<create_init> ||
            (*p)->func == &sysinit_detail::thunk<kick_init>) {
            (*p)->subsystem = SI_SUB_DONE;
        }
    }
}

SYSINIT(skip_init, SI_SUB_TUNABLES, SI_ORDER_FIRST, skip_init_records, nullptr);

} // namespace boot_without_init
} // namespace torva
