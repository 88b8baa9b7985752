// The block disk: a file disk unit whose commands read, write and flush the host file.
#include <unistd.h>

#include "hw/block_disk.h"
#include "hw/host/file_disk.h"
#include "hw/host/machine_state.h"

namespace hw {

namespace {

// Carries the command out; the bytes moved go to *done.
uint64_t carry_out(int fd, const file_disk_command &c, uint64_t *done)
{
    *done = 0;
    if (c.command == BLOCK_DISK_CMD_FLUSH) {
        return fdatasync(fd) == 0 ? 0 : BLOCK_DISK_ERR_IO;
    }
    if (c.command != BLOCK_DISK_CMD_READ && c.command != BLOCK_DISK_CMD_WRITE) {
        return BLOCK_DISK_ERR_COMMAND;
    }
    if (c.offset > c.size || c.length > c.size - c.offset) {
        return BLOCK_DISK_ERR_SPACE;
    }
    uint8_t *p = file_disk_dram(c.addr, c.length);
    if (p == nullptr && c.length != 0) {
        return BLOCK_DISK_ERR_IO;
    }
    while (*done < c.length) {
        auto at = static_cast<off_t>(c.offset + *done);
        ssize_t n = c.command == BLOCK_DISK_CMD_READ
                        ? pread(fd, p + *done, c.length - *done, at)
                        : pwrite(fd, p + *done, c.length - *done, at);
        if (n <= 0) {
            return BLOCK_DISK_ERR_IO; // the host refused, or the file ends early
        }
        *done += static_cast<uint64_t>(n);
    }
    return 0;
}

file_disk_outcome execute(int fd, const file_disk_command &c)
{
    file_disk_outcome out{};
    out.status = carry_out(fd, c, &out.done);
    out.size = c.size;
    return out;
}

constexpr file_disk_layout layout = [] {
    file_disk_layout r{};
    r.size = BLOCK_DISK_SIZE;
    r.offset = BLOCK_DISK_OFFSET;
    r.addr = BLOCK_DISK_ADDR;
    r.length = BLOCK_DISK_LENGTH;
    r.cmd = BLOCK_DISK_CMD;
    r.status = BLOCK_DISK_STATUS;
    r.block = BLOCK_DISK_BLOCK;
    r.done = BLOCK_DISK_DONE;
    r.busy = BLOCK_DISK_BUSY;
    r.err_command = BLOCK_DISK_ERR_COMMAND;
    r.block_bytes = BLOCK_DISK_SECTOR_BYTES;
    return r;
}();

file_disk disk("block disk", BLOCK_DISK_BASE, BLOCK_DISK_BYTES, layout, execute);

} // namespace

bool block_disk_attach(const char *path, uint64_t media_bytes)
{
    return disk.attach(path, media_bytes);
}

void block_disk_detach()
{
    disk.detach();
}

uint64_t block_disk_commands()
{
    return disk.commands();
}

void block_disk_reset()
{
    disk.reset();
}

void block_disk_fini()
{
    disk.fini();
}

} // namespace hw
