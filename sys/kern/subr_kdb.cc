// The debugger's state and stack capture: until the debugger is built there is no back end, so
// kdb_active stays 0, kdb_init selects none, and kdb_enter and kdb_trap only record why it was
// asked; stack capture records the caller only.
#include "hw/image.h"
#include "sys/sys/kdb.h"
#include "sys/sys/systm.h"

namespace torva {

constinit int kdb_active = 0;
constinit const char *kdb_why = nullptr;

void kdb_init() {}

void kdb_enter(const char *why)
{
    kdb_why = why;
}

int kdb_trap(int type, int code, trapframe *frame)
{
    (void)type;
    (void)code;
    (void)frame;
    kdb_why = "trap";
    return 0;
}

[[gnu::noinline]] void get_stack_trace(int depth, uint32_t *trace)
{
    for (int i = 0; i < depth; i++) {
        trace[i] = 0;
    }
    if (depth >= 1) {
        trace[0] = hw::image_kva(__builtin_return_address(0));
    }
}

void stack_trace_printable(char *out, size_t size, int depth, const uint32_t *trace)
{
    if (size == 0) {
        return;
    }
    out[0] = '\0';
    if (depth < 1 || trace[0] == 0 || size < sizeof("{ }")) {
        return;
    }
    size_t n = 0;
    out[n++] = '{';
    out[n++] = ' ';
    for (int i = 0; i < depth && trace[i] != 0; i++) {
        char item[24];
        int len = snprintf(item, sizeof(item), "%p ",
                           reinterpret_cast<void *>(static_cast<uintptr_t>(trace[i])));
        // Room for this address and the closing brace and NUL.
        if (len < 0 || n + static_cast<size_t>(len) + 2 > size) {
            break;
        }
        for (int k = 0; k < len; k++) {
            out[n++] = item[k];
        }
    }
    out[n++] = '}';
    out[n] = '\0';
}

} // namespace torva
