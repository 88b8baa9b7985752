/*
 * Stops, continues and where process signals go, one case per run, named by the first argument.
 * Only the first process writes: a child tells it what it saw by the signal it sends back
 * (CODE_BASE plus a code), which the parent reports.
 *
 *   blocked      both threads block SIGUSR1 when it is sent: it waits on the process until the
 *                second thread unblocks it, and that thread's handler takes it
 *   orphan       a child alone in a new session (an orphaned group) sends itself SIGTSTP, first
 *                with the default action (dropped: it goes on), then with a handler
 *   cont H       a child stops itself with SIGSTOP; the parent, told by SIGCHLD, continues it
 *                with SIGCONT, which the child catches when H is 1 and leaves to the default
 *                action when H is 0
 *   vfork        a vfork child sends itself SIGSTOP while its parent waits for it: it does not
 *                stop, and ends
 *   wait         what wait4 reports of a child that stops itself, then, continued, is stopped
 *                by its parent and is killed while stopped
 *   die SIG      sends itself signal SIG (default action)
 *   null         stores to address 0
 */
#include <signal.h>
#include <string.h>
#include <sys/thr.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "../common/report.h"
#include "../common/sys.h"

#define SYS_THR_SELF 432
#define SYS_THR_EXIT 431
#define SYS_THR_NEW 455

/* A child's answers: CODE_BASE + code (signals 40 to 47 have no other meaning here). */
#define CODE_BASE 40

static int same(const char *a, const char *b)
{
    return strcmp(a, b) == 0;
}

static int a(const volatile void *p)
{
    return (int)(unsigned long)p;
}

static sigset_t only(int sig)
{
    sigset_t s;
    memset(&s, 0, sizeof(s));
    s.__bits[(sig - 1) / 32] = 1u << ((sig - 1) % 32);
    return s;
}

static int member(const sigset_t *s, int sig)
{
    return (s->__bits[(sig - 1) / 32] >> ((sig - 1) % 32)) & 1;
}

static int catch_with(int sig, void (*fn)(int), int flags)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = fn;
    sa.sa_flags = flags;
    return sigaction(sig, &sa, 0);
}

/* Sleeps a millisecond at a time while *flag is 0 (a bound against a hang, not a timing). */
static int wait_for(volatile int *flag)
{
    struct timespec ts = {0, 1000000};
    for (int i = 0; i < 20000 && *flag == 0; i++)
        nanosleep(&ts, 0);
    return *flag;
}

/* ---- the parent's record of what came back ---- */

static volatile int chld_seen, answer;

static void on_chld(int sig)
{
    (void)sig;
    chld_seen++;
}

static void on_answer(int sig)
{
    answer = sig - CODE_BASE + 1; /* 0 stays "none yet" */
}

static void expect_answers(void)
{
    for (int sig = CODE_BASE; sig < CODE_BASE + 8; sig++)
        catch_with(sig, on_answer, 0);
}

/* The code a child sent, -1 when none came. */
static int child_answer(void)
{
    return wait_for(&answer) ? answer - 1 : -1;
}

static void tell_parent(int code)
{
    kill(getppid(), CODE_BASE + code);
}

/* ---- blocked ---- */

static volatile long handler_thread;
static volatile int go, second_done;

static long self(void)
{
    long id = 0;
    sys(SYS_THR_SELF, a(&id), 0, 0, 0, 0);
    return id;
}

static void on_usr1(int sig)
{
    (void)sig;
    handler_thread = self();
}

static void second(void *arg)
{
    (void)arg;
    wait_for(&go);
    sigset_t s = only(SIGUSR1);
    sigprocmask(SIG_UNBLOCK, &s, 0);
    second_done = 1;
    sys(SYS_THR_EXIT, 0, 0, 0, 0, 0);
}

static char stack[8192] __attribute__((aligned(8)));

static void blocked(void)
{
    catch_with(SIGUSR1, on_usr1, 0);
    sigset_t s = only(SIGUSR1);
    sigprocmask(SIG_BLOCK, &s, 0); /* the new thread starts with this mask too */
    long second_id = 0;
    struct thr_param param;
    memset(&param, 0, sizeof(param));
    param.start_func = second;
    param.stack_base = stack;
    param.stack_size = sizeof(stack);
    param.tls_base = (char *)0x7e570000;
    param.child_tid = &second_id;
    report("thr_new: %d\n", sys(SYS_THR_NEW, a(&param), (int)sizeof(param), 0, 0, 0));
    kill(getpid(), SIGUSR1);
    sigset_t pending;
    sigpending(&pending);
    report("pending while every thread blocks it: %s\n", yes(member(&pending, SIGUSR1)));
    report("handled before the unblocking: %s\n", yes(handler_thread != 0));
    go = 1;
    wait_for(&second_done);
    wait_for((volatile int *)&handler_thread);
    report("handled by the thread that unblocked it: %s\n",
           yes(handler_thread != 0 && handler_thread == second_id));
    sigpending(&pending);
    report("pending afterwards: %s\n", yes(member(&pending, SIGUSR1)));
}

