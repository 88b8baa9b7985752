// The machine clock: the CP0 timer interrupt and busy-wait delays.
#pragma once

#include <cstdint>

namespace torva {

struct trapframe;

// The CP0 timer interrupt; returns the Cause bit it handled (0x8000).
uint32_t clockintr(uint32_t pending, trapframe *frame);

// Busy-waits us microseconds.
void DELAY(int us);

// Writes the wall clock to the time-of-day hardware.
void resettodr();

} // namespace torva
