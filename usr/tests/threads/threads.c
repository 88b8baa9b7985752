/*
 * Threads of one process, by the first argument:
 *
 *   calls        the thread calls' answers in a process of one thread: ids, thr_kill's tests
 *                and refusals, thr_suspend's time-outs and a wake-up posted before it, a
 *                creation whose id cannot be stored, and the last thread's thr_exit
 *   pair         a second thread: thr_kill(-1, 0), a signal to one thread, a thread woken from
 *                thr_suspend, and one made by thr_create from a machine context
 *   limit N      threads made (each sleeping in thr_suspend) until a creation fails; with N = 1
 *                each in a thread group of its own (system scope)
 *   bind C       a thread bound to CPU C tells where it ran (the test's call knows the CPU)
 *   single M     threads spinning on CPUs 1 to 3 and threads asleep in thr_suspend while the
 *                test's call single-threads the process in mode M (0, 1 or 2), first quieting
 *                them in mode 0; it reports what it saw
 *   exit W       threads spinning and sleeping when one of them (W = 1) or the first thread
 *                (W = 0) calls exit(3); with W = 2 the first thread ends by thr_exit and a thread
 *                of a group of its own (system scope) calls exit(3) as the last one left
 *   fault W      threads spinning and sleeping when one of them (W = 1) or the first thread
 *                (W = 0) stores to address 0
 */
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/thr.h>
#include <time.h>
#include <unistd.h>

#include "../common/report.h"
#include "../common/sys.h"

unsigned global_pointer(void);
unsigned stack_pointer(void);

#define SYS_THR_CREATE 430
#define SYS_THR_EXIT 431
#define SYS_THR_SELF 432
#define SYS_THR_KILL 433
#define SYS_THR_SUSPEND 442
#define SYS_THR_WAKE 443
#define SYS_THR_NEW 455
#define SYS_YIELD 321
#define SYS_UMTX_OP 454
#define UMTX_OP_WAIT 2
#define UMTX_OP_WAKE 3

/* The test's call (tests/e2e/user_threads_test.cc). */
#define PROBE_CALL 213
#define PROBE_CPU 1
#define PROBE_SINGLE 2
#define PROBE_ASLEEP 3

#define MAX_THREADS 1600
#define SMALL_STACK 512
#define STACK_SIZE 8192

static char small_stacks[MAX_THREADS][SMALL_STACK] __attribute__((aligned(8)));
static char stacks[8][STACK_SIZE] __attribute__((aligned(8)));

static int a(const volatile void *p)
{
    return (int)(unsigned long)p;
}

static long self(void)
{
    long id = 0;
    sys(SYS_THR_SELF, a(&id), 0, 0, 0, 0);
    return id;
}

static int suspend(long sec, long nsec)
{
    struct timespec ts;
    ts.tv_sec = sec;
    ts.tv_nsec = nsec;
    return sys(SYS_THR_SUSPEND, a(&ts), 0, 0, 0, 0);
}

static void thread_end(volatile long *done)
{
    sys(SYS_THR_EXIT, a(done), 0, 0, 0, 0);
}

static void join(volatile long *done)
{
    while (*done == 0)
        sys(SYS_UMTX_OP, a(done), UMTX_OP_WAIT, 0, 0, 0);
}

static int start(void (*fn)(void *), void *arg, char *stack, int size, long *child_id,
                 long *parent_id, int flags, int cpu)
{
    struct thr_param param;
    memset(&param, 0, sizeof(param));
    param.start_func = fn;
    param.arg = arg;
    param.stack_base = stack;
    param.stack_size = size;
    param.tls_base = (char *)0x7e570000;
    param.child_tid = child_id;
    param.parent_tid = parent_id;
    param.flags = flags;
    param.cpu = cpu;
    return sys(SYS_THR_NEW, a(&param), (int)sizeof(param), 0, 0, 0);
}

/* ---- calls ---- */

static void never(void *arg)
{
    (void)arg;
    report("the thread whose id could not be stored ran\n");
    thread_end(0);
}

