// The host stack through the unwinder of the compiler's runtime.
#include "hw/unwind.h"

#include <unwind.h>

namespace hw {

namespace {

struct unwind_state {
    host_frame *frames;
    int max;
    int count;
    bool skipped_self;
};

_Unwind_Reason_Code collect(struct _Unwind_Context *ctx, void *arg)
{
    auto *s = static_cast<unwind_state *>(arg);
    if (!s->skipped_self) {
        s->skipped_self = true; // host_backtrace's own frame
        return _URC_NO_REASON;
    }
    if (s->count >= s->max) {
        return _URC_END_OF_STACK;
    }
    uintptr_t ip = _Unwind_GetIP(ctx);
    if (ip == 0) {
        return _URC_END_OF_STACK;
    }
    s->frames[s->count++] = {ip, static_cast<uintptr_t>(_Unwind_GetCFA(ctx))};
    return _URC_NO_REASON;
}

} // namespace

[[gnu::noinline]] int host_backtrace(host_frame *frames, int max)
{
    unwind_state s{frames, max, 0, false};
    _Unwind_Backtrace(collect, &s);
    return s.count;
}

} // namespace hw
