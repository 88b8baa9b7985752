// Temporary bodies of the ifstate chain's globals that the mask nodes read, until the chain's record code is merged.
#include "lib/libifstate/shared_bitvector.h"

namespace torva {

MALLOC_DEFINE(M_IFSTATE, "ifstate", "ifstate records and masks");
constinit int ifs_max_clients = 127;
constinit int rts_shared_bitvector_ifstate_infra = 0;

} // namespace torva
