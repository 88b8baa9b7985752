// panic: until the crash-handling subsystem is built, a panic prints its message on the console
// and stops the machine, which reports the text to the host and ends the program. No debugger is
// entered, no dump is written, nothing is sent to the other routing engine.
#include <atomic>

#include "hw/console.h"
#include "sys/sys/systm.h"

namespace torva {

constinit const char *panicstr = nullptr;
constinit int dumping = 0;
constinit int panic_skip_re_msg = 0;

namespace {

constinit char panic_text[256];
constinit std::atomic<int> panicking{0};

} // namespace

void vpanic(const char *fmt, va_list ap)
{
    // The first panic wins; a panic on another CPU, or one raised while printing the first,
    // stops the machine at once.
    if (panicking.exchange(1, std::memory_order_acq_rel) != 0) {
        hw::machine_panic(panicstr != nullptr ? panicstr : "panic while panicking");
    }
    vsnprintf(panic_text, sizeof(panic_text), fmt, ap);
    panicstr = panic_text;
    printf("panic: %s\n", panic_text);
    hw::machine_panic(panic_text);
}

} // namespace torva
