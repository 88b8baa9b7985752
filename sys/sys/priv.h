// Privileges: the named rights a request needs beyond an ordinary user's.
#pragma once

namespace torva {

struct thread;

inline constexpr int PRIV_KLD_LOAD = 130;
inline constexpr int PRIV_KLD_UNLOAD = 131;

// 0 when the thread holds the privilege, else EPERM.
int priv_check(thread *td, int priv);

} // namespace torva
