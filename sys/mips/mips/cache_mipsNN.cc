// The generic cache operations for primary caches with 16- and 32-byte lines.
#include "sys/mips/mips/cache.h"

#include "hw/cp0.h"
#include "hw/memory.h"
#include "sys/sys/systm.h"

namespace torva {

constinit mips_cache_ops_t mips_cache_ops = {};

constinit uint32_t picache_size = 0;
constinit uint32_t pdcache_size = 0;
constinit uint32_t mips_picache_linesize = 0;
constinit uint32_t mips_pdcache_linesize = 0;
constinit uint32_t mips_pdcache_ways = 0;
constinit uint32_t mips_sdcache_size = 0;
constinit uint32_t mips_sdcache_ways = 0;
constinit uint32_t picache_way_mask = 0;
constinit uint32_t pdcache_way_mask = 0;
constinit uint32_t picache_stride = 0;
constinit uint32_t picache_loopcount = 0;
constinit uint32_t pdcache_stride = 0;
constinit uint32_t pdcache_loopcount = 0;

namespace {

constexpr uint32_t KSEG0 = 0x80000000;

// The bytes of one way: the index range of a cache, whose lines the index operations name.
constinit uint32_t picache_way_size = 0;
constinit uint32_t pdcache_way_size = 0;

void sync()
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// The operation on every line of [va, va + size).
template <uint32_t Line> void range_op(unsigned op, uint32_t va, uint32_t size)
{
    uint32_t start = va & ~(Line - 1);
    uint64_t end = (static_cast<uint64_t>(va) + size + Line - 1) & ~uint64_t{Line - 1};
    uint64_t a = start;
    while (end - a >= 32 * Line) {
        for (uint32_t i = 0; i < 32; i++) {
            hw::cache(op, static_cast<uint32_t>(a + i * Line));
        }
        a += 32 * Line;
    }
    for (; a < end; a += Line) {
        hw::cache(op, static_cast<uint32_t>(a));
    }
    sync();
}

// The operation on the lines that index [va, va + size), in every way.
template <uint32_t Line>
void index_op(unsigned op, uint32_t va, uint32_t size, uint32_t way_size, uint32_t stride,
              uint32_t loopcount)
{
    // The index bits of the address: its offset within one way.
    va = KSEG0 | (va & (way_size - 1));
    uint32_t start = va & ~(Line - 1);
    uint64_t end = (static_cast<uint64_t>(va) + size + Line - 1) & ~uint64_t{Line - 1};
    auto one_line = [&](uint64_t a) {
        for (uint32_t w = 0; w < loopcount; w++) {
            hw::cache(op, static_cast<uint32_t>(a + static_cast<uint64_t>(w) * stride));
        }
    };
    uint64_t a = start;
    while (end - a >= 8 * Line) {
        for (uint32_t i = 0; i < 8; i++) {
            one_line(a + i * Line);
        }
        a += 8 * Line;
    }
    for (; a < end; a += Line) {
        one_line(a);
    }
    sync();
}

template <uint32_t Line> void all_op(unsigned op, uint32_t size)
{
    uint64_t end = static_cast<uint64_t>(KSEG0) + size;
    for (uint64_t a = KSEG0; a < end; a += 32 * Line) {
        for (uint32_t i = 0; i < 32 && a + i * Line < end; i++) {
            hw::cache(op, static_cast<uint32_t>(a + i * Line));
        }
    }
    sync();
}

void intern_wbinv_all()
{
    mips_cache_ops.mco_intern_pdcache_wbinv_all();
    if (mips_cache_ops.mco_intern_sdcache_wbinv_all != nullptr) {
        mips_cache_ops.mco_intern_sdcache_wbinv_all();
    }
}

void intern_wbinv_range_index(uint32_t va, uint32_t size)
{
    mips_cache_ops.mco_intern_pdcache_wbinv_range_index(va, size);
    if (mips_cache_ops.mco_intern_sdcache_wbinv_range_index != nullptr) {
        mips_cache_ops.mco_intern_sdcache_wbinv_range_index(va, size);
    }
}

void intern_wb_range(uint32_t va, uint32_t size)
{
    mips_cache_ops.mco_intern_pdcache_wb_range(va, size);
    if (mips_cache_ops.mco_intern_sdcache_wb_range != nullptr) {
        mips_cache_ops.mco_intern_sdcache_wb_range(va, size);
    }
}

template <uint32_t Line> void icache_sync_all()
{
    intern_wbinv_all();
    all_op<Line>(CACHE_I_INDEX_INV, picache_size);
}

template <uint32_t Line> void icache_sync_range(uint32_t va, uint32_t size)
{
    intern_wb_range(va, size);
    range_op<Line>(CACHE_I_HIT_INV, va, size);
}

template <uint32_t Line> void icache_sync_range_index(uint32_t va, uint32_t size)
{
    intern_wbinv_range_index(va, size);
    index_op<Line>(CACHE_I_INDEX_INV, va, size, picache_way_size, picache_stride,
                   picache_loopcount);
}

template <uint32_t Line> void pdcache_wbinv_range_index(uint32_t va, uint32_t size)
{
    index_op<Line>(CACHE_D_INDEX_WB_INV, va, size, pdcache_way_size, pdcache_stride,
                   pdcache_loopcount);
}

} // namespace

void mipsNN_icache_sync_all_16() { icache_sync_all<16>(); }
void mipsNN_icache_sync_all_32() { icache_sync_all<32>(); }
void mipsNN_icache_sync_range_16(uint32_t va, uint32_t size) { icache_sync_range<16>(va, size); }
void mipsNN_icache_sync_range_32(uint32_t va, uint32_t size) { icache_sync_range<32>(va, size); }
void mipsNN_icache_sync_range_index_16(uint32_t va, uint32_t size)
{
    icache_sync_range_index<16>(va, size);
}
void mipsNN_icache_sync_range_index_32(uint32_t va, uint32_t size)
{
    icache_sync_range_index<32>(va, size);
}
void mipsNN_pdcache_wbinv_all_16() { all_op<16>(CACHE_D_INDEX_WB_INV, pdcache_size); }
void mipsNN_pdcache_wbinv_all_32() { all_op<32>(CACHE_D_INDEX_WB_INV, pdcache_size); }
void mipsNN_pdcache_wbinv_range_16(uint32_t va, uint32_t size)
{
    range_op<16>(CACHE_D_HIT_WB_INV, va, size);
}
void mipsNN_pdcache_wbinv_range_32(uint32_t va, uint32_t size)
{
    range_op<32>(CACHE_D_HIT_WB_INV, va, size);
}
void mipsNN_pdcache_wbinv_range_index_16(uint32_t va, uint32_t size)
{
    pdcache_wbinv_range_index<16>(va, size);
}
void mipsNN_pdcache_wbinv_range_index_32(uint32_t va, uint32_t size)
{
    pdcache_wbinv_range_index<32>(va, size);
}
void mipsNN_pdcache_inv_range_16(uint32_t va, uint32_t size)
{
    range_op<16>(CACHE_D_HIT_INV, va, size);
}
void mipsNN_pdcache_inv_range_32(uint32_t va, uint32_t size)
{
    range_op<32>(CACHE_D_HIT_INV, va, size);
}
void mipsNN_pdcache_wb_range_16(uint32_t va, uint32_t size)
{
    range_op<16>(CACHE_D_HIT_WB, va, size);
}
void mipsNN_pdcache_wb_range_32(uint32_t va, uint32_t size)
{
    range_op<32>(CACHE_D_HIT_WB, va, size);
}

void mipsNN_cache_init(const mips_cache_info *info)
{
    uint32_t dway = static_cast<uint32_t>(info->mci_pdcache_line_size) * info->mci_pdcache_sets;
    uint32_t iway = static_cast<uint32_t>(info->mci_picache_line_size) * info->mci_picache_sets;
    picache_size = info->mci_picache_size;
    pdcache_size = info->mci_pdcache_size;
    mips_picache_linesize = info->mci_picache_line_size;
    mips_pdcache_linesize = info->mci_pdcache_line_size;
    picache_way_mask = info->mci_picache_ways - 1u;
    pdcache_way_mask = info->mci_pdcache_ways - 1u;
    picache_way_size = iway;
    pdcache_way_size = dway;
    if (dway < hw::PAGE_BYTES) {
        pdcache_stride = dway;
        pdcache_loopcount = info->mci_pdcache_ways;
    } else {
        pdcache_stride = hw::PAGE_BYTES;
        pdcache_loopcount = (dway / hw::PAGE_BYTES) * info->mci_pdcache_ways;
    }
    if (info->mci_picache_virtual != 0 ||
        static_cast<uint64_t>(iway) * info->mci_picache_line_size <= hw::PAGE_BYTES) {
        picache_stride = iway;
        picache_loopcount = info->mci_picache_ways;
    } else {
        picache_stride = hw::PAGE_BYTES;
        picache_loopcount = (iway / hw::PAGE_BYTES) * info->mci_picache_ways;
    }
    printf("Cache info:\n");
    if (info->mci_picache_virtual != 0) {
        printf("  icache is virtual\n");
    }
    printf("  picache_stride    = %d\n", picache_stride);
    printf("  picache_loopcount = %d\n", picache_loopcount);
    printf("  pdcache_stride    = %d\n", pdcache_stride);
    printf("  pdcache_loopcount = %d\n", pdcache_loopcount);
}

void mips_config_cache(const mips_cache_info *info)
{
    mips_pdcache_ways = info->mci_pdcache_ways;
    switch (info->mci_picache_line_size) {
    case 16:
        mips_cache_ops.mco_icache_sync_all = mipsNN_icache_sync_all_16;
        mips_cache_ops.mco_icache_sync_range = mipsNN_icache_sync_range_16;
        mips_cache_ops.mco_icache_sync_range_index = mipsNN_icache_sync_range_index_16;
        break;
    case 32:
        mips_cache_ops.mco_icache_sync_all = mipsNN_icache_sync_all_32;
        mips_cache_ops.mco_icache_sync_range = mipsNN_icache_sync_range_32;
        mips_cache_ops.mco_icache_sync_range_index = mipsNN_icache_sync_range_index_32;
        break;
    default:
        panic("no Icache ops for %d byte lines", info->mci_picache_line_size);
    }
    switch (info->mci_pdcache_line_size) {
    case 16:
        mips_cache_ops.mco_pdcache_wbinv_all = mipsNN_pdcache_wbinv_all_16;
        mips_cache_ops.mco_pdcache_wbinv_range = mipsNN_pdcache_wbinv_range_16;
        mips_cache_ops.mco_pdcache_wbinv_range_index = mipsNN_pdcache_wbinv_range_index_16;
        mips_cache_ops.mco_pdcache_inv_range = mipsNN_pdcache_inv_range_16;
        mips_cache_ops.mco_pdcache_wb_range = mipsNN_pdcache_wb_range_16;
        break;
    case 32:
        mips_cache_ops.mco_pdcache_wbinv_all = mipsNN_pdcache_wbinv_all_32;
        mips_cache_ops.mco_pdcache_wbinv_range = mipsNN_pdcache_wbinv_range_32;
        mips_cache_ops.mco_pdcache_wbinv_range_index = mipsNN_pdcache_wbinv_range_index_32;
        mips_cache_ops.mco_pdcache_inv_range = mipsNN_pdcache_inv_range_32;
        mips_cache_ops.mco_pdcache_wb_range = mipsNN_pdcache_wb_range_32;
        break;
    default:
        panic("no Dcache ops for %d byte lines", info->mci_pdcache_line_size);
    }
    mips_cache_ops.mco_intern_pdcache_wbinv_all = mips_cache_ops.mco_pdcache_wbinv_all;
    mips_cache_ops.mco_intern_pdcache_wbinv_range_index =
        mips_cache_ops.mco_pdcache_wbinv_range_index;
    mips_cache_ops.mco_intern_pdcache_wb_range = mips_cache_ops.mco_pdcache_wb_range;

    mipsNN_cache_init(info);

    if (info->mci_picache_line_size != 0) {
        if (mips_cache_ops.mco_icache_sync_all == nullptr) {
            panic("no icache_sync_all cache op");
        }
        if (mips_cache_ops.mco_icache_sync_range == nullptr) {
            panic("no icache_sync_range cache op");
        }
        if (mips_cache_ops.mco_icache_sync_range_index == nullptr) {
            panic("no icache_sync_range_index cache op");
        }
    }
    if (info->mci_pdcache_line_size != 0) {
        if (mips_cache_ops.mco_pdcache_wbinv_all == nullptr) {
            panic("no pdcache_wbinv_all");
        }
        if (mips_cache_ops.mco_pdcache_wbinv_range == nullptr) {
            panic("no pdcache_wbinv_range");
        }
        if (mips_cache_ops.mco_pdcache_wbinv_range_index == nullptr) {
            panic("no pdcache_wbinv_range_index");
        }
        if (mips_cache_ops.mco_pdcache_inv_range == nullptr) {
            panic("no pdcache_inv_range");
        }
        if (mips_cache_ops.mco_pdcache_wb_range == nullptr) {
            panic("no pdcache_wb_range");
        }
    }
}

} // namespace torva
