#include "sys/mips/mips/tlb.h"

#include "hw/cp0.h"

namespace torva {

namespace {

// Interrupts off and EntryHi kept for the length of one routine; PageMask 0 at the end.
class tlb_section {
public:
    tlb_section() : status_(hw::mfc0(hw::CP0_STATUS)), entryhi_(hw::mfc0(hw::CP0_ENTRYHI))
    {
        hw::mtc0(hw::CP0_STATUS, status_ & ~hw::SR_IE);
    }
    ~tlb_section()
    {
        hw::mtc0(hw::CP0_PAGEMASK, 0);
        hw::mtc0(hw::CP0_ENTRYHI, entryhi_);
        hw::mtc0(hw::CP0_STATUS, status_);
    }
    tlb_section(const tlb_section &) = delete;
    tlb_section &operator=(const tlb_section &) = delete;

private:
    uint32_t status_;
    uint32_t entryhi_;
};

void write_invalid(unsigned index)
{
    hw::mtc0(hw::CP0_INDEX, index);
    hw::mtc0(hw::CP0_PAGEMASK, 0);
    hw::mtc0(hw::CP0_ENTRYHI, tlb_invalid_entryhi(index));
    hw::mtc0(hw::CP0_ENTRYLO0, 0);
    hw::mtc0(hw::CP0_ENTRYLO1, 0);
    hw::tlbwi();
}

// Probes for entryhi without bits 12..8; the index, or negative.
int probe(uint32_t entryhi)
{
    hw::mtc0(hw::CP0_ENTRYHI, entryhi & ~TLB_HI_UNUSED);
    hw::tlbp();
    return static_cast<int32_t>(hw::mfc0(hw::CP0_INDEX));
}

} // namespace

void R4K_TLBWriteIndexed(unsigned index, const tlb_record *e)
{
    tlb_section s;
    hw::mtc0(hw::CP0_INDEX, index);
    hw::mtc0(hw::CP0_PAGEMASK, e->pagemask);
    hw::mtc0(hw::CP0_ENTRYHI, e->entryhi);
    hw::mtc0(hw::CP0_ENTRYLO0, e->entrylo0);
    hw::mtc0(hw::CP0_ENTRYLO1, e->entrylo1);
    hw::tlbwi();
}

void R4K_TLBRead(unsigned index, tlb_record *e)
{
    tlb_section s;
    hw::mtc0(hw::CP0_INDEX, index);
    hw::tlbr();
    e->pagemask = hw::mfc0(hw::CP0_PAGEMASK);
    e->entryhi = hw::mfc0(hw::CP0_ENTRYHI);
    e->entrylo0 = hw::mfc0(hw::CP0_ENTRYLO0);
    e->entrylo1 = hw::mfc0(hw::CP0_ENTRYLO1);
}

int R4K_TLBProbe(uint32_t entryhi)
{
    tlb_section s;
    hw::mtc0(hw::CP0_ENTRYHI, entryhi);
    hw::tlbp();
    return static_cast<int32_t>(hw::mfc0(hw::CP0_INDEX));
}

void R4K_TLBUpdate(uint32_t entryhi, uint32_t pte)
{
    tlb_section s;
    pte &= ~PTE_SOFTWARE_BITS;
    bool odd = (entryhi & 0x1000) != 0;
    int i = probe(entryhi);
    if (i >= 0) {
        hw::tlbr();
        hw::mtc0(odd ? hw::CP0_ENTRYLO1 : hw::CP0_ENTRYLO0, pte);
        hw::tlbwi();
        return;
    }
    hw::mtc0(hw::CP0_PAGEMASK, 0);
    hw::mtc0(hw::CP0_ENTRYLO0, odd ? pte & PTE_G : pte);
    hw::mtc0(hw::CP0_ENTRYLO1, odd ? pte : pte & PTE_G);
    hw::tlbwr();
}

void R4K_TLBFlush(unsigned n)
{
    tlb_section s;
    for (unsigned i = hw::mfc0(hw::CP0_WIRED); i < n; i++) {
        write_invalid(i);
    }
}

void R4K_TLBFlushAddr(uint32_t entryhi)
{
    tlb_section s;
    int i = probe(entryhi);
    if (i >= 0) {
        write_invalid(static_cast<unsigned>(i));
    }
}

void R4K_TLBFlushIndex(unsigned index)
{
    tlb_section s;
    write_invalid(index);
}

void mips_TBIAP(unsigned n)
{
    tlb_section s;
    // Slots 0 and 1 map the current thread's kernel stack.
    for (unsigned i = 2; i < n; i++) {
        hw::mtc0(hw::CP0_INDEX, i);
        hw::tlbr();
        if ((hw::mfc0(hw::CP0_ENTRYLO1) & PTE_G) == 0) {
            write_invalid(i);
        }
    }
}

void R4K_SetPID(uint32_t asid)
{
    hw::mtc0(hw::CP0_ENTRYHI, asid & 0xff);
}

uint32_t R4K_TLBGetPID()
{
    return hw::mfc0(hw::CP0_ENTRYHI) & 0xff;
}

void R4K_SetWIRED(unsigned n)
{
    hw::mtc0(hw::CP0_WIRED, n);
}

unsigned R4K_GetWIRED()
{
    return hw::mfc0(hw::CP0_WIRED);
}

} // namespace torva
