/*
 * User mutexes between threads of one process, by the first argument:
 *
 *   errors       the refusals and immediate answers of the calls, one thread
 *   sleepers N   N threads (1 or 2) sleep on a lock the main thread holds and takes back from
 *                the kernel; each owner tells whether the word it got was still contested
 *   handon N     a waiter (A) times out just as a wake-up takes it off the queue; with N = 2 a
 *                second waiter (B) queued before it must get the wake-up instead
 *   threads C    a second thread (bound to CPU C, or unbound for -1) with its own stack, TLS
 *                word and id, and the two threads taking turns through wait and wake
 *   rfork        a second process sharing this one's memory (rfork) waits on a word of that
 *                memory; a wake-up from this process does not reach it, as words of memory not
 *                shared by mapping are each process's own, so its wait times out
 *
 * The sleepers and handon cases ask the test's call (PROBE_CALL) how many threads are queued on
 * a word, and to make a queued waiter time out while it is woken.
 */
#include <string.h>
#include <sys/thr.h>
#include <sys/umtx.h>
#include <time.h>

#include "../common/report.h"
#include "../common/sys.h"

unsigned cas(volatile unsigned *word, unsigned old, unsigned new_value);
unsigned stack_pointer(void);
int rfork_on_stack(int flags, void *stack_top, void (*fn)(void *), void *arg);

#define SYS_THR_EXIT 431
#define SYS_THR_SELF 432
#define SYS_UMTX_LOCK 434
#define SYS_UMTX_UNLOCK 435
#define SYS_UMTX_OP 454
#define SYS_THR_NEW 455
#define SYS_YIELD 321
#define SYS_WAIT4 7
#define RFPROC_ 0x10
#define RFMEM_ 0x20

#define PROBE_CALL 212
#define PROBE_COUNT 1
#define PROBE_TIME_OUT_WOKEN 2

#define EBUSY_ 16

#define STACK_SIZE 8192
#define TURNS 100

static char stacks[3][STACK_SIZE] __attribute__((aligned(8)));

static int a(const volatile void *p)
{
    return (int)(unsigned long)p;
}

static int umtx_op(volatile unsigned *word, int op, unsigned id, const struct timespec *timeout)
{
    return sys(SYS_UMTX_OP, a(word), op, (int)id, 0, a(timeout));
}

static unsigned self(void)
{
    long id = 0;
    sys(SYS_THR_SELF, a(&id), 0, 0, 0, 0);
    return (unsigned)id;
}

static void thread_end(volatile long *done)
{
    sys(SYS_THR_EXIT, a(done), 0, 0, 0, 0);
}

/* Waits until the thread that ends with done has ended. */
static void join(volatile long *done)
{
    while (*done == 0)
        umtx_op((volatile unsigned *)done, UMTX_OP_WAIT, 0, 0);
}

static int start(int n, void (*fn)(void *), void *arg, long *child_id, int flags, int cpu)
{
    struct thr_param param;
    memset(&param, 0, sizeof(param));
    param.start_func = fn;
    param.arg = arg;
    param.stack_base = stacks[n];
    param.stack_size = STACK_SIZE;
    param.tls_base = (char *)0x7e570000 + n;
    param.child_tid = child_id;
    param.flags = flags;
    param.cpu = cpu;
    return sys(SYS_THR_NEW, a(&param), (int)sizeof(param), 0, 0, 0);
}

static void wait_queued(volatile unsigned *word, int n)
{
    while (sys(PROBE_CALL, PROBE_COUNT, a(word), 0, 0, 0) < n)
        sys(SYS_YIELD, 0, 0, 0, 0, 0);
}

/* ---- errors ---- */

