// The kernel symbols that modules link against.
#include "sys/sys/kernel_symbols.h"

#include "sys/sys/elf32.h"
#include "sys/sys/malloc.h"
#include "sys/sys/systm.h"

namespace torva {
namespace {

KERNEL_SYMBOL(malloc, "malloc", STT_FUNC);
KERNEL_SYMBOL(free, "free", STT_FUNC);
KERNEL_SYMBOL(vprintf, "vprintf", STT_FUNC);
KERNEL_SYMBOL(bootverbose, "bootverbose", STT_OBJECT);

} // namespace
} // namespace torva
