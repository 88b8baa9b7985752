// The soft-update hooks: none are installed, so buffers carry no dependencies.
#include "sys/ufs/ffs/softdep.h"

namespace torva {

constinit bio_ops bioops{};

} // namespace torva
