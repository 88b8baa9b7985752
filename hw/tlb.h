// The translation look-aside buffer of one CPU: a fully associative array of entries, each
// mapping an even/odd pair of pages of one size (PageMask) for one address-space id or, with the
// global bit, for all of them. The CP0 instructions (tlbp, tlbr, tlbwi, tlbwr) run on it.
//
// A look-up answers as a search of the whole array in slot order would (the lowest matching
// slot), but finds 4 KB entries through an index by VPN2, whose chains hold every 4 KB entry of
// one VPN2 whatever its ASID; only the entries of larger pages are searched one by one.
#pragma once

#include <cstdint>

namespace hw {

inline constexpr unsigned TLB_MAX_ENTRIES = 256;

// EntryHi: VPN2 (bits 31..13) and ASID (bits 7..0). EntryLo: PFN (29..6), C (5..3), D, V, G.
inline constexpr uint32_t ENTRYHI_VPN2_MASK = 0xffffe000;
inline constexpr uint32_t ENTRYHI_ASID_MASK = 0x000000ff;
inline constexpr uint32_t ENTRYLO_G = 0x1;
inline constexpr uint32_t ENTRYLO_V = 0x2;
inline constexpr uint32_t ENTRYLO_D = 0x4;
inline constexpr uint32_t ENTRYLO_WRITABLE = 0x3fffffff;
inline constexpr uint32_t PAGEMASK_WRITABLE = 0x1fffe000;

// One entry as the instructions see it. The model keeps VPN2 without the bits the page mask
// ignores and both EntryLo values with the entry's global bit (the AND of the two written).
struct tlb_entry {
    uint32_t pagemask;
    uint32_t entryhi;
    uint32_t entrylo0;
    uint32_t entrylo1;
};

// True for the page masks of the supported page sizes: 4 KB, 16 KB, ... 256 MB (per half).
bool tlb_pagemask_valid(uint32_t pagemask);

// The entry with the given EntryHi, PageMask and EntryLo values as a write stores it.
tlb_entry tlb_make_entry(uint32_t pagemask, uint32_t entryhi, uint32_t entrylo0, uint32_t entrylo1);

// True when the entry translates the address (VPN2 compared above the page mask) for the ASID.
bool tlb_entry_matches(const tlb_entry &e, uint32_t entryhi);

// True when two entries would both match some address and ASID.
bool tlb_entries_overlap(const tlb_entry &a, const tlb_entry &b);

inline constexpr unsigned TLB_INDEX_BUCKETS = 512;

struct tlb_unit {
    unsigned size;   // number of entries
    unsigned wired;  // the Wired register
    unsigned random; // the Random register: in [wired, size - 1]
    tlb_entry entries[TLB_MAX_ENTRIES]; // written only through write() and reset()

    // The index: chains of the 4 KB entries by VPN2 (TLB_NO_SLOT ends a chain), and the slots
    // holding larger pages as a bit set.
    static constexpr uint16_t TLB_NO_SLOT = 0xffff;
    uint16_t bucket_head[TLB_INDEX_BUCKETS];
    uint16_t chain_next[TLB_MAX_ENTRIES];
    uint64_t large_slots[TLB_MAX_ENTRIES / 64];
    unsigned nlarge;

    // Reset state: every entry holds a unique unmapped address that no access matches.
    void reset(unsigned n);
    // The index of the entry that matches EntryHi, or -1.
    int probe(uint32_t entryhi) const;
    // The lowest slot other than index whose entry overlaps e (a write of e at index would be a
    // machine check), or -1.
    int overlapping(unsigned index, const tlb_entry &e) const;
    // Writes an entry; panics (machine check) when it would overlap another entry, or for an
    // index out of range or an unsupported page mask.
    void write(unsigned index, const tlb_entry &e);
    // The slot the next random write uses; advances Random downwards, wrapping from Wired to
    // size - 1.
    unsigned next_random();
    void set_wired(unsigned n);

private:
    void index_insert(unsigned slot);
    void index_remove(unsigned slot);
};

} // namespace hw
