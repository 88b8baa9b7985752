// The vnode pager over the block-mapped memfs and its disk: pages read through the block map in
// one transfer per run, block by block for blocks smaller than a page (holes zeroed, valid blocks
// kept), the file size followed on truncation and growth, haspage's neighbours, the objects of
// disks, files and directories and their end at reclaim. A small file system whose read and
// write answer what the test sets shows the VOP_READ page-in and the page-out's results.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hw/block_disk.h"
#include "hw/host/boot_loader.h"
#include "sys/fs/memfs/memfs.h"
#include "sys/kern/vfs_mountroot.h"
#include "sys/sys/errno.h"
#include "sys/sys/mount.h"
#include "sys/sys/namei.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/uio.h"
#include "sys/sys/vnode.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vm_pager.h"
#include "sys/vm/vnode_pager.h"
#include "tests/e2e/disk_util.h"
#include "tests/e2e/kernel_files.h"
#include "tests/e2e/memfs_disk_util.h"
#include "tests/sys/user_harness.h"

namespace {

using namespace torva;
using disktest::medium;
using kfiles::kuio;
using memfsdisk::create;
using memfsdisk::mount_root_once;
using memfsdisk::with_root;

constexpr uint64_t MEDIA = 1 << 20;

// A memfs mount over the disk with blocks of bsize bytes.
mount *mount_disk(int32_t bsize)
{
    int error = 0;
    mount *mp = memfsdisk::mount_memfs({{"disk", "/dev/vd0"}, {"bsize", std::to_string(bsize)}},
                                       &error);
    EXPECT_EQ(error, 0);
    return mp;
}

void unmount(mount *mp)
{
    EXPECT_EQ(VFS_UNMOUNT(mp, 0, curthread), 0);
    vfs_mount_destroy(mp, curthread);
}

std::vector<uint8_t> bytes_of(size_t n, uint8_t seed)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8) + 1);
    }
    return b;
}

// Writes pieces (offset, length) of fresh bytes; returns the file's bytes. The writes' buffers
// then go to the disk, which is where the pager reads them.
std::vector<uint8_t> write_pieces(vnode *vp, const std::vector<std::pair<int64_t, int64_t>> &pieces)
{
    std::vector<uint8_t> model;
    uint8_t seed = 1;
    for (const auto &[off, len] : pieces) {
        std::vector<uint8_t> data = bytes_of(static_cast<size_t>(len), seed++);
        kuio k(data.data(), data.size(), off, UIO_WRITE);
        EXPECT_EQ(VOP_WRITE(vp, &k.u, 0, curthread->td_ucred), 0);
        if (model.size() < static_cast<size_t>(off + len)) {
            model.resize(static_cast<size_t>(off + len), 0);
        }
        std::memcpy(&model[static_cast<size_t>(off)], data.data(), data.size());
    }
    EXPECT_EQ(VOP_FSYNC(vp, MNT_WAIT, curthread), 0);
    return model;
}

uint8_t *bytes(vm_page *m)
{
    return static_cast<uint8_t *>(phys_ptr(m->pa));
}

// The model's bytes of page pindex, zeros past its end.
std::vector<uint8_t> model_page(const std::vector<uint8_t> &model, uint64_t pindex)
{
    std::vector<uint8_t> out(PAGE_SIZE, 0);
    for (size_t i = 0; i < PAGE_SIZE; i++) {
        size_t at = pindex * PAGE_SIZE + i;
        if (at < model.size()) {
            out[i] = model[at];
        }
    }
    return out;
}

std::vector<uint8_t> page_bytes(vm_page *m)
{
    return std::vector<uint8_t>(bytes(m), bytes(m) + PAGE_SIZE);
}

// New busy pages first .. first + count - 1 of the object, as the fault handler hands them over.
std::vector<vm_page *> new_pages(vm_object *obj, uint64_t first, int count)
{
    std::vector<vm_page *> ms;
    VM_OBJECT_LOCK(obj);
    for (int i = 0; i < count; i++) {
        vm_page *m = vm_page_alloc(obj, first + static_cast<uint64_t>(i), VM_ALLOC_NORMAL);
        EXPECT_NE(m, nullptr);
        ms.push_back(m);
    }
    VM_OBJECT_UNLOCK(obj);
    return ms;
}

