// The trap handler, for now only its fault-recovery path: there is no virtual-memory fault
// handler yet, so every fault of a kernel access is unresolved. A fault with a recovery index
// resumes at the index's recovery routine; anything else is fatal.
#include "sys/mips/mips/trap.h"

#include "hw/cp0.h"
#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/pcb.h"
#include "sys/mips/mips/support.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/systm.h"

namespace torva {

namespace {

int64_t fault_recovery(trapframe *frame)
{
    (void)frame;
    pcb *p = PCPU_GET(curpcb);
    int32_t index = p != nullptr ? p->pcb_onfault : 0;
    if (index <= 0 || index >= ONFAULT_ENTRIES) {
        panic("trap");
    }
    p->pcb_onfault = 0;
    return onfault_pc(index);
}

} // namespace

int64_t trap(trapframe *frame)
{
    int type = static_cast<int>((static_cast<uint64_t>(frame->cause) & hw::CR_EXC_MASK) >> 2);
    if ((static_cast<uint64_t>(frame->sr) & hw::SR_KSU_MASK) == hw::SR_KSU_USER) {
        panic("trap");
    }
    bool user_address = static_cast<uint32_t>(frame->badvaddr) < VM_MAXUSER_ADDRESS;
    switch (type) {
    case T_TLB_LD_MISS:
    case T_TLB_ST_MISS:
        if (user_address) {
            pcb *p = PCPU_GET(curpcb);
            int32_t index = p != nullptr ? p->pcb_onfault : 0;
            if (index == 0) {
                panic("trap");
            }
            if (index == ONFAULT_FSWINTRBERR) {
                return onfault_pc(index);
            }
        }
        return fault_recovery(frame);
    case T_TLB_MOD:
    case T_ADDR_ERR_LD:
    case T_ADDR_ERR_ST:
    case T_BUS_ERR_LD_ST:
        return fault_recovery(frame);
    default:
        panic("trap");
    }
}

} // namespace torva
