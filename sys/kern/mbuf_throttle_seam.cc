// Temporary body of the mbuf allocation throttle until the kernel-memory limits land: never throttles.
#include "sys/sys/mbuf.h"

namespace torva {

constinit mb_load_levels mbuf_load_levels = {};
constinit mb_load_levels mcl_load_levels = {};
constinit int32_t mbuf_throttle_enable = 0;

int mbuf_throttle(int, int16_t)
{
    return 0;
}

int mcl_throttle(int, int16_t)
{
    return 0;
}

void mb_uma_zalloc_fail(uma_zone *) {}

} // namespace torva
