// The kernel's own calls on names in directories (the workers of the path system calls).
#pragma once

#include "sys/sys/uio.h"

namespace torva {

struct thread;

// Makes the symbolic link path (in space) holding text (a kernel string).
int kern_symlink(thread *td, const char *text, const char *path, uio_seg space);
// Removes the name path (in space); directories are refused (EPERM).
int kern_unlink(thread *td, const char *path, uio_seg space);

} // namespace torva
