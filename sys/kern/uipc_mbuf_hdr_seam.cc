// Seam until the protocol domains define these (weak, so their definitions win when both link).
#include "sys/sys/mbuf.h"

namespace torva {

[[gnu::weak]] constinit int32_t max_linkhdr = 0;
[[gnu::weak]] constinit int32_t max_protohdr = 0;
[[gnu::weak]] constinit int32_t max_hdr = 0;
[[gnu::weak]] constinit int32_t max_datalen = 0;

} // namespace torva
