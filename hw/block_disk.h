// The block disk: a storage unit for file systems, backed by a host file.
//
// The kernel programs it through 64-bit registers: it sets the byte offset, the physical address
// of the data in DRAM and the length, then writes a command; the unit's own thread carries the
// command out on the host file, so no CPU waits in host I/O, and clears the busy bit of the
// status register when done. The media size is the host file's size when the machine boots. A
// transfer that does not lie inside the media is refused with the space status and moves
// nothing; a read the host file cannot satisfy in full (a file cut short under the machine)
// ends with the I/O status, the bytes the file still held copied and the rest left as they were.
#pragma once

#include <cstdint>

namespace hw {

inline constexpr uint64_t BLOCK_DISK_BASE = 0x00011f0000001000ull; // physical I/O address
inline constexpr uint64_t BLOCK_DISK_BYTES = 0x40;

inline constexpr uint64_t BLOCK_DISK_SIZE = 0x00;   // media size in bytes (0: no medium)
inline constexpr uint64_t BLOCK_DISK_OFFSET = 0x08; // byte offset of the next command
inline constexpr uint64_t BLOCK_DISK_ADDR = 0x10;   // physical address of the data
inline constexpr uint64_t BLOCK_DISK_LENGTH = 0x18; // bytes to move
inline constexpr uint64_t BLOCK_DISK_CMD = 0x20;    // writing a command starts it
inline constexpr uint64_t BLOCK_DISK_STATUS = 0x28; // busy and the last command's result
inline constexpr uint64_t BLOCK_DISK_BLOCK = 0x30;  // sector size in bytes (0: no disk)
inline constexpr uint64_t BLOCK_DISK_DONE = 0x38;   // bytes the last command moved

inline constexpr uint64_t BLOCK_DISK_CMD_READ = 1;  // LENGTH bytes from OFFSET to ADDR
inline constexpr uint64_t BLOCK_DISK_CMD_WRITE = 2; // LENGTH bytes from ADDR to OFFSET
inline constexpr uint64_t BLOCK_DISK_CMD_FLUSH = 3; // to stable storage

inline constexpr uint64_t BLOCK_DISK_BUSY = 0x1;
inline constexpr uint64_t BLOCK_DISK_ERR_SPACE = 0x2;   // beyond the media
inline constexpr uint64_t BLOCK_DISK_ERR_IO = 0x4;      // the host refused, or no DRAM there
inline constexpr uint64_t BLOCK_DISK_ERR_COMMAND = 0x8; // unknown command, or busy

inline constexpr uint64_t BLOCK_DISK_SECTOR_BYTES = 512;

// Host side, before a machine boots: machines booted from now on have a block disk backed by the
// file at path, created when missing. A nonzero media size sets the file's size (new bytes read
// as zero); 0 keeps the file's size. Returns false when the host refuses the file.
bool block_disk_attach(const char *path, uint64_t media_bytes);
// Machines booted from now on have no block disk.
void block_disk_detach();
// Commands the unit has carried out since the machine booted (for tests and measurements).
uint64_t block_disk_commands();

} // namespace hw
