// The early boot platform module: the one preloaded file "/boot/modules/early_boot.ko", linked on
// its own against the kernel's symbols before the kernel linker exists, and its start-up function.
#pragma once

#include <cstdint>

#include "sys/kern/link_elf.h"

namespace torva {

// The records of the kernel and of the module (never in the linker's file list).
extern elf_file early_boot_elf_kernel_file;
extern elf_file early_boot_module_file;
extern linker_file_t early_boot_kernel_file;
// The kernel address of "platform_early_bootinit" once found.
extern uint32_t early_boot_init_function;

// Links the preloaded module and calls its "platform_early_bootinit" (through elf_invoke_hook:
// the module's MIPS code does not run on the host); 0 or an error number.
int early_boot_platform_init_callback();

} // namespace torva
