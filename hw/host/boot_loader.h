// The boot loader: builds the hand-over to the kernel in DRAM from a board profile and host
// files, then enters the kernel's entry code on every CPU.
//
// The hand-over is the loader metadata the kernel's start-up reads: one preloaded-file block
// whose first file is the kernel ("elf kernel", with its boot flags, boot-information record,
// symbol-table bounds and environment), followed by the preloaded modules and memory-disk
// images; the environment and the files' contents lie after the block. Everything is placed in
// DRAM from the kernel's end on, and the boot-information record names the end of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hw/machine.h"

namespace hw {

// A host file the loader preloads: a kernel module ("elf module"), a memory-disk image
// ("md_image"), or a host-native module the project built for the host (hw/host_module.h):
// "host module" is linked at start-up, "host module file" only handed over for a later load.
inline constexpr const char *HOST_MODULE_TYPE = "host module";
inline constexpr const char *HOST_MODULE_FILE_TYPE = "host module file";

struct preload_file {
    std::string path;
    std::string type;
    std::string name = {}; // the name the kernel finds it by (empty: its host path)
};

// The root file system's image (a ustar archive, read by the kernel's in-memory file system) is
// preloaded as a memory-disk image under this name, and "vfs.root.mountfrom" names it.
inline constexpr const char *ROOT_IMAGE_NAME = "/boot/root.tar";
inline constexpr const char *ROOT_IMAGE_TYPE = "md_image";
inline constexpr const char *ROOT_IMAGE_MOUNTFROM = "memfs:/boot/root.tar";

struct board_profile {
    machine_config machine;       // CPUs, memory, processor id, clock, time mode
    std::vector<std::string> env; // "name=value" strings of the kernel environment
    std::vector<preload_file> files;
    uint32_t boothowto = 0;   // boot flags
    uint32_t i2c_id = 0x0b5e; // the board's I2C id
    uint32_t pext_flags = 0;  // the boot-information extension's flag word
    // Hand over as an old loader does: no metadata, the I2C id and the memory size only.
    bool legacy = false;
};

// The default board: 4 CPUs, 512 MB, an OCTEON 63XX-class processor.
board_profile default_board();

// Preloads the host file at path as the root image and names it in "vfs.root.mountfrom".
void preload_root_image(board_profile &b, const std::string &path);

// The kernel's entry code: boot runs on CPU 0 with the loader's three arguments, secondary on
// every other CPU with its number. Neither returns.
struct kernel_entry {
    void (*boot)(uint32_t a0, uint32_t a1, uint32_t a2);
    void (*secondary)(int cpuid);
};

// The magic first argument of a hand-over with metadata.
inline constexpr uint32_t LOADER_METADATA_MAGIC = 0xfeedb008;

// Boots the board and runs the kernel until machine_stop (hw/machine.h) stops it; then the machine
// is torn down and boot_board returns. A file that cannot be read stops the program with a message.
void boot_board(const board_profile &profile, const kernel_entry &entry);

} // namespace hw
