// Malloc red zones and the history of recent blocks.
#include "sys/vm/redzone.h"

#include <atomic>

#include "sys/sys/kernel.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/stack.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"

namespace torva {

constinit int32_t debug_redzone = 0;
TUNABLE_INT("debug.redzone", &debug_redzone);
constinit int32_t redzone_panic = 1;
TUNABLE_INT("vm.redzone.panic", &redzone_panic);
constinit uint32_t redzone_extra_mem = 0;
constinit mtx redzone_mem_history_lock = {};

SYSCTL_NODE(_vm, OID_AUTO, redzone, CTLFLAG_RW, nullptr, "RedZone data");
SYSCTL_INT(_vm_redzone, OID_AUTO, panic, CTLFLAG_RW, &redzone_panic, 0,
           "Panic when buffer corruption is detected");
SYSCTL_ULONG(_vm_redzone, OID_AUTO, extra_mem, CTLFLAG_RD, &redzone_extra_mem, 0,
             "Extra memory allocated by redzone");

namespace {

// Below the caller's data: the saved stack, then the requested size, then the lower guard.
constexpr unsigned long STACK_OFF = 96;
constexpr unsigned long SIZE_OFF = 20;
static_assert(STACK_OFF - SIZE_OFF == sizeof(stack));

struct history_entry {
    thread *td;
    void *addr;
};
constinit history_entry redzone_mem_history[REDZONE_HISTORY] = {};
constinit int redzone_mem_index = 0;

uint8_t *bytes(void *p)
{
    return static_cast<uint8_t *>(p);
}

void extra_mem_add(uint32_t v)
{
    std::atomic_ref<uint32_t>(redzone_extra_mem).fetch_add(v, std::memory_order_relaxed);
}

void extra_mem_sub(uint32_t v)
{
    std::atomic_ref<uint32_t>(redzone_extra_mem).fetch_sub(v, std::memory_order_relaxed);
}

uint32_t damaged(const uint8_t *p)
{
    uint32_t count = 0;
    for (unsigned long i = 0; i < REDZONE_FSIZE; i++) {
        if (p[i] != REDZONE_CHSUM_PATTERN) {
            count++;
        }
    }
    return count;
}

void report(const stack *saved)
{
    printf("Allocation backtrace:\n");
    stack_print(saved);
    stack st;
    stack_save(&st);
    printf("Free backtrace:\n");
    stack_print(&st);
    if (redzone_panic != 0) {
        panic("Stopping here.");
    }
}

// Both guards of a live block; reports damage but leaves the counter alone.
void redzone_verify(void *addr)
{
    stack saved;
    __builtin_memcpy(&saved, bytes(addr) - STACK_OFF, sizeof(saved));
    uint32_t n = static_cast<uint32_t>(redzone_get_size(addr));
    uint32_t ncorrupted = damaged(bytes(addr) - REDZONE_FSIZE);
    if (ncorrupted > 0) {
        printf("REDZONE: Buffer underflow detected. %u byte%s corrupted before %p (%lu bytes "
               "allocated).\n",
               ncorrupted, ncorrupted == 1 ? "" : "s", addr, n);
        report(&saved);
    }
    ncorrupted = damaged(bytes(addr) + n);
    if (ncorrupted > 0) {
        printf("REDZONE: Buffer overflow detected. %u byte%s corrupted after %p (%lu bytes "
               "allocated).\n",
               ncorrupted, ncorrupted == 1 ? "" : "s", static_cast<void *>(bytes(addr) + n), n);
        report(&saved);
    }
}

} // namespace

unsigned long redzone_roundup(unsigned long n)
{
    for (unsigned long r = 128; r < 4096; r <<= 1) {
        if (n <= r) {
            return r;
        }
    }
    return 4096;
}

unsigned long redzone_size_ntor(unsigned long n)
{
    unsigned long t = redzone_roundup(n) + REDZONE_FSIZE + n;
    return t > 4096 ? t : redzone_roundup(t);
}

void *redzone_setup(void *raw, unsigned long n)
{
    extra_mem_add(static_cast<uint32_t>(redzone_size_ntor(n) - n));
    uint8_t *addr = bytes(raw) + redzone_roundup(n);
    stack st;
    stack_save(&st);
    __builtin_memcpy(addr - STACK_OFF, &st, sizeof(st));
    uint32_t size = static_cast<uint32_t>(n);
    __builtin_memcpy(addr - SIZE_OFF, &size, sizeof(size));
    __builtin_memset(addr - REDZONE_FSIZE, REDZONE_CHSUM_PATTERN, REDZONE_FSIZE);
    __builtin_memset(addr + n, REDZONE_CHSUM_PATTERN, REDZONE_FSIZE);
    return addr;
}

void redzone_check(void *addr)
{
    unsigned long n = redzone_get_size(addr);
    // Taken once, when the block goes: the history re-checks the same live blocks many times.
    extra_mem_sub(static_cast<uint32_t>(redzone_size_ntor(n) - n));
    redzone_verify(addr);
}

unsigned long redzone_get_size(void *addr)
{
    uint32_t n = 0;
    __builtin_memcpy(&n, bytes(addr) - SIZE_OFF, sizeof(n));
    return n;
}

void *redzone_addr_ntor(void *addr)
{
    return bytes(addr) - redzone_roundup(redzone_get_size(addr));
}

void redzone_mem_add(void *addr)
{
    thread *td = curthread;
    if (td == nullptr) {
        return;
    }
    mtx_lock_spin(&redzone_mem_history_lock);
    if (redzone_mem_index > REDZONE_HISTORY - 1) {
        redzone_mem_index = 0;
    }
    redzone_mem_history[redzone_mem_index] = {td, addr};
    redzone_verify(addr);
    redzone_mem_index++;
    mtx_unlock_spin(&redzone_mem_history_lock);
}

void redzone_mem_free(void *addr)
{
    mtx_lock_spin(&redzone_mem_history_lock);
    for (history_entry &e : redzone_mem_history) {
        if (e.addr == addr) {
            e = {};
        }
    }
    mtx_unlock_spin(&redzone_mem_history_lock);
}

void redzone_mem_check()
{
    thread *td = curthread;
    if (debug_redzone == 0 || td == nullptr) {
        return;
    }
    mtx_lock_spin(&redzone_mem_history_lock);
    for (const history_entry &e : redzone_mem_history) {
        if (e.td == td && e.addr != nullptr) {
            redzone_verify(e.addr);
        }
    }
    mtx_unlock_spin(&redzone_mem_history_lock);
}

} // namespace torva