static void calls(void)
{
    long me = self();
    report("id from 100000: %s, not the pid: %s\n", yes(me >= 100000), yes(me != getpid()));
    report("thr_kill(-1, 0) alone: %d\n", sys(SYS_THR_KILL, -1, 0, 0, 0, 0));
    report("thr_kill(self, 0): %d\n", sys(SYS_THR_KILL, (int)me, 0, 0, 0, 0));
    report("thr_kill(self, 129): %d\n", sys(SYS_THR_KILL, (int)me, 129, 0, 0, 0));
    report("thr_kill(-1, 129): %d\n", sys(SYS_THR_KILL, -1, 129, 0, 0, 0));
    report("thr_kill(another, 0): %d\n", sys(SYS_THR_KILL, (int)me + 7, 0, 0, 0, 0));
    report("thr_wake(another): %d\n", sys(SYS_THR_WAKE, (int)me + 7, 0, 0, 0, 0));
    report("thr_suspend 0: %d\n", suspend(0, 0));
    report("thr_suspend 1000000000 ns: %d\n", suspend(0, 1000000000));
    report("thr_suspend -1 ns: %d\n", suspend(0, -1));
    report("thr_suspend 999999999 ns: %d\n", suspend(0, 999999999));
    report("thr_suspend unreadable: %d\n", sys(SYS_THR_SUSPEND, 0x10, 0, 0, 0, 0));
    report("thr_wake(self): %d\n", sys(SYS_THR_WAKE, (int)me, 0, 0, 0, 0));
    report("thr_suspend after it: %d\n", sys(SYS_THR_SUSPEND, 0, 0, 0, 0, 0));
    report("the wake-up is used up: %d\n", suspend(0, 1000));
    report("thr_self unwritable: %d\n", sys(SYS_THR_SELF, 0x10, 0, 0, 0, 0));
    report("thr_new, child id unwritable: %d\n",
           start(never, 0, stacks[0], STACK_SIZE, (long *)0x10, 0, 0, 0));
    long id = 0;
    report("thr_new, parent id unwritable: %d\n",
           start(never, 0, stacks[0], STACK_SIZE, &id, (long *)0x10, 0, 0));
    report("threads left: %s\n",
           sys(SYS_THR_KILL, -1, 0, 0, 0, 0) == -3 /* ESRCH */ ? "none" : "some");
    report("last thread's thr_exit: %d\n", sys(SYS_THR_EXIT, 0, 0, 0, 0, 0));
}

/* ---- pair ---- */

static volatile long pair_done, pair_id, handled_by;
static volatile int pair_woken = -100, pair_go;

static void on_usr1(int sig)
{
    (void)sig;
    handled_by = self();
}

static void pair_child(void *arg)
{
    (void)arg;
    pair_id = self();
    pair_go = 1;
    pair_woken = sys(SYS_THR_SUSPEND, 0, 0, 0, 0, 0);
    while (handled_by == 0)
        sys(SYS_YIELD, 0, 0, 0, 0, 0);
    thread_end(&pair_done);
}

static volatile long ctx_done;
static volatile unsigned ctx_arg, ctx_sp;

static void ctx_child(unsigned arg)
{
    ctx_arg = arg;
    ctx_sp = stack_pointer();
    thread_end(&ctx_done);
}

