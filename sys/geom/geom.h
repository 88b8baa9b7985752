// What the kernel asks of the storage framework.
#pragma once

namespace torva {

// Waits until the storage framework has no event pending.
void g_waitidle();
// Prints the names of the disks the storage framework manages, on one line.
void g_dev_print();

} // namespace torva
