// Per-CPU records: their set-up, lookup by CPU id and the debugger's display.
#include "sys/sys/pcpu.h"

#include "sys/ddb/ddb.h"
#include "sys/mips/mips/machdep.h"
#include "sys/sys/proc.h"
#include "sys/sys/smp.h"
#include "sys/sys/systm.h"

namespace torva {

constinit pcpu *cpuid_to_pcpu[MAXCPU] = {};
constinit pcpu *cpuhead = nullptr;

void pcpu_init(pcpu *pc, int cpuid, size_t size)
{
    *pc = pcpu{};
    pc->pc_cpuid = cpuid;
    pc->pc_cpumask = 1u << cpuid;
    cpuid_to_pcpu[cpuid] = pc;
    pc->pc_allcpu = cpuhead;
    cpuhead = pc;
    cpu_pcpu_init(pc, cpuid, size);
}

void pcpu_destroy(pcpu *pc)
{
    for (pcpu **pp = &cpuhead; *pp != nullptr; pp = &(*pp)->pc_allcpu) {
        if (*pp == pc) {
            *pp = pc->pc_allcpu;
            break;
        }
    }
    cpuid_to_pcpu[pc->pc_cpuid] = nullptr;
}

pcpu *pcpu_find(unsigned cpuid)
{
    return cpuid < static_cast<unsigned>(MAXCPU) ? cpuid_to_pcpu[cpuid] : nullptr;
}

namespace {

void show_thread(const thread *td)
{
    if (td == nullptr) {
        db_printf("none\n");
        return;
    }
    const proc *p = td->td_proc;
    db_printf("%p: pid %d \"%s\"\n", static_cast<const void *>(td), p != nullptr ? p->p_pid : 0,
              p != nullptr ? p->p_comm : "");
}

} // namespace

void show_pcpu(pcpu *pc)
{
    db_printf("cpuid        = %d\n", pc->pc_cpuid);
    db_printf("curthread    = ");
    show_thread(pc->pc_curthread);
    db_printf("curpcb       = %p\n", static_cast<void *>(pc->pc_curpcb));
    db_printf("fpcurthread  = ");
    show_thread(pc->pc_fpcurthread);
    db_printf("idlethread   = ");
    show_thread(pc->pc_idlethread);
}

void db_show_pcpu(uintptr_t addr, bool have_addr)
{
    unsigned id;
    if (have_addr) {
        // The number is typed in hexadecimal but meant in decimal: 0x12 is CPU 12.
        id = 0;
        unsigned weight = 1;
        for (uintptr_t a = addr; a != 0 && weight <= 100000; a >>= 4, weight *= 10) {
            id += static_cast<unsigned>(a & 0xf) * weight;
        }
    } else {
        id = static_cast<unsigned>(PCPU_GET(cpuid));
    }
    pcpu *pc = pcpu_find(id);
    if (pc == nullptr) {
        db_printf("CPU %d not found\n", static_cast<int>(id));
        return;
    }
    show_pcpu(pc);
}

void db_show_cpu_all()
{
    db_printf("Current CPU: %d\n\n", PCPU_GET(cpuid));
    for (int i = 0; i <= mp_maxid && i < MAXCPU; i++) {
        pcpu *pc = pcpu_find(static_cast<unsigned>(i));
        if (pc != nullptr) {
            show_pcpu(pc);
            db_printf("\n");
        }
    }
}

DB_SHOW_COMMAND(pcpu, db_show_pcpu_cmd)
{
    db_show_pcpu(static_cast<uintptr_t>(addr), have_addr);
}

DB_SHOW_COMMAND(allpcpu, db_show_cpu_all_cmd)
{
    db_show_cpu_all();
}

} // namespace torva
