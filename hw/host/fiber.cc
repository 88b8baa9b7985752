// Fibers on host stacks with a guard page, switched with Boost.Context, announced to the
// address sanitizer; and the guard-page fault, the one host signal the machine handles.
#include <asm/prctl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "hw/console.h"
#include "hw/cp0.h"
#include "hw/fiber.h"
#include "hw/host/machine_state.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HW_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define HW_ASAN 1
#endif

#if HW_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace ctx = boost::context::detail;

namespace hw {

namespace {

#if HW_ASAN
constexpr size_t STACK_SIZE = 256 * 1024;
#else
constexpr size_t STACK_SIZE = 128 * 1024;
#endif

size_t page_size()
{
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Every fiber of the machine, so that teardown releases the ones no CPU runs.
std::mutex registry_lock;
std::set<fiber *> &registry()
{
    static std::set<fiber *> fibers;
    return fibers;
}

void asan_start_switch(fiber *from, fiber *to, bool from_ends)
{
#if HW_ASAN
    __sanitizer_start_switch_fiber(from_ends ? nullptr : &from->asan_fake_stack, to->stack_lo,
                                   to->stack_size);
#else
    (void)from;
    (void)to;
    (void)from_ends;
#endif
}

void asan_finish_switch(fiber *self)
{
#if HW_ASAN
    __sanitizer_finish_switch_fiber(self->asan_fake_stack, nullptr, nullptr);
#else
    (void)self;
#endif
}

// Landing after a jump: record the context of the fiber we came from; returns that fiber.
fiber *landed(ctx::transfer_t t)
{
    fiber *self = this_cpu()->current;
    asan_finish_switch(self);
    auto *prev = static_cast<fiber *>(t.data);
    prev->ctx = t.fctx;
    prev->resumable.store(true, std::memory_order_release);
    return prev;
}

// Switches from the running fiber to `to`; returns, once resumed, the fiber that resumed us.
fiber *jump(fiber *from, fiber *to, bool from_ends)
{
    // Claim `to`; another CPU may still be saving its context.
    while (!to->resumable.exchange(false, std::memory_order_acq_rel)) {
        sched_yield();
    }
    this_cpu()->current = to;
    asan_start_switch(from, to, from_ends);
    ctx::transfer_t t = ctx::jump_fcontext(to->ctx, from);
    return landed(t);
}

[[noreturn]] void end_fiber()
{
    cpu_state *c = this_cpu();
    fiber *self = c->current;
    self->finished = true;
    jump(self, &c->host, true);
    machine_panic("fiber: an ended fiber was resumed");
}

void trampoline(ctx::transfer_t t)
{
    landed(t);
    fiber *self = this_cpu()->current;
    self->fn(self->arg);
    end_fiber();
}

void release(fiber *f)
{
    {
        std::lock_guard<std::mutex> g(registry_lock);
        registry().erase(f);
    }
#if HW_ASAN
    // The stack may hold poisoned frames of the fiber; the memory must be clean for its next user.
    __asan_unpoison_memory_region(f->stack_lo, f->stack_size);
#endif
    munmap(f->map_base, f->map_size);
    delete f;
}

} // namespace

fiber *fiber_create(fiber_fn fn, void *arg, const char *name)
{
    size_t guard = page_size();
    size_t map_size = STACK_SIZE + guard;
    void *base = mmap(nullptr, map_size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) {
        return nullptr;
    }
    if (mprotect(base, guard, PROT_NONE) != 0) {
        munmap(base, map_size);
        return nullptr;
    }
    auto *f = new (std::nothrow) fiber;
    if (f == nullptr) {
        munmap(base, map_size);
        return nullptr;
    }
    f->map_base = base;
    f->map_size = map_size;
    f->stack_lo = static_cast<char *>(base) + guard;
    f->stack_size = STACK_SIZE;
    f->fn = fn;
    f->arg = arg;
    f->name = name != nullptr ? name : "";
    f->ctx =
        ctx::make_fcontext(static_cast<char *>(f->stack_lo) + STACK_SIZE, STACK_SIZE, trampoline);
    f->resumable.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> g(registry_lock);
    registry().insert(f);
    return f;
}

void fiber_switch(fiber *to)
{
    cpu_state *c = this_cpu();
    fiber *self = c->current;
    if (to == self) {
        return;
    }
    if (to->host || to->finished) {
        machine_panic("fiber: switch to a fiber that cannot run");
    }
    jump(self, to, false);
}

fiber *fiber_self()
{
    return this_cpu()->current;
}

void fiber_destroy(fiber *f)
{
    if (f == nullptr) {
        return;
    }
    if (f->host || f == this_cpu()->current) {
        machine_panic("fiber: destroying a running fiber");
    }
    // Wait until its last switch away has completed.
    while (!f->resumable.load(std::memory_order_acquire)) {
        sched_yield();
    }
    release(f);
}

const char *fiber_name(const fiber *f)
{
    return f->name;
}

size_t fiber_stack_size()
{
    return STACK_SIZE;
}

void fiber_abandon()
{
    end_fiber();
}

void fiber_init_host(cpu_state &c)
{
    c.host.host = true;
    c.host.name = "cpu";
    c.current = &c.host;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void *lo = nullptr;
        size_t size = 0;
        pthread_attr_getstack(&attr, &lo, &size);
        c.host.stack_lo = lo;
        c.host.stack_size = size;
        pthread_attr_destroy(&attr);
    }
}

bool fiber_run_from_host(cpu_state &c, fiber *f)
{
    // Only an ending fiber jumps back here: it is released here.
    fiber *ended = jump(&c.host, f, false);
    if (!ended->finished) {
        machine_panic("fiber: a CPU's own context was resumed by a running fiber");
    }
    bool body;
    {
        std::lock_guard<std::mutex> g(the_machine->lock);
        body = ended == the_machine->body;
        if (body) {
            the_machine->body = nullptr;
        }
    }
    release(ended);
    return body;
}

void fiber_release_all()
{
    std::set<fiber *> left;
    {
        std::lock_guard<std::mutex> g(registry_lock);
        left.swap(registry());
    }
    for (fiber *f : left) {
#if HW_ASAN
        __asan_unpoison_memory_region(f->stack_lo, f->stack_size);
#endif
        munmap(f->map_base, f->map_size);
        delete f;
    }
}

// The guard-page fault.

namespace {

constexpr size_t ALT_STACK_SIZE = 64 * 1024;
struct sigaction previous_segv;
bool guard_installed = false;

void put(const char *s)
{
    (void)!write(STDERR_FILENO, s, std::strlen(s));
}

void put_hex(uint64_t v)
{
    char buf[19];
    buf[0] = '0';
    buf[1] = 'x';
    for (int i = 0; i < 16; i++) {
        buf[2 + i] = "0123456789abcdef"[(v >> (60 - 4 * i)) & 0xf];
    }
    buf[18] = '\0';
    put(buf);
}

void on_segv(int sig, siginfo_t *info, void *uc)
{
    cpu_state *c = nullptr;
    unsigned long base = 0;
    if (the_machine != nullptr && syscall(SYS_arch_prctl, ARCH_GET_GS, &base) == 0 && base != 0) {
        c = this_cpu();
    }
    fiber *f = c != nullptr ? c->current : nullptr;
    auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
    if (f != nullptr && !f->host && addr >= reinterpret_cast<uintptr_t>(f->map_base) &&
        addr < reinterpret_cast<uintptr_t>(f->stack_lo)) {
        auto *ctx = static_cast<ucontext_t *>(uc);
        put("ktlbmiss: PC ");
        put_hex(static_cast<uint64_t>(ctx->uc_mcontext.gregs[REG_RIP]));
        put(" RA 0x0000000000000000 ADR ");
        put_hex(addr);
        put("\nSR ");
        put_hex(c->cp0.status);
        put(" CR ");
        put_hex(cp0_cause(*c));
        put(" SP ");
        put_hex(static_cast<uint64_t>(ctx->uc_mcontext.gregs[REG_RSP]));
        put(" boundary ");
        put_hex(reinterpret_cast<uintptr_t>(f->stack_lo));
        put("\n");
        machine_panic("kernel stack overflow");
    }
    // Not ours: hand the fault to whoever handled it before.
    if ((previous_segv.sa_flags & SA_SIGINFO) != 0 && previous_segv.sa_sigaction != nullptr) {
        previous_segv.sa_sigaction(sig, info, uc);
        return;
    }
    if (previous_segv.sa_handler != SIG_DFL && previous_segv.sa_handler != SIG_IGN &&
        previous_segv.sa_handler != nullptr) {
        previous_segv.sa_handler(sig);
        return;
    }
    signal(SIGSEGV, SIG_DFL); // the faulting access repeats and ends the program
}

} // namespace

void guard_install_process()
{
    if (guard_installed) {
        return;
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = on_segv;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGSEGV, &sa, &previous_segv) != 0) {
        machine_panic("machine: cannot install the stack-guard handler");
    }
    guard_installed = true;
}

void guard_install_thread(cpu_state &c)
{
    void *alt_stack_mem =
        mmap(nullptr, ALT_STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (alt_stack_mem == MAP_FAILED) {
        machine_panic("machine: no memory for the signal stack");
    }
    stack_t ss;
    ss.ss_sp = alt_stack_mem;
    ss.ss_size = ALT_STACK_SIZE;
    ss.ss_flags = 0;
    if (sigaltstack(&ss, nullptr) != 0) {
        machine_panic("machine: cannot set the signal stack");
    }
    c.alt_stack = alt_stack_mem;
}

void guard_remove_thread(cpu_state &c)
{
    stack_t ss;
    std::memset(&ss, 0, sizeof(ss));
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    munmap(c.alt_stack, ALT_STACK_SIZE);
    c.alt_stack = nullptr;
}

} // namespace hw
