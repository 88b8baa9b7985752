// Seam until the time-of-day code is merged: resettodr writes nothing.
#include "sys/mips/mips/tick.h"

namespace torva {

void resettodr() {}

} // namespace torva
