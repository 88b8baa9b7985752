// Terminals: the minimal record the kernel's printing paths and the device switches need until
// the terminal subsystem exists (stand-in).
#pragma once

#include <cstdint>

namespace torva {

struct cdev;
struct knote;
struct pgrp;
struct thread;
struct uio;

inline constexpr int TTY_OUTQ_SIZE = 1024;

struct tty {
    char t_outq[TTY_OUTQ_SIZE]; // characters written and not yet taken by the device
    int t_outcc;
    int t_outmax; // how many it takes (0: TTY_OUTQ_SIZE)
    pgrp *t_pgrp; // the foreground process group (null: none)
};

// A session gives up its controlling terminal.
void ttyrel(tty *tp);

// Writes one character to the terminal's output queue; -1 when it is full.
int tputchar(int c, tty *tp);
// With wait 0: non-zero when the output queue can take more characters now.
int ttycheckoutq(tty *tp, int wait);

// The terminal layer's methods that a terminal switch inherits.
int ttyread(cdev *dev, uio *uio, int flag);
int ttywrite(cdev *dev, uio *uio, int flag);
int ttyioctl(cdev *dev, uint32_t cmd, void *data, int flag, thread *td);
int ttypoll(cdev *dev, int events, thread *td);
int ttykqfilter(cdev *dev, knote *kn);

} // namespace torva
