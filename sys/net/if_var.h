// The interface object model's values that other subsystems store.
#pragma once

#include <cstdint>

namespace torva {

// The logical-interface index that stands for no interface (a packet's receiving interface
// when it has none).
extern uint32_t null_ifl_idx;

} // namespace torva
