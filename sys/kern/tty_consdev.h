// The "console" character device: what programs write to it goes to the console (or to the
// capture a test installs), and its reads take what arrives at the console's receiver.
#pragma once

#include <cstddef>

namespace torva {

struct cdev;
struct proc;

extern cdev *console_dev;

// When set, what a process writes to the console device goes here instead of the console.
using cons_capture_fn = void (*)(proc *p, const char *data, size_t len);
extern cons_capture_fn cons_capture;

} // namespace torva
