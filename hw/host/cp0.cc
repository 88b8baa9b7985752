// Coprocessor 0 of each CPU: reset values, write masks, Count/Compare and the TLB instructions.
#include <cstdio>

#include "hw/clock.h"
#include "hw/console.h"
#include "hw/cp0.h"
#include "hw/host/machine_state.h"

namespace hw {

namespace {

// Status bits software may change; NMI and SR only clear (a written 0 clears them).
constexpr uint32_t STATUS_WRITABLE = 0xf0c0ffff;
constexpr uint32_t STATUS_WRITE_ZERO_CLEARS = SR_NMI | SR_SR;
// Cause: the two software interrupts, IV and DC; WP only clears.
constexpr uint32_t CAUSE_WRITABLE = CR_SOFT_MASK | CR_IV | CR_DC;
constexpr uint32_t ENTRYHI_WRITABLE = ENTRYHI_VPN2_MASK | ENTRYHI_ASID_MASK;
constexpr uint32_t EBASE_WRITABLE = 0x3ffff000;
constexpr uint32_t CONFIG0_WRITABLE = 0x00000007;         // K0, the kseg0 cache attribute
constexpr uint32_t WATCHHI_WRITABLE = 0x40ff0ff8;         // G, ASID, Mask
constexpr uint32_t WATCHHI_WRITE_ONE_CLEARS = 0x00000007; // I, R, W

[[noreturn, gnu::noinline, gnu::cold]] void bad_register(const char *op, unsigned reg, unsigned sel)
{
    char text[80];
    std::snprintf(text, sizeof(text), "cp0: %s of register %u select %u is not modelled", op, reg,
                  sel);
    machine_panic(text);
}

// One less than the smallest power of two not below size.
uint32_t index_mask(unsigned size)
{
    return size <= 1 ? 0 : ~0u >> __builtin_clz(size - 1);
}

uint32_t config1(const machine_config &cfg)
{
    uint32_t mmu = (cfg.tlb_entries - 1) & 0x3f;
    // M, MMU size, I-cache 64 sets x 128 bytes x 4 ways, D-cache 64 sets x 128 bytes x 2 ways,
    // coprocessor 2, performance counters, watch registers, no FPU.
    return 0x80000000u | (mmu << 25) | (0u << 22) | (6u << 19) | (3u << 16) | (0u << 13) |
           (6u << 10) | (1u << 7) | 0x40 | 0x10 | 0x08;
}

// Config2: M, secondary cache 1024 sets x 128 bytes x 16 ways.
constexpr uint32_t CONFIG2 = 0x80000000u | (4u << 8) | (6u << 4) | 15u;
// Config3: M (Config4 follows).
constexpr uint32_t CONFIG3 = 0x80000000u;

uint32_t config4(const machine_config &cfg)
{
    return ((cfg.tlb_entries - 1) >> 6) & 0xff;
}

uint32_t count_read(cpu_state &c)
{
    clock_advance(COUNT_READ_CYCLES);
    clock_check_timer(c);
    return static_cast<uint32_t>(clock_now() - c.cp0.count_base);
}

uint64_t sext(uint32_t v)
{
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v)));
}

void write_status(cp0_state &r, uint32_t v)
{
    r.status = (r.status & ~STATUS_WRITABLE) | (v & STATUS_WRITABLE);
    r.status &= ~(~v & STATUS_WRITE_ZERO_CLEARS);
}

// Reads a register; 32-bit registers come back sign-extended.
uint64_t read_reg(cpu_state &c, unsigned reg, unsigned sel)
{
    cp0_state &r = c.cp0;
    switch (reg) {
    case CP0_INDEX:
        if (sel == 0) {
            return sext(r.index);
        }
        break;
    case CP0_RANDOM:
        if (sel == 0) {
            return r.tlb.random;
        }
        break;
    case CP0_ENTRYLO0:
        if (sel == 0) {
            return r.entrylo0;
        }
        break;
    case CP0_ENTRYLO1:
        if (sel == 0) {
            return r.entrylo1;
        }
        break;
    case CP0_PAGEMASK:
        if (sel == 0) {
            return r.pagemask;
        }
        break;
    case CP0_WIRED:
        if (sel == 0) {
            return r.tlb.wired;
        }
        break;
    case CP0_BADVADDR:
        if (sel == 0) {
            return r.badvaddr;
        }
        break;
    case CP0_COUNT:
        if (sel == 0) {
            return sext(count_read(c));
        }
        break;
    case CP0_ENTRYHI:
        if (sel == 0) {
            return sext(r.entryhi);
        }
        break;
    case CP0_COMPARE:
        if (sel == 0) {
            return sext(r.compare);
        }
        break;
    case CP0_STATUS:
        if (sel == 0) {
            return sext(r.status);
        }
        break;
    case CP0_CAUSE:
        if (sel == 0) {
            clock_check_timer(c);
            return sext(cp0_cause(c));
        }
        break;
    case CP0_EPC:
        if (sel == 0) {
            return r.epc;
        }
        break;
    case CP0_PRID:
        if (sel == 0) {
            return the_machine->config.prid;
        }
        if (sel == CP0_SEL_EBASE) {
            return sext(r.ebase);
        }
        break;
    case CP0_CONFIG:
        switch (sel) {
        case 0:
            return sext(r.config0);
        case 1:
            return sext(config1(the_machine->config));
        case 2:
            return sext(CONFIG2);
        case 3:
            return sext(CONFIG3);
        case 4:
            return config4(the_machine->config);
        default:
            break;
        }
        break;
    case CP0_WATCHLO:
        if (sel < 2) {
            return r.watchlo[sel];
        }
        break;
    case CP0_WATCHHI:
        if (sel < 2) {
            return sext(r.watchhi[sel]);
        }
        break;
    case CP0_PERFCTL:
        if (sel == 0) {
            return sext(r.perfctl);
        }
        break;
    case CP0_PERFCNT:
        if (sel == 0) {
            return sext(r.perfcnt);
        }
        break;
    case CP0_CACHEERR:
        if (sel < 2) {
            return r.cacheerr[sel];
        }
        break;
    case CP0_ERROREPC:
        if (sel == 0) {
            return r.errorepc;
        }
        break;
    default:
        break;
    }
    bad_register("read", reg, sel);
}

