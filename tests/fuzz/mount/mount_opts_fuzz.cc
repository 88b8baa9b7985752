// Mount option lists as they come from user memory: the input lays out a descriptor array and
// the bytes it points at in the caller's pages, and nmount reads them. Whatever it answers, no
// mount memory is left behind once any mount it made is unmounted again, and the root stays.
//
// Input: byte 0 the descriptor count (low 5 bits), byte 1 the request (bit 0 update, bit 1
// read-only, bit 2 the root flag, bit 3 an unprivileged caller, bit 4 vfs.usermount), then per
// descriptor 4 bytes (an offset into the option area, a length; a length with its top bit set is
// 65536 more), then the option area's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/fuzz_machine.h"
#include "tests/sys/console_capture.h"
#include "tests/sys/kern/mtfs.h"

namespace {

using namespace torva;

constexpr uint32_t IOV_VA = sctest::VA_RW;
constexpr uint32_t AREA_VA = sctest::VA_RW + 512;
constexpr uint32_t AREA_SIZE = 8192 - 512;

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "mount option fuzz: %s\n", what);
        std::abort();
    }
}

void put32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void run_one(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return;
    }
    unsigned count = data[0] & 0x1f;
    uint8_t req = data[1];
    size_t pos = 2;
    uint8_t *iov = sctest::user(IOV_VA);
    for (unsigned i = 0; i < count; i++) {
        uint32_t off = 0, len = 0;
        if (pos + 4 <= size) {
            off = (static_cast<uint32_t>(data[pos]) << 8 | data[pos + 1]) % AREA_SIZE;
            len = static_cast<uint32_t>(data[pos + 2] & 0x7f) << 8 | data[pos + 3];
            if ((data[pos + 2] & 0x80) != 0) {
                len += 65536;
            }
            pos += 4;
        }
        put32(iov + 8 * i, AREA_VA + off);
        put32(iov + 8 * i + 4, len);
    }
    uint8_t *area = sctest::user(AREA_VA);
    std::memset(area, 0, AREA_SIZE);
    for (size_t i = 0; pos + i < size && i < AREA_SIZE; i++) {
        area[i] = data[pos + i];
    }

    int64_t memory = mtfs::mount_memory();
    uint32_t root_flags = mtfs::rootmp->flag;
    uint32_t flags = 0;
    flags |= (req & 1) != 0 ? MNTF_UPDATE : 0;
    flags |= (req & 2) != 0 ? MNTF_RDONLY : 0;
    flags |= (req & 4) != 0 ? MNTF_ROOTFS : 0;
    mtfs::td()->td_ucred = (req & 8) != 0 ? &mtfs::user_cred : &mtfs::root_cred;
    usermount = (req & 16) != 0 ? 1 : 0;
    nmount_args args{sctest::uptr(IOV_VA), count, flags};
    (void)nmount(mtfs::td(), &args);
    mtfs::td()->td_ucred = &mtfs::root_cred;

    // Unmount whatever was mounted, newest first.
    while (mountlist.last != mtfs::rootmp) {
        mtx_lock(&Giant);
        int error = dounmount(mountlist.last, MNTF_FORCE, mtfs::td());
        mtx_unlock(&Giant);
        check(error == 0, "a mount the input made does not go");
    }
    check(mountlist.first == mtfs::rootmp, "the root is not first");
    // An update of the root leaves it its new options and flags: put it back as it was.
    if (mtfs::rootmp->opt != nullptr) {
        vfs_freeopts(mtfs::rootmp->opt);
        mtfs::rootmp->opt = nullptr;
    }
    mtfs::rootmp->flag = root_flags;
    check(mtfs::mount_memory() == memory, "mount memory left behind");
}

// Boots the machine on its CPU thread and serves the inputs there.
void boot()
{
    mtfs::boot([] {
        ktest::console_capture quiet;
        fuzzmachine::serve([&](const uint8_t *data, size_t size) {
            run_one(data, size);
            quiet.text.clear();
        });
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzmachine::run_input(data, size, boot);
    return 0;
}
