// The dump disk's driver. The disk reads what it writes from DRAM by physical address, so data
// the dump code hands over by pointer goes through one bounce page of kernel memory.
#include "sys/dev/dumpdisk/dumpdisk.h"

#include "hw/cpu.h"
#include "hw/csr.h"
#include "hw/dump_disk.h"
#include "sys/mips/mips/pmap.h"
#include "sys/sys/errno.h"
#include "sys/sys/kerneldump.h"
#include "sys/vm/vm_kern.h"

namespace torva {

namespace {

constexpr uint32_t PAGE = 4096;

struct dumpdisk_softc {
    uint64_t mediasize; // the disk's size as last read or set
    uint32_t bounce_va; // one page of kernel memory
    uint64_t bounce_pa;
};

constinit dumpdisk_softc dumpdisk_sc = {};

uint64_t reg(uint64_t r)
{
    return hw::DUMP_DISK_BASE + r;
}

// Runs one command and waits for the disk.
int run_command(uint64_t cmd, uint64_t offset, uint64_t addr, uint64_t length)
{
    hw::csr_write64(reg(hw::DUMP_DISK_OFFSET), offset);
    hw::csr_write64(reg(hw::DUMP_DISK_ADDR), addr);
    hw::csr_write64(reg(hw::DUMP_DISK_LENGTH), length);
    hw::csr_write64(reg(hw::DUMP_DISK_CMD), cmd);
    uint64_t status;
    while (((status = hw::csr_read64(reg(hw::DUMP_DISK_STATUS))) & hw::DUMP_DISK_BUSY) != 0) {
        hw::spin_wait();
    }
    if ((status & hw::DUMP_DISK_ERR_SPACE) != 0) {
        return ENOSPC;
    }
    return status != 0 ? EIO : 0;
}

} // namespace

int dumpdisk_dump(void *priv, void *virtual_, uint64_t physical, uint64_t offset, uint64_t length)
{
    auto *sc = static_cast<dumpdisk_softc *>(priv);
    uint64_t want = get_dumper()->mediasize;
    if (want != sc->mediasize && want != ~uint64_t{0}) {
        int error = run_command(hw::DUMP_DISK_CMD_RESIZE, 0, 0, want);
        if (error != 0) {
            return error;
        }
        sc->mediasize = want;
    }
    if (length == 0) {
        return run_command(hw::DUMP_DISK_CMD_FLUSH, 0, 0, 0);
    }
    if (virtual_ == nullptr) {
        return run_command(hw::DUMP_DISK_CMD_WRITE, offset, physical, length);
    }
    const auto *p = static_cast<const uint8_t *>(virtual_);
    while (length > 0) {
        uint64_t piece = length < PAGE ? length : PAGE;
        __builtin_memcpy(kva_ptr(sc->bounce_va), p, piece);
        int error = run_command(hw::DUMP_DISK_CMD_WRITE, offset, sc->bounce_pa, piece);
        if (error != 0) {
            return error;
        }
        p += piece;
        offset += piece;
        length -= piece;
    }
    return 0;
}

int dumpdisk_attach()
{
    uint64_t size = hw::csr_read64(reg(hw::DUMP_DISK_SIZE));
    uint64_t block = hw::csr_read64(reg(hw::DUMP_DISK_BLOCK));
    if (block == 0) {
        return ENXIO;
    }
    dumpdisk_softc *sc = &dumpdisk_sc;
    if (sc->bounce_va == 0) {
        sc->bounce_va = kmem_alloc(kernel_map, PAGE);
        if (sc->bounce_va == 0) {
            return ENOMEM;
        }
        sc->bounce_pa = pmap_kextract(sc->bounce_va);
    }
    sc->mediasize = size;
    dumperinfo di{};
    di.dumper = dumpdisk_dump;
    di.priv = sc;
    di.blocksize = static_cast<uint32_t>(block);
    di.mediaoffset = 0;
    di.mediasize = size;
    return set_dumper(&di);
}

} // namespace torva
