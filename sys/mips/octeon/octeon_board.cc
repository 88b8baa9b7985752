// The Octeon board services the clock interrupt and start-up use, until Octeon support is built:
// no periodic handlers; board messages go to the console.
#include <cstdarg>

#include "sys/mips/octeon/octeon_board.h"
#include "sys/sys/systm.h"

namespace torva {

void octeon_clockintr_periodic() {}

namespace kfmt_detail {
int octeon_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintf(fmt, ap);
    va_end(ap);
    return n;
}
} // namespace kfmt_detail

} // namespace torva