static void pair(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, 0);

    long child = 0;
    report("thr_new: %d\n", start(pair_child, 0, stacks[0], STACK_SIZE, &child, 0, 0, 0));
    while (!pair_go)
        sys(SYS_YIELD, 0, 0, 0, 0, 0);
    report("child id: %s, from 100000: %s\n", yes(child == pair_id), yes(child >= 100000));
    report("thr_kill(-1, 0) with two: %d\n", sys(SYS_THR_KILL, -1, 0, 0, 0, 0));
    /* The child is asleep in thr_suspend once the test's call finds it so. */
    while (sys(PROBE_CALL, PROBE_ASLEEP, (int)child, 0, 0, 0) != 1)
        sys(SYS_YIELD, 0, 0, 0, 0, 0);
    report("thr_wake: %d\n", sys(SYS_THR_WAKE, (int)child, 0, 0, 0, 0));
    while (pair_woken == -100)
        sys(SYS_YIELD, 0, 0, 0, 0, 0);
    report("child's thr_suspend: %d\n", pair_woken);
    report("thr_kill(child, SIGUSR1): %d\n", sys(SYS_THR_KILL, (int)child, SIGUSR1, 0, 0, 0));
    join(&pair_done);
    report("handled by the child: %s\n", yes(handled_by == child));

    /* A thread from a machine context: its pc, stack and argument register. */
    ucontext_t uc;
    memset(&uc, 0, sizeof(uc));
    uc.uc_mcontext.mc_len = 320;
    uc.uc_mcontext.mc_pc = (unsigned)(unsigned long)ctx_child;
    uc.uc_mcontext.mc_regs[25] = uc.uc_mcontext.mc_pc;
    uc.uc_mcontext.mc_regs[4] = 0xc0ffee;
    uc.uc_mcontext.mc_regs[28] = global_pointer();
    uc.uc_mcontext.mc_regs[29] = (unsigned)(unsigned long)(stacks[1] + STACK_SIZE - 32);
    long cid = 0;
    report("thr_create: %d\n", sys(SYS_THR_CREATE, a(&uc), a(&cid), 0, 0, 0));
    join(&ctx_done);
    report("context thread: arg %x, on its stack %s, id stored %s\n", ctx_arg,
           yes(ctx_sp > (unsigned)(unsigned long)stacks[1] &&
               ctx_sp <= (unsigned)(unsigned long)(stacks[1] + STACK_SIZE)),
           yes(cid >= 100000 && cid != self()));
    uc.uc_mcontext.mc_len = 100;
    report("thr_create, bad context length: %d\n",
           sys(SYS_THR_CREATE, a(&uc), a(&cid), 0, 0, 0));
    report("thr_create, unreadable context: %d\n", sys(SYS_THR_CREATE, 0x10, a(&cid), 0, 0, 0));
}

/* ---- limit ---- */

static long limit_ids[MAX_THREADS];
static volatile long limit_done[MAX_THREADS];

static void sleeper(void *arg)
{
    int i = (int)(long)arg;
    while (sys(SYS_THR_SUSPEND, 0, 0, 0, 0, 0) != 0)
        ;
    thread_end(&limit_done[i]);
}

static void limit(int system_scope)
{
    int n = 0, r = 0;
    while (n < MAX_THREADS) {
        r = start(sleeper, (void *)(long)n, small_stacks[n], SMALL_STACK, &limit_ids[n], 0,
                  system_scope ? THR_SYSTEM_SCOPE : 0, 0);
        if (r != 0)
            break;
        n++;
    }
    report("made %d, then %d\n", n, r);
    for (int i = 0; i < n; i++)
        sys(SYS_THR_WAKE, (int)limit_ids[i], 0, 0, 0, 0);
    for (int i = 0; i < n; i++)
        join(&limit_done[i]);
    report("made again: %d\n",
           start(sleeper, (void *)0L, small_stacks[0], SMALL_STACK, &limit_ids[0], 0, 0, 0));
    limit_done[0] = 0;
    sys(SYS_THR_WAKE, (int)limit_ids[0], 0, 0, 0, 0);
    join(&limit_done[0]);
}

/* ---- bind ---- */

static volatile long bind_done;
static volatile int bind_cpus_seen;

static void bound(void *arg)
{
    int cpu = (int)(long)arg;
    int all = 1;
    for (int i = 0; i < 20; i++) {
        if (sys(PROBE_CALL, PROBE_CPU, 0, 0, 0, 0) != cpu)
            all = 0;
        sys(SYS_YIELD, 0, 0, 0, 0, 0);
    }
    bind_cpus_seen = all;
    thread_end(&bind_done);
}

static void bind(int cpu)
{
    report("thr_new on CPU %d: %d\n", cpu,
           start(bound, (void *)(long)cpu, stacks[0], STACK_SIZE, 0, 0, THR_BIND_CPU, cpu));
    join(&bind_done);
    report("always there: %s\n", yes(bind_cpus_seen));
}

/* ---- single and exit ---- */

#define SPINNERS 3
#define SLEEPERS 3

static volatile int stop_spinning;
static volatile unsigned spins[SPINNERS];
static volatile long spin_done[SPINNERS], sleep_done[SLEEPERS];
static long sleeper_ids[SLEEPERS];
static volatile int sleepers_ready;

static void spinner(void *arg)
{
    int i = (int)(long)arg;
    while (!stop_spinning)
        spins[i]++;
    thread_end(&spin_done[i]);
}

