/*
 * User faults, one per run, named by the argument:
 *
 *   rostore     a store to the program's own text (read-only)
 *   unmapped    a load from an address nothing is mapped at
 *   kseg0       a load from 0x80000000, a kernel address
 *   deepstack   touches the stack 1 MB below its top and reads the page back (zeros): exits 0
 *   unaligned   an unaligned lw in the delay slot of a taken branch, then an unaligned sw and
 *               lh: prints what they loaded and stored and exits 0
 *   rounaligned an unaligned store to the program's own text (read-only)
 *
 * A fault ends the program; should it come back, the program says so and exits with 1.
 */
#include <string.h>
#include <unistd.h>

#include "../common/report.h"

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
    } else if (same(what, "unaligned")) {
        static unsigned words[3] = {0x11223344, 0x55667788, 0};
        unsigned char *bytes = (unsigned char *)words;
        unsigned loaded = 0, skipped = 0;
        int half;

        __asm__ volatile(".set push\n\t.set noreorder\n\t"
                         "beq $0, $0, 1f\n\t"
                         "lw %0, 1(%2)\n\t"
                         "li %1, 1\n"
                         "1:\n\t.set pop"
                         : "=&r"(loaded), "+r"(skipped)
                         : "r"(bytes));
        __asm__ volatile("sw %1, 5(%0)" : : "r"(bytes), "r"(0xa1b2c3d4u) : "memory");
        __asm__ volatile("lh %0, 3(%1)" : "=r"(half) : "r"(bytes) : "memory");
        report("lw in a delay slot: %08x, skipped: %s\n", loaded, yes(skipped == 0));
        report("sw: %08x %08x, lh: %d\n", words[1], words[2], half);
        return 0;
    } else if (same(what, "rounaligned")) {
        __asm__ volatile("sw $0, 1(%0)" : : "r"((void *)main) : "memory");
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
