// Stands in for the protocol domains: the list exists and is empty, so nothing has a drain
// routine yet.
#include "sys/sys/domain.h"
#include "sys/sys/protosw.h"

namespace torva {

constinit domain *domains = nullptr;

} // namespace torva