static void light_sleeper(void *arg)
{
    int i = (int)(long)arg;
    __atomic_add_fetch(&sleepers_ready, 1, __ATOMIC_SEQ_CST);
    while (sys(SYS_THR_SUSPEND, 0, 0, 0, 0, 0) != 0)
        ;
    thread_end(&sleep_done[i]);
}

static void crew(void)
{
    for (int i = 0; i < SPINNERS; i++)
        start(spinner, (void *)(long)i, stacks[i], STACK_SIZE, 0, 0, THR_BIND_CPU, i + 1);
    for (int i = 0; i < SLEEPERS; i++)
        start(light_sleeper, (void *)(long)i, stacks[SPINNERS + i], STACK_SIZE, &sleeper_ids[i],
              0, 0, 0);
    /* Every spinner under way, every sleeper asleep. */
    for (int i = 0; i < SPINNERS; i++)
        while (spins[i] == 0)
            sys(SYS_YIELD, 0, 0, 0, 0, 0);
    for (int i = 0; i < SLEEPERS; i++)
        while (sys(PROBE_CALL, PROBE_ASLEEP, (int)sleeper_ids[i], 0, 0, 0) != 1)
            sys(SYS_YIELD, 0, 0, 0, 0, 0);
}

static void single(int mode)
{
    crew();
    int r = sys(PROBE_CALL, PROBE_SINGLE, mode, 0, 0, 0);
    report("single-threading in mode %d: threads %d, quiet as asked %d, answer %d\n", mode,
           (r >> 16) & 0xff, (r >> 8) & 0xff, r & 0xff);
    if (mode == 1) {
        report("thr_kill(-1, 0) after: %d\n", sys(SYS_THR_KILL, -1, 0, 0, 0, 0));
        return;
    }
    /* The others go on: the spinners spin again, the sleepers take their wake-ups. */
    unsigned before[SPINNERS];
    for (int i = 0; i < SPINNERS; i++)
        before[i] = spins[i];
    for (int i = 0; i < SPINNERS; i++)
        while (spins[i] == before[i])
            sys(SYS_YIELD, 0, 0, 0, 0, 0);
    stop_spinning = 1;
    for (int i = 0; i < SLEEPERS; i++)
        sys(SYS_THR_WAKE, (int)sleeper_ids[i], 0, 0, 0, 0);
    for (int i = 0; i < SPINNERS; i++)
        join(&spin_done[i]);
    for (int i = 0; i < SLEEPERS; i++)
        join(&sleep_done[i]);
    report("all ended after\n");
}

static void exiter(void *arg)
{
    (void)arg;
    exit(3);
}

static void exit_with_threads(int from_thread)
{
    if (from_thread == 2) {
        start(exiter, 0, stacks[7], STACK_SIZE, 0, 0, THR_SYSTEM_SCOPE, 0);
        for (;;)
            sys(SYS_THR_EXIT, 0, 0, 0, 0, 0);
    }
    crew();
    if (from_thread)
        start(exiter, 0, stacks[7], STACK_SIZE, 0, 0, 0, 0);
    else
        exit(3);
    for (;;)
        sys(SYS_THR_SUSPEND, 0, 0, 0, 0, 0);
}

static void faulter(void *arg)
{
    (void)arg;
    *(volatile int *)0 = 1;
}

static void fault_with_threads(int from_thread)
{
    crew();
    if (from_thread)
        start(faulter, 0, stacks[7], STACK_SIZE, 0, 0, 0, 0);
    else
        faulter(0);
    for (;;)
        sys(SYS_THR_SUSPEND, 0, 0, 0, 0, 0);
}

int main(int argc, char **argv)
{
    const char *what = argc > 1 ? argv[1] : "";
    int n = argc > 2 ? (int)decimal(argv[2]) : 0;

    if (strcmp(what, "calls") == 0)
        calls();
    else if (strcmp(what, "pair") == 0)
        pair();
    else if (strcmp(what, "limit") == 0)
        limit(n);
    else if (strcmp(what, "bind") == 0)
        bind(n);
    else if (strcmp(what, "single") == 0)
        single(n);
    else if (strcmp(what, "exit") == 0)
        exit_with_threads(n);
    else if (strcmp(what, "fault") == 0)
        fault_with_threads(n);
    else {
        report("unknown\n");
        return 2;
    }
    return 0;
}
