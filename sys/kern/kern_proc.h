// The process-group and session system calls.
#pragma once

#include <cstdint>

namespace torva {

struct thread;

// The caller's process-group id.
int getpgrp(thread *td, const void *uap, int32_t *retval);

// The process-group or session id of pid (0: the caller).
struct getpgid_args {
    int32_t pid;
};
int getpgid(thread *td, const getpgid_args *uap, int32_t *retval);
struct getsid_args {
    int32_t pid;
};
int getsid(thread *td, const getsid_args *uap, int32_t *retval);

// Puts pid (0: the caller) into the group pgid (0: its own id) of the caller's session.
struct setpgid_args {
    int32_t pid;
    int32_t pgid;
};
int setpgid(thread *td, const setpgid_args *uap);

// Makes the caller the leader of a new session and of a new group, both with its id.
int setsid(thread *td, const void *uap, int32_t *retval);

} // namespace torva
