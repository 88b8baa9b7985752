// Buffer objects: the block-ordered clean and dirty lists with their splay trees, look-ups that
// never return a background marker, moving buffers between the lists with the syncer's worklist
// following the dirty list, and detaching buffers from their vnode.
#include <gtest/gtest.h>

#include <vector>

#include "sys/sys/vnode.h"
#include "sys/sys/buf.h"
#include "sys/sys/mutex.h"
#include "tests/sys/kern/vnode/vnode_test_util.h"

namespace {

using namespace torva;
using namespace vnodetest;

buf *new_buf(int64_t lblkno, uint8_t xflags = 0)
{
    auto *bp = static_cast<buf *>(malloc(sizeof(buf), M_TEMP, M_WAITOK | M_ZERO));
    bp->b_lblkno = lblkno;
    bp->b_xflags = xflags;
    return bp;
}

// The blocks of a list in list order, checking the back links and the count on the way.
std::vector<int64_t> blocks_of(const bufv &bv)
{
    std::vector<int64_t> out;
    buf *const *prev = &bv.bv_first;
    for (buf *bp = bv.bv_first; bp != nullptr; bp = bp->b_bobufs.tqe_next) {
        EXPECT_EQ(bp->b_bobufs.tqe_prev, prev);
        prev = &bp->b_bobufs.tqe_next;
        out.push_back(bp->b_lblkno);
    }
    EXPECT_EQ(bv.bv_last, prev);
    EXPECT_EQ(static_cast<size_t>(bv.bv_cnt), out.size());
    return out;
}

// Counts the nodes of a tree, checking the in-order key order.
int tree_walk(const buf *bp, std::vector<int64_t> *keys)
{
    if (bp == nullptr) {
        return 0;
    }
    int n = tree_walk(bp->b_left, keys);
    keys->push_back(bp->b_lblkno);
    return n + 1 + tree_walk(bp->b_right, keys);
}

void ensure_sync_mtx()
{
    if (!mtx_initialized(&sync_mtx)) {
        mtx_init(&sync_mtx, "Syncer mtx", nullptr, MTX_DEF);
    }
}

TEST(BufObj, ListsStayInBlockOrderAndLookUpsFindEveryBlock)
{
    run(1, [] {
        mount *mp = make_mount(0);
        vnode *vp = make_vnode(mp);
        bufobj *bo = &vp->v_bufobj;
        struct order_case {
            std::vector<int64_t> inserts;
            std::vector<int64_t> removes;
        };
        const order_case cases[] = {
            {{5, 3, 9, 1, 7, -2, 4}, {3, 9}},
            {{1, 2, 3, 4, 5, 6, 7, 8}, {8, 1, 4}},          // ascending: a degenerate first tree
            {{8, 7, 6, 5, 4, 3, 2, 1}, {5, 6, 7, 8, 1}},     // descending
            {{-1, -3, 0x100000000LL, 12, -2}, {0x100000000LL}}, // negative and 64-bit blocks
        };
        for (const order_case &c : cases) {
            std::vector<buf *> bufs;
            VI_LOCK(vp);
            for (int64_t b : c.inserts) {
                buf *bp = new_buf(b);
                bgetvp(vp, bp);
                bufs.push_back(bp);
            }
            std::vector<int64_t> sorted = c.inserts;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(blocks_of(bo->bo_clean), sorted);
            std::vector<int64_t> keys;
            EXPECT_EQ(tree_walk(bo->bo_clean.bv_root, &keys), static_cast<int>(sorted.size()));
            EXPECT_EQ(keys, sorted);
            for (buf *bp : bufs) {
                EXPECT_EQ(gbincore(bo, bp->b_lblkno), bp);
                EXPECT_EQ(bp->b_xflags & BX_VNCLEAN, BX_VNCLEAN);
                EXPECT_EQ(bp->b_bufobj, bo);
            }
            EXPECT_EQ(gbincore(bo, 1000), nullptr);
            VI_UNLOCK(vp);
            for (int64_t b : c.removes) {
                VI_LOCK(vp);
                buf *bp = gbincore(bo, b);
                ASSERT_NE(bp, nullptr);
                VI_UNLOCK(vp);
                brelvp(bp);
                EXPECT_EQ(bp->b_vp, nullptr);
                EXPECT_EQ(bp->b_xflags & (BX_VNCLEAN | BX_VNDIRTY), 0);
                sorted.erase(std::find(sorted.begin(), sorted.end(), b));
            }
            VI_LOCK(vp);
            EXPECT_EQ(blocks_of(bo->bo_clean), sorted);
            keys.clear();
            EXPECT_EQ(tree_walk(bo->bo_clean.bv_root, &keys), static_cast<int>(sorted.size()));
            EXPECT_EQ(keys, sorted);
            for (int64_t b : c.removes) {
                EXPECT_EQ(gbincore(bo, b), nullptr);
            }
            for (int64_t b : sorted) {
                ASSERT_NE(gbincore(bo, b), nullptr);
                EXPECT_EQ(gbincore(bo, b)->b_lblkno, b);
            }
            VI_UNLOCK(vp);
            // Each attached buffer holds the vnode; detaching them all drops those holds.
            EXPECT_EQ(counts_of(vp).hold, 1 + static_cast<int>(sorted.size()));
            for (buf *bp : bufs) {
                if (bp->b_vp != nullptr) {
                    brelvp(bp);
                }
                free(bp, M_TEMP);
            }
            EXPECT_EQ(counts_of(vp).hold, 1);
            EXPECT_EQ(bo->bo_clean.bv_cnt, 0);
            EXPECT_EQ(bo->bo_clean.bv_root, nullptr);
        }
        vrele(vp);
    });
}

TEST(BufObj, ABackgroundMarkerSortsAfterItsBlockAndIsNeverFound)
{
    run(1, [] {
        mount *mp = make_mount(0);
        vnode *vp = make_vnode(mp);
        bufobj *bo = &vp->v_bufobj;
        buf *marker = new_buf(4, BX_BKGRDMARKER);
        buf *real = new_buf(4);
        buf *other = new_buf(5);
        VI_LOCK(vp);
        // The marker goes in first, so it is the root when the real buffer is looked up.
        bgetvp(vp, marker);
        EXPECT_EQ(gbincore(bo, 4), nullptr);
        bgetvp(vp, other);
        bgetvp(vp, real);
        EXPECT_EQ(bo->bo_clean.bv_first, real);
        EXPECT_EQ(real->b_bobufs.tqe_next, marker);
        EXPECT_EQ(marker->b_bobufs.tqe_next, other);
        for (buf *root : {marker, other, real}) {
            // Whichever buffer the last splay left at the root, the real one is found.
            bo->bo_clean.bv_root = buf_splay(root->b_lblkno, root->b_xflags, bo->bo_clean.bv_root);
            ASSERT_EQ(bo->bo_clean.bv_root, root);
            EXPECT_EQ(gbincore(bo, 4), real);
        }
        VI_UNLOCK(vp);
        for (buf *bp : {marker, real, other}) {
            brelvp(bp);
            free(bp, M_TEMP);
        }
        vrele(vp);
    });
}

TEST(BufObj, TheWorklistFollowsTheDirtyList)
{
    run(1, [] {
        ensure_sync_mtx();
        mount *mp = make_mount(0);
        vnode *vp = make_vnode(mp);
        bufobj *bo = &vp->v_bufobj;
        buf *a = new_buf(1);
        buf *b = new_buf(2);
        VI_LOCK(vp);
        bgetvp(vp, a);
        bgetvp(vp, b);
        VI_UNLOCK(vp);
        int len = syncer_worklist_len;
        int calls = reassignbufcalls;

        a->b_flags |= B_DELWRI;
        reassignbuf(a);
        EXPECT_NE(bo->bo_flag & BO_ONWORKLST, 0u);
        EXPECT_EQ(syncer_worklist_len, len + 1);
        b->b_flags |= B_DELWRI;
        reassignbuf(b);
        EXPECT_EQ(syncer_worklist_len, len + 1) << "already on the list";
        EXPECT_EQ(blocks_of(bo->bo_dirty), (std::vector<int64_t>{1, 2}));
        EXPECT_EQ(bo->bo_clean.bv_cnt, 0);
        EXPECT_EQ(a->b_xflags & (BX_VNDIRTY | BX_VNCLEAN), BX_VNDIRTY);

        // Cleaning one dirty buffer keeps the object listed; cleaning the last takes it off.
        a->b_flags &= ~B_DELWRI;
        reassignbuf(a);
        EXPECT_NE(bo->bo_flag & BO_ONWORKLST, 0u);
        b->b_flags &= ~B_DELWRI;
        reassignbuf(b);
        EXPECT_EQ(bo->bo_flag & BO_ONWORKLST, 0u);
        EXPECT_EQ(syncer_worklist_len, len);
        EXPECT_EQ(blocks_of(bo->bo_clean), (std::vector<int64_t>{1, 2}));
        EXPECT_EQ(reassignbufcalls, calls + 4);

        // Detaching the last dirty buffer also takes the object off.
        a->b_flags |= B_DELWRI;
        reassignbuf(a);
        EXPECT_EQ(syncer_worklist_len, len + 1);
        brelvp(a);
        EXPECT_EQ(bo->bo_flag & BO_ONWORKLST, 0u);
        EXPECT_EQ(syncer_worklist_len, len);
        brelvp(b);
        free(a, M_TEMP);
        free(b, M_TEMP);
        vrele(vp);
    });
}

TEST(BufObjDeath, MisusesPanic)
{
    struct panic_case {
        const char *name;
        void (*body)();
        const char *message;
    };
    const panic_case cases[] = {
        {"paging buffer",
         [] {
             buf bp{};
             bp.b_flags = B_PAGING;
             reassignbuf(&bp);
         },
         "cannot reassign paging buffer"},
        {"not on a list",
         [] {
             mount *mp = make_mount(0);
             vnode *vp = make_vnode(mp);
             buf bp{};
             bp.b_vp = vp;
             bp.b_bufobj = &vp->v_bufobj;
             brelvp(&bp);
         },
         "brelvp: Buffer .* not on queue"},
    };
    for (const panic_case &c : cases) {
        EXPECT_DEATH(run(1, [&] { c.body(); }), c.message) << c.name;
    }
}

} // namespace
