// Temporary body until the clock interrupt is merged: the timer is left as it is.
#include "sys/mips/mips/tick.h"

namespace torva {

void mips_start_timer() {}

} // namespace torva