int get_pages(vm_object *obj, std::vector<vm_page *> &ms, int reqpage)
{
    VM_OBJECT_LOCK(obj);
    int rv = vm_pager_get_pages(obj, ms.data(), static_cast<int>(ms.size()), reqpage);
    VM_OBJECT_UNLOCK(obj);
    return rv;
}

// Hands the requested page back as the fault handler does when done.
void release(vm_object *obj, vm_page *m)
{
    VM_OBJECT_LOCK(obj);
    mtx_lock(&vm_page_queue_mtx);
    vm_page_activate(m);
    vm_page_wakeup(m);
    mtx_unlock(&vm_page_queue_mtx);
    VM_OBJECT_UNLOCK(obj);
}

vm_page *resident(vm_object *obj, uint64_t pindex)
{
    VM_OBJECT_LOCK(obj);
    vm_page *m = vm_page_lookup(obj, pindex);
    VM_OBJECT_UNLOCK(obj);
    return m;
}

vm_object *make_object(vnode *vp)
{
    EXPECT_EQ(vnode_create_vobject_off(vp, 0, curthread), 0);
    return v_object(vp);
}

// What one page-in of a block-mapped file reads: the pages handed over start at first; the
// pages expected resident afterwards, and which hold the file's bytes.
struct pagein_case {
    const char *what;
    int32_t bsize;
    std::vector<std::pair<int64_t, int64_t>> writes;
    uint64_t first;
    int count;
    int reqpage;
    std::vector<uint64_t> kept;   // resident afterwards, the requested page among them
    std::vector<uint64_t> gone;   // freed by the pager
    uint8_t req_valid;            // the requested page's valid bits afterwards
};

TEST(VnodePager, PageInThroughTheBlockMapReadsTheRunHoldingThePage)
{
    with_root();
    medium disk(MEDIA);
    const pagein_case cases[] = {
        // Blocks 0..2 lie next to each other on the disk, block 3 is a hole, block 4 apart.
        {"the run from page 0 holds page 1", 4096, {{0, 3 * 4096}, {4 * 4096, 100}}, 0, 5, 1,
         {0, 1, 2}, {3, 4}, 0xff},
        {"runs before the page and a hole go", 4096, {{0, 3 * 4096}, {4 * 4096, 100}}, 2, 3, 2,
         {4}, {2, 3}, 0x01},
        // One 16 KB block and the start of the next: the read is rounded to whole blocks but
        // stays within the three pages mapped for it.
        {"a partial last block", 16384, {{0, 16384 + 5000}}, 4, 3, 1, {4, 5, 6}, {}, 0x03},
    };
    usertest::in_kernel([&] {
        mount_root_once();
        for (const pagein_case &c : cases) {
            disktest::note_case(c.what);
            mount *mp = mount_disk(c.bsize);
            vnode *vp = create(mp, "f");
            ASSERT_NE(vp, nullptr);
            std::vector<uint8_t> model = write_pieces(vp, c.writes);
            vm_object *obj = make_object(vp);
            ASSERT_NE(obj, nullptr);
            EXPECT_EQ(obj->un_pager.vnp.vnp_size, static_cast<int64_t>(model.size()));
            uint32_t reads = cnt.v_vnodein;

            std::vector<vm_page *> ms = new_pages(obj, c.first, c.count);
            vm_page *req = ms[static_cast<size_t>(c.reqpage)];
            ASSERT_EQ(get_pages(obj, ms, c.reqpage), VM_PAGER_OK);
            EXPECT_EQ(cnt.v_vnodein, reads + 1);
            EXPECT_NE(req->flags & PG_BUSY, 0) << "the requested page stays the caller's";
            EXPECT_EQ(req->valid_bits, c.req_valid);
            for (uint64_t p : c.kept) {
                vm_page *m = resident(obj, p);
                ASSERT_NE(m, nullptr) << "page " << p;
                if (static_cast<int64_t>(p * PAGE_SIZE) < static_cast<int64_t>(model.size())) {
                    EXPECT_EQ(page_bytes(m), model_page(model, p)) << "page " << p;
                    EXPECT_EQ(m->dirty_bits, 0) << "page " << p;
                }
                if (m != req) {
                    EXPECT_EQ(m->flags & PG_BUSY, 0) << "page " << p;
                    EXPECT_EQ(m->queue, PQ_INACTIVE) << "page " << p;
                }
            }
            for (uint64_t p : c.gone) {
                EXPECT_EQ(resident(obj, p), nullptr) << "page " << p;
            }
            release(obj, req);
            vnode_destroy_vobject(vp);
            EXPECT_EQ(v_object(vp), nullptr);
            vput(vp);
            unmount(mp);
        }
    });
}

