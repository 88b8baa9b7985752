// Machine start-up's records that the rest of the machine layer reads.
#pragma once

#include <cstdint>

namespace torva {

// The platform record the platform's init routine fills: the platform's name, the processor
// model string, the name of the root bus device ("mainbus") and the family code.
struct platform_info {
    const char *name;
    const char *cpu_model;
    const char *bus_name;
    int32_t family;
};
extern platform_info platform;

} // namespace torva