/* ---- orphan ---- */

static volatile int tstp_caught;

static void on_tstp(int sig)
{
    (void)sig;
    tstp_caught = 1;
}

static void orphan(void)
{
    expect_answers();
    int pid = fork();
    if (pid == 0) {
        if (setsid() < 0)
            tell_parent(7);
        kill(getpid(), SIGTSTP);
        int code = 1; /* went on after the default action */
        catch_with(SIGTSTP, on_tstp, 0);
        kill(getpid(), SIGTSTP);
        if (tstp_caught)
            code |= 2;
        tell_parent(code);
        _exit(0);
    }
    int code = child_answer();
    report("orphaned child: went on after SIGTSTP: %s, handler ran: %s\n", yes(code >= 0 && (code & 1)),
           yes(code >= 0 && (code & 2)));
}

/* ---- cont ---- */

static volatile int cont_caught;

static void on_cont(int sig)
{
    (void)sig;
    cont_caught++;
}

static void cont(int with_handler)
{
    expect_answers();
    catch_with(SIGCHLD, on_chld, 0);
    int pid = fork();
    if (pid == 0) {
        if (with_handler)
            catch_with(SIGCONT, on_cont, 0);
        kill(getpid(), SIGSTOP);
        sigset_t pending;
        sigpending(&pending);
        int code = (cont_caught == 1 ? 1 : 0) | (member(&pending, SIGCONT) ? 2 : 0) |
                   (member(&pending, SIGSTOP) ? 4 : 0);
        tell_parent(code);
        _exit(0);
    }
    report("SIGCHLD for the stop: %s\n", yes(wait_for(&chld_seen)));
    report("answer before SIGCONT: %s\n", yes(answer != 0));
    kill(pid, SIGCONT);
    int code = child_answer();
    report("continued: %s, handler ran once: %s, SIGCONT pending: %s, SIGSTOP pending: %s\n",
           yes(code >= 0), yes(code >= 0 && (code & 1)), yes(code >= 0 && (code & 2)),
           yes(code >= 0 && (code & 4)));
}

/* ---- vfork ---- */

static volatile int past_stop;

static void vfork_stop(void)
{
    int pid = vfork();
    if (pid == 0) {
        kill(getpid(), SIGSTOP);
        past_stop = 1;
        _exit(0);
    }
    report("vfork child went on past its stop: %s\n", yes(pid > 0 && past_stop));
}

/* ---- wait ---- */

static void wait_stops(void)
{
    int pid = fork();
    if (pid == 0) {
        kill(getpid(), SIGSTOP);
        struct timespec ts = {0, 1000000};
        for (;;)
            nanosleep(&ts, 0);
    }
    int st = -1;
    int r = wait4(pid, &st, WUNTRACED, 0);
    report("stopped itself: %s, status 0x%x\n", yes(r == pid), st);
    report("reported again: %d\n", wait4(pid, &st, WUNTRACED | WNOHANG, 0));
    kill(pid, SIGCONT);
    kill(pid, SIGSTOP);
    st = -1;
    r = wait4(pid, &st, WUNTRACED, 0);
    report("stopped by its parent: %s, status 0x%x\n", yes(r == pid), st);
    kill(pid, SIGKILL);
    st = -1;
    r = wait4(pid, &st, 0, 0);
    report("killed while stopped: %s, status 0x%x\n", yes(r == pid), st);
}

int main(int argc, char **argv)
{
    if (argc >= 2 && same(argv[1], "blocked")) {
        blocked();
    } else if (argc >= 2 && same(argv[1], "orphan")) {
        orphan();
    } else if (argc >= 3 && same(argv[1], "cont")) {
        cont(same(argv[2], "1"));
    } else if (argc >= 2 && same(argv[1], "vfork")) {
        vfork_stop();
    } else if (argc >= 2 && same(argv[1], "wait")) {
        wait_stops();
    } else if (argc >= 3 && same(argv[1], "die")) {
        kill(getpid(), (int)decimal(argv[2]));
        report("still here\n");
    } else if (argc >= 2 && same(argv[1], "null")) {
        *(volatile int *)0 = 1;
        report("still here\n");
    } else {
        report("usage\n");
        return 2;
    }
    return 0;
}
