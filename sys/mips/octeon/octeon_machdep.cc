// The Octeon support that start-up calls, over the machine model until the Octeon support is
// built: the class is the model board's, the cache globals come from the standard configuration
// registers, the boot UART is written through its transmit register, and no process has a big-TLB
// area unless a test sets one (the registration calls succeed and bind nothing).
#include "sys/mips/octeon/octeon_machdep.h"

#include "hw/cp0.h"
#include "hw/csr.h"
#include "hw/uart.h"
#include "sys/mips/mips/cache.h"
#include "sys/sys/systm.h"

namespace torva {

namespace {

constexpr uint64_t XKPHYS_UNCACHED = 0x8000000000000000ull;

void uart_putc(int uart, char c)
{
    hw::csr_write64(XKPHYS_UNCACHED | (hw::uart_base(static_cast<unsigned>(uart)) + hw::UART_THR),
                    static_cast<uint8_t>(c));
}

} // namespace

constinit int cpu_class = 0;

namespace {

// A cache described by a configuration field triple: sets per way 64 << s (7: 32), line 2 << l
// bytes (0: no cache), a + 1 ways.
struct cache_geometry {
    uint32_t line;
    uint32_t ways;
    uint32_t size;
};
cache_geometry decode_cache(uint32_t s, uint32_t l, uint32_t a)
{
    if (l == 0) {
        return {0, 0, 0};
    }
    uint32_t sets = s == 7 ? 32 : 64u << s;
    uint32_t line = 2u << l;
    return {line, a + 1, sets * line * (a + 1)};
}

} // namespace

uint32_t Mips_ConfigCache()
{
    auto config1 = static_cast<uint32_t>(hw::mfc0(hw::CP0_CONFIG, 1));
    cache_geometry i = decode_cache((config1 >> 22) & 7, (config1 >> 19) & 7, (config1 >> 16) & 7);
    cache_geometry d = decode_cache((config1 >> 13) & 7, (config1 >> 10) & 7, (config1 >> 7) & 7);
    picache_size = i.size;
    mips_picache_linesize = i.line;
    pdcache_size = d.size;
    mips_pdcache_linesize = d.line;
    mips_pdcache_ways = d.ways;
    if ((config1 & 0x80000000u) != 0) {
        auto config2 = static_cast<uint32_t>(hw::mfc0(hw::CP0_CONFIG, 2));
        cache_geometry l2 =
            decode_cache((config2 >> 8) & 15, (config2 >> 4) & 15, config2 & 15);
        mips_sdcache_size = l2.size;
        mips_sdcache_ways = l2.ways;
    }
    return config1;
}

void octeon_uart_write_string(int uart, const char *s)
{
    for (; *s != '\0'; s++) {
        uart_putc(uart, *s);
        if (*s == '\n') {
            uart_putc(uart, '\r');
        }
    }
}

void btlb_init() {}

constinit btlb_area btlb_current_area = {};

uint64_t btlb_get_mem_paddr()
{
    return btlb_current_area.paddr;
}

uint32_t btlb_get_mem_vaddr()
{
    return btlb_current_area.size != 0 ? btlb_current_area.vaddr : 0;
}

uint32_t btlb_get_mem_size()
{
    return btlb_current_area.size;
}

void btlb_install_wired_mem(pmap *, uint32_t)
{
    if (btlb_current_area.size == 0) {
        panic("btlb_install_wired_mem: no big-TLB area");
    }
}

constinit int btlb_proc_register_answer = 0;
constinit uint32_t btlb_proc_register_last_mb = 0;

int btlb_proc_register(uint32_t size)
{
    btlb_proc_register_last_mb = size;
    return btlb_proc_register_answer;
}

uint32_t btlb_proc_unregister(proc *)
{
    return 0;
}

void btlb_process_bind_cpu(thread *) {}

} // namespace torva