// Writes a register; returns true when the write may have made an interrupt deliverable.
bool write_reg(cpu_state &c, unsigned reg, unsigned sel, uint64_t value)
{
    cp0_state &r = c.cp0;
    auto v = static_cast<uint32_t>(value);
    switch (reg) {
    case CP0_INDEX:
        if (sel == 0) {
            r.index = (r.index & INDEX_P) | (v & index_mask(r.tlb.size));
            return false;
        }
        break;
    case CP0_RANDOM:
        if (sel == 0) {
            return false; // read-only
        }
        break;
    case CP0_ENTRYLO0:
        if (sel == 0) {
            r.entrylo0 = v & ENTRYLO_WRITABLE;
            return false;
        }
        break;
    case CP0_ENTRYLO1:
        if (sel == 0) {
            r.entrylo1 = v & ENTRYLO_WRITABLE;
            return false;
        }
        break;
    case CP0_PAGEMASK:
        if (sel == 0) {
            r.pagemask = v & PAGEMASK_WRITABLE;
            return false;
        }
        break;
    case CP0_WIRED:
        if (sel == 0) {
            r.tlb.set_wired(v & index_mask(r.tlb.size));
            return false;
        }
        break;
    case CP0_BADVADDR:
        if (sel == 0) {
            return false; // read-only
        }
        break;
    case CP0_COUNT:
        if (sel == 0) {
            r.count_base = clock_now() - v;
            clock_rearm_timer(c);
            return false;
        }
        break;
    case CP0_ENTRYHI:
        if (sel == 0) {
            r.entryhi = v & ENTRYHI_WRITABLE;
            return false;
        }
        break;
    case CP0_COMPARE:
        if (sel == 0) {
            r.compare = v;
            c.lines.fetch_and(~CR_IP7, std::memory_order_acq_rel);
            clock_rearm_timer(c);
            return false;
        }
        break;
    case CP0_STATUS:
        if (sel == 0) {
            write_status(r, v);
            return true;
        }
        break;
    case CP0_CAUSE:
        if (sel == 0) {
            r.cause = (r.cause & ~CAUSE_WRITABLE) | (v & CAUSE_WRITABLE);
            r.cause &= ~(~v & CR_WP);
            return true;
        }
        break;
    case CP0_EPC:
        if (sel == 0) {
            r.epc = value;
            return false;
        }
        break;
    case CP0_PRID:
        if (sel == 0) {
            return false; // read-only
        }
        if (sel == CP0_SEL_EBASE) {
            r.ebase = (r.ebase & ~EBASE_WRITABLE) | (v & EBASE_WRITABLE);
            return false;
        }
        break;
    case CP0_CONFIG:
        if (sel == 0) {
            r.config0 = (r.config0 & ~CONFIG0_WRITABLE) | (v & CONFIG0_WRITABLE);
            return false;
        }
        if (sel <= 4) {
            return false; // read-only
        }
        break;
    case CP0_WATCHLO:
        if (sel < 2) {
            r.watchlo[sel] = value;
            return false;
        }
        break;
    case CP0_WATCHHI:
        if (sel < 2) {
            r.watchhi[sel] = (r.watchhi[sel] & ~WATCHHI_WRITABLE) | (v & WATCHHI_WRITABLE);
            r.watchhi[sel] &= ~(v & WATCHHI_WRITE_ONE_CLEARS);
            return false;
        }
        break;
    case CP0_PERFCTL:
        if (sel == 0) {
            r.perfctl = v;
            return false;
        }
        break;
    case CP0_PERFCNT:
        if (sel == 0) {
            r.perfcnt = v;
            return false;
        }
        break;
    case CP0_CACHEERR:
        if (sel < 2) {
            r.cacheerr[sel] = value;
            return false;
        }
        break;
    case CP0_ERROREPC:
        if (sel == 0) {
            r.errorepc = value;
            return false;
        }
        break;
    default:
        break;
    }
    bad_register("write", reg, sel);
}

} // namespace

