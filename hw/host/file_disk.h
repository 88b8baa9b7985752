// A disk unit backed by a host file: the part the dump disk and the block disk share.
//
// The kernel sets the offset, address and length registers, then writes a command; the unit's own
// thread hands the command to the unit's executor, which carries it out on the host file, so that
// no CPU thread blocks in host I/O, and then clears the busy bit. Registers do not change under a
// running command. Each unit names its register offsets, status bits and executor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace hw {

// Where a unit keeps its registers, and its status bits.
struct file_disk_layout {
    uint64_t size;   // media size in bytes
    uint64_t offset; // byte offset of the next command
    uint64_t addr;   // physical address of the data
    uint64_t length; // bytes of the next command
    uint64_t cmd;    // writing a command starts it
    uint64_t status; // busy and the last command's result
    uint64_t block;  // block size in bytes
    uint64_t done;   // bytes the last command moved; FILE_DISK_NO_REGISTER when the unit has none
    uint64_t busy;        // status bit: a command is running
    uint64_t err_command; // status bit: unknown command, or busy
    uint64_t block_bytes; // what the block register reads
};

inline constexpr uint64_t FILE_DISK_NO_REGISTER = ~0ull;

// A command as the kernel set it up, with the media size when it started.
struct file_disk_command {
    uint64_t command;
    uint64_t offset;
    uint64_t addr;
    uint64_t length;
    uint64_t size;
};

// What a command came to: its status bits, the bytes it moved and the media size after it.
struct file_disk_outcome {
    uint64_t status;
    uint64_t done;
    uint64_t size;
};

// Carries one command out on the host file fd (on the unit's thread, without the unit's lock).
using file_disk_executor = file_disk_outcome (*)(int fd, const file_disk_command &c);

// The host pointer of [pa, pa + bytes) when it is all DRAM, else null.
uint8_t *file_disk_dram(uint64_t pa, uint64_t bytes);

class file_disk {
public:
    file_disk(const char *name, uint64_t base, uint64_t bytes, const file_disk_layout &layout,
              file_disk_executor execute);

    // Host side, before a machine boots: see dump_disk_attach and block_disk_attach.
    bool attach(const char *path, uint64_t media_bytes);
    void detach();
    // When the machine boots: opens the file, starts the thread, registers the unit.
    void reset();
    // When the machine ends: stops the thread and closes the file.
    void fini();
    // Commands carried out since the machine booted.
    uint64_t commands();

private:
    static uint64_t read_register(void *ctx, uint64_t off);
    static void write_register(void *ctx, uint64_t off, uint64_t value);
    void worker_loop();

    const char *name_;
    uint64_t base_;
    uint64_t bytes_;
    file_disk_layout layout_;
    file_disk_executor execute_;

    std::mutex lock_;
    std::condition_variable cv_;
    std::string path_; // empty: no unit
    int fd_ = -1;
    uint64_t size_ = 0;
    uint64_t offset_ = 0;
    uint64_t addr_ = 0;
    uint64_t length_ = 0;
    uint64_t status_ = 0;
    uint64_t done_ = 0;
    uint64_t command_ = 0; // pending command, 0 when none
    uint64_t commands_ = 0;
    bool stop_ = false;
    std::thread worker_;
};

} // namespace hw