TEST(VnodePager, SmallBlocksAreReadOneByOneWithHolesZeroedAndValidBlocksKept)
{
    with_root();
    medium disk(MEDIA);
    usertest::in_kernel([&] {
        mount_root_once();
        mount *mp = mount_disk(1024);
        vnode *vp = create(mp, "f");
        ASSERT_NE(vp, nullptr);
        // Page 0: block 0 written, blocks 1 and 2 holes, block 3 written; page 1 starts.
        std::vector<uint8_t> model = write_pieces(vp, {{0, 1024}, {3072, 1024 + 100}});
        vm_object *obj = make_object(vp);
        ASSERT_NE(obj, nullptr);

        struct small_case {
            const char *what;
            uint8_t valid_before; // 512-byte pieces already valid, holding 0x5a
            uint8_t fill;         // what the page held before
            uint64_t disk_reads;  // disk commands: one a block read
        };
        const small_case cases[] = {
            {"nothing valid", 0x00, 0xee, 2},
            {"the last block valid", 0xc0, 0x5a, 1},
            {"a hole's block valid", 0x30, 0x5a, 2},
            {"all valid", 0xff, 0x5a, 0},
        };
        for (const small_case &c : cases) {
            disktest::note_case(c.what);
            std::vector<vm_page *> ms = new_pages(obj, 0, 3);
            vm_page *m = ms[0];
            std::memset(bytes(m), c.fill, PAGE_SIZE);
            m->valid_bits = c.valid_before;
            uint32_t reads = cnt.v_vnodein;
            uint32_t pages = cnt.v_vnodepgsin;
            uint64_t commands = hw::block_disk_commands();
            ASSERT_EQ(get_pages(obj, ms, 0), VM_PAGER_OK);
            EXPECT_EQ(hw::block_disk_commands() - commands, c.disk_reads);
            EXPECT_EQ(cnt.v_vnodein, reads + 1);
            EXPECT_EQ(cnt.v_vnodepgsin, pages + 1);
            EXPECT_EQ(resident(obj, 1), nullptr);
            EXPECT_EQ(resident(obj, 2), nullptr);
            EXPECT_EQ(m->valid_bits, VM_PAGE_BITS_ALL);
            EXPECT_EQ(m->dirty_bits, 0);
            std::vector<uint8_t> want = model_page(model, 0);
            for (int piece = 0; piece < 8; piece++) {
                if ((c.valid_before & (1 << piece)) != 0) {
                    std::memset(&want[static_cast<size_t>(piece) * 512], 0x5a, 512);
                }
            }
            EXPECT_EQ(page_bytes(m), want);
            VM_OBJECT_LOCK(obj);
            mtx_lock(&vm_page_queue_mtx);
            vm_page_free(m);
            mtx_unlock(&vm_page_queue_mtx);
            VM_OBJECT_UNLOCK(obj);
        }
        vnode_destroy_vobject(vp);
        vput(vp);
        unmount(mp);
    });
}

