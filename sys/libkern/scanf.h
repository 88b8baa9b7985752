// Scanning a string with a format. Conversions: %d, %u and %x (into int32_t or uint32_t), %s
// (into a char buffer, ended with a NUL), %c, %[...] (a set of characters or, with ^, their
// complement; ranges as a-z), %n (characters read so far) and %%, each with an optional width and
// the assignment-suppressing *. Blanks in the format match any run of blanks in the input.
#pragma once

#include <cstdarg>

namespace torva {

// The number of conversions assigned, or -1 when the input ended before the first one.
int vsscanf(const char *input, const char *format, va_list ap);
int sscanf(const char *input, const char *format, ...);

} // namespace torva
