// Temporary body of kdbpeek until the debugger's probes land.
#include "hw/memory.h"
#include "sys/mips/mips/support.h"

namespace torva {

uint32_t kdbpeek(uint32_t addr)
{
    uint32_t v = 0;
    if (addr < 0x80000000u) {
        if (copyin(reinterpret_cast<const void *>(static_cast<uintptr_t>(addr)), &v, 4) != 0) {
            return 0;
        }
        return v;
    }
    if (addr < hw::KSEG2_BASE || (addr <= 0xfffffffcu && hw::kseg_mapped(addr) &&
                                  hw::kseg_mapped(addr + 3))) {
        __builtin_memcpy(&v, hw::kva_to_host(addr), 4);
    }
    return v;
}

} // namespace torva
