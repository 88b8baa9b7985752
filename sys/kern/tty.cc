// Stands in for the terminal subsystem: a terminal is an output queue that collects what is
// written to it; the terminal methods of the device switches answer ENODEV.
#include "sys/sys/tty.h"

#include "sys/sys/errno.h"

namespace torva {

int tputchar(int c, tty *tp)
{
    int max = tp->t_outmax > 0 && tp->t_outmax < TTY_OUTQ_SIZE ? tp->t_outmax : TTY_OUTQ_SIZE;
    if (tp->t_outcc >= max) {
        return -1;
    }
    tp->t_outq[tp->t_outcc++] = static_cast<char>(c);
    return 0;
}

int ttycheckoutq(tty *tp, int)
{
    int max = tp->t_outmax > 0 && tp->t_outmax < TTY_OUTQ_SIZE ? tp->t_outmax : TTY_OUTQ_SIZE;
    return tp->t_outcc < max;
}

int ttyread(cdev *, uio *, int)
{
    return ENODEV;
}
int ttywrite(cdev *, uio *, int)
{
    return ENODEV;
}
int ttyioctl(cdev *, uint32_t, void *, int, thread *)
{
    return ENODEV;
}
int ttypoll(cdev *, int, thread *)
{
    return ENODEV;
}
int ttykqfilter(cdev *, knote *)
{
    return ENODEV;
}

// Terminals have no reference count yet: the driver that made one keeps it.
void ttyrel(tty *)
{
}

} // namespace torva
