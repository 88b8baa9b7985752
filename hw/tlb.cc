#include "hw/tlb.h"

#include "hw/console.h"

namespace hw {

namespace {

// The bits of EntryHi that an entry compares for a page mask.
uint32_t compared_vpn2(uint32_t pagemask)
{
    return ENTRYHI_VPN2_MASK & ~pagemask;
}

void put_hex(char *&p, uint32_t v)
{
    static const char digits[] = "0123456789abcdef";
    *p++ = '0';
    *p++ = 'x';
    for (int shift = 28; shift >= 0; shift -= 4) {
        *p++ = digits[(v >> shift) & 0xf];
    }
}

void put_dec(char *&p, unsigned v)
{
    char tmp[12];
    int n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) {
        *p++ = tmp[--n];
    }
}

void put_str(char *&p, const char *s)
{
    while (*s != '\0') {
        *p++ = *s++;
    }
}

[[noreturn]] void tlb_fault(const char *what, unsigned index, uint32_t value)
{
    char text[128];
    char *p = text;
    put_str(p, what);
    put_str(p, " (index ");
    put_dec(p, index);
    put_str(p, ", ");
    put_hex(p, value);
    put_str(p, ")");
    *p = '\0';
    machine_panic(text);
}

} // namespace

bool tlb_pagemask_valid(uint32_t pagemask)
{
    // Page sizes grow by four: the mask is 0, 0x6000, 0x1e000, ... 0x1fffe000.
    for (uint32_t m = 0;; m = (m << 2) | 0x6000) {
        if (m == pagemask) {
            return true;
        }
        if (m >= PAGEMASK_WRITABLE) {
            return false;
        }
    }
}

tlb_entry tlb_make_entry(uint32_t pagemask, uint32_t entryhi, uint32_t entrylo0, uint32_t entrylo1)
{
    pagemask &= PAGEMASK_WRITABLE;
    uint32_t g = entrylo0 & entrylo1 & ENTRYLO_G;
    tlb_entry e;
    e.pagemask = pagemask;
    e.entryhi = (entryhi & compared_vpn2(pagemask)) | (entryhi & ENTRYHI_ASID_MASK);
    e.entrylo0 = (entrylo0 & ENTRYLO_WRITABLE & ~ENTRYLO_G) | g;
    e.entrylo1 = (entrylo1 & ENTRYLO_WRITABLE & ~ENTRYLO_G) | g;
    return e;
}

bool tlb_entry_matches(const tlb_entry &e, uint32_t entryhi)
{
    if (((e.entryhi ^ entryhi) & compared_vpn2(e.pagemask)) != 0) {
        return false;
    }
    return (e.entrylo0 & ENTRYLO_G) != 0 || ((e.entryhi ^ entryhi) & ENTRYHI_ASID_MASK) == 0;
}

bool tlb_entries_overlap(const tlb_entry &a, const tlb_entry &b)
{
    // Aligned regions intersect when they agree above the larger of the two masks.
    uint32_t compared = compared_vpn2(a.pagemask | b.pagemask);
    if (((a.entryhi ^ b.entryhi) & compared) != 0) {
        return false;
    }
    return (a.entrylo0 & ENTRYLO_G) != 0 || (b.entrylo0 & ENTRYLO_G) != 0 ||
           ((a.entryhi ^ b.entryhi) & ENTRYHI_ASID_MASK) == 0;
}

void tlb_unit::reset(unsigned n)
{
    if (n == 0 || n > TLB_MAX_ENTRIES) {
        tlb_fault("tlb: unsupported number of entries", n, 0);
    }
    size = n;
    wired = 0;
    random = n - 1;
    for (unsigned i = 0; i < n; i++) {
        entries[i] = tlb_entry{0, 0x80000000u + (i << 13), 0, 0};
    }
}

int tlb_unit::probe(uint32_t entryhi) const
{
    for (unsigned i = 0; i < size; i++) {
        if (tlb_entry_matches(entries[i], entryhi)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void tlb_unit::write(unsigned index, const tlb_entry &e)
{
    if (index >= size) {
        tlb_fault("tlb: write of an entry out of range", index, e.entryhi);
    }
    if (!tlb_pagemask_valid(e.pagemask)) {
        tlb_fault("tlb: write with an unsupported page mask", index, e.pagemask);
    }
    for (unsigned i = 0; i < size; i++) {
        if (i != index && tlb_entries_overlap(entries[i], e)) {
            char text[160];
            char *p = text;
            put_str(p, "tlb: machine check: the entry written at ");
            put_dec(p, index);
            put_str(p, " (EntryHi ");
            put_hex(p, e.entryhi);
            put_str(p, ") matches the addresses of entry ");
            put_dec(p, i);
            put_str(p, " (EntryHi ");
            put_hex(p, entries[i].entryhi);
            put_str(p, ")");
            *p = '\0';
            machine_panic(text);
        }
    }
    entries[index] = e;
}

unsigned tlb_unit::next_random()
{
    unsigned slot = random;
    random = random <= wired ? size - 1 : random - 1;
    return slot;
}

void tlb_unit::set_wired(unsigned n)
{
    if (n >= size) {
        tlb_fault("tlb: Wired set beyond the last entry", n, 0);
    }
    wired = n;
    random = size - 1;
}

} // namespace hw
