// One line from the console: the operator's answers to the kernel's questions (the root mount's
// prompt). Erase (backspace or delete) takes back the last character; carriage return or new
// line ends the line.
#include "sys/libkern/gets.h"
#include "sys/sys/cons.h"
#include "sys/sys/systm.h"

namespace torva {

void gets(char *buf, size_t size, int echo)
{
    if (size == 0) {
        return;
    }
    size_t n = 0;
    for (;;) {
        int c = cngetc() & 0x7f;
        if (c == '\n' || c == '\r') {
            if (echo) {
                printf("\n");
            }
            buf[n] = '\0';
            return;
        }
        if (c == '\b' || c == 0x7f) {
            if (n > 0) {
                n--;
                if (echo) {
                    printf("\b \b");
                }
            }
            continue;
        }
        if (n + 1 < size) {
            buf[n++] = static_cast<char>(c);
            if (echo) {
                printf("%c", c);
            }
        }
    }
}

} // namespace torva