TEST(VnodePager, SetsizeCutsThePartialPageAndGrowingTouchesNoPage)
{
    with_root();
    medium disk(MEDIA);
    struct cut_case {
        const char *what;
        uint8_t dirty_before; // page 1's dirty bits before the cut
        uint8_t dirty_after;
    };
    const cut_case cases[] = {
        {"a clean page stays clean", 0x00, 0x00},
        {"dirty below the end: the whole page dirty", 0x01, 0xff},
        {"dirty only past the end: clean", 0xf0, 0x00},
    };
    usertest::in_kernel([&] {
        mount_root_once();
        mount *mp = mount_disk(4096);
        for (const cut_case &c : cases) {
            disktest::note_case(c.what);
            vnode *vp = create(mp, c.what);
            ASSERT_NE(vp, nullptr);
            std::vector<uint8_t> model = write_pieces(vp, {{0, 4 * 4096}});
            vm_object *obj = make_object(vp);
            ASSERT_NE(obj, nullptr);
            std::vector<vm_page *> ms = new_pages(obj, 0, 4);
            ASSERT_EQ(get_pages(obj, ms, 1), VM_PAGER_OK);
            release(obj, ms[1]);
            ASSERT_EQ(obj->resident_page_count, 4u);
            ms[1]->dirty_bits = c.dirty_before;

            vnode_pager_setsize(vp, 5000);
            EXPECT_EQ(obj->size, 2u);
            EXPECT_EQ(obj->un_pager.vnp.vnp_size, 5000);
            EXPECT_EQ(resident(obj, 2), nullptr);
            EXPECT_EQ(resident(obj, 3), nullptr);
            vm_page *m = resident(obj, 1);
            ASSERT_EQ(m, ms[1]);
            EXPECT_EQ(m->valid_bits, VM_PAGE_BITS_ALL);
            EXPECT_EQ(m->dirty_bits, c.dirty_after);
            std::vector<uint8_t> want = model_page(model, 1);
            std::fill(want.begin() + 904, want.end(), 0);
            EXPECT_EQ(page_bytes(m), want);
            EXPECT_EQ(page_bytes(resident(obj, 0)), model_page(model, 0));

            // Growing only changes the sizes.
            vnode_pager_setsize(vp, 50000);
            EXPECT_EQ(obj->size, 13u);
            EXPECT_EQ(obj->un_pager.vnp.vnp_size, 50000);
            EXPECT_EQ(obj->resident_page_count, 2u);
            EXPECT_EQ(page_bytes(m), want);
            EXPECT_EQ(m->dirty_bits, c.dirty_after);
            vnode_destroy_vobject(vp);
            vput(vp);
        }
        unmount(mp);
    });
}

TEST(VnodePager, HaspageCountsPagesOfTheBlocksAroundIt)
{
    with_root();
    medium disk(MEDIA);
    struct has_case {
        const char *what;
        int32_t bsize;
        std::vector<std::pair<int64_t, int64_t>> writes;
        uint64_t pindex;
        bool has;
        int before;
        int after;
    };
    const has_case cases[] = {
        // Four 16 KB blocks in a row: page 5 is the second page of block 1.
        {"16 KB blocks", 16384, {{0, 4 * 16384}}, 5, true, 4 * 1 + 1, 4 * 2 + 2},
        // The file ends in page 5: no page after it.
        {"16 KB blocks, clipped at the end", 16384, {{0, 16384 + 6000}}, 5, true, 4 * 1 + 1, 0},
        {"16 KB blocks, the first page", 16384, {{0, 2 * 16384}}, 0, true, 0, 4 * 1 + 3},
        {"beyond the end", 16384, {{0, 16384}}, 4, false, -1, -1},
        {"a hole", 16384, {{0, 100}, {2 * 16384, 100}}, 5, false, -1, -1},
        // 1 KB blocks: page 1 is blocks 4..7 of eight blocks in a row.
        {"1 KB blocks", 1024, {{0, 8 * 1024}}, 1, true, 4 / 4, 3 / 4},
    };
    usertest::in_kernel([&] {
        mount_root_once();
        for (const has_case &c : cases) {
            disktest::note_case(c.what);
            mount *mp = mount_disk(c.bsize);
            vnode *vp = create(mp, "f");
            ASSERT_NE(vp, nullptr);
            write_pieces(vp, c.writes);
            vm_object *obj = make_object(vp);
            ASSERT_NE(obj, nullptr);
            int before = -1;
            int after = -1;
            VM_OBJECT_LOCK(obj);
            bool has = vm_pager_has_page(obj, c.pindex, &before, &after);
            VM_OBJECT_UNLOCK(obj);
            EXPECT_EQ(has, c.has);
            if (c.has) {
                EXPECT_EQ(before, c.before);
                EXPECT_EQ(after, c.after);
            }
            vnode_destroy_vobject(vp);
            vput(vp);
            unmount(mp);
        }
    });
}

