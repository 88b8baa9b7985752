// Text to an unsigned long of the target (32 bits).
#include "sys/libkern/strtonum.h"
#include "sys/libkern/strtonum_parse.h"

namespace torva {

uint32_t strtoul(const char *nptr, char **endptr, int base)
{
    strtonum_detail::scan sc = strtonum_detail::scan_number(nptr, base, UINT32_MAX);
    if (endptr != nullptr) {
        *endptr = const_cast<char *>(sc.end);
    }
    if (sc.overflow) {
        return UINT32_MAX;
    }
    auto v = static_cast<uint32_t>(sc.magnitude);
    return sc.negative ? static_cast<uint32_t>(0u - v) : v;
}

} // namespace torva
