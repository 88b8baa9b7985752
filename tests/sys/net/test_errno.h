// The kernel's error numbers under short names of the tests' own. Include after the host
// headers (the kernel header drops the host's macros).
#pragma once

#include "sys/sys/errno.h"

namespace kerr {
inline constexpr int NOENT = torva::ENOENT;
inline constexpr int NOMEM = torva::ENOMEM;
inline constexpr int FAULT = torva::EFAULT;
inline constexpr int EXIST = torva::EEXIST;
inline constexpr int INVAL = torva::EINVAL;
inline constexpr int NOSPC = torva::ENOSPC;
} // namespace kerr
