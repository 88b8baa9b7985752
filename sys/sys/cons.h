// The console: the kernel's own character output device, and the redirection of console output
// to a terminal.
#pragma once

#include "sys/sys/msgbuf.h"

namespace torva {

struct tty;

// Writes one character to the console directly.
void cnputc(int c);

// The terminal that console output is redirected to, or null when it is not redirected.
extern tty *constty;
// Collects console output while it is redirected.
extern msgbuf consmsgbuf;

} // namespace torva
