// The kernel debugger's output.
#pragma once

#include <type_traits>

#include "sys/sys/kformat.h"

namespace torva {

namespace kfmt_detail {
int db_printf(const char *fmt, ...);
} // namespace kfmt_detail

template <class... A> inline int db_printf(kfmt<std::type_identity_t<A>...> fmt, A... args)
{
    return kfmt_detail::db_printf(fmt.get(), args...);
}

} // namespace torva
