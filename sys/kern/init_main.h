#pragma once

namespace torva {

// Prints its argument, a NUL-terminated text, with "%s".
void print_caddr_t(const void *data);

} // namespace torva
