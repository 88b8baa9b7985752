// Cache maintenance through a table of operations: the generic set for primary caches with 16-
// and 32-byte lines that the standard configuration registers describe. The physical map and the
// DMA code call through mips_cache_ops.
#pragma once

#include <cstdint>

namespace torva {

// The primary caches' geometry.
struct mips_cache_info {
    uint8_t mci_picache_virtual;
    uint32_t mci_picache_size;
    uint8_t mci_picache_line_size;
    uint8_t mci_picache_ways;
    uint16_t mci_picache_sets;
    uint32_t mci_pdcache_size;
    uint8_t mci_pdcache_line_size;
    uint8_t mci_pdcache_ways;
    uint16_t mci_pdcache_sets;
};

using cache_all_fn = void (*)();
using cache_range_fn = void (*)(uint32_t va, uint32_t size);

// The operation table, slot by slot.
struct mips_cache_ops_t {
    cache_all_fn mco_icache_sync_all;                 // 0
    cache_range_fn mco_icache_sync_range;             // 1
    cache_range_fn mco_icache_sync_range_index;       // 2
    cache_all_fn mco_pdcache_wbinv_all;               // 3
    cache_range_fn mco_pdcache_wbinv_range;           // 4
    cache_range_fn mco_pdcache_wbinv_range_index;     // 5
    cache_range_fn mco_pdcache_inv_range;             // 6
    cache_range_fn mco_pdcache_wb_range;              // 7
    cache_all_fn mco_intern_pdcache_wbinv_all;        // 8: what the I-cache operations call first
    cache_range_fn mco_intern_pdcache_wbinv_range_index; // 9
    cache_range_fn mco_intern_pdcache_wb_range;       // 10
    cache_all_fn mco_sdcache_wbinv_all;               // 11 to 15: not set here
    cache_range_fn mco_sdcache_wbinv_range;
    cache_range_fn mco_sdcache_wbinv_range_index;
    cache_range_fn mco_sdcache_inv_range;
    cache_range_fn mco_sdcache_wb_range;
    cache_all_fn mco_intern_sdcache_wbinv_all;        // 16 to 18: called after 8, 9 and 10
    cache_range_fn mco_intern_sdcache_wbinv_range_index;
    cache_range_fn mco_intern_sdcache_wb_range;
};

extern mips_cache_ops_t mips_cache_ops;

extern uint32_t picache_size;
extern uint32_t pdcache_size;
extern uint32_t mips_picache_linesize;
extern uint32_t mips_pdcache_linesize;
// The primary data cache's ways, and the secondary cache's size in bytes and ways (0: none).
extern uint32_t mips_pdcache_ways;
extern uint32_t mips_sdcache_size;
extern uint32_t mips_sdcache_ways;
extern uint32_t picache_way_mask;
extern uint32_t pdcache_way_mask;
extern uint32_t picache_stride;
extern uint32_t picache_loopcount;
extern uint32_t pdcache_stride;
extern uint32_t pdcache_loopcount;

// CACHE operation codes.
inline constexpr unsigned CACHE_I_INDEX_INV = 0x00;
inline constexpr unsigned CACHE_D_INDEX_WB_INV = 0x01;
inline constexpr unsigned CACHE_I_HIT_INV = 0x10;
inline constexpr unsigned CACHE_D_HIT_INV = 0x11;
inline constexpr unsigned CACHE_D_HIT_WB_INV = 0x15;
inline constexpr unsigned CACHE_D_HIT_WB = 0x19;

void mips_config_cache(const mips_cache_info *info);
void mipsNN_cache_init(const mips_cache_info *info);

void mipsNN_icache_sync_all_16();
void mipsNN_icache_sync_all_32();
void mipsNN_icache_sync_range_16(uint32_t va, uint32_t size);
void mipsNN_icache_sync_range_32(uint32_t va, uint32_t size);
void mipsNN_icache_sync_range_index_16(uint32_t va, uint32_t size);
void mipsNN_icache_sync_range_index_32(uint32_t va, uint32_t size);
void mipsNN_pdcache_wbinv_all_16();
void mipsNN_pdcache_wbinv_all_32();
void mipsNN_pdcache_wbinv_range_16(uint32_t va, uint32_t size);
void mipsNN_pdcache_wbinv_range_32(uint32_t va, uint32_t size);
void mipsNN_pdcache_wbinv_range_index_16(uint32_t va, uint32_t size);
void mipsNN_pdcache_wbinv_range_index_32(uint32_t va, uint32_t size);
void mipsNN_pdcache_inv_range_16(uint32_t va, uint32_t size);
void mipsNN_pdcache_inv_range_32(uint32_t va, uint32_t size);
void mipsNN_pdcache_wb_range_16(uint32_t va, uint32_t size);
void mipsNN_pdcache_wb_range_32(uint32_t va, uint32_t size);

} // namespace torva