// ---- objects ------------------------------------------------------------------------------------

vnode *lookup_locked(const char *path)
{
    nameidata nd;
    NDINIT(&nd, NAMEOP_LOOKUP, NAMEF_FOLLOW | NAMEF_LOCK_LEAF, UIO_SYSSPACE, path, curthread);
    if (namei(&nd) != 0) {
        return nullptr;
    }
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    return nd.vp;
}

TEST(VnodePager, ObjectsOfDisksFilesAndDirectoriesAndTheirEndAtReclaim)
{
    with_root();
    medium disk(MEDIA);
    usertest::in_kernel([&] {
        mount_root_once();
        // A disk's object spans the largest size.
        vnode *dvp = lookup_locked("/dev/vd0");
        ASSERT_NE(dvp, nullptr);
        int err = -1;
        EXPECT_EQ(vn_isdisk(dvp, &err), 1);
        EXPECT_EQ(err, 0);
        vm_object *dobj = make_object(dvp);
        ASSERT_NE(dobj, nullptr);
        EXPECT_EQ(dobj->size, 0x7fffffffu);
        EXPECT_EQ(dobj->type, OBJT_VNODE);
        EXPECT_EQ(dobj->ref_count, 0u);
        vnode_destroy_vobject(dvp);
        EXPECT_EQ(v_object(dvp), nullptr);
        vput(dvp);

        mount *mp = mount_disk(4096);
        // Directories only while "vfs.vmiodirenable" allows.
        vnode *dir = create(mp, "d", VDIR);
        ASSERT_NE(dir, nullptr);
        int saved = vmiodirenable;
        vmiodirenable = 0;
        EXPECT_EQ(vnode_create_vobject_off(dir, 0, curthread), 0);
        EXPECT_EQ(v_object(dir), nullptr);
        vmiodirenable = 1;
        EXPECT_NE(make_object(dir), nullptr);
        vmiodirenable = saved;
        vnode_destroy_vobject(dir);
        vput(dir);

        // A file's object takes the file's size; asking again finds the same object.
        vnode *vp = create(mp, "f");
        ASSERT_NE(vp, nullptr);
        EXPECT_EQ(vn_isdisk(vp, &err), 0);
        EXPECT_EQ(err, ENOTBLK);
        write_pieces(vp, {{0, 5000}});
        vm_object *obj = make_object(vp);
        ASSERT_NE(obj, nullptr);
        EXPECT_EQ(obj->size, 2u);
        EXPECT_EQ(obj->un_pager.vnp.vnp_size, 5000);
        EXPECT_EQ(make_object(vp), obj);
        EXPECT_EQ(obj->ref_count, 0u);
        const int uses = vrefcnt(vp);

        // A mapping's reference holds the vnode; at reclaim the object turns dead and answers
        // no page from then on; dropping the reference ends it and lets the vnode go.
        EXPECT_EQ(vnode_pager_alloc(vp, 5000, 0, 0), obj);
        EXPECT_EQ(obj->ref_count, 1u);
        EXPECT_EQ(vrefcnt(vp), uses + 1);
        vnode_destroy_vobject(vp);
        EXPECT_EQ(v_object(vp), nullptr);
        EXPECT_EQ(obj->type, OBJT_DEAD);
        EXPECT_EQ(obj->handle, nullptr);
        VM_OBJECT_LOCK(obj);
        EXPECT_FALSE(vm_pager_has_page(obj, 0, nullptr, nullptr));
        VM_OBJECT_UNLOCK(obj);
        vm_object_deallocate(obj);
        vrele(vp); // the mapping's vnode reference, which the dead object no longer knows
        EXPECT_EQ(vrefcnt(vp), uses);

        // A live object's reference goes back to the vnode when dropped.
        vm_object *again = make_object(vp);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(vnode_pager_alloc(vp, 5000, 0, 0), again);
        EXPECT_EQ(vrefcnt(vp), uses + 1);
        vm_object_deallocate(again);
        EXPECT_EQ(vrefcnt(vp), uses);
        EXPECT_EQ(again->ref_count, 0u);
        vnode_destroy_vobject(vp);
        vput(vp);
        unmount(mp);
    });
}

