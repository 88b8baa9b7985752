/*
 * Signals delivered to handlers and returned from, one case per run, named by the arguments:
 *
 *   trap NAME catch   raises the trap NAME (below) with a handler (with signal information) for
 *                     its signal: prints what the handler got and goes on after the instruction
 *   trap NAME die     raises it without a handler: the signal ends the program
 *   noinfo            a bad-address load caught by a handler without signal information
 *   frame             a handler with signal information for a signal the program sends itself:
 *                     where the information and the context lie in the frame
 *   badmagic          the handler calls sigreturn twice with slot 0 of its context changed, then
 *                     returns normally
 *   mask              the handler's context asks for every signal blocked on return
 *   badstack WHERE    a caught break with the stack pointer where the frame cannot be written:
 *                     "unmapped" (nothing mapped) or "text" (in the program's read-only text)
 *   altstack          a handler on the alternate signal stack
 *   defaults          ignoring, blocking and the default action of a signal sent to itself
 *   reset             a handler installed to run once
 *
 * Traps: break, ill (a reserved instruction), segv (a load from an unmapped page), kseg0 (a load
 * from a kernel address), ovf (an overflowing add), teq (a trap instruction), rostore (a store to
 * the program's text).
 */
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "../common/report.h"

int main(int argc, char **argv);

static int same(const char *a, const char *b)
{
    return strcmp(a, b) == 0;
}

/* Where a caught trap resumes: the instruction after the faulting sequence. */
unsigned int resume_pc;

static volatile int got_sig, got_code, handled;
static volatile unsigned int got_addr;

static void with_info(int sig, siginfo_t *si, void *ctx)
{
    ucontext_t *uc = ctx;
    got_sig = si->si_signo;
    got_code = si->si_code;
    got_addr = (unsigned int)si->si_addr;
    if (sig != si->si_signo)
        report("handler: argument %d, information %d\n", sig, si->si_signo);
    uc->uc_mcontext.mc_pc = resume_pc;
    handled++;
}

static void without_info(int sig, int code, ucontext_t *uc, void *addr)
{
    got_sig = sig;
    got_code = code;
    got_addr = (unsigned int)addr;
    uc->uc_mcontext.mc_pc = resume_pc;
    handled++;
}

static int catch_with(int sig, void (*fn)(void), int flags)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = (void (*)(int))fn;
    sa.sa_flags = flags;
    return sigaction(sig, &sa, 0);
}

/* Each sequence records where to resume, then faults (never in a delay slot). */
#define FAULT(setup, insn)                                                                       \
    __asm__ volatile(".set push\n.set noreorder\n" setup "la $t0, 1f\n"                          \
                     "sw $t0, resume_pc\n" insn "\nnop\n1:\n.set pop\n"                          \
                     :                                                                           \
                     :                                                                           \
                     : "t0", "t1", "t2", "t3", "memory")

static int raise_trap(const char *name)
{
    if (same(name, "break"))
        FAULT("", "break 0");
    else if (same(name, "ill"))
        FAULT("", ".word 0xec000000");
    else if (same(name, "segv"))
        FAULT("li $t2, 0x10000000\n", "lw $t1, 4($t2)");
    else if (same(name, "kseg0"))
        FAULT("li $t2, 0x80000000\n", "lw $t1, 0($t2)");
    else if (same(name, "ovf"))
        FAULT("li $t2, 0x7fffffff\nli $t3, 1\n", "add $t1, $t2, $t3");
    else if (same(name, "teq"))
        FAULT("", "teq $zero, $zero");
    else if (same(name, "rostore"))
        FAULT("la $t2, main\n", "sw $zero, 0($t2)");
    else
        return -1;
    return 0;
}

static const int trap_signals[] = {SIGTRAP, SIGILL, SIGSEGV, SIGBUS, SIGFPE, SIGEMT};

