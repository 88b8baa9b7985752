// The dump disk: a file disk unit whose commands write, flush and resize the host file.
#include <unistd.h>

#include "hw/dump_disk.h"
#include "hw/host/file_disk.h"
#include "hw/host/machine_state.h"
#include "hw/memory.h"

namespace hw {

namespace {

bool all_zero(const uint8_t *p, uint64_t n)
{
    for (uint64_t i = 0; i < n; i++) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

// Writes [p, p + n) at off. A whole 4 KB page of zeros is skipped where the file holds a hole
// (which reads as zeros), so that dumps of mostly untouched memory stay sparse on the host.
uint64_t write_bytes(int fd, const uint8_t *p, uint64_t n, uint64_t off, uint64_t file_end)
{
    uint64_t done = 0;
    while (done < n) {
        uint64_t piece = n - done < PAGE_BYTES ? n - done : PAGE_BYTES;
        if (piece == PAGE_BYTES && (off + done) % PAGE_BYTES == 0 &&
            off + done + piece <= file_end && all_zero(p + done, piece)) {
            off_t data = lseek(fd, static_cast<off_t>(off + done), SEEK_DATA);
            bool hole = data < 0 || static_cast<uint64_t>(data) >= off + done + piece;
            if (hole) {
                done += piece;
                continue;
            }
        }
        ssize_t w = pwrite(fd, p + done, piece, static_cast<off_t>(off + done));
        if (w <= 0) {
            return DUMP_DISK_ERR_IO;
        }
        done += static_cast<uint64_t>(w);
    }
    return 0;
}

uint64_t carry_out(int fd, const file_disk_command &c)
{
    switch (c.command) {
    case DUMP_DISK_CMD_WRITE: {
        if (c.offset > c.size || c.length > c.size - c.offset) {
            return DUMP_DISK_ERR_SPACE;
        }
        const uint8_t *p = file_disk_dram(c.addr, c.length);
        if (p == nullptr && c.length != 0) {
            return DUMP_DISK_ERR_IO;
        }
        return c.length == 0 ? 0 : write_bytes(fd, p, c.length, c.offset, c.size);
    }
    case DUMP_DISK_CMD_FLUSH:
        return fdatasync(fd) == 0 ? 0 : DUMP_DISK_ERR_IO;
    case DUMP_DISK_CMD_RESIZE:
        return ftruncate(fd, static_cast<off_t>(c.length)) == 0 ? 0 : DUMP_DISK_ERR_IO;
    default:
        return DUMP_DISK_ERR_COMMAND;
    }
}

file_disk_outcome execute(int fd, const file_disk_command &c)
{
    file_disk_outcome out{};
    out.status = carry_out(fd, c);
    out.done = 0;
    out.size = c.command == DUMP_DISK_CMD_RESIZE && out.status == 0 ? c.length : c.size;
    return out;
}

constexpr file_disk_layout layout = [] {
    file_disk_layout r{};
    r.size = DUMP_DISK_SIZE;
    r.offset = DUMP_DISK_OFFSET;
    r.addr = DUMP_DISK_ADDR;
    r.length = DUMP_DISK_LENGTH;
    r.cmd = DUMP_DISK_CMD;
    r.status = DUMP_DISK_STATUS;
    r.block = DUMP_DISK_BLOCK;
    r.done = FILE_DISK_NO_REGISTER;
    r.busy = DUMP_DISK_BUSY;
    r.err_command = DUMP_DISK_ERR_COMMAND;
    r.block_bytes = DUMP_DISK_BLOCK_BYTES;
    return r;
}();

file_disk disk("dump disk", DUMP_DISK_BASE, DUMP_DISK_BYTES, layout, execute);

} // namespace

bool dump_disk_attach(const char *path, uint64_t media_bytes)
{
    return disk.attach(path, media_bytes);
}

void dump_disk_detach()
{
    disk.detach();
}

void dump_disk_reset()
{
    disk.reset();
}

void dump_disk_fini()
{
    disk.fini();
}

} // namespace hw
