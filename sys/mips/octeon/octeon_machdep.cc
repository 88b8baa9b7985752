// The Octeon support that start-up calls, over the machine model until the Octeon support is
// built: the class is the model board's, the cache globals are not filled, the boot UART is
// written through its transmit register, and no process has a big-TLB area.
#include "sys/mips/octeon/octeon_machdep.h"

#include "hw/cp0.h"
#include "hw/csr.h"
#include "hw/uart.h"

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

uint32_t Mips_ConfigCache()
{
    return static_cast<uint32_t>(hw::mfc0(hw::CP0_CONFIG, 1));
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

uint64_t btlb_get_mem_paddr()
{
    return 0;
}

uint32_t btlb_get_mem_vaddr()
{
    return 0;
}

uint32_t btlb_get_mem_size()
{
    return 0;
}

} // namespace torva
