// The block disk's driver. The disk moves bytes between its host file and DRAM by physical
// address, so a request is cut where its buffer's pages stop being physically contiguous; each
// piece is one command, which "g_down" starts and waits out (the disk's own thread does the host
// I/O). A buffer outside kernel memory fails with EFAULT.
#include "sys/dev/vdisk/vdisk.h"

#include "hw/block_disk.h"
#include "hw/cpu.h"
#include "hw/csr.h"
#include "sys/geom/geom.h"
#include "sys/mips/mips/pmap.h"
#include "sys/sys/conf.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/systm.h"
#include "sys/vm/vm_kern.h"

namespace torva {

namespace {

constexpr uint32_t PAGE = 4096;
constexpr uint32_t GID_OPERATOR = 5;

struct vdisk_softc {
    g_provider provider;
    g_consumer consumer;
    devstat stat;
    cdev *dev;
};

constinit vdisk_softc vdisk_sc = {};

uint64_t reg(uint64_t r)
{
    return hw::BLOCK_DISK_BASE + r;
}

// Runs one command and waits for the disk: 0, ENXIO past the medium, EIO otherwise; *done gets
// the bytes moved.
int run_command(uint64_t cmd, uint64_t offset, uint64_t addr, uint64_t length, uint64_t *done)
{
    hw::csr_write64(reg(hw::BLOCK_DISK_OFFSET), offset);
    hw::csr_write64(reg(hw::BLOCK_DISK_ADDR), addr);
    hw::csr_write64(reg(hw::BLOCK_DISK_LENGTH), length);
    hw::csr_write64(reg(hw::BLOCK_DISK_CMD), cmd);
    uint64_t status;
    while (((status = hw::csr_read64(reg(hw::BLOCK_DISK_STATUS))) & hw::BLOCK_DISK_BUSY) != 0) {
        hw::spin_wait();
    }
    *done = hw::csr_read64(reg(hw::BLOCK_DISK_DONE));
    if ((status & hw::BLOCK_DISK_ERR_SPACE) != 0) {
        return ENXIO;
    }
    return status != 0 ? EIO : 0;
}

// The provider's start routine, on "g_down".
void vdisk_start(bio *bp)
{
    uint64_t cmd;
    switch (bp->bio_cmd) {
    case BIO_READ:
        cmd = hw::BLOCK_DISK_CMD_READ;
        break;
    case BIO_WRITE:
        cmd = hw::BLOCK_DISK_CMD_WRITE;
        break;
    default:
        g_io_deliver(bp, EOPNOTSUPP);
        return;
    }
    int error = 0;
    bp->bio_completed = 0;
    auto length = static_cast<uint64_t>(bp->bio_length);
    while (error == 0 && static_cast<uint64_t>(bp->bio_completed) < length) {
        uint8_t *p = bp->bio_data + bp->bio_completed;
        if (!ptr_in_window(p)) {
            error = EFAULT;
            break;
        }
        uint32_t va = ptr_kva(p);
        uint64_t pa = pmap_kextract(va);
        // Extend the piece while the next page follows physically.
        uint64_t piece = PAGE - (va & (PAGE - 1));
        uint64_t left = length - static_cast<uint64_t>(bp->bio_completed);
        while (piece < left && ptr_in_window(p + piece) &&
               pmap_kextract(va + static_cast<uint32_t>(piece)) == pa + piece) {
            piece += PAGE;
        }
        if (piece > left) {
            piece = left;
        }
        uint64_t done = 0;
        error = run_command(cmd, static_cast<uint64_t>(bp->bio_offset + bp->bio_completed), pa,
                            piece, &done);
        bp->bio_completed += static_cast<int64_t>(done);
    }
    g_io_deliver(bp, error);
}

// The disk node's strategy routine: the request goes to the provider.
void vdisk_strategy(bio *bp)
{
    g_provider *pp = g_dev_getprovider(bp->bio_dev);
    if (pp == nullptr) {
        biofinish(bp, nullptr, ENXIO);
        return;
    }
    g_io_request(bp, &static_cast<vdisk_softc *>(pp->softc)->consumer);
}

constinit cdevsw vdisk_cdevsw = [] {
    cdevsw d{};
    d.d_version = D_VERSION;
    d.d_flags = D_DISK;
    d.d_name = "vd";
    d.d_strategy = vdisk_strategy;
    return d;
}();

// Attaches the block disk when the machine has one.
void vdisk_attach(void *)
{
    uint64_t sector = hw::csr_read64(reg(hw::BLOCK_DISK_BLOCK));
    if (sector == 0) {
        return;
    }
    vdisk_softc *sc = &vdisk_sc;
    g_init();
    sc->stat.device_name = "vd0";
    sc->provider.name = "vd0";
    sc->provider.mediasize = static_cast<int64_t>(hw::csr_read64(reg(hw::BLOCK_DISK_SIZE)));
    sc->provider.sectorsize = static_cast<uint32_t>(sector);
    sc->provider.start = vdisk_start;
    sc->provider.softc = sc;
    sc->provider.stat = &sc->stat;
    sc->consumer.provider = &sc->provider;
    sc->dev = make_dev(&vdisk_cdevsw, 0, 0, GID_OPERATOR, 0640, "vd0");
    sc->provider.dev = sc->dev;
    g_provider_add(&sc->provider);
}

} // namespace

cdev *vdisk_dev()
{
    return vdisk_sc.dev;
}

g_provider *vdisk_provider()
{
    return vdisk_sc.dev != nullptr ? &vdisk_sc.provider : nullptr;
}

SYSINIT(vdisk_attach, SI_SUB_DRIVERS, SI_ORDER_MIDDLE, vdisk_attach, nullptr);

} // namespace torva
