// DRAM as one sparse memory file; the kernel window with its direct segments and the pages of
// the mapped kernel segment.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "hw/console.h"
#include "hw/host/memory_state.h"
#include "hw/memory.h"

namespace hw {

namespace {

constexpr uint32_t KSEG2_PAGES = (0u - KSEG2_BASE) / PAGE_BYTES;

struct memory_state {
    int fd = -1;
    uint64_t dram_bytes = 0;
    char *window = nullptr;
    char *phys = nullptr; // the whole memory file, for physical addresses
    // Per mapped kernel-segment page: its physical frame number + 1 (0 when unmapped).
    std::unique_ptr<uint32_t[]> frames;
};

memory_state mem;

[[noreturn]] void fail(const char *what, uint64_t a, uint64_t b = 0)
{
    char text[200];
    std::snprintf(text, sizeof(text), "memory: %s (0x%llx, 0x%llx)", what,
                  static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
    machine_panic(text);
}

void require_memory()
{
    if (mem.window == nullptr) {
        machine_panic("memory: no machine is booted");
    }
}

[[noreturn]] void host_refused(const char *what, uint32_t kva)
{
    int err = errno;
    char text[320];
    long limit = 0;
    if (FILE *f = std::fopen("/proc/sys/vm/max_map_count", "r")) {
        if (std::fscanf(f, "%ld", &limit) != 1) {
            limit = 0;
        }
        std::fclose(f);
    }
    std::snprintf(text, sizeof(text),
                  "memory: the host refused to %s the kernel page 0x%08x (%s); every isolated "
                  "kernel page costs two host mappings and vm.max_map_count is %ld: raise it "
                  "with `sysctl -w vm.max_map_count=1048576`",
                  what, kva, std::strerror(err), limit);
    machine_panic(text);
}

} // namespace

void memory_init(uint64_t dram_bytes)
{
    if (dram_bytes < DIRECT_SEGMENT_BYTES || dram_bytes > (2ull << 30) ||
        dram_bytes % PAGE_BYTES != 0) {
        fail("DRAM must be 512 MB to 2 GB in whole pages", dram_bytes);
    }
    int fd = memfd_create("dram", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(dram_bytes)) != 0) {
        fail("cannot create the memory file", dram_bytes);
    }
    void *w = mmap(reinterpret_cast<void *>(WINDOW_BASE), WINDOW_BYTES, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (w == MAP_FAILED || w != reinterpret_cast<void *>(WINDOW_BASE)) {
        fail("cannot reserve the kernel window at its fixed address", WINDOW_BASE);
    }
    auto *window = static_cast<char *>(w);
    for (uint32_t seg : {KSEG0_BASE, KSEG1_BASE}) {
        if (mmap(window + seg, DIRECT_SEGMENT_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                 fd, 0) == MAP_FAILED) {
            fail("cannot map a direct segment", seg);
        }
    }
    void *p = mmap(nullptr, dram_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
    if (p == MAP_FAILED) {
        fail("cannot map the physical view of DRAM", dram_bytes);
    }
    mem.fd = fd;
    mem.dram_bytes = dram_bytes;
    mem.window = window;
    mem.phys = static_cast<char *>(p);
    mem.frames = std::make_unique<uint32_t[]>(KSEG2_PAGES);
}

void memory_fini()
{
    if (mem.window == nullptr) {
        return;
    }
    munmap(mem.window, WINDOW_BYTES);
    munmap(mem.phys, mem.dram_bytes);
    close(mem.fd);
    mem = memory_state{};
}

uint64_t dram_size()
{
    return mem.dram_bytes;
}

void *kva_to_host(uint32_t kva)
{
    require_memory();
    return mem.window + kva;
}

bool memory_present()
{
    return mem.window != nullptr;
}

bool in_window(const void *p)
{
    auto a = reinterpret_cast<uintptr_t>(p);
    return mem.window != nullptr && a >= WINDOW_BASE && a - WINDOW_BASE < WINDOW_BYTES;
}

uint32_t host_to_kva(const void *p)
{
    if (!in_window(p)) {
        fail("a pointer outside the kernel window has no kernel address",
             reinterpret_cast<uintptr_t>(p));
    }
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) - WINDOW_BASE);
}

bool kseg_mapped(uint32_t kva)
{
    require_memory();
    return kva >= KSEG2_BASE && mem.frames[(kva - KSEG2_BASE) / PAGE_BYTES] != 0;
}

uint64_t kva_to_phys(uint32_t kva)
{
    require_memory();
    if (kva >= KSEG0_BASE && kva < KSEG2_BASE) {
        return kva & (DIRECT_SEGMENT_BYTES - 1);
    }
    if (kva < KSEG0_BASE) {
        fail("a user address has no kernel physical address", kva);
    }
    uint32_t frame = mem.frames[(kva - KSEG2_BASE) / PAGE_BYTES];
    if (frame == 0) {
        fail("the kernel page is not mapped", kva);
    }
    return static_cast<uint64_t>(frame - 1) * PAGE_BYTES + (kva & (PAGE_BYTES - 1));
}

uint64_t dram_offset(uint64_t pa, uint64_t bytes)
{
    require_memory();
    uint64_t end = pa + bytes;
    if (end < pa) {
        fail("the physical range wraps", pa, bytes);
    }
    if (end <= mem.dram_bytes) {
        return pa;
    }
    // The second 256 MB of DRAM, at its standard place and at the place right above DRAM.
    for (uint64_t base : {SECOND_256_BASE, mem.dram_bytes}) {
        if (pa >= base && end <= base + SECOND_256_BYTES) {
            return pa - base + SECOND_256_BYTES;
        }
    }
    fail("the physical address is beyond DRAM", pa, mem.dram_bytes);
}

void *phys_to_host(uint64_t pa)
{
    return mem.phys + dram_offset(pa, 1);
}

void kseg_map(uint32_t kva, uint64_t pa, uint32_t pages)
{
    require_memory();
    uint64_t bytes = static_cast<uint64_t>(pages) * PAGE_BYTES;
    if (kva % PAGE_BYTES != 0 || pa % PAGE_BYTES != 0 || kva < KSEG2_BASE ||
        kva + bytes > KSEG_MAP_LIMIT) {
        fail("kseg_map outside the mapped kernel segment", kva, pages);
    }
    if (pages == 0) {
        return;
    }
    uint64_t offset = dram_offset(pa, bytes);
    if (mmap(mem.window + kva, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, mem.fd,
             static_cast<off_t>(offset)) == MAP_FAILED) {
        host_refused("map", kva);
    }
    uint32_t first = (kva - KSEG2_BASE) / PAGE_BYTES;
    for (uint32_t i = 0; i < pages; i++) {
        mem.frames[first + i] = static_cast<uint32_t>(pa / PAGE_BYTES) + i + 1;
    }
}

void kseg_unmap(uint32_t kva, uint32_t pages)
{
    require_memory();
    uint64_t bytes = static_cast<uint64_t>(pages) * PAGE_BYTES;
    if (kva % PAGE_BYTES != 0 || kva < KSEG2_BASE || kva + bytes > KSEG_MAP_LIMIT) {
        fail("kseg_unmap outside the mapped kernel segment", kva, pages);
    }
    if (pages == 0) {
        return;
    }
    // Back to the window's inaccessible reservation (which the host merges with its neighbours).
    if (mmap(mem.window + kva, bytes, PROT_NONE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) == MAP_FAILED) {
        host_refused("unmap", kva);
    }
    uint32_t first = (kva - KSEG2_BASE) / PAGE_BYTES;
    for (uint32_t i = 0; i < pages; i++) {
        mem.frames[first + i] = 0;
    }
}

namespace {

std::mutex bus_mutex;
std::vector<bus_device> bus_devices;

bool bus_find(uint32_t pa, unsigned width, bus_device *out)
{
    std::lock_guard<std::mutex> hold(bus_mutex);
    for (const bus_device &d : bus_devices) {
        if (pa >= d.base && uint64_t{pa} + width <= uint64_t{d.base} + d.size) {
            *out = d;
            return true;
        }
    }
    return false;
}

void require_uncached(uint32_t kva, unsigned width)
{
    if (width != 1 && width != 2 && width != 4 && width != 8) {
        fail("uncached access of a bad width", kva, width);
    }
    if (kva < KSEG1_BASE || uint64_t{kva} + width > uint64_t{KSEG1_BASE} + DIRECT_SEGMENT_BYTES) {
        fail("uncached access outside the uncached segment", kva, width);
    }
}

} // namespace

void bus_register_device(const bus_device &dev)
{
    std::lock_guard<std::mutex> hold(bus_mutex);
    for (bus_device &d : bus_devices) {
        if (d.base == dev.base) {
            d = dev;
            return;
        }
        if (uint64_t{dev.base} < uint64_t{d.base} + d.size &&
            uint64_t{d.base} < uint64_t{dev.base} + dev.size) {
            fail("bus device overlaps another", dev.base, d.base);
        }
    }
    bus_devices.push_back(dev);
}

void uncached_read(uint32_t kva, void *bytes, unsigned width)
{
    require_uncached(kva, width);
    bus_device d{};
    if (bus_find(kva - KSEG1_BASE, width, &d)) {
        d.read(d.ctx, kva - KSEG1_BASE - d.base, bytes, width);
        return;
    }
    std::memcpy(bytes, kva_to_host(kva), width);
}

void uncached_write(uint32_t kva, const void *bytes, unsigned width)
{
    require_uncached(kva, width);
    bus_device d{};
    if (bus_find(kva - KSEG1_BASE, width, &d)) {
        d.write(d.ctx, kva - KSEG1_BASE - d.base, bytes, width);
        return;
    }
    std::memcpy(kva_to_host(kva), bytes, width);
}

} // namespace hw
