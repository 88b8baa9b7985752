// A print routine for the stack-trace printers that formats with the kernel's own printf
// conversions and collects the text.
#pragma once

#include <cstdarg>
#include <string>

#include "sys/sys/systm.h"

namespace torva::test {

// What capture has printed.
inline std::string traced;

inline int capture(const char *fmt, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    int n = torva::vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    traced += line;
    return n;
}

} // namespace torva::test
