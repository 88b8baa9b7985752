// Buffers over the pages of a vnode's VM object: the bytes a buffer holds are the bytes of the
// object's pages, with validity kept per 512-byte piece; a read skips pages that are valid
// already (they stand aside behind the placeholder page); clearing zeroes only what is not valid;
// released buffers leave their valid pages to the object, where the next buffer finds them.
#include <gtest/gtest.h>

#include <cstring>

#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vnode_pager.h"
#include "tests/sys/kern/buf/buf_test_util.h"

namespace {

using namespace torva;
using namespace buftest;

// A regular file of bfs with blocks of bsize bytes and a VM object.
vnode *page_file(int bsize)
{
    mount *mp = make_mount(0);
    mp->stat.f_iosize = bsize;
    vnode *vp = make_bfs_vnode(mp);
    vp->v_bufobj.bo_bsize = bsize;
    vnode_create_vobject_off(vp, 64 * 4096, curthread);
    EXPECT_NE(v_object(vp), nullptr);
    return vp;
}

vm_page *page_at(vnode *vp, uint64_t pindex)
{
    vm_object *obj = v_object(vp);
    VM_OBJECT_LOCK(obj);
    vm_page *m = vm_page_lookup(obj, pindex);
    VM_OBJECT_UNLOCK(obj);
    return m;
}

uint8_t *page_bytes(vm_page *m)
{
    return static_cast<uint8_t *>(phys_ptr(VM_PAGE_TO_PHYS(m)));
}

// A page of the object that holds valid bytes no buffer holds: valid over the 512-byte pieces
// of `valid`, each byte `value`.
vm_page *resident_page(vnode *vp, uint64_t pindex, uint8_t valid, uint8_t value)
{
    vm_object *obj = v_object(vp);
    VM_OBJECT_LOCK(obj);
    vm_page *m = vm_page_alloc(obj, pindex, VM_ALLOC_NOBUSY);
    EXPECT_NE(m, nullptr);
    std::memset(page_bytes(m), value, PAGE_SIZE);
    m->valid_bits = valid;
    VM_OBJECT_UNLOCK(obj);
    return m;
}

TEST(BufPages, ABufferHoldsTheBytesOfItsPagesAndTheirValidPieces)
{
    struct share_case {
        const char *what;
        int bsize;
        int64_t block;
        uint64_t pindex;    // the page holding the block's first byte
        int offset;         // where in that page
        uint8_t valid_bits; // of that page after reading the block alone
    };
    const share_case cases[] = {
        {"a 1 KB block in the middle of a page", 1024, 5, 1, 1024, 0x0c},
        {"a 2 KB block at the end of a page", 2048, 1, 0, 2048, 0xf0},
        {"a page-sized block", 4096, 3, 3, 0, 0xff},
        {"a block of two pages", 8192, 1, 2, 0, 0xff},
    };
    buftest::run(64, [&] {
        for (const share_case &c : cases) {
            vnode *vp = page_file(c.bsize);
            fs->store[c.block] = block_of(0x31, c.bsize);
            buf *bp = nullptr;
            ASSERT_EQ(bread(vp, c.block, c.bsize, nullptr, &bp), 0) << c.what;
            EXPECT_NE(bp->b_flags & B_VMIO, 0u) << c.what;
            EXPECT_EQ(bp->b_npages, (c.offset + c.bsize + 4095) / 4096) << c.what;
            vm_page *m = page_at(vp, c.pindex);
            ASSERT_NE(m, nullptr) << c.what;
            EXPECT_EQ(bp->b_pages[0], m) << c.what;
            EXPECT_EQ(m->valid_bits, c.valid_bits) << c.what;
            EXPECT_EQ(m->busy, 0) << c.what << ": the read's page I/O ended";
            EXPECT_EQ(v_object(vp)->paging_in_progress, 0) << c.what;

            // The buffer's memory is the page: a write through either shows in the other.
            EXPECT_EQ(page_bytes(m)[c.offset], 0x31) << c.what;
            fill(bp, 0x32);
            EXPECT_EQ(page_bytes(m)[c.offset + 7], 0x32) << c.what;
            page_bytes(m)[c.offset + 9] = 0x33;
            EXPECT_EQ(static_cast<uint8_t *>(kva_ptr(bp->b_data))[9], 0x33) << c.what;

            // A delayed write leaves the pages valid and clean (the buffer holds the dirt); its
            // write-out carries the page's bytes.
            m->dirty_bits = VM_PAGE_BITS_ALL;
            bdwrite(bp);
            EXPECT_EQ(m->dirty_bits & c.valid_bits, 0) << c.what;
            EXPECT_EQ(vinvalbuf(vp, V_SAVE, curthread, 0, 0), 0) << c.what;
            ASSERT_EQ(fs->store[c.block].size(), static_cast<size_t>(c.bsize)) << c.what;
            EXPECT_EQ(fs->store[c.block][7], 0x32) << c.what;
            EXPECT_EQ(fs->store[c.block][9], 0x33) << c.what;
            vrele(vp);
        }
    });
}

TEST(BufPages, ValidPagesMakeACachedBufferAndAReadLeavesThemAlone)
{
    buftest::run(64, [] {
        // Every byte of block 2 (page 2) is valid in the object: getblk finds it cached and
        // nothing is read.
        vnode *vp = page_file(4096);
        resident_page(vp, 2, VM_PAGE_BITS_ALL, 0x42);
        int reads = fs->reads;
        buf *bp = nullptr;
        ASSERT_EQ(bread(vp, 2, 4096, nullptr, &bp), 0);
        EXPECT_EQ(fs->reads, reads);
        EXPECT_EQ(data_of(bp), block_of(0x42));
        brelse(bp);

        // A page valid in part does not make the buffer cached: the block is read.
        resident_page(vp, 3, 0x0f, 0x43);
        fs->store[3] = block_of(0x53);
        ASSERT_EQ(bread(vp, 3, 4096, nullptr, &bp), 0);
        EXPECT_EQ(fs->reads, reads + 1);
        EXPECT_EQ(data_of(bp), block_of(0x53));
        brelse(bp);
        vrele(vp);

        // A two-page block whose second page is fully valid: the read fills the first page and
        // the placeholder takes the bytes meant for the second, which keeps its own.
        vp = page_file(8192);
        vm_page *second = resident_page(vp, 3, VM_PAGE_BITS_ALL, 0x77);
        fs->store[1] = block_of(0x11, 8192);
        ASSERT_EQ(bread(vp, 1, 8192, nullptr, &bp), 0);
        EXPECT_EQ(bp->b_pages[1], second) << "the real page is back in the buffer";
        std::vector<uint8_t> got = data_of(bp);
        EXPECT_EQ(got[0], 0x11);
        EXPECT_EQ(got[4095], 0x11);
        EXPECT_EQ(got[4096], 0x77);
        EXPECT_EQ(got[8191], 0x77);
        EXPECT_EQ(page_bytes(second)[100], 0x77);
        EXPECT_EQ(bp->b_pages[0]->valid_bits, VM_PAGE_BITS_ALL);
        EXPECT_EQ(page_bytes(bogus_page)[0], 0x11) << "the placeholder took the transfer";
        brelse(bp);
        vrele(vp);
    });
}

TEST(BufPages, ClearingZeroesOnlyThePiecesThatAreNotValid)
{
    struct clear_case {
        const char *what;
        int bsize;
        uint8_t valid;    // of page 0 before clearing
        int kept;         // leading bytes that keep their old value
        int zeroed_to;    // bytes up to which the rest is zero
        uint8_t after;    // page 0's valid bits after clearing
    };
    const clear_case cases[] = {
        {"a small buffer with every piece valid", 2048, 0x0f, 2048, 2048, 0x0f},
        {"a small buffer with no piece valid", 2048, 0x00, 0, 2048, 0x0f},
        {"a small buffer valid in its first half", 2048, 0x03, 1024, 2048, 0x0f},
        {"a page buffer with scattered valid pieces", 4096, 0x01, 512, 4096, 0xff},
    };
    buftest::run(64, [&] {
        for (const clear_case &c : cases) {
            vnode *vp = page_file(c.bsize);
            resident_page(vp, 0, c.valid, 0x5e);
            buf *bp = getblk(vp, 0, c.bsize, 0, 0, 0);
            ASSERT_NE(bp, nullptr) << c.what;
            EXPECT_EQ((bp->b_flags & B_CACHE) != 0, c.kept == c.bsize) << c.what;
            vfs_bio_clrbuf(bp);
            std::vector<uint8_t> got = data_of(bp);
            for (int i = 0; i < c.bsize; i++) {
                uint8_t want = i < c.kept ? 0x5e : 0;
                if (got[static_cast<size_t>(i)] != want) {
                    ADD_FAILURE() << c.what << ": byte " << i;
                    break;
                }
            }
            EXPECT_EQ(bp->b_pages[0]->valid_bits, c.after) << c.what;
            EXPECT_EQ(bp->b_resid, 0) << c.what;
            bp->b_flags |= B_INVAL;
            brelse(bp);
            vrele(vp);
        }
    });
}

TEST(BufPages, SetValidCleanMarksTheRangeAcrossPages)
{
    buftest::run(16, [] {
        // A range across both pages of an 8 KB block, and one inside a 2 KB block that starts
        // in the middle of its page (buffer bytes 512-1535 are page bytes 2560-3583).
        struct range_case {
            int bsize;
            int64_t block;
            int base;
            int size;
            uint8_t page0;
            uint8_t page1;
        };
        const range_case cases[] = {
            {8192, 0, 1024, 4096, 0xfc, 0x03},
            {2048, 1, 512, 1024, 0x60, 0x00},
        };
        for (const range_case &c : cases) {
            vnode *vp = page_file(c.bsize);
            buf *bp = getblk(vp, c.block, c.bsize, 0, 0, 0);
            ASSERT_NE(bp, nullptr);
            bp->b_pages[0]->dirty_bits = VM_PAGE_BITS_ALL;
            vfs_bio_set_validclean(bp, c.base, c.size);
            EXPECT_EQ(bp->b_pages[0]->valid_bits, c.page0) << c.bsize;
            EXPECT_EQ(bp->b_pages[0]->dirty_bits, static_cast<uint8_t>(~c.page0)) << c.bsize;
            if (bp->b_npages > 1) {
                EXPECT_EQ(bp->b_pages[1]->valid_bits, c.page1) << c.bsize;
            }
            bp->b_flags |= B_INVAL;
            brelse(bp);
            vrele(vp);
        }
    });
}

TEST(BufPages, ReleasedBuffersLeaveValidPagesToTheObject)
{
    buftest::run(16, [] {
        vnode *vp = page_file(4096);
        fs->store[0] = block_of(0x60);
        fs->store[1] = block_of(0x61);
        buf *bp = nullptr;
        ASSERT_EQ(bread(vp, 0, 4096, nullptr, &bp), 0);
        vm_page *m = bp->b_pages[0];
        EXPECT_EQ(m->wire_count, 1);
        // Released with its memory: the buffer lets go of the page, which keeps its data.
        bp->b_flags |= B_RELBUF;
        brelse(bp);
        EXPECT_EQ(incore(&vp->v_bufobj, 0), nullptr);
        EXPECT_EQ(page_at(vp, 0), m);
        EXPECT_EQ(m->wire_count, 0);
        EXPECT_EQ(m->valid_bits, VM_PAGE_BITS_ALL);

        // The next buffer of the block finds the page and reads nothing.
        int reads = fs->reads;
        ASSERT_EQ(bread(vp, 0, 4096, nullptr, &bp), 0);
        EXPECT_EQ(fs->reads, reads);
        EXPECT_EQ(bp->b_pages[0], m);
        EXPECT_EQ(data_of(bp), block_of(0x60));
        brelse(bp);

        // A failed read gives up the validity of what it covered.
        fs->fail[1] = EIO;
        ASSERT_EQ(bread(vp, 1, 4096, nullptr, &bp), EIO);
        brelse(bp);
        vm_page *failed = page_at(vp, 1);
        if (failed != nullptr) {
            EXPECT_EQ(failed->valid_bits, 0);
        }
        fs->fail.clear();
        ASSERT_EQ(bread(vp, 1, 4096, nullptr, &bp), 0);
        EXPECT_EQ(data_of(bp), block_of(0x61));
        brelse(bp);
        EXPECT_EQ(vinvalbuf(vp, 0, curthread, 0, 0), 0);
        vrele(vp);
    });
}

} // namespace
