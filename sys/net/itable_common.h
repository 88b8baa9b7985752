// What every member of the index-table family shares: index kinds, creation parameters, range
// blocks and the invalid marker.
//
// Entries are pointer-sized and opaque: usually pointers to the caller's objects, plain counts
// in a dependency table. An index that is in use but has no valid object holds an invalid marker.
// The marker of this kernel carries a tag in its upper 32 bits that no entry can have (an address
// with those bits is not canonical on the host, and counts are small), and in its low 32 bits the
// word 0x3fffffff, of which bits 0 to 7 may carry a caller's code when the table's mask leaves
// them free. So a marker is never taken for an entry, whatever the caller stores.
#pragma once

#include <cstdint>

namespace torva {

// Index kinds: one byte, one bit per kind.
enum : uint8_t {
    ITABLE_KIND_RESERVED = 1,
    ITABLE_KIND_PRIVATE = 2,
    ITABLE_KIND_CHASSIS_LOCAL = 4,
    ITABLE_KIND_PUBLIC = 8,
};

// Walk selectors.
enum : uint32_t {
    ITABLE_WALK_ALL = 15,
    ITABLE_WALK_RESPRIV = 3,
    ITABLE_WALK_RESCHAS = 5,
};

inline constexpr uint32_t ITABLE_DEFAULT_MASK = 0xffffffff;
inline constexpr uint32_t ITABLE_INVALID_WORD = 0x3fffffff;
inline constexpr uintptr_t ITABLE_INVALID_TAG = uintptr_t{0xfff00000} << 32;

// The marker with the word w in its low 32 bits (0x3fffffff, or 0x3fffff00 plus a code).
constexpr uintptr_t itable_marker(uint32_t w)
{
    return ITABLE_INVALID_TAG | w;
}
// The default invalid marker, and one carrying a one-byte code (for a mask of 0xffffff00).
inline void *const ITABLE_INVALID = reinterpret_cast<void *>(itable_marker(ITABLE_INVALID_WORD));
inline void *itable_invalid_with_code(uint8_t code)
{
    return reinterpret_cast<void *>(itable_marker(0x3fffff00u | code));
}
// The caller's code in the low byte of a marker.
inline uint8_t itable_invalid_code(const void *e)
{
    return static_cast<uint8_t>(reinterpret_cast<uintptr_t>(e));
}

// Whether e is an invalid marker under the mask.
constexpr bool itable_is_invalid(uintptr_t e, uint32_t mask)
{
    return (e >> 32) == (ITABLE_INVALID_TAG >> 32) &&
           (static_cast<uint32_t>(e) & mask) == (mask & ITABLE_INVALID_WORD);
}

// Whether e is a marker's bare 32-bit word under the mask, without the tag: a caller's mistake,
// since the table would keep it as a valid entry where an invalid one was meant.
constexpr bool itable_is_bare_marker(uintptr_t e, uint32_t mask)
{
    return (e >> 32) == 0 && (static_cast<uint32_t>(e) & mask) == (mask & ITABLE_INVALID_WORD);
}

// Whether a block from base with these counts ends its non-public ranges at or before end
// (summed wide enough that no count wraps).
constexpr bool itable_counts_fit(uint64_t base, uint64_t r, uint64_t p, uint64_t l,
                                 unsigned __int128 end)
{
    return static_cast<unsigned __int128>(base) + r + p + l <= end;
}

// Creation parameters of the 16- and 32-bit tables.
struct itable_params {
    uint32_t nreserved;
    uint32_t nprivate;
    uint32_t nchassis_local;
    uint32_t head_growth;
    uint32_t invalid_mask;
};

// The counts of a range definition.
template <class T> struct itable_counts_t {
    T nreserved;
    T nprivate;
    T nchassis_local;
};
using itable_counts = itable_counts_t<uint32_t>;

// A range block: reserved, private and chassis-local indexes from base without gaps, public up to
// end. A block whose end is 0 is not in use.
template <class T> struct itable_range_t {
    T base;
    T nreserved;
    T nprivate;
    T nchassis_local;
    T end;

    T nonpublic_end() const { return base + nreserved + nprivate + nchassis_local; }
    // The start of a kind's range (kind number 0 reserved .. 3 public).
    T kind_start(int k) const
    {
        T s = base;
        if (k > 0)
            s += nreserved;
        if (k > 1)
            s += nprivate;
        if (k > 2)
            s += nchassis_local;
        return s;
    }
    T kind_end(int k) const { return k == 3 ? end : kind_start(k + 1); }
};

// The record of a wide index table (32, 48 and 64 bits): an upper table of lower tables. The
// high-water mark is kept one width wider than the index, so the mark of the last index holds.
template <class Index, class Hint, class Upper, class Mark> struct itable_wide_rec {
    uint32_t invalid_mask;
    Mark maxentry;  // one past the highest index stored or handed out
    Index maxindex; // the highest usable index, inclusive
    itable_range_t<Index> range[2];
    uint16_t packed;
    Hint lowest_free; // an upper index: packed allocation starts there
    uint32_t head_growth;
    Upper *upper;
};

// The kind number (0 reserved, 1 private, 2 chassis-local, 3 public) of the lowest kind named
// in a kind byte, or -1 for none.
constexpr int itable_kind_number(uint32_t kind)
{
    for (int k = 0; k < 4; k++) {
        if (kind & (1u << k))
            return k;
    }
    return -1;
}

} // namespace torva
