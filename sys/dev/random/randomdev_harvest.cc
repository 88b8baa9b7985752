// Entropy harvesting, until the random device: interrupts are harvested and the samples dropped.
#include "sys/dev/random/randomdev.h"

namespace torva {

constinit harvest_select harvest = {0, 0, 1, 0};

void random_harvest(const void *, unsigned, unsigned, unsigned, int) {}

} // namespace torva
