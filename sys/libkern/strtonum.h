// Text to number: the support library's strtoq and strtoul.
//
// Both skip leading white space, take an optional sign and read digits in the given base (2..36;
// 0 picks it from the text: a leading "0x" or "0X" for hexadecimal, a leading "0" for octal,
// else decimal). *endptr (when endptr is not null) gets the first character not used, or the
// start of the text when no digit was read. A result out of range becomes the nearest limit.
#pragma once

#include <cstdint>

namespace torva {

// A signed 64-bit number (a "quad").
int64_t strtoq(const char *nptr, char **endptr, int base);
// An unsigned long of the target (32 bits); a minus sign negates the value modulo 2^32.
uint32_t strtoul(const char *nptr, char **endptr, int base);

} // namespace torva
