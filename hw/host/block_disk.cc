// The block disk: registers served on the CPU that accesses them, commands carried out on the
// host file by the unit's own thread, so that no CPU thread blocks in host I/O.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "hw/block_disk.h"
#include "hw/clock.h"
#include "hw/console.h"
#include "hw/csr.h"
#include "hw/host/machine_state.h"
#include "hw/memory.h"

namespace hw {

namespace {

struct block_disk_state {
    std::mutex lock;
    std::condition_variable cv;
    std::string path; // empty: no block disk
    int fd = -1;
    uint64_t size = 0;
    uint64_t offset = 0;
    uint64_t addr = 0;
    uint64_t length = 0;
    uint64_t status = 0;
    uint64_t done = 0;
    uint64_t command = 0; // pending command, 0 when none
    bool stop = false;
    std::thread worker;
};

block_disk_state disk;
std::atomic<uint64_t> commands_done{0};

// The host pointer of [pa, pa + bytes) when it is all DRAM, else null.
uint8_t *dram_range(uint64_t pa, uint64_t bytes)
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
    return in_dram ? static_cast<uint8_t *>(phys_to_host(pa)) : nullptr;
}

// Carries the command out; the bytes moved go to *done.
uint64_t carry_out(uint64_t command, uint64_t offset, uint64_t addr, uint64_t length,
                   uint64_t size, uint64_t *done)
{
    *done = 0;
    if (command == BLOCK_DISK_CMD_FLUSH) {
        return fdatasync(disk.fd) == 0 ? 0 : BLOCK_DISK_ERR_IO;
    }
    if (command != BLOCK_DISK_CMD_READ && command != BLOCK_DISK_CMD_WRITE) {
        return BLOCK_DISK_ERR_COMMAND;
    }
    if (offset > size || length > size - offset) {
        return BLOCK_DISK_ERR_SPACE;
    }
    uint8_t *p = dram_range(addr, length);
    if (p == nullptr && length != 0) {
        return BLOCK_DISK_ERR_IO;
    }
    while (*done < length) {
        auto at = static_cast<off_t>(offset + *done);
        ssize_t n = command == BLOCK_DISK_CMD_READ ? pread(disk.fd, p + *done, length - *done, at)
                                                   : pwrite(disk.fd, p + *done, length - *done, at);
        if (n <= 0) {
            return BLOCK_DISK_ERR_IO; // the host refused, or the file ends early
        }
        *done += static_cast<uint64_t>(n);
    }
    return 0;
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
        uint64_t done = 0;
        uint64_t result = carry_out(command, offset, addr, length, size, &done);
        lk.lock();
        commands_done.fetch_add(1);
        disk.command = 0;
        disk.status = result;
        disk.done = done;
        host_work_end();
    }
}

uint64_t disk_read(void *, uint64_t off)
{
    std::lock_guard<std::mutex> g(disk.lock);
    switch (off) {
    case BLOCK_DISK_SIZE:
        return disk.size;
    case BLOCK_DISK_OFFSET:
        return disk.offset;
    case BLOCK_DISK_ADDR:
        return disk.addr;
    case BLOCK_DISK_LENGTH:
        return disk.length;
    case BLOCK_DISK_STATUS:
        return disk.status | (disk.command != 0 ? BLOCK_DISK_BUSY : 0);
    case BLOCK_DISK_BLOCK:
        return BLOCK_DISK_SECTOR_BYTES;
    case BLOCK_DISK_DONE:
        return disk.done;
    default:
        return 0;
    }
}

void disk_write(void *, uint64_t off, uint64_t value)
{
    std::lock_guard<std::mutex> g(disk.lock);
    if (disk.command != 0) {
        // Registers do not change under a running command.
        disk.status |= BLOCK_DISK_ERR_COMMAND;
        return;
    }
    switch (off) {
    case BLOCK_DISK_OFFSET:
        disk.offset = value;
        break;
    case BLOCK_DISK_ADDR:
        disk.addr = value;
        break;
    case BLOCK_DISK_LENGTH:
        disk.length = value;
        break;
    case BLOCK_DISK_CMD:
        if (value == 0) {
            disk.status = BLOCK_DISK_ERR_COMMAND;
            return;
        }
        disk.command = value;
        disk.status = 0;
        disk.done = 0;
        host_work_begin();
        disk.cv.notify_one();
        break;
    default:
        break;
    }
}

} // namespace

bool block_disk_attach(const char *path, uint64_t media_bytes)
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

void block_disk_detach()
{
    std::lock_guard<std::mutex> g(disk.lock);
    disk.path.clear();
}

uint64_t block_disk_commands()
{
    return commands_done.load();
}

void block_disk_reset()
{
    std::lock_guard<std::mutex> g(disk.lock);
    commands_done.store(0);
    if (disk.path.empty()) {
        return;
    }
    disk.fd = open(disk.path.c_str(), O_RDWR | O_CLOEXEC);
    if (disk.fd < 0) {
        machine_panic("block disk: cannot open the host file");
    }
    struct stat st {};
    fstat(disk.fd, &st);
    disk.size = static_cast<uint64_t>(st.st_size);
    disk.offset = disk.addr = disk.length = disk.status = disk.done = disk.command = 0;
    disk.stop = false;
    disk.worker = std::thread(worker_loop);
    csr_register_unit(
        csr_unit{"block disk", BLOCK_DISK_BASE, BLOCK_DISK_BYTES, disk_read, disk_write, nullptr});
}

void block_disk_fini()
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
