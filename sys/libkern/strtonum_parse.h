// The digit scanner shared by strtoq and strtoul.
#pragma once

#include <cstdint>

namespace torva::strtonum_detail {

struct scan {
    uint64_t magnitude; // the digits' value, or the cut-off when they overflowed it
    bool negative;
    bool overflow;   // the digits did not fit below cutoff
    const char *end; // the first character not used (the start of the text without digits)
};

// Reads [white space][sign][prefix]digits in base; the magnitude may reach limit, beyond which
// overflow is set (the digits are still consumed).
scan scan_number(const char *nptr, int base, uint64_t limit);

} // namespace torva::strtonum_detail
