/*
 * Programs for several CPUs at once, by the first argument. They share one page, which the test's
 * system call (SHARED_CALL) maps into each of them: word 0 is a counter, word 1 counts the
 * programs that are ready, words 2 and 3 are the progress counts of two spinning programs.
 *
 *   llsc N P     N increments of the counter by LL/SC, once P programs are ready
 *   casu N P     N increments of the counter by the kernel's casuword32, once P programs are ready
 *                and after cache errors were raised on the other CPUs
 *   spin I       counts in word 2 + I until both spinners have counted SPIN_TARGET; exits 1 when
 *                it counted SPIN_LIMIT first (the other never ran long enough)
 *   tls V        sets its TLS word to V (hex), yields YIELDS times checking it each time, and
 *                asks sysarch; prints what it found
 *   peek A       loads the word at address A (hex): the program should not survive it
 */
#include <string.h>
#include <unistd.h>
#include "../common/sys.h"

void add_one(volatile unsigned *word);

#define SHARED_CALL 211
#define ATTACH 1
#define CASU 2
#define DETACH 3
#define SET_TLS 4
#define CACHE_ERRORS 5

#define SYS_SYSARCH 165
#define SYS_YIELD 321

#define SPIN_TARGET 200000u
#define SPIN_LIMIT 4000000u
#define YIELDS 50

static int same(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

static unsigned number(const char *s, unsigned base)
{
    unsigned v = 0;
    for (; *s; s++) {
        unsigned d = *s >= 'a' ? (unsigned)(*s - 'a' + 10) : (unsigned)(*s - '0');
        v = v * base + d;
    }
    return v;
}

static void say(const char *s)
{
    write(STDOUT_FILENO, s, strlen(s));
}

static void say_hex(const char *label, unsigned v)
{
    char buf[9];
    for (int i = 7; i >= 0; i--) {
        buf[i] = "0123456789abcdef"[v & 15];
        v >>= 4;
    }
    buf[8] = 0;
    say(label);
    say(buf);
    say("\n");
}

static volatile unsigned *attach(void)
{
    return (volatile unsigned *)sys(SHARED_CALL, ATTACH, 0, 0, 0, 0);
}

static void ready_and_wait(volatile unsigned *shared, unsigned programs)
{
    add_one(&shared[1]);
    while (shared[1] < programs)
        ;
}

int main(int argc, char **argv)
{
    const char *what = argc > 1 ? argv[1] : "";
    const char *arg = argc > 2 ? argv[2] : "0";
    const char *arg2 = argc > 3 ? argv[3] : "1";

    if (same(what, "llsc") || same(what, "casu")) {
        unsigned n = number(arg, 10);
        volatile unsigned *shared = attach();
        ready_and_wait(shared, number(arg2, 10));
        if (same(what, "llsc")) {
            for (unsigned i = 0; i < n; i++)
                add_one(&shared[0]);
        } else if (sys(SHARED_CALL, CACHE_ERRORS, 0, 0, 0, 0) != 0 ||
                   sys(SHARED_CALL, CASU, (int)n, 0, 0, 0) != 0) {
            say("casu failed\n");
            return 1;
        }
        sys(SHARED_CALL, DETACH, 0, 0, 0, 0);
        return 0;
    }
    if (same(what, "spin")) {
        unsigned me = number(arg, 10) & 1;
        volatile unsigned *shared = attach();
        volatile unsigned *mine = &shared[2 + me], *other = &shared[3 - me];
        unsigned count = 0;
        while (count < SPIN_LIMIT) {
            *mine = ++count;
            if (count >= SPIN_TARGET && *other >= SPIN_TARGET)
                break;
        }
        sys(SHARED_CALL, DETACH, 0, 0, 0, 0);
        if (count >= SPIN_LIMIT) {
            say("starved\n");
            return 1;
        }
        /* The other program reached the target while this one had not ended. */
        say("both progressed\n");
        return 0;
    }
    if (same(what, "tls")) {
        unsigned v = number(arg, 16);
        int bad = 0;
        if (sys(SHARED_CALL, SET_TLS, (int)v, 0, 0, 0) != 0)
            say("set failed\n");
        for (int i = 0; i < YIELDS; i++) {
            sys(SYS_YIELD, 0, 0, 0, 0, 0);
            if (tls() != v)
                bad++;
        }
        say_hex("tls ", tls());
        say(bad ? "tls changed\n" : "tls kept\n");
        say_hex("sysarch ", (unsigned)sys(SYS_SYSARCH, 0, 0, 0, 0, 0));
        return 0;
    }
    if (same(what, "peek")) {
        unsigned v = *(volatile unsigned *)number(arg, 16);
        say_hex("survived ", v);
        return 1;
    }
    say("unknown\n");
    return 2;
}
