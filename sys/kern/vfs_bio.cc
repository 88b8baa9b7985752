// The buffer cache, until it is built: its start-up has nothing to set up.
#include "sys/sys/buf.h"

namespace torva {

void bufinit() {}

} // namespace torva
