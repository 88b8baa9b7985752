#include "hw/tlb.h"

#include "hw/console.h"

namespace hw {

namespace {

// The bits of EntryHi that an entry compares for a page mask.
uint32_t compared_vpn2(uint32_t pagemask)
{
    return ENTRYHI_VPN2_MASK & ~pagemask;
}

// The index bucket of a VPN2 (EntryHi bits 31..13).
unsigned bucket_of(uint32_t entryhi)
{
    uint32_t vpn2 = entryhi >> 13;
    return (vpn2 ^ (vpn2 >> 9)) & (TLB_INDEX_BUCKETS - 1);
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
    for (uint16_t &h : bucket_head) {
        h = TLB_NO_SLOT;
    }
    for (uint64_t &w : large_slots) {
        w = 0;
    }
    nlarge = 0;
    for (unsigned i = 0; i < n; i++) {
        entries[i] = tlb_entry{0, 0x80000000u + (i << 13), 0, 0};
        index_insert(i);
    }
}

void tlb_unit::index_insert(unsigned slot)
{
    if (entries[slot].pagemask != 0) {
        large_slots[slot / 64] |= uint64_t{1} << (slot % 64);
        nlarge++;
        return;
    }
    uint16_t &head = bucket_head[bucket_of(entries[slot].entryhi)];
    chain_next[slot] = head;
    head = static_cast<uint16_t>(slot);
}

void tlb_unit::index_remove(unsigned slot)
{
    if (entries[slot].pagemask != 0) {
        large_slots[slot / 64] &= ~(uint64_t{1} << (slot % 64));
        nlarge--;
        return;
    }
    uint16_t *link = &bucket_head[bucket_of(entries[slot].entryhi)];
    while (*link != slot) {
        link = &chain_next[*link];
    }
    *link = chain_next[slot];
}

int tlb_unit::probe(uint32_t entryhi) const
{
    // The lowest matching slot: among the 4 KB entries of the address's VPN2, then among the
    // larger pages below it.
    unsigned best = TLB_MAX_ENTRIES;
    for (unsigned i = bucket_head[bucket_of(entryhi)]; i != TLB_NO_SLOT; i = chain_next[i]) {
        if (i < best && tlb_entry_matches(entries[i], entryhi)) {
            best = i;
        }
    }
    if (nlarge != 0) {
        for (unsigned w = 0; w * 64 < best && w < TLB_MAX_ENTRIES / 64; w++) {
            for (uint64_t bits = large_slots[w]; bits != 0; bits &= bits - 1) {
                unsigned i = w * 64 + static_cast<unsigned>(__builtin_ctzll(bits));
                if (i >= best) {
                    break;
                }
                if (tlb_entry_matches(entries[i], entryhi)) {
                    best = i;
                    break;
                }
            }
        }
    }
    return best == TLB_MAX_ENTRIES ? -1 : static_cast<int>(best);
}

int tlb_unit::overlapping(unsigned index, const tlb_entry &e) const
{
    if (e.pagemask != 0) {
        // A larger page spans many VPN2 values: look at every entry.
        for (unsigned i = 0; i < size; i++) {
            if (i != index && tlb_entries_overlap(entries[i], e)) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    // A 4 KB entry overlaps only entries of its own VPN2 and larger pages around it.
    unsigned best = TLB_MAX_ENTRIES;
    for (unsigned i = bucket_head[bucket_of(e.entryhi)]; i != TLB_NO_SLOT; i = chain_next[i]) {
        if (i != index && i < best && tlb_entries_overlap(entries[i], e)) {
            best = i;
        }
    }
    for (unsigned w = 0; nlarge != 0 && w * 64 < best && w < TLB_MAX_ENTRIES / 64; w++) {
        for (uint64_t bits = large_slots[w]; bits != 0; bits &= bits - 1) {
            unsigned i = w * 64 + static_cast<unsigned>(__builtin_ctzll(bits));
            if (i >= best) {
                break;
            }
            if (i != index && tlb_entries_overlap(entries[i], e)) {
                best = i;
                break;
            }
        }
    }
    return best == TLB_MAX_ENTRIES ? -1 : static_cast<int>(best);
}

void tlb_unit::write(unsigned index, const tlb_entry &e)
{
    if (index >= size) {
        tlb_fault("tlb: write of an entry out of range", index, e.entryhi);
    }
    if (!tlb_pagemask_valid(e.pagemask)) {
        tlb_fault("tlb: write with an unsupported page mask", index, e.pagemask);
    }
    int clash = overlapping(index, e);
    if (clash >= 0) {
        auto i = static_cast<unsigned>(clash);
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
    index_remove(index);
    entries[index] = e;
    index_insert(index);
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