TEST(VnodePager, PagerLockFindsTheVnodeBehindAShadowChain)
{
    with_root();
    medium disk(MEDIA);
    usertest::in_kernel([&] {
        mount_root_once();
        mount *mp = mount_disk(4096);
        vnode *vp = create(mp, "f");
        ASSERT_NE(vp, nullptr);
        write_pieces(vp, {{0, 3 * 4096}});
        ASSERT_NE(make_object(vp), nullptr);
        VOP_UNLOCK(vp, 0, curthread);
        const int uses = vrefcnt(vp);

        // A private copy of the file's object: two shadows in front of it.
        vm_object *chain = vnode_pager_alloc(vp, 3 * 4096, 0, 0);
        uint64_t off = 0;
        vm_object_shadow(&chain, &off, 3);
        vm_object_shadow(&chain, &off, 3);
        ASSERT_NE(chain->backing_object, nullptr);
        VM_OBJECT_LOCK(chain);
        EXPECT_EQ(vnode_pager_lock(chain), vp);
        EXPECT_TRUE(mtx_owned(&chain->lock));
        VM_OBJECT_UNLOCK(chain);
        EXPECT_NE(VOP_ISLOCKED(vp, curthread), 0);
        EXPECT_EQ(vrefcnt(vp), uses + 2);
        vput(vp);

        // An anonymous object has no vnode behind it.
        vm_object *anon = vm_object_allocate(OBJT_DEFAULT, 1);
        VM_OBJECT_LOCK(anon);
        EXPECT_EQ(vnode_pager_lock(anon), nullptr);
        VM_OBJECT_UNLOCK(anon);
        vm_object_deallocate(anon);

        // Nor has a chain whose file object died at reclaim.
        vn_lock(vp, static_cast<int>(LK_EXCLUSIVE) | LK_RETRY, curthread);
        vnode_destroy_vobject(vp);
        VM_OBJECT_LOCK(chain);
        EXPECT_EQ(vnode_pager_lock(chain), nullptr);
        VM_OBJECT_UNLOCK(chain);
        vm_object_deallocate(chain);
        vrele(vp); // the copy's vnode reference, which the dead object no longer knows
        EXPECT_EQ(vrefcnt(vp), uses);
        vput(vp);
        unmount(mp);
    });
}

// ---- a file system whose read and write answer what the test sets --------------------------------

struct pfs_state {
    std::vector<uint8_t> data; // the file's bytes
    int read_error = 0;
    // The next write: bytes it takes (-1: all) and its error; what it was asked.
    int64_t write_takes = -1;
    int write_error = 0;
    int64_t wrote_offset = -1;
    int64_t wrote_length = -1;
    int wrote_ioflag = 0;
    int writes = 0;
};
pfs_state pfs;

int pfs_bmap(vop_bmap_args *)
{
    return EOPNOTSUPP;
}

int pfs_read(vop_read_args *a)
{
    if (pfs.read_error != 0) {
        return pfs.read_error;
    }
    uio *u = a->a_uio;
    int64_t off = u->uio_offset;
    if (off >= static_cast<int64_t>(pfs.data.size())) {
        return 0;
    }
    int n = static_cast<int>(std::min<int64_t>(u->uio_resid, static_cast<int64_t>(pfs.data.size()) - off));
    return uiomove(&pfs.data[static_cast<size_t>(off)], n, u);
}

int pfs_write(vop_write_args *a)
{
    uio *u = a->a_uio;
    pfs.writes++;
    pfs.wrote_offset = u->uio_offset;
    pfs.wrote_length = u->uio_resid;
    pfs.wrote_ioflag = a->a_ioflag;
    int64_t take = pfs.write_takes < 0 ? u->uio_resid : std::min<int64_t>(pfs.write_takes, u->uio_resid);
    u->uio_offset += take;
    u->uio_resid -= static_cast<int32_t>(take);
    return pfs.write_error;
}