void cp0_reset(cpu_state &c, const machine_config &cfg)
{
    cp0_state &r = c.cp0;
    uint64_t tlb_writes = r.tlb_writes;
    r = cp0_state{};
    r.tlb_writes = tlb_writes + 1;
    r.tlb.reset(cfg.tlb_entries);
    // As the boot loader leaves a core: kernel mode, interrupts off, boot exception vectors.
    r.status = SR_BEV;
    r.ebase = 0x80000000u | c.index;
    // M, big-endian, MIPS64 with all segments, release 2, standard TLB, kseg0 cacheable.
    r.config0 = 0x80000000u | 0x8000u | (2u << 13) | (1u << 10) | (1u << 7) | 3u;
    r.watchhi[0] = 0x80000000u; // M: a second watch pair follows
    r.compare = 0;
    r.count_base = 0;
    c.lines.store(0);
    clock_rearm_timer(c);
}

uint32_t cp0_cause(const cpu_state &c)
{
    uint32_t lines = c.lines.load(std::memory_order_acquire);
    uint32_t cause = c.cp0.cause | (lines & (CR_INT_MASK & ~CR_SOFT_MASK));
    if ((lines & CR_IP7) != 0) {
        cause |= CR_TI;
    }
    return cause;
}

// The registers every exception entry and return touch (Status, Cause, EPC, BadVAddr) are
// served before the general switch.
uint32_t mfc0(unsigned reg, unsigned sel)
{
    cpu_state &c = *this_cpu();
    if (sel == 0) {
        if (reg == CP0_STATUS) {
            return c.cp0.status;
        }
        if (reg == CP0_CAUSE) {
            clock_check_timer(c);
            return cp0_cause(c);
        }
    }
    return static_cast<uint32_t>(read_reg(c, reg, sel));
}

uint64_t dmfc0(unsigned reg, unsigned sel)
{
    cpu_state &c = *this_cpu();
    if (sel == 0) {
        if (reg == CP0_EPC) {
            return c.cp0.epc;
        }
        if (reg == CP0_BADVADDR) {
            return c.cp0.badvaddr;
        }
    }
    return read_reg(c, reg, sel);
}

namespace {

// After a write that may have unmasked an interrupt: the interrupt is taken now when it is
// deliverable (interrupts enabled, no exception level, a pending line unmasked).
inline void after_unmasking_write(cpu_state &c, void *return_address)
{
    if ((c.cp0.status & (SR_IE | SR_EXL | SR_ERL)) == SR_IE &&
        (cp0_cause(c) & c.cp0.status & SR_INT_MASK) != 0) {
        take_interrupts(return_address);
    }
}

} // namespace

void mtc0(unsigned reg, unsigned sel, uint32_t value)
{
    cpu_state &c = *this_cpu();
    if (reg == CP0_STATUS && sel == 0) {
        write_status(c.cp0, value);
        after_unmasking_write(c, __builtin_return_address(0));
        return;
    }
    if (write_reg(c, reg, sel, sext(value))) {
        after_unmasking_write(c, __builtin_return_address(0));
    }
}

void dmtc0(unsigned reg, unsigned sel, uint64_t value)
{
    cpu_state &c = *this_cpu();
    if (write_reg(c, reg, sel, value)) {
        after_unmasking_write(c, __builtin_return_address(0));
    }
}

void tlbp()
{
    cp0_state &r = this_cpu()->cp0;
    int i = r.tlb.probe(r.entryhi);
    r.index = i < 0 ? INDEX_P : static_cast<uint32_t>(i);
}

void tlbr()
{
    cp0_state &r = this_cpu()->cp0;
    unsigned i = r.index & index_mask(r.tlb.size);
    if (i >= r.tlb.size) {
        machine_panic("cp0: tlbr of an entry beyond the TLB");
    }
    const tlb_entry &e = r.tlb.entries[i];
    r.pagemask = e.pagemask;
    r.entryhi = e.entryhi;
    r.entrylo0 = e.entrylo0;
    r.entrylo1 = e.entrylo1;
}

void tlbwi()
{
    cp0_state &r = this_cpu()->cp0;
    r.tlb.write(r.index & index_mask(r.tlb.size),
                tlb_make_entry(r.pagemask, r.entryhi, r.entrylo0, r.entrylo1));
    r.tlb_writes++;
}

void tlbwr()
{
    cp0_state &r = this_cpu()->cp0;
    tlb_entry e = tlb_make_entry(r.pagemask, r.entryhi, r.entrylo0, r.entrylo1);
    r.tlb.write(r.tlb.next_random(), e);
    r.tlb_writes++;
}

unsigned tlb_size()
{
    return this_cpu()->cp0.tlb.size;
}

void cache(unsigned op, uint32_t)
{
    this_cpu()->cp0.cache_ops[op & 31]++;
}

uint64_t cache_op_count(unsigned op)
{
    return this_cpu()->cp0.cache_ops[op & 31];
}

void cache_op_counts_reset()
{
    for (uint64_t &n : this_cpu()->cp0.cache_ops) {
        n = 0;
    }
}

} // namespace hw
