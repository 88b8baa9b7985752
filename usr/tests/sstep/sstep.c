/*
 * Single-stepping, by the first argument:
 *
 *   plant    where the break goes for a load-linked / store-conditional sequence, a lone
 *            load-linked, and branches taken and not; a second request before the first is
 *            cleared, and the instruction put back
 *   detour C a second thread (bound to CPU C, or unbound for -1) runs code in which the first thread's break is planted, and gets
 *            the right results: the detour runs the replaced instruction off its own stack
 *   own      the thread runs into its own planted break: the program ends with SIGTRAP
 *
 * The test's call (PROBE_CALL) single-steps the calling thread from a given address (its own
 * resume address is kept), clears the step, and reads a word as the debugger reads it.
 */
#include <sys/thr.h>
#include <sys/umtx.h>
#include <string.h>

#include "../common/report.h"
#include "../common/sys.h"

void ll_sc(void);
void ll_alone(void);
void taken(void);
void not_taken(void);
unsigned victim_branch(void);
unsigned victim_plain(void);
unsigned victim_likely(void);
unsigned victim_call(void);

#define SYS_THR_EXIT 431
#define SYS_UMTX_OP 454
#define SYS_THR_NEW 455

#define PROBE_CALL 213
#define PROBE_STEP 1
#define PROBE_CLEAR 2
#define PROBE_READ 3

#define BREAK 0x0201000du

static int a(const volatile void *p)
{
    return (int)(unsigned long)p;
}

static unsigned addr(void (*f)(void))
{
    return (unsigned)(unsigned long)f;
}

static int step_from(unsigned pc)
{
    return sys(PROBE_CALL, PROBE_STEP, (int)pc, 0, 0, 0);
}

static unsigned peek(unsigned va)
{
    return (unsigned)sys(PROBE_CALL, PROBE_READ, (int)va, 0, 0, 0);
}

static void plant(void)
{
    struct {
        const char *name;
        unsigned start;
    } cases[] = {
        {"ll_sc", addr(ll_sc)},
        {"ll_alone", addr(ll_alone)},
        {"taken", addr(taken)},
        {"not_taken", addr(not_taken)},
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        unsigned at = (unsigned)step_from(cases[i].start);
        report("%s: planted at +%u, break %s", cases[i].name, at - cases[i].start,
               yes(peek(at) == BREAK));
        if (i == 0)
            report(", again %d", step_from(cases[i].start));
        sys(PROBE_CALL, PROBE_CLEAR, 0, 0, 0, 0);
        report(", restored %s\n", yes(peek(at) != BREAK));
    }
    /* The instruction put back is the one that was there. */
    report("ll_sc +16 after: %x\n", peek(addr(ll_sc) + 16));
}

/* ---- detour ---- */

static volatile unsigned go, done;
static unsigned results[4];
static volatile long helper_done;
static char helper_stack[8192] __attribute__((aligned(8)));

static unsigned (*const victims[4])(void) = {victim_branch, victim_plain, victim_likely,
                                             victim_call};
static const char *const names[4] = {"branch", "plain", "likely", "call"};
/* Where each victim's break goes, and so the address the step starts from (4 before). */
static const unsigned planted_at[4] = {4, 4, 4, 8};

static void wait_while(volatile unsigned *word, unsigned v)
{
    while (*word == v)
        sys(SYS_UMTX_OP, a(word), UMTX_OP_WAIT, (int)v, 0, 0);
}

static void set_and_wake(volatile unsigned *word, unsigned v)
{
    *word = v;
    sys(SYS_UMTX_OP, a(word), UMTX_OP_WAKE, 1, 0, 0);
}

static void helper(void *arg)
{
    (void)arg;
    for (unsigned k = 0; k < 4; k++) {
        wait_while(&go, k);
        results[k] = victims[k]();
        set_and_wake(&done, k + 1);
    }
    sys(SYS_THR_EXIT, a(&helper_done), 0, 0, 0, 0);
}

static void detour(int cpu)
{
    struct thr_param param;
    memset(&param, 0, sizeof(param));
    param.start_func = helper;
    param.flags = cpu >= 0 ? THR_BIND_CPU : 0;
    param.cpu = cpu >= 0 ? cpu : 0;
    param.stack_base = helper_stack;
    param.stack_size = sizeof(helper_stack);
    if (sys(SYS_THR_NEW, a(&param), (int)sizeof(param), 0, 0, 0) != 0) {
        report("thr_new failed\n");
        return;
    }
    for (unsigned k = 0; k < 4; k++) {
        unsigned at = (unsigned)(unsigned long)victims[k] + planted_at[k];
        int r = step_from(at - 4);
        report("%s: planted %s", names[k], yes((unsigned)r == at));
        set_and_wake(&go, k + 1);
        wait_while(&done, k);
        sys(PROBE_CALL, PROBE_CLEAR, 0, 0, 0, 0);
        report(", result %u\n", results[k]);
    }
    while (helper_done == 0)
        sys(SYS_UMTX_OP, a(&helper_done), UMTX_OP_WAIT, 0, 0, 0);
}

static void own(void)
{
    step_from(addr((void (*)(void))victim_plain));
    report("result %u\n", victim_plain());
}

int main(int argc, char **argv)
{
    const char *what = argc > 1 ? argv[1] : "";
    if (strcmp(what, "plant") == 0)
        plant();
    else if (strcmp(what, "detour") == 0)
        detour(argc > 2 ? (int)decimal(argv[2]) : -1);
    else if (strcmp(what, "own") == 0)
        own();
    else {
        report("unknown\n");
        return 2;
    }
    return 0;
}
