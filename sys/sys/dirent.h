// Directory entries as directory reads return them.
#pragma once

#include <cstdint>

namespace torva {

// The type of an entry's file.
inline constexpr uint8_t DT_CHR = 2;
inline constexpr uint8_t DT_DIR = 4;
inline constexpr uint8_t DT_REG = 8;
inline constexpr uint8_t DT_LNK = 10;

} // namespace torva
