// Temporary: the platform record until machine start-up fills it.
#include "sys/mips/mips/machdep.h"

namespace torva {

constinit platform_info platform = {nullptr, nullptr, "mainbus", 0};

} // namespace torva
