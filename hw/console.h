// The console sink of the machine: where the kernel's console characters end up on the host.
//
// The program sends them to its standard output; tests may capture them instead.
#pragma once

#include <cstddef>

namespace hw {

// Writes characters to the console sink.
void console_write(const char *s, size_t n);

// The host's error number of the first console write that failed (the rest of that write and
// the writes after it are lost), or 0 while every write succeeded.
int console_write_error();

// Test seam: while a capture function is set, console characters go to it instead of the host.
using console_capture_fn = void (*)(const char *s, size_t n, void *arg);
void console_set_capture(console_capture_fn fn, void *arg);

// Stops the machine after a kernel panic: reports the text on the host's standard error and ends
// the program abnormally.
[[noreturn]] void machine_panic(const char *text);

} // namespace hw