int pfs_getattr(vop_getattr_args *a)
{
    *a->a_vap = vattr{};
    a->a_vap->va_type = VREG;
    a->a_vap->va_size = static_cast<int64_t>(pfs.data.size());
    return 0;
}

int pfs_reclaim(vop_reclaim_args *a)
{
    vnode_destroy_vobject(a->a_vp);
    return 0;
}

constexpr vnodeops make_pfs_vnodeops()
{
    vnodeops v{};
    v.vop_default = &default_vnodeops;
    v.vop_bmap = pfs_bmap;
    v.vop_read = pfs_read;
    v.vop_write = pfs_write;
    v.vop_getattr = pfs_getattr;
    v.vop_reclaim = pfs_reclaim;
    return v;
}
constinit const vnodeops pfs_vnodeops = make_pfs_vnodeops();

vnode *pfs_vnode()
{
    vnode *vp = nullptr;
    EXPECT_EQ(getnewvnode("pfs", nullptr, &pfs_vnodeops, &vp), 0);
    vp->v_type = VREG;
    vn_lock(vp, static_cast<int>(LK_EXCLUSIVE) | LK_RETRY, curthread);
    return vp;
}

TEST(VnodePager, PageInWithoutABlockMapReadsTheRequestedPageThroughTheFile)
{
    usertest::in_kernel([&] {
        struct read_case {
            const char *what;
            size_t size;
            int read_error;
            uint64_t pindex;
            int result;
        };
        const read_case cases[] = {
            {"a whole page", 3 * 4096, 0, 1, VM_PAGER_OK},
            {"the last, partial page: zeros after the end", 4096 + 100, 0, 1, VM_PAGER_OK},
            {"beyond the end", 4096, 0, 1, VM_PAGER_BAD},
            {"a read error", 3 * 4096, EIO, 1, VM_PAGER_ERROR},
        };
        for (const read_case &c : cases) {
            disktest::note_case(c.what);
            pfs = pfs_state{};
            pfs.data = bytes_of(c.size, 3);
            vnode *vp = pfs_vnode();
            vm_object *obj = make_object(vp);
            ASSERT_NE(obj, nullptr);
            pfs.read_error = c.read_error;
            std::vector<vm_page *> ms = new_pages(obj, c.pindex - 1, 3);
            vm_page *m = ms[1];
            std::memset(bytes(m), 0xee, PAGE_SIZE);
            m->dirty_bits = 0xff;
            EXPECT_EQ(get_pages(obj, ms, 1), c.result);
            EXPECT_EQ(resident(obj, c.pindex - 1), nullptr);
            EXPECT_EQ(resident(obj, c.pindex + 1), nullptr);
            if (c.result == VM_PAGER_OK) {
                EXPECT_EQ(m->valid_bits, VM_PAGE_BITS_ALL);
                EXPECT_EQ(m->dirty_bits, 0);
                EXPECT_EQ(page_bytes(m), model_page(pfs.data, c.pindex));
            } else if (c.result == VM_PAGER_ERROR) {
                EXPECT_EQ(m->valid_bits, 0);
            }
            VM_OBJECT_LOCK(obj);
            mtx_lock(&vm_page_queue_mtx);
            vm_page_free(m);
            mtx_unlock(&vm_page_queue_mtx);
            VM_OBJECT_UNLOCK(obj);
            vput(vp);
        }
    });
}

