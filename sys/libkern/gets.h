// Reading a line typed on the console.
#pragma once

#include <cstddef>

namespace torva {

// Reads one line from the console into buf: at most size - 1 characters, NUL-terminated (what
// does not fit is dropped), echoing what is typed when echo is set.
void gets(char *buf, size_t size, int echo);

} // namespace torva
