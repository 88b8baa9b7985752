// The console: the kernel's own character output device, and the redirection of console output
// to a terminal.
#pragma once

#include "sys/sys/msgbuf.h"

namespace torva {

struct tty;
struct cdev;
struct uio;

// Writes one character to the console directly.
void cnputc(int c);
// The next character typed on the console without waiting, or -1 when none is ready.
int cncheckc();
// The next character typed on the console, waiting (a tick at a time) until one comes.
int cngetc();
// The console device's write: the data goes to the console and, through log_console, into the
// message buffer.
int cnwrite(cdev *dev, uio *uio, int flag);
// Ends the console's start-up pause.
void cninit_finish();

// The terminal that console output is redirected to, or null when it is not redirected.
extern tty *constty;
// Collects console output while it is redirected.
extern msgbuf consmsgbuf;

} // namespace torva