static void errors(void)
{
    static volatile unsigned word;
    static const struct timespec too_long = {0, 1000000000};
    static const struct timespec negative = {0, -1};
    static const struct timespec short_wait = {0, 20000000};
    unsigned me = self();

    word = me;
    report("unlock uncontested: %d\n", umtx_op(&word, UMTX_OP_UNLOCK, me, 0));
    report("_umtx_unlock uncontested: %d\n", sys(SYS_UMTX_UNLOCK, a(&word), 0, 0, 0, 0));
    word = (me + 1) | UMTX_CONTESTED;
    report("unlock another's: %d\n", umtx_op(&word, UMTX_OP_UNLOCK, me, 0));
    report("_umtx_unlock another's: %d\n", sys(SYS_UMTX_UNLOCK, a(&word), 0, 0, 0, 0));
    word = 5;
    report("wait on a changed word: %d\n", umtx_op(&word, UMTX_OP_WAIT, 6, 0));
    report("wait 1000000000 ns: %d\n", umtx_op(&word, UMTX_OP_WAIT, 5, &too_long));
    report("lock 1000000000 ns: %d\n", umtx_op(&word, UMTX_OP_LOCK, me, &too_long));
    report("wait -1 ns: %d\n", umtx_op(&word, UMTX_OP_WAIT, 5, &negative));
    report("time-out unreadable: %d\n",
           umtx_op(&word, UMTX_OP_WAIT, 5, (const struct timespec *)0x10));
    report("wait at an unmapped word: %d\n",
           umtx_op((volatile unsigned *)0x10, UMTX_OP_WAIT, 0, 0));
    report("operation 5: %d\n", umtx_op(&word, 5, 0, 0));
    report("wake with none waiting: %d\n", umtx_op(&word, UMTX_OP_WAKE, 1, 0));
    report("wait times out: %d\n", umtx_op(&word, UMTX_OP_WAIT, 5, &short_wait));
    word = me + 1;
    report("lock times out: %d\n", umtx_op(&word, UMTX_OP_LOCK, me, &short_wait));
    report("word after: %x\n", word - (me + 1));
    word = 0;
    report("lock a free word: %d\n", umtx_op(&word, UMTX_OP_LOCK, me, 0));
    report("owner: %s\n", yes(word == me));
}

/* ---- sleepers ---- */

static volatile unsigned lock_word;
static volatile long sleeper_done[2];
static int lock_result[2];
static unsigned seen[2];
static unsigned owners;

static void sleeper(void *arg)
{
    int i = (int)(long)arg;
    unsigned me = self();
    int r = sys(SYS_UMTX_LOCK, a(&lock_word), 0, 0, 0, 0);
    unsigned k = owners++;
    lock_result[k] = r;
    seen[k] = lock_word ^ me;
    /* Uncontested: release in user space; contested: through the kernel. */
    if (cas(&lock_word, me, 0) != me)
        lock_result[k] |= sys(SYS_UMTX_UNLOCK, a(&lock_word), 0, 0, 0, 0) << 8;
    thread_end(&sleeper_done[i]);
}

static void sleepers(int n)
{
    unsigned me = self();
    lock_word = me;
    for (int i = 0; i < n; i++)
        if (start(i, sleeper, (void *)(long)i, 0, 0, 0) != 0)
            report("thr_new failed\n");
    wait_queued(&lock_word, n);
    report("unlock: %d\n", umtx_op(&lock_word, UMTX_OP_UNLOCK, me, 0));
    for (int i = 0; i < n; i++)
        join(&sleeper_done[i]);
    for (int k = 0; k < n; k++)
        report("owner %d: lock %d, word %x\n", k, lock_result[k], seen[k]);
    report("word at the end: %x\n", lock_word);
}

/* ---- handon ---- */

static volatile unsigned wait_word;
static volatile long waiter_done[2];
static int wait_result[2];

static void waiter(void *arg)
{
    static const struct timespec long_wait = {30, 0};
    int i = (int)(long)arg;
    wait_result[i] = umtx_op(&wait_word, UMTX_OP_WAIT, 0, &long_wait);
    thread_end(&waiter_done[i]);
}

static void handon(int n)
{
    long a_id = 0;
    /* B (index 1) queues first; A (index 0) queues last and so is found first. */
    if (n == 2) {
        start(1, waiter, (void *)1L, 0, 0, 0);
        wait_queued(&wait_word, 1);
    }
    start(0, waiter, (void *)0L, &a_id, 0, 0);
    wait_queued(&wait_word, n);
    int r;
    while ((r = sys(PROBE_CALL, PROBE_TIME_OUT_WOKEN, a(&wait_word), (int)a_id, 0, 0)) ==
           -EBUSY_)
        sys(SYS_YIELD, 0, 0, 0, 0, 0);
    report("probe: %d\n", r);
    join(&waiter_done[0]);
    report("A: %d\n", wait_result[0]);
    if (n == 2) {
        join(&waiter_done[1]);
        report("B: %d\n", wait_result[1]);
    }
}

/* ---- threads ---- */

static volatile unsigned turn;
static volatile long child_done;
static long child_id_seen_by_child, child_self;
static unsigned child_tls, child_sp, child_arg;

