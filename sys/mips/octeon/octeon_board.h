// The Octeon board services the clock interrupt uses: the periodic handlers run from the clock
// interrupt, and formatted output on the boot UART.
#pragma once

#include <type_traits>

#include "sys/sys/kformat.h"

namespace torva {

// Runs the due periodic handlers; called from the clock interrupt on every tick.
void octeon_clockintr_periodic();

namespace kfmt_detail {
int octeon_printf(const char *fmt, ...);
}

// Formats up to 255 characters and writes them to the boot UART; returns the length.
template <class... A> inline int octeon_printf(kfmt<std::type_identity_t<A>...> fmt, A... args)
{
    return kfmt_detail::octeon_printf(fmt.get(), args...);
}

} // namespace torva
