// Stands in for the interface object model: only the null logical-interface index exists.
#include "sys/net/if_var.h"

namespace torva {

constinit uint32_t null_ifl_idx = 0;

} // namespace torva