static void take_turns(unsigned first)
{
    for (unsigned i = 0; i < TURNS; i++) {
        unsigned mine = 2 * i + first, t;
        while ((t = turn) != mine)
            umtx_op(&turn, UMTX_OP_WAIT, t, 0);
        turn = mine + 1;
        umtx_op(&turn, UMTX_OP_WAKE, 1, 0);
    }
}

static long child_id_store;

static void child(void *arg)
{
    child_arg = (unsigned)(long)arg;
    child_tls = tls();
    child_sp = stack_pointer();
    child_id_seen_by_child = child_id_store;
    child_self = (long)self();
    take_turns(1);
    thread_end(&child_done);
}

static void threads(int cpu)
{
    struct thr_param param;
    long parent_id = 0;
    unsigned before = tls();

    memset(&param, 0, sizeof(param));
    report("thr_new of 55 bytes: %d\n", sys(SYS_THR_NEW, a(&param), 55, 0, 0, 0));
    param.start_func = child;
    param.stack_base = stacks[2];
    param.stack_size = STACK_SIZE;
    param.child_tid = (long *)0x10;
    report("thr_new, id not storable: %d\n", sys(SYS_THR_NEW, a(&param), 56, 0, 0, 0));
    param.child_tid = 0;
    param.flags = THR_BIND_CPU;
    param.cpu = 99;
    report("thr_new on CPU 99: %d\n", sys(SYS_THR_NEW, a(&param), 56, 0, 0, 0));

    param.arg = (void *)0x1234;
    param.tls_base = (char *)0x5e1f0000;
    param.child_tid = &child_id_store;
    param.parent_tid = &parent_id;
    param.flags = cpu >= 0 ? THR_BIND_CPU : 0;
    param.cpu = cpu >= 0 ? cpu : 0;
    report("thr_new: %d\n", sys(SYS_THR_NEW, a(&param), 56, 0, 0, 0));
    take_turns(0);
    join(&child_done);
    report("turns: %d\n", (int)turn);
    report("child arg %x tls %x\n", child_arg, child_tls);
    report("child stack inside its own: %s\n",
           yes(child_sp >= (unsigned)(long)stacks[2] &&
               child_sp < (unsigned)(long)stacks[2] + STACK_SIZE));
    report("ids: child's own %s, parent's copy %s, differs from the parent's %s\n",
           yes(child_self == child_id_seen_by_child), yes(parent_id == child_self),
           yes(child_self != (long)self()));
    report("parent tls kept: %s\n", yes(tls() == before));
    report("last thread's thr_exit: %d\n", sys(SYS_THR_EXIT, 0, 0, 0, 0, 0));
}

/* ---- processes sharing memory ---- */

static volatile unsigned shared_word;
static volatile unsigned child_waiting;
static volatile int child_wait_result = 1;

static void forked_child(void *arg)
{
    static const struct timespec half_second = {0, 500000000};

    (void)arg;
    child_waiting = 1;
    child_wait_result = umtx_op(&shared_word, UMTX_OP_WAIT, 0, &half_second);
}

static void shared_memory_processes(void)
{
    static const struct timespec tenth = {0, 100000000};
    int pid = rfork_on_stack(RFPROC_ | RFMEM_, stacks[2] + STACK_SIZE, forked_child, 0);
    int status = -1;

    report("rfork: %s\n", yes(pid > 0));
    if (pid <= 0)
        return;
    while (!child_waiting)
        sys(SYS_YIELD, 0, 0, 0, 0, 0);
    nanosleep(&tenth, 0);
    report("wake: %d\n", umtx_op(&shared_word, UMTX_OP_WAKE, 1, 0));
    report("wait4: %s\n", yes(sys(SYS_WAIT4, pid, a(&status), 0, 0, 0) == pid));
    report("status %x, the child's wait: %d\n", status, child_wait_result);
}

int main(int argc, char **argv)
{
    const char *what = argc > 1 ? argv[1] : "";
    int n = argc > 2 ? (int)decimal(argv[2]) : 0;

    if (strcmp(what, "errors") == 0)
        errors();
    else if (strcmp(what, "sleepers") == 0)
        sleepers(n);
    else if (strcmp(what, "handon") == 0)
        handon(n);
    else if (strcmp(what, "threads") == 0)
        threads(n);
    else if (strcmp(what, "rfork") == 0)
        shared_memory_processes();
    else {
        report("unknown\n");
        return 2;
    }
    return 0;
}
