// The interrupt unit: summary and enable registers per line, mailboxes, present cores.
#include <mutex>

#include "hw/ciu.h"
#include "hw/console.h"
#include "hw/cpu.h"
#include "hw/csr.h"
#include "hw/host/machine_state.h"

namespace hw {

namespace {

constexpr unsigned NLINES = 2 * MAX_CPUS;

struct ciu_state {
    std::mutex lock;
    unsigned ncores = 0;
    uint32_t mbox[MAX_CPUS] = {};
    uint64_t en0[NLINES] = {};
    uint64_t en1[NLINES] = {};
    uint64_t sources0 = 0;
    uint64_t sources1 = 0;
    uint64_t tim[4] = {};
    uint64_t pp_rst = 0;
    uint64_t nmi = 0;
    bool level[NLINES] = {};
};

ciu_state ciu;

uint64_t sum0(unsigned x)
{
    uint64_t s = ciu.sources0;
    uint32_t mbox = ciu.mbox[x / 2];
    if ((mbox & 0xffff) != 0) {
        s |= 1ull << 32;
    }
    if ((mbox >> 16) != 0) {
        s |= 1ull << 33;
    }
    return s;
}

// Recomputes every line and drives the cores' IP2/IP3; CIU lock held.
void update_lines()
{
    for (unsigned x = 0; x < 2 * ciu.ncores; x++) {
        bool level = ((sum0(x) & ciu.en0[x]) | (ciu.sources1 & ciu.en1[x])) != 0;
        if (level != ciu.level[x]) {
            ciu.level[x] = level;
            set_interrupt_line(x / 2, 2 + (x & 1), level);
        }
    }
}

uint64_t ciu_read(void *, uint64_t off)
{
    std::lock_guard<std::mutex> g(ciu.lock);
    unsigned nl = 2 * ciu.ncores;
    if (off < 8ull * nl) {
        return sum0(static_cast<unsigned>(off / 8));
    }
    if (off == 0x108) {
        return ciu.sources1;
    }
    if (off >= 0x200 && off < 0x200 + 16ull * nl) {
        unsigned x = static_cast<unsigned>((off - 0x200) / 16);
        return (off & 8) != 0 ? ciu.en1[x] : ciu.en0[x];
    }
    if (off >= 0x480 && off < 0x4a0) {
        return ciu.tim[(off - 0x480) / 8];
    }
    if (off >= 0x600 && off < 0x600 + 8ull * ciu.ncores) {
        return ciu.mbox[(off - 0x600) / 8];
    }
    if (off >= 0x680 && off < 0x680 + 8ull * ciu.ncores) {
        return ciu.mbox[(off - 0x680) / 8];
    }
    switch (off) {
    case 0x700:
        return ciu.pp_rst;
    case 0x718:
        return ciu.nmi;
    case 0x728:
        return (1ull << ciu.ncores) - 1;
    default:
        return 0;
    }
}

void ciu_write(void *, uint64_t off, uint64_t value)
{
    std::lock_guard<std::mutex> g(ciu.lock);
    unsigned nl = 2 * ciu.ncores;
    if (off < 8ull * nl) {
        return; // the summary follows its sources; nothing here is latched
    }
    if (off >= 0x200 && off < 0x200 + 16ull * nl) {
        unsigned x = static_cast<unsigned>((off - 0x200) / 16);
        ((off & 8) != 0 ? ciu.en1[x] : ciu.en0[x]) = value;
    } else if (off >= 0x480 && off < 0x4a0) {
        ciu.tim[(off - 0x480) / 8] = value;
    } else if (off >= 0x600 && off < 0x600 + 8ull * ciu.ncores) {
        ciu.mbox[(off - 0x600) / 8] |= static_cast<uint32_t>(value);
    } else if (off >= 0x680 && off < 0x680 + 8ull * ciu.ncores) {
        ciu.mbox[(off - 0x680) / 8] &= ~static_cast<uint32_t>(value);
    } else if (off == 0x700) {
        ciu.pp_rst = value;
    } else if (off == 0x718) {
        ciu.nmi = value;
    } else {
        return;
    }
    update_lines();
}

} // namespace

void ciu_reset(unsigned ncores)
{
    {
        std::lock_guard<std::mutex> g(ciu.lock);
        ciu.ncores = ncores;
        for (unsigned i = 0; i < MAX_CPUS; i++) {
            ciu.mbox[i] = 0;
        }
        for (unsigned x = 0; x < NLINES; x++) {
            ciu.en0[x] = ciu.en1[x] = 0;
            ciu.level[x] = false;
        }
        ciu.sources0 = ciu.sources1 = 0;
        for (uint64_t &t : ciu.tim) {
            t = 0;
        }
        ciu.pp_rst = 0;
        ciu.nmi = 0;
    }
    csr_register_unit(csr_unit{"ciu", CIU_BASE, 0x800, ciu_read, ciu_write, nullptr});
}

void ciu_set_sum0_source(unsigned bit, bool level)
{
    if (bit >= 64 || ((1ull << bit) & CIU_SUM0_MBOX) != 0) {
        machine_panic("ciu: no such summary source");
    }
    std::lock_guard<std::mutex> g(ciu.lock);
    if (level) {
        ciu.sources0 |= 1ull << bit;
    } else {
        ciu.sources0 &= ~(1ull << bit);
    }
    update_lines();
}

void ciu_set_sum1_source(unsigned bit, bool level)
{
    if (bit >= 64) {
        machine_panic("ciu: no such summary source");
    }
    std::lock_guard<std::mutex> g(ciu.lock);
    if (level) {
        ciu.sources1 |= 1ull << bit;
    } else {
        ciu.sources1 &= ~(1ull << bit);
    }
    update_lines();
}

} // namespace hw
