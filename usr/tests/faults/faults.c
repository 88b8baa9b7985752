/*
 * User faults, one per run, named by the argument:
 *
 *   rostore     a store to the program's own text (read-only)
 *   unmapped    a load from an address nothing is mapped at
 *   kseg0       a load from 0x80000000, a kernel address
 *   deepstack   touches the stack 1 MB below its top and reads the page back (zeros): exits 0
 *
 * A fault ends the program; should it come back, the program says so and exits with 1.
 */
#include <string.h>
#include <unistd.h>

static int same(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

static void say(const char *s)
{
    write(STDOUT_FILENO, s, strlen(s));
}

int main(int argc, char **argv)
{
    const char *what = argc > 1 ? argv[1] : "";

    if (same(what, "rostore")) {
        *(volatile unsigned *)(void *)main = 0;
    } else if (same(what, "unmapped")) {
        (void)*(volatile unsigned *)0x10000000u;
    } else if (same(what, "kseg0")) {
        (void)*(volatile unsigned *)0x80000000u;
    } else if (same(what, "deepstack")) {
        unsigned long frame = (unsigned long)__builtin_frame_address(0);
        volatile char *deep = (volatile char *)(frame - (1u << 20));

        deep[0] = 1;
        if (deep[0] != 1 || deep[8] != 0)
            return 2;
        say("deep stack ok\n");
        return 0;
    }
    say("survived\n");
    return 1;
}
