// The dump disk's driver: installs the machine's dump disk as the crash-dump device.
#pragma once

#include <cstdint>

namespace torva {

// Installs the dump disk as the dump device (set_dumper): 0, ENXIO when the machine has no dump
// disk, or set_dumper's error. Needs kernel memory for the driver's bounce page.
int dumpdisk_attach();

// The dump routine: writes length bytes from virtual_ (or, when it is null, from the physical
// address) at byte offset of the disk; length 0 finishes the dump. Sizes the disk to the
// installed descriptor's media size first when they differ (a live dump sets it).
int dumpdisk_dump(void *priv, void *virtual_, uint64_t physical, uint64_t offset,
                  uint64_t length);

} // namespace torva
