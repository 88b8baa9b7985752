// Stands in for the console subsystem until it is built: cnputc hands each character straight to
// the machine's console sink, and console output is never redirected (constty stays null, so
// consmsgbuf stays unused).
#include "hw/console.h"
#include "sys/sys/cons.h"

namespace torva {

constinit tty *constty = nullptr;
constinit msgbuf consmsgbuf{};

void cnputc(int c)
{
    if (c == '\0') {
        return;
    }
    char ch = static_cast<char>(c);
    hw::console_write(&ch, 1);
}

} // namespace torva
