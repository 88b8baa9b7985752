// A disk unit backed by a host file: registers served on the CPU that accesses them, commands
// carried out on the host file by the unit's own thread.
#include "hw/host/file_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hw/clock.h"
#include "hw/console.h"
#include "hw/csr.h"
#include "hw/host/machine_state.h"
#include "hw/memory.h"

namespace hw {

uint8_t *file_disk_dram(uint64_t pa, uint64_t bytes)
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

file_disk::file_disk(const char *name, uint64_t base, uint64_t bytes,
                     const file_disk_layout &layout, file_disk_executor execute)
    : name_(name), base_(base), bytes_(bytes), layout_(layout), execute_(execute)
{
}

void file_disk::worker_loop()
{
    std::unique_lock<std::mutex> lk(lock_);
    for (;;) {
        cv_.wait(lk, [this] { return stop_ || command_ != 0; });
        if (stop_) {
            return;
        }
        file_disk_command c{};
        c.command = command_;
        c.offset = offset_;
        c.addr = addr_;
        c.length = length_;
        c.size = size_;
        lk.unlock();
        file_disk_outcome out = execute_(fd_, c);
        lk.lock();
        commands_++;
        size_ = out.size;
        command_ = 0;
        status_ = out.status;
        done_ = out.done;
        host_work_end();
    }
}

uint64_t file_disk::read_register(void *ctx, uint64_t off)
{
    auto *d = static_cast<file_disk *>(ctx);
    const file_disk_layout &r = d->layout_;
    std::lock_guard<std::mutex> g(d->lock_);
    if (off == r.size) {
        return d->size_;
    }
    if (off == r.offset) {
        return d->offset_;
    }
    if (off == r.addr) {
        return d->addr_;
    }
    if (off == r.length) {
        return d->length_;
    }
    if (off == r.status) {
        return d->status_ | (d->command_ != 0 ? r.busy : 0);
    }
    if (off == r.block) {
        return r.block_bytes;
    }
    if (off == r.done) {
        return d->done_;
    }
    return 0;
}

void file_disk::write_register(void *ctx, uint64_t off, uint64_t value)
{
    auto *d = static_cast<file_disk *>(ctx);
    const file_disk_layout &r = d->layout_;
    std::lock_guard<std::mutex> g(d->lock_);
    if (d->command_ != 0) {
        // Registers do not change under a running command.
        d->status_ |= r.err_command;
        return;
    }
    if (off == r.offset) {
        d->offset_ = value;
    } else if (off == r.addr) {
        d->addr_ = value;
    } else if (off == r.length) {
        d->length_ = value;
    } else if (off == r.cmd) {
        if (value == 0) {
            d->status_ = r.err_command;
            return;
        }
        d->command_ = value;
        d->status_ = 0;
        d->done_ = 0;
        host_work_begin();
        d->cv_.notify_one();
    }
}

bool file_disk::attach(const char *path, uint64_t media_bytes)
{
    std::lock_guard<std::mutex> g(lock_);
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    if (media_bytes != 0 && ftruncate(fd, static_cast<off_t>(media_bytes)) != 0) {
        close(fd);
        return false;
    }
    close(fd);
    path_ = path;
    return true;
}

void file_disk::detach()
{
    std::lock_guard<std::mutex> g(lock_);
    path_.clear();
}

uint64_t file_disk::commands()
{
    std::lock_guard<std::mutex> g(lock_);
    return commands_;
}

void file_disk::reset()
{
    std::lock_guard<std::mutex> g(lock_);
    commands_ = 0;
    if (path_.empty()) {
        return;
    }
    fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        machine_panic((std::string(name_) + ": cannot open the host file").c_str());
    }
    struct stat st {};
    fstat(fd_, &st);
    size_ = static_cast<uint64_t>(st.st_size);
    offset_ = addr_ = length_ = status_ = done_ = command_ = 0;
    stop_ = false;
    worker_ = std::thread([this] { worker_loop(); });
    csr_unit unit{};
    unit.name = name_;
    unit.base = base_;
    unit.size = bytes_;
    unit.read = read_register;
    unit.write = write_register;
    unit.ctx = this;
    csr_register_unit(unit);
}

void file_disk::fini()
{
    std::thread worker;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (fd_ < 0) {
            return;
        }
        stop_ = true;
        cv_.notify_one();
        worker = std::move(worker_);
    }
    worker.join();
    std::lock_guard<std::mutex> g(lock_);
    if (command_ != 0) {
        command_ = 0;
        host_work_end();
    }
    close(fd_);
    fd_ = -1;
}

} // namespace hw