static int trap_case(const char *name, const char *how)
{
    if (same(how, "catch")) {
        for (unsigned int i = 0; i < sizeof(trap_signals) / sizeof(trap_signals[0]); i++)
            catch_with(trap_signals[i], (void (*)(void))with_info, SA_SIGINFO);
    }
    if (raise_trap(name) != 0) {
        report("unknown trap %s\n", name);
        return 2;
    }
    report("%s: signal %d code %d addr %x handled %d\n", name, got_sig, got_code, got_addr,
           handled);
    return 0;
}

static int noinfo_case(void)
{
    catch_with(SIGSEGV, (void (*)(void))without_info, 0);
    FAULT("li $t2, 0x10000000\n", "lw $t1, 4($t2)");
    report("noinfo: signal %d code %d addr %x handled %d\n", got_sig, got_code, got_addr, handled);
    return 0;
}

static volatile unsigned int frame_info, frame_ctx, frame_magic, frame_len, frame_ra;
static volatile int frame_code;

static void frame_handler(int sig, siginfo_t *si, void *ctx)
{
    (void)sig;
    ucontext_t *uc = ctx;
    frame_info = (unsigned int)si;
    frame_ctx = (unsigned int)uc;
    frame_code = si->si_code;
    frame_magic = uc->uc_mcontext.mc_regs[0];
    frame_len = (unsigned int)uc->uc_mcontext.mc_len;
    frame_ra = (unsigned int)__builtin_return_address(0);
    handled++;
}

static int frame_case(void)
{
    catch_with(SIGUSR1, (void (*)(void))frame_handler, SA_SIGINFO);
    report_call("kill", kill(getpid(), SIGUSR1));
    /* The frame starts 16 bytes below the context. */
    report("handled %d info-frame %u ctx-frame %u code %d magic %x len %u ra %x\n", handled,
           frame_info - (frame_ctx - 16), frame_ctx - (frame_ctx - 16), frame_code, frame_magic,
           frame_len, frame_ra);
    return 0;
}

static void badmagic_handler(int sig, siginfo_t *si, void *ctx)
{
    (void)sig;
    (void)si;
    ucontext_t *uc = ctx;
    unsigned int magic = uc->uc_mcontext.mc_regs[0];
    uc->uc_mcontext.mc_regs[0] = magic + 1;
    report_call("sigreturn", sigreturn(uc));
    report_call("sigreturn", sigreturn(uc));
    uc->uc_mcontext.mc_regs[0] = magic;
    handled++;
}

static int badmagic_case(void)
{
    catch_with(SIGUSR1, (void (*)(void))badmagic_handler, SA_SIGINFO);
    kill(getpid(), SIGUSR1);
    report("back, handled %d\n", handled);
    return 0;
}

static void mask_handler(int sig, siginfo_t *si, void *ctx)
{
    (void)sig;
    (void)si;
    ucontext_t *uc = ctx;
    memset(&uc->uc_sigmask, 0xff, sizeof(uc->uc_sigmask));
    handled++;
}

static int mask_case(void)
{
    sigset_t now;
    catch_with(SIGUSR1, (void (*)(void))mask_handler, SA_SIGINFO);
    kill(getpid(), SIGUSR1);
    sigprocmask(SIG_BLOCK, 0, &now);
    report("handled %d mask %x %x %x %x\n", handled, now.__bits[0], now.__bits[1], now.__bits[2],
           now.__bits[3]);
    return 0;
}

static int badstack_case(const char *where)
{
    unsigned int sp;
    if (same(where, "unmapped"))
        sp = 0x10000000u;
    else if (same(where, "text"))
        sp = ((unsigned int)main & ~0xfffu) + 0x800;
    else
        return 2;
    catch_with(SIGTRAP, (void (*)(void))with_info, SA_SIGINFO);
    __asm__ volatile(".set push\n.set noreorder\nmove $sp, %0\nbreak 0\nnop\n.set pop\n"
                     :
                     : "r"(sp)
                     : "memory");
    report("survived\n");
    return 1;
}

static char altstack[8192];
static volatile unsigned int alt_local;
static volatile int alt_flags;

