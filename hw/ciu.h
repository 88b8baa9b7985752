// The interrupt unit (CIU): per core two interrupt lines (IP2 and IP3 of the processor), each
// raised when a bit of its summary registers is set and enabled; the mailboxes through which
// cores interrupt each other; the mask of present cores.
#pragma once

#include <cstdint>

namespace hw {

inline constexpr uint64_t CIU_BASE = 0x0001070000000000ull;
// Line x = core * 2 + ip (ip 0 for IP2, 1 for IP3).
inline constexpr uint64_t ciu_int_sum0(unsigned x)
{
    return CIU_BASE + 8ull * x;
}
inline constexpr uint64_t CIU_INT_SUM1 = CIU_BASE + 0x108;
inline constexpr uint64_t ciu_int_en0(unsigned x)
{
    return CIU_BASE + 0x200 + 16ull * x;
}
inline constexpr uint64_t ciu_int_en1(unsigned x)
{
    return CIU_BASE + 0x208 + 16ull * x;
}
inline constexpr uint64_t ciu_tim(unsigned n)
{
    return CIU_BASE + 0x480 + 8ull * n;
}
inline constexpr uint64_t ciu_mbox_set(unsigned core)
{
    return CIU_BASE + 0x600 + 8ull * core;
}
inline constexpr uint64_t ciu_mbox_clr(unsigned core)
{
    return CIU_BASE + 0x680 + 8ull * core;
}
inline constexpr uint64_t CIU_PP_RST = CIU_BASE + 0x700;
inline constexpr uint64_t CIU_NMI = CIU_BASE + 0x718;
inline constexpr uint64_t CIU_FUSE = CIU_BASE + 0x728;

// The summary bits of the mailbox: bit 32 for mailbox bits 15..0, bit 33 for bits 31..16.
inline constexpr uint64_t CIU_SUM0_MBOX = 0x0000000300000000ull;

// Device models drive summary bits: a level source of SUM0 (shared by every line) or of SUM1.
void ciu_set_sum0_source(unsigned bit, bool level);
void ciu_set_sum1_source(unsigned bit, bool level);

} // namespace hw
