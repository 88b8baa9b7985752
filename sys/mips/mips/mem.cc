// The memory devices' transfers. Minor 0 reaches physical memory through the direct segments:
// cacheable memory through the cached one, anything else (devices on the boot bus) through the
// uncached one, where an aligned request of 2, 4 or 8 bytes is one access of that width so that
// a device register sees a single access, and any other request moves byte by byte. Minor 1
// reaches the direct segments and the mapped kernel pages. The caller's vectors are reached
// through uiomove, whose user copies report a bad buffer as EFAULT.
#include "sys/mips/mips/mem.h"

#include "hw/memory.h"
#include "sys/mips/mips/memmap.h"
#include "sys/mips/mips/pmap.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/sys/conf.h"
#include "sys/sys/errno.h"
#include "sys/sys/systm.h"
#include "sys/sys/uio.h"

namespace torva {

namespace {

constexpr uint64_t FOUR_GB = uint64_t{1} << 32;
// What the direct segments address.
constexpr uint64_t DIRECT_BYTES = hw::DIRECT_SEGMENT_BYTES;
// The most minor 1 moves per step.
constexpr uint64_t KMEM_STEP = 0x20000;
constexpr uint32_t PAGE = 4096;

// One access of c bytes (2, 4 or 8) at the uncached address, the caller's side through uiomove.
int move_single(uint32_t kva, unsigned c, uio *uio)
{
    uint8_t word[8];
    if (uio->uio_dir == UIO_READ) {
        hw::uncached_read(kva, word, c);
        return uiomove(word, static_cast<int>(c), uio);
    }
    int error = uiomove(word, static_cast<int>(c), uio);
    if (error == 0) {
        hw::uncached_write(kva, word, c);
    }
    return error;
}

// c bytes at the uncached address, one byte access each, through a small bounce buffer.
int move_bytes(uint32_t kva, uint64_t c, uio *uio)
{
    uint8_t chunk[64];
    for (uint64_t done = 0; done < c;) {
        unsigned n = c - done < sizeof(chunk) ? static_cast<unsigned>(c - done) : sizeof(chunk);
        uint32_t at = kva + static_cast<uint32_t>(done);
        int error = 0;
        if (uio->uio_dir == UIO_READ) {
            for (unsigned i = 0; i < n; i++) {
                hw::uncached_read(at + i, &chunk[i], 1);
            }
            error = uiomove(chunk, static_cast<int>(n), uio);
        } else {
            error = uiomove(chunk, static_cast<int>(n), uio);
            for (unsigned i = 0; error == 0 && i < n; i++) {
                hw::uncached_write(at + i, &chunk[i], 1);
            }
        }
        if (error != 0) {
            return error;
        }
        done += n;
    }
    return 0;
}

int phys_rw(uio *uio, const iovec *iov)
{
    // The whole 64-bit offset and the end without wrap-around: an offset of 4 GB or more is
    // never taken modulo 4 GB.
    auto v = static_cast<uint64_t>(uio->uio_offset);
    uint64_t c = iov->iov_len;
    if (uio->uio_offset < 0 || v >= FOUR_GB || c > FOUR_GB - v) {
        return EFAULT;
    }
    uint64_t mem_bytes = uint64_t{physmem} * PAGE;
    if (mem_bytes < FOUR_GB && v + c > mem_bytes) {
        return EFAULT;
    }
    if (v + c > DIRECT_BYTES) {
        return EFAULT;
    }
    auto pa = static_cast<uint32_t>(v);
    if (is_cacheable_mem(pa) != 0 && is_cacheable_mem(pa + c - 1) != 0) {
        return uiomove(hw::kva_to_host(hw::KSEG0_BASE + pa), static_cast<int>(c), uio);
    }
    uint32_t kva = hw::KSEG1_BASE + pa;
    auto buffer = reinterpret_cast<uintptr_t>(iov->iov_base);
    if ((c == 2 || c == 4 || c == 8) && pa % c == 0 && buffer % c == 0) {
        return move_single(kva, static_cast<unsigned>(c), uio);
    }
    return move_bytes(kva, c, uio);
}

// The range lies in the direct segments, or in kernel-segment pages the kernel has mapped.
bool kmem_range_ok(uint64_t v, uint64_t c)
{
    if (v >= hw::KSEG0_BASE && v + c <= hw::KSEG2_BASE) {
        return true;
    }
    if (v < hw::KSEG2_BASE || v + c > hw::KSEG_MAP_LIMIT) {
        return false;
    }
    for (uint64_t page = v & ~uint64_t{PAGE - 1}; page < v + c; page += PAGE) {
        if (pmap_kextract(static_cast<uint32_t>(page)) == 0) {
            return false;
        }
    }
    return true;
}

int kmem_rw(uio *uio, const iovec *iov)
{
    auto v = static_cast<uint64_t>(uio->uio_offset);
    uint64_t c = iov->iov_len < KMEM_STEP ? iov->iov_len : KMEM_STEP;
    if (uio->uio_offset < 0 || v >= FOUR_GB || c > FOUR_GB - v || !kmem_range_ok(v, c)) {
        return EFAULT;
    }
    return uiomove(hw::kva_to_host(static_cast<uint32_t>(v)), static_cast<int>(c), uio);
}

} // namespace

int memrw(cdev *dev, uio *uio, int flags)
{
    (void)flags;
    int error = 0;
    while (uio->uio_resid > 0 && error == 0) {
        if (uio->uio_nsegs < 0) {
            panic("mmrw");
        }
        if (uio->uio_nsegs == 0) {
            break;
        }
        iovec *iov = uio->uio_segs;
        if (iov->iov_len == 0) {
            uio->uio_segs++;
            uio->uio_nsegs--;
            continue;
        }
        switch (minor(dev)) {
        case MEM_MINOR_PHYS:
            error = phys_rw(uio, iov);
            break;
        case MEM_MINOR_KMEM:
            error = kmem_rw(uio, iov);
            break;
        default:
            return ENODEV;
        }
    }
    return error;
}

int memmmap(cdev *dev, uint32_t offset, uint64_t *paddr, int nprot)
{
    (void)nprot;
    if (minor(dev) != MEM_MINOR_PHYS) {
        return -1;
    }
    *paddr = offset;
    return 0;
}

void dev_mem_md_init() {}

} // namespace torva
