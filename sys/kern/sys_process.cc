// Access to another process's memory for tracing. Stand-in until address maps exist: the
// process's pages are found through its page table alone, and only pages already there are
// reached (a write reaches a read-only page, as a debugger planting a break in text does); an
// address without a page is EFAULT.
#include "sys/sys/ptrace.h"

#include "sys/mips/mips/pmap.h"
#include "sys/sys/errno.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/sf_buf.h"
#include "sys/sys/uio.h"
#include "sys/vm/vmspace.h"
#include "sys/vm/vm_page.h"

namespace torva {

int proc_rwmem(proc *p, uio *uio)
{
    vmspace *vm = p->p_vmspace;
    if (vm == nullptr) {
        return EFAULT;
    }
    pmap *pm = vmspace_pmap(vm);
    while (uio->uio_resid > 0) {
        uint64_t offset = static_cast<uint64_t>(uio->uio_offset);
        if (offset >= 0x80000000u) {
            return EFAULT;
        }
        uint32_t va = static_cast<uint32_t>(offset);
        uint32_t in_page = va & PAGE_MASK;
        int len = static_cast<int>(PAGE_SIZE - in_page);
        if (len > uio->uio_resid) {
            len = uio->uio_resid;
        }
        uint64_t pa = pmap_extract(pm, va);
        if (pa == 0 || !page_is_managed(pa)) {
            return EFAULT;
        }
        vm_page *m = PHYS_TO_VM_PAGE(pa & ~static_cast<uint64_t>(PAGE_MASK));
        int error = uiomove_fromphys(&m, in_page, len, uio);
        if (error != 0) {
            return error;
        }
        if (uio->uio_dir == UIO_WRITE) {
            pmap_set_modified(pa);
        }
    }
    return 0;
}

} // namespace torva
