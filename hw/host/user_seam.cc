// Placeholder for the user-mode interpreter's entry points until it is merged.
#include <cstdlib>

#include "hw/user.h"

namespace hw {

namespace {
user_exception_fn user_entry = nullptr;
}

void set_user_exception_entry(user_exception_fn fn)
{
    user_entry = fn;
}

[[noreturn]] void enter_user(int64_t *frame)
{
    (void)frame;
    std::abort();
}

} // namespace hw
