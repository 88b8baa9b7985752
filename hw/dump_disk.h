// The dump disk: a storage unit that holds crash dumps, backed by a host file.
//
// The kernel programs it through 64-bit registers: it sets the byte offset, the physical address
// of the data in DRAM and the length, then writes a command; the unit's own thread carries the
// command out on the host file and clears the busy bit of the status register. The media size is
// the file's size; the resize command sets it (live dumps size their file that way). A write that
// does not fit in the media is refused with the no-space status and writes nothing.
#pragma once

#include <cstdint>

namespace hw {

inline constexpr uint64_t DUMP_DISK_BASE = 0x00011f0000000000ull; // physical I/O address
inline constexpr uint64_t DUMP_DISK_BYTES = 0x40;

inline constexpr uint64_t DUMP_DISK_SIZE = 0x00;   // media size in bytes (0: no medium)
inline constexpr uint64_t DUMP_DISK_OFFSET = 0x08; // byte offset of the next command
inline constexpr uint64_t DUMP_DISK_ADDR = 0x10;   // physical address of the data
inline constexpr uint64_t DUMP_DISK_LENGTH = 0x18; // bytes to write, or the new media size
inline constexpr uint64_t DUMP_DISK_CMD = 0x20;    // writing a command starts it
inline constexpr uint64_t DUMP_DISK_STATUS = 0x28; // busy and the last command's result
inline constexpr uint64_t DUMP_DISK_BLOCK = 0x30;  // block size in bytes

inline constexpr uint64_t DUMP_DISK_CMD_WRITE = 1;  // LENGTH bytes from ADDR to OFFSET
inline constexpr uint64_t DUMP_DISK_CMD_FLUSH = 2;  // to stable storage
inline constexpr uint64_t DUMP_DISK_CMD_RESIZE = 3; // media size becomes LENGTH

inline constexpr uint64_t DUMP_DISK_BUSY = 0x1;
inline constexpr uint64_t DUMP_DISK_ERR_SPACE = 0x2;   // beyond the media
inline constexpr uint64_t DUMP_DISK_ERR_IO = 0x4;      // the host refused, or no DRAM there
inline constexpr uint64_t DUMP_DISK_ERR_COMMAND = 0x8; // unknown command, or busy

inline constexpr uint64_t DUMP_DISK_BLOCK_BYTES = 512;

// Host side, before a machine boots: machines booted from now on have a dump disk backed by
// the file at path, created when missing. A nonzero media size sets the file's size (bytes
// beyond it are cut, new bytes read as zero); 0 keeps the file's size. Returns false when the
// host refuses the file.
bool dump_disk_attach(const char *path, uint64_t media_bytes);
// Machines booted from now on have no dump disk.
void dump_disk_detach();

} // namespace hw
