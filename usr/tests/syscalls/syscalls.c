/*
 * System calls made by hand (calls.S), each printed as one line
 *
 *   NAME v0=HEX v1=HEX a3=HEX path=N
 *
 * with the result registers as the kernel left them. The calls go to two slots a test installs
 * a probe call in: 210 (six arguments) and 199; see the test that runs this program for what
 * the probe answers. Arguments: the names of the cases to run (all when none is given).
 */
#include "../common/report.h"

struct call {
    unsigned v0, v1, a0, a1, a2, a3;
    unsigned stack[4];
    unsigned sp;
    unsigned out_v0, out_v1, out_a3;
    unsigned path;
};

void call_plain(struct call *c);
void call_in_delay_slot(struct call *c);

enum { PROBE = 210, SYS_syscall = 0, SYS___syscall = 198, QUAD_EXCEPTION = 199 };

/* First words the probe understands: an error to return, or a restart requested once. */
#define PROBE_ERROR(e) (0xdead0000u | (e))
#define PROBE_RESTART 0x5e570000u

/* One line of results: "NAME v0=HEX v1=HEX a3=HEX path=N". */
static void show(const char *name, const struct call *c)
{
    report("%s v0=%08x v1=%08x a3=%08x path=%c\n", name, c->out_v0, c->out_v1, c->out_a3,
           (char)('0' + c->path));
}

static int same(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

static int wanted(int argc, char **argv, const char *name)
{
    if (argc < 2)
        return 1;
    for (int i = 1; i < argc; i++)
        if (same(argv[i], name))
            return 1;
    return 0;
}

/* A page no program segment or stack lies in. */
#define UNMAPPED 0x10000000u

int main(int argc, char **argv)
{
    struct {
        const char *name;
        struct call c;
        int delay_slot;
    } cases[] = {
        /* The direct call: a0-a3, then the stack from sp + 16. */
        {"direct", {.v0 = PROBE, .a0 = 1, .a1 = 2, .a2 = 3, .a3 = 0x44, .stack = {0x55, 0x66}}, 0},
        /* The indirect call 0: the code in a0, a1-a3 the first three, the fourth at sp + 16. */
        {"indirect", {.v0 = SYS_syscall, .a0 = PROBE, .a1 = 1, .a2 = 2, .a3 = 3,
                      .stack = {0x44, 0x55, 0x66}}, 0},
        /* The quad call 198: the code in the 64-bit a0:a1, the arguments from a2. */
        {"quad", {.v0 = SYS___syscall, .a0 = 0, .a1 = PROBE, .a2 = 1, .a3 = 2,
                  .stack = {3, 0x44, 0x55, 0x66}}, 0},
        {"quad199", {.v0 = SYS___syscall, .a0 = 0, .a1 = QUAD_EXCEPTION, .a2 = 1, .a3 = 2,
                     .stack = {3, 0x44, 0x55, 0x66}}, 0},
        /* An error: its number in v0, a3 set, v1 as it was. */
        {"error", {.v0 = PROBE, .v1 = 0x77, .a0 = PROBE_ERROR(22)}, 0},
        {"quaderror", {.v0 = SYS___syscall, .v1 = 0x77, .a1 = PROBE, .a2 = PROBE_ERROR(22)}, 0},
        /* Stack arguments that cannot be read: EFAULT, and the call is not made. */
        {"badstack", {.v0 = PROBE, .v1 = 0x77, .a0 = 1, .sp = UNMAPPED}, 0},
        /* In a delay slot: on at the branch target. */
        {"delayslot", {.v0 = PROBE, .a3 = 0x44, .stack = {0x55}}, 1},
        /* A restart in a delay slot: the branch and the call again, then on at the target. */
        {"restart", {.v0 = PROBE, .a0 = PROBE_RESTART, .a3 = 0x44, .stack = {0x55}}, 1},
        /* write from a buffer that cannot be read: EFAULT. */
        {"writefault", {.v0 = 4, .v1 = 0x77, .a0 = 1, .a1 = UNMAPPED, .a2 = 4}, 0},
        /* A call with no entry (2): the kernel posts SIGSYS, which ends the program. */
        {"absent", {.v0 = 11}, 0},
    };

    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        if (!wanted(argc, argv, cases[i].name))
            continue;
        if (cases[i].delay_slot)
            call_in_delay_slot(&cases[i].c);
        else
            call_plain(&cases[i].c);
        show(cases[i].name, &cases[i].c);
    }
    return 0;
}