TEST(VnodePager, PageOutReportsCleanOnlyThePagesTheWriteCovered)
{
    struct put_case {
        const char *what;
        int64_t size;     // the file's size
        int count;        // dirty pages 0 .. count - 1
        int flags;
        int64_t takes;    // bytes the write takes (-1: all)
        int error;
        int64_t length;   // bytes asked of the write
        int ioflag;
        std::vector<int> results;
        uint8_t last_dirty; // the last page at or before the end: its dirty bits afterwards
        const char *message;
    };
    constexpr int SEQ = 0x7f << 16;
    // The messages share a limit of one a second: only the first case's can be counted on.
    const put_case cases[] = {
        {"a failed write", 2 * 4096, 2, VM_PAGER_PUT_SYNC, 0, EIO, 2 * 4096, 0x20 | 0x80 | SEQ,
         {VM_PAGER_ERROR, VM_PAGER_ERROR}, 0xff,
         "vnode_pager_putpages: I/O error 5\nvnode_pager_putpages: residual I/O 8192 at 0\n"},
        {"all written, synchronously", 3 * 4096, 3, VM_PAGER_PUT_SYNC, -1, 0, 3 * 4096,
         0x20 | 0x80 | SEQ, {VM_PAGER_OK, VM_PAGER_OK, VM_PAGER_OK}, 0xff, nullptr},
        {"asynchronously", 2 * 4096, 2, 0, -1, 0, 2 * 4096, 0x20 | 0x10 | SEQ,
         {VM_PAGER_OK, VM_PAGER_OK}, 0xff, nullptr},
        {"clustering allowed", 2 * 4096, 2, VM_PAGER_CLUSTER_OK, -1, 0, 2 * 4096, 0x20 | SEQ,
         {VM_PAGER_OK, VM_PAGER_OK}, 0xff, nullptr},
        {"invalidating", 4096, 1, VM_PAGER_PUT_INVAL, -1, 0, 4096, 0x20 | 0x80 | 0x40 | SEQ,
         {VM_PAGER_OK}, 0xff, nullptr},
        {"past the end", 5000, 4, VM_PAGER_PUT_SYNC, -1, 0, 5000, 0x20 | 0x80 | SEQ,
         {VM_PAGER_OK, VM_PAGER_OK, VM_PAGER_BAD, VM_PAGER_BAD}, 0x01, nullptr},
        {"a short write", 3 * 4096, 3, VM_PAGER_PUT_SYNC, 5000, 0, 3 * 4096, 0x20 | 0x80 | SEQ,
         {VM_PAGER_OK, VM_PAGER_ERROR, VM_PAGER_ERROR}, 0xff, nullptr},
    };
    usertest::in_kernel([&] {
        for (const put_case &c : cases) {
            disktest::note_case(c.what);
            pfs = pfs_state{};
            pfs.data.resize(static_cast<size_t>(c.size));
            pfs.write_takes = c.takes;
            pfs.write_error = c.error;
            vnode *vp = pfs_vnode();
            vm_object *obj = make_object(vp);
            ASSERT_NE(obj, nullptr);
            std::vector<vm_page *> ms = new_pages(obj, 0, c.count);
            for (vm_page *m : ms) {
                m->valid_bits = VM_PAGE_BITS_ALL;
                m->dirty_bits = VM_PAGE_BITS_ALL;
            }
            std::vector<int> rtvals(static_cast<size_t>(c.count), -1);
            size_t console = usertest::console_text().size();
            uint32_t outs = cnt.v_vnodeout;
            VM_OBJECT_LOCK(obj);
            vm_pager_put_pages(obj, ms.data(), c.count, c.flags, rtvals.data());
            VM_OBJECT_UNLOCK(obj);
            EXPECT_EQ(rtvals, c.results);
            EXPECT_EQ(pfs.writes, 1);
            EXPECT_EQ(pfs.wrote_offset, 0);
            EXPECT_EQ(pfs.wrote_length, c.length);
            EXPECT_EQ(pfs.wrote_ioflag, c.ioflag);
            EXPECT_EQ(cnt.v_vnodeout, outs + 1);
            size_t last = static_cast<size_t>((c.size - 1) / 4096);
            EXPECT_EQ(ms[last]->dirty_bits, c.last_dirty);
            std::string said = usertest::console_text().substr(console);
            if (c.message != nullptr) {
                EXPECT_NE(said.find(c.message), std::string::npos) << said;
            }
            VM_OBJECT_LOCK(obj);
            mtx_lock(&vm_page_queue_mtx);
            for (vm_page *m : ms) {
                vm_page_wakeup(m);
                vm_page_free(m);
            }
            mtx_unlock(&vm_page_queue_mtx);
            VM_OBJECT_UNLOCK(obj);
            vput(vp);
        }
    });
}

} // namespace
