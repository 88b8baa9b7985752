// Set-up and teardown of the machine's memory (the memory file and the kernel window).
#pragma once

#include <cstdint>

namespace hw {

// The fixed host address of the kernel window: far above the program, its heap and the
// sanitizers' shadow memory.
inline constexpr uintptr_t WINDOW_BASE = 0x200000000000ull;
inline constexpr uint64_t WINDOW_BYTES = 1ull << 32;

void memory_init(uint64_t dram_bytes);
void memory_fini();

} // namespace hw