static void alt_handler(int sig)
{
    (void)sig;
    volatile int local = 0;
    stack_t now;
    alt_local = (unsigned int)&local;
    sigaltstack(0, &now);
    alt_flags = now.ss_flags;
    handled++;
}

static int altstack_case(void)
{
    stack_t ss = {altstack, sizeof(altstack), 0};
    stack_t small = {altstack, MINSIGSTKSZ - 1, 0};
    stack_t bad = {altstack, sizeof(altstack), SS_ONSTACK};
    stack_t old;
    report_call("too small", sigaltstack(&small, 0));
    report_call("bad flags", sigaltstack(&bad, 0));
    report_call("sigaltstack", sigaltstack(&ss, 0));
    catch_with(SIGUSR1, (void (*)(void))alt_handler, SA_ONSTACK);
    kill(getpid(), SIGUSR1);
    sigaltstack(0, &old);
    unsigned int base = (unsigned int)altstack;
    report("handled %d on the alternate stack %s, flags there %d, after %d\n", handled,
           yes(alt_local >= base && alt_local < base + sizeof(altstack)), alt_flags, old.ss_flags);
    return 0;
}

static void count_handler(int sig)
{
    (void)sig;
    handled++;
}

static int defaults_case(void)
{
    sigset_t set, pending;
    memset(&set, 0, sizeof(set));
    set.__bits[0] = 1u << (SIGUSR1 - 1);

    report_call("SIGKILL handler", catch_with(SIGKILL, (void (*)(void))count_handler, 0));
    report_call("SIGSTOP ignored", catch_with(SIGSTOP, (void (*)(void))SIG_IGN, 0));
    report_call("SIGKILL default", catch_with(SIGKILL, (void (*)(void))SIG_DFL, 0));
    report_call("signal 0", catch_with(0, (void (*)(void))count_handler, 0));
    report_call("signal 129", catch_with(129, (void (*)(void))count_handler, 0));
    report_call("kill 129", kill(getpid(), 129));
    report_call("kill 0", kill(getpid(), 0));
    report_call("bad how", sigprocmask(7, &set, 0));

    catch_with(SIGUSR1, (void (*)(void))SIG_IGN, 0);
    kill(getpid(), SIGUSR1);
    report("ignored: still here\n");

    catch_with(SIGUSR1, (void (*)(void))count_handler, 0);
    sigprocmask(SIG_BLOCK, &set, 0);
    kill(getpid(), SIGUSR1);
    sigpending(&pending);
    report("blocked: handled %d pending %x\n", handled, pending.__bits[0]);
    sigprocmask(SIG_UNBLOCK, &set, 0);
    sigpending(&pending);
    report("unblocked: handled %d pending %x\n", handled, pending.__bits[0]);

    catch_with(SIGUSR1, (void (*)(void))SIG_DFL, 0);
    kill(getpid(), SIGUSR1);
    report("survived\n");
    return 1;
}

static int reset_case(void)
{
    catch_with(SIGUSR2, (void (*)(void))count_handler, SA_RESETHAND);
    kill(getpid(), SIGUSR2);
    report("first: handled %d\n", handled);
    kill(getpid(), SIGUSR2);
    report("survived\n");
    return 1;
}

int main(int argc, char **argv)
{
    const char *what = argc > 1 ? argv[1] : "";

    if (same(what, "trap") && argc > 3)
        return trap_case(argv[2], argv[3]);
    if (same(what, "noinfo"))
        return noinfo_case();
    if (same(what, "frame"))
        return frame_case();
    if (same(what, "badmagic"))
        return badmagic_case();
    if (same(what, "mask"))
        return mask_case();
    if (same(what, "badstack") && argc > 2)
        return badstack_case(argv[2]);
    if (same(what, "altstack"))
        return altstack_case();
    if (same(what, "defaults"))
        return defaults_case();
    if (same(what, "reset"))
        return reset_case();
    report("unknown case %s\n", what);
    return 2;
}
