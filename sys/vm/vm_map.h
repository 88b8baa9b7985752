// A process's address space. Until address maps exist it is the physical map alone: the record
// that the program loader and the tests build user address spaces in, and that the context
// switch and the copy routines reach through the process.
#pragma once

#include "sys/mips/mips/pmap.h"

namespace torva {

struct vmspace {
    pmap vm_pmap;
    // Text, data and stack sizes in pages (0 until address maps keep them).
    int32_t vm_tsize = 0;
    int32_t vm_dsize = 0;
    int32_t vm_ssize = 0;
};

inline pmap *vmspace_pmap(vmspace *vm)
{
    return &vm->vm_pmap;
}

inline int vmspace_resident_count(vmspace *vm)
{
    return vm->vm_pmap.pm_stats.resident_count;
}

} // namespace torva
