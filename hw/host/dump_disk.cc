// The dump disk: registers served on the CPU that accesses them, commands carried out on the
// host file by the unit's own thread, so that no CPU thread blocks in host I/O.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "hw/clock.h"
#include "hw/console.h"
#include "hw/csr.h"
#include "hw/dump_disk.h"
#include "hw/host/machine_state.h"
#include "hw/memory.h"

namespace hw {

namespace {

struct dump_disk_state {
    std::mutex lock;
    std::condition_variable cv;
    std::string path; // empty: no dump disk
    int fd = -1;
    uint64_t size = 0;
    uint64_t offset = 0;
    uint64_t addr = 0;
    uint64_t length = 0;
    uint64_t status = 0;
    uint64_t command = 0; // pending command, 0 when none
    bool stop = false;
    std::thread worker;
};

dump_disk_state disk;

// The host pointer of [pa, pa + bytes) when it is all DRAM, else null.
const uint8_t *dram_range(uint64_t pa, uint64_t bytes)
{
    uint64_t dram = dram_size();
    uint64_t end = pa + bytes;
    if (end < pa) {
        return nullptr;
    }
    bool in_dram = end <= dram;
    for (uint64_t base : {SECOND_256_BASE, dram}) {
        in_dram = in_dram || (pa >= base && end <= base + SECOND_256_BYTES);
    }
    return in_dram ? static_cast<const uint8_t *>(phys_to_host(pa)) : nullptr;
}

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
uint64_t write_bytes(const uint8_t *p, uint64_t n, uint64_t off, uint64_t file_end)
{
    uint64_t done = 0;
    while (done < n) {
        uint64_t piece = n - done < PAGE_BYTES ? n - done : PAGE_BYTES;
        if (piece == PAGE_BYTES && (off + done) % PAGE_BYTES == 0 &&
            off + done + piece <= file_end && all_zero(p + done, piece)) {
            off_t data = lseek(disk.fd, static_cast<off_t>(off + done), SEEK_DATA);
            bool hole = data < 0 || static_cast<uint64_t>(data) >= off + done + piece;
            if (hole) {
                done += piece;
                continue;
            }
        }
        ssize_t w = pwrite(disk.fd, p + done, piece, static_cast<off_t>(off + done));
        if (w <= 0) {
            return DUMP_DISK_ERR_IO;
        }
        done += static_cast<uint64_t>(w);
    }
    return 0;
}

uint64_t carry_out(uint64_t command, uint64_t offset, uint64_t addr, uint64_t length,
                   uint64_t size)
{
    switch (command) {
    case DUMP_DISK_CMD_WRITE: {
        if (offset > size || length > size - offset) {
            return DUMP_DISK_ERR_SPACE;
        }
        const uint8_t *p = dram_range(addr, length);
        if (p == nullptr && length != 0) {
            return DUMP_DISK_ERR_IO;
        }
        return length == 0 ? 0 : write_bytes(p, length, offset, size);
    }
    case DUMP_DISK_CMD_FLUSH:
        return fdatasync(disk.fd) == 0 ? 0 : DUMP_DISK_ERR_IO;
    case DUMP_DISK_CMD_RESIZE:
        return ftruncate(disk.fd, static_cast<off_t>(length)) == 0 ? 0 : DUMP_DISK_ERR_IO;
    default:
        return DUMP_DISK_ERR_COMMAND;
    }
}

void worker_loop()
{
    std::unique_lock<std::mutex> lk(disk.lock);
    for (;;) {
        disk.cv.wait(lk, [] { return disk.stop || disk.command != 0; });
        if (disk.stop) {
            return;
        }
        uint64_t command = disk.command;
        uint64_t offset = disk.offset;
        uint64_t addr = disk.addr;
        uint64_t length = disk.length;
        uint64_t size = disk.size;
        lk.unlock();
        uint64_t result = carry_out(command, offset, addr, length, size);
        lk.lock();
        if (command == DUMP_DISK_CMD_RESIZE && result == 0) {
            disk.size = length;
        }
        disk.command = 0;
        disk.status = result;
        host_work_end();
    }
}

uint64_t disk_read(void *, uint64_t off)
{
    std::lock_guard<std::mutex> g(disk.lock);
    switch (off) {
    case DUMP_DISK_SIZE:
        return disk.size;
    case DUMP_DISK_OFFSET:
        return disk.offset;
    case DUMP_DISK_ADDR:
        return disk.addr;
    case DUMP_DISK_LENGTH:
        return disk.length;
    case DUMP_DISK_STATUS:
        return disk.status | (disk.command != 0 ? DUMP_DISK_BUSY : 0);
    case DUMP_DISK_BLOCK:
        return DUMP_DISK_BLOCK_BYTES;
    default:
        return 0;
    }
}

void disk_write(void *, uint64_t off, uint64_t value)
{
    std::lock_guard<std::mutex> g(disk.lock);
    if (disk.command != 0) {
        // Registers do not change under a running command.
        disk.status |= DUMP_DISK_ERR_COMMAND;
        return;
    }
    switch (off) {
    case DUMP_DISK_OFFSET:
        disk.offset = value;
        break;
    case DUMP_DISK_ADDR:
        disk.addr = value;
        break;
    case DUMP_DISK_LENGTH:
        disk.length = value;
        break;
    case DUMP_DISK_CMD:
        if (value == 0) {
            disk.status = DUMP_DISK_ERR_COMMAND;
            return;
        }
        disk.command = value;
        disk.status = 0;
        host_work_begin();
        disk.cv.notify_one();
        break;
    default:
        break;
    }
}

} // namespace

bool dump_disk_attach(const char *path, uint64_t media_bytes)
{
    std::lock_guard<std::mutex> g(disk.lock);
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    if (media_bytes != 0 && ftruncate(fd, static_cast<off_t>(media_bytes)) != 0) {
        close(fd);
        return false;
    }
    close(fd);
    disk.path = path;
    return true;
}

void dump_disk_detach()
{
    std::lock_guard<std::mutex> g(disk.lock);
    disk.path.clear();
}

void dump_disk_reset()
{
    std::lock_guard<std::mutex> g(disk.lock);
    if (disk.path.empty()) {
        return;
    }
    disk.fd = open(disk.path.c_str(), O_RDWR | O_CLOEXEC);
    if (disk.fd < 0) {
        machine_panic("dump disk: cannot open the host file");
    }
    struct stat st {};
    fstat(disk.fd, &st);
    disk.size = static_cast<uint64_t>(st.st_size);
    disk.offset = disk.addr = disk.length = disk.status = disk.command = 0;
    disk.stop = false;
    disk.worker = std::thread(worker_loop);
    csr_register_unit(
        csr_unit{"dump disk", DUMP_DISK_BASE, DUMP_DISK_BYTES, disk_read, disk_write, nullptr});
}

void dump_disk_fini()
{
    std::thread worker;
    {
        std::lock_guard<std::mutex> g(disk.lock);
        if (disk.fd < 0) {
            return;
        }
        disk.stop = true;
        disk.cv.notify_one();
        worker = std::move(disk.worker);
    }
    worker.join();
    std::lock_guard<std::mutex> g(disk.lock);
    if (disk.command != 0) {
        disk.command = 0;
        host_work_end();
    }
    close(disk.fd);
    disk.fd = -1;
}

} // namespace hw
