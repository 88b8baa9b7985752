// Memory-pressure events, until the uncache daemon and its event filter are built (stand-in):
// there is no list of notes to set up and no filter to register.
#include "sys/vm/vm_pressure.h"

namespace torva {

void vm_pressure_knote_init() {}

} // namespace torva
