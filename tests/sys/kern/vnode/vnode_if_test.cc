// The vnode operation interface: the default vector's answers, the standard routines, the dispatch
// along a chain of vectors, and the notes the hooks post.
#include <gtest/gtest.h>

#include <vector>

#include "tests/sys/kern/vnode/vnode_test_util.h"

namespace {

using namespace torva;
using namespace vnodetest;

TEST(VnodeInterface, AVectorWithOnlyADefaultSlotAnswersAsTheDefaults)
{
    run(1, [] {
        static constinit const vnodeops only_default = [] {
            vnodeops v{};
            v.vop_default = &default_vnodeops;
            return v;
        }();
        mount *mp = make_mount(0);
        vnode *vp = nullptr;
        ASSERT_EQ(getnewvnode("bare", mp, &only_default, &vp), 0);
        vp->v_type = VDIR;

        vnode *result = vp; // must be cleared
        EXPECT_EQ(VOP_LOOKUP(vp, &result, nullptr), ENOTDIR);
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(VOP_OPEN(vp, FREAD, nullptr, curthread, -1), 0);
        EXPECT_EQ(VOP_CLOSE(vp, FREAD, nullptr, curthread), 0);
        vattr va{};
        EXPECT_EQ(VOP_GETATTR(vp, &va, nullptr, curthread), EOPNOTSUPP);
        int32_t value = -7;
        EXPECT_EQ(VOP_PATHCONF(vp, 1, &value), EINVAL); // the link maximum
        EXPECT_EQ(value, -7);
        EXPECT_EQ(VOP_IOCTL(vp, 1, nullptr, 0, nullptr, curthread), ENOTTY);
        EXPECT_EQ(VOP_READLINK(vp, nullptr, nullptr), EINVAL);
        EXPECT_EQ(VOP_RECLAIM(vp, curthread), EOPNOTSUPP) << "reached through the bypass";
        mount *wmp = nullptr;
        EXPECT_EQ(VOP_GETWRITEMOUNT(vp, &wmp), 0);
        EXPECT_EQ(wmp, mp);

        // The lock routines work on the vnode's own lock.
        EXPECT_EQ(VOP_ISLOCKED(vp, curthread), 0);
        ASSERT_EQ(VOP_LOCK(vp, LK_EXCLUSIVE, curthread), 0);
        EXPECT_EQ(VOP_ISLOCKED(vp, curthread), LK_EXCLUSIVE_STATUS);
        ASSERT_EQ(VOP_UNLOCK(vp, 0, curthread), 0);
        EXPECT_EQ(VOP_ISLOCKED(vp, curthread), 0);

        // The block map: the vnode's buffer object and blocks in 512-byte units of 4096.
        bufobj *bo = nullptr;
        int64_t bn = -1;
        int run_ahead = -1;
        int run_behind = -1;
        EXPECT_EQ(VOP_BMAP(vp, 3, &bo, &bn, &run_ahead, &run_behind), 0);
        EXPECT_EQ(bo, &vp->v_bufobj);
        EXPECT_EQ(bn, 24);
        EXPECT_EQ(run_ahead, 0);
        EXPECT_EQ(run_behind, 0);
    });
}

TEST(VnodeInterface, NoPollAndStandardPathconf)
{
    struct poll_case {
        int events;
        int ready;
    };
    for (const poll_case &c : {poll_case{0x1, 0x1}, poll_case{0x200, POLLNVAL},
                               poll_case{0x4 | 0x2 | 0x40, 0x44}, poll_case{0x3ff, POLLNVAL}}) {
        vop_poll_args a{{&vop_poll_desc}, nullptr, c.events, nullptr, nullptr};
        EXPECT_EQ(vop_nopoll(&a), c.ready) << c.events;
    }
    struct pathconf_case {
        int name;
        int error;
        int32_t value;
    };
    for (const pathconf_case &c :
         {pathconf_case{1, 0, 32767}, pathconf_case{2, 0, 255}, pathconf_case{3, 0, 255},
          pathconf_case{6, 0, 512}, pathconf_case{7, 0, 1}, pathconf_case{9, 0, 255},
          pathconf_case{0, EINVAL, -1}, pathconf_case{4, EINVAL, -1}, pathconf_case{5, EINVAL, -1},
          pathconf_case{8, EINVAL, -1}, pathconf_case{10, EINVAL, -1}}) {
        int32_t value = -1;
        vop_pathconf_args a{{&vop_pathconf_desc}, nullptr, c.name, &value};
        EXPECT_EQ(vop_stdpathconf(&a), c.error) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }
}

// A stacking layer's bypass sees the description and sends the call on to the vnode beneath.
vnode *lower_vnode;
int bypass_calls;
const char *bypassed;
int stack_bypass(vop_generic_args *ap)
{
    bypass_calls++;
    bypassed = ap->a_desc->vdesc_name;
    const vop_desc *d = ap->a_desc;
    auto *vpp = reinterpret_cast<vnode **>(reinterpret_cast<char *>(ap) + d->vdesc_vp_offsets[0]);
    *vpp = lower_vnode;
    return d->vdesc_call(ap);
}

TEST(VnodeInterface, DispatchWalksTheChainAndTheBypassRedispatches)
{
    run(1, [] {
        static constinit const vnodeops stacked = [] {
            vnodeops v{};
            v.vop_default = &default_vnodeops;
            v.vop_bypass = stack_bypass;
            v.vop_print = vop_null_t<vop_print_args>;
            return v;
        }();
        static constinit const vnodeops middle = [] {
            vnodeops v{};
            v.vop_default = &tfs_vnodeops; // no slot and no bypass of its own
            return v;
        }();
        mount *mp = make_mount(0);
        lower_vnode = make_vnode(mp);
        node(lower_vnode)->size = 77;
        vnode *upper = nullptr;
        ASSERT_EQ(getnewvnode("stack", mp, &stacked, &upper), 0);
        bypass_calls = 0;

        vattr va{};
        EXPECT_EQ(VOP_GETATTR(upper, &va, nullptr, curthread), 0);
        EXPECT_EQ(va.va_size, 77) << "answered by the lower vnode's file system";
        EXPECT_EQ(bypass_calls, 1);
        EXPECT_STREQ(bypassed, "vop_getattr");
        EXPECT_EQ(VOP_PRINT(upper), 0);
        EXPECT_EQ(bypass_calls, 1) << "a filled slot is called directly";

        // A vector without the slot or a bypass passes the call down its chain.
        vnode *mid = nullptr;
        ASSERT_EQ(getnewvnode("middle", mp, &middle, &mid), 0);
        mid->v_data = lower_vnode->v_data;
        EXPECT_EQ(VOP_GETATTR(mid, &va, nullptr, curthread), 0);
        EXPECT_EQ(va.va_size, 77);
        mid->v_data = nullptr;

        // The descriptions' vnode lists.
        EXPECT_STREQ(vop_default_desc.vdesc_name, "default");
        EXPECT_EQ(vop_default_desc.vdesc_vp_offsets, nullptr);
        EXPECT_EQ(vop_rename_desc.vdesc_flags, 0xfu);
        EXPECT_EQ(vop_remove_desc.vdesc_flags, 0u);
        int n = 0;
        while (vop_rename_desc.vdesc_vp_offsets[n] != -1) {
            n++;
        }
        EXPECT_EQ(n, 4);
        EXPECT_EQ(vop_link_desc.vdesc_vp_offsets[2], -1);
        EXPECT_EQ(vop_lookup_desc.vdesc_vpp_offset,
                  static_cast<int>(offsetof(vop_lookup_args, a_vpp)));
        EXPECT_EQ(vop_getattr_desc.vdesc_vpp_offset, VDESC_NO_OFFSET);
    });
}

TEST(VnodeInterfaceDeathTest, VopPanicNamesTheOperation)
{
    EXPECT_DEATH(run(1,
                     [] {
                         mount *mp = make_mount(0);
                         vnode *vp = make_vnode(mp);
                         VOP_REVOKE(vp, 0);
                     }),
                 "filesystem goof: vop_panic\\[vop_revoke\\]");
}

// ---- Notes
// ----------------------------------------------------------------------------------------

struct posted {
    const struct knote *kn;
    long hint;
};
std::vector<posted> *notes;

int record_event(struct knote *kn, long hint)
{
    notes->push_back({kn, hint});
    return 1;
}
constinit const filterops recording_filter = {0, nullptr, nullptr, record_event};

// Gives vp poll information with one recording note.
struct watched {
    vpollinfo info{};
    struct knote kn {};
    explicit watched(vnode *vp)
    {
        kn.kn_fop = &recording_filter;
        knlist_add(&info.vpi_knlist, &kn, 0);
        vp->v_pollinfo = &info;
    }
};

std::vector<long> hints_on(const struct knote &kn)
{
    std::vector<long> h;
    for (const posted &p : *notes) {
        if (p.kn == &kn) {
            h.push_back(p.hint);
        }
    }
    return h;
}

TEST(VnodeInterface, RemoveAndRenamePostTheirNotesOnlyOnSuccess)
{
    run(1, [] {
        std::vector<posted> log;
        notes = &log;
        mount *mp = make_mount(0);
        vnode *dir = make_vnode(mp, VDIR);
        vnode *file = make_vnode(mp);
        watched wdir(dir);
        watched wfile(file);

        op_result = EACCES;
        EXPECT_EQ(VOP_REMOVE(dir, file, nullptr), EACCES);
        EXPECT_TRUE(log.empty()) << "a failed remove posts nothing";
        op_result = 0;
        EXPECT_EQ(VOP_REMOVE(dir, file, nullptr), 0);
        EXPECT_EQ(hints_on(wdir.kn), std::vector<long>{NOTE_WRITE});
        EXPECT_EQ(hints_on(wfile.kn), std::vector<long>{NOTE_DELETE});

        // A vnode that refuses notes gets none.
        log.clear();
        file->v_vflag |= VV_NOKNOTE;
        EXPECT_EQ(VOP_REMOVE(dir, file, nullptr), 0);
        EXPECT_TRUE(hints_on(wfile.kn).empty());
        file->v_vflag &= ~VV_NOKNOTE;

        // A rename over a target, between two directories.
        vnode *todir = make_vnode(mp, VDIR);
        vnode *target = make_vnode(mp);
        watched wtodir(todir);
        watched wtarget(target);
        vnode *all[] = {dir, file, todir, target};
        counts before[4];
        for (int i = 0; i < 4; i++) {
            vref(all[i]); // the rename releases one reference of each
            before[i] = counts_of(all[i]);
        }
        log.clear();
        EXPECT_EQ(VOP_RENAME(dir, file, nullptr, todir, target, nullptr), 0);
        EXPECT_EQ(hints_on(wdir.kn), std::vector<long>{NOTE_WRITE});
        EXPECT_EQ(hints_on(wtodir.kn), std::vector<long>{NOTE_WRITE});
        EXPECT_EQ(hints_on(wfile.kn), std::vector<long>{NOTE_RENAME});
        EXPECT_EQ(hints_on(wtarget.kn), std::vector<long>{NOTE_DELETE});
        for (int i = 0; i < 4; i++) {
            counts after = counts_of(all[i]);
            EXPECT_EQ(after.use, before[i].use - 1) << i;
            EXPECT_EQ(after.hold, before[i].hold - 1) << i << ": the hooks' holds all went";
        }

        // A failed rename within one directory onto the same vnode: no notes, holds restored.
        vref(dir);
        vref(dir);
        vref(file);
        vref(file);
        counts d0 = counts_of(dir);
        counts f0 = counts_of(file);
        log.clear();
        op_result = EXDEV;
        EXPECT_EQ(VOP_RENAME(dir, file, nullptr, dir, file, nullptr), EXDEV);
        EXPECT_TRUE(log.empty());
        EXPECT_EQ(counts_of(dir).hold, d0.hold - 2);
        EXPECT_EQ(counts_of(file).hold, f0.hold - 2);
        op_result = 0;
        for (vnode *vp : all) {
            vp->v_pollinfo = nullptr;
        }
    });
}

TEST(VnodeInterface, WriteNotesFollowTheOffsetAndTheOldSize)
{
    run(1, [] {
        std::vector<posted> log;
        notes = &log;
        mount *mp = make_mount(0);
        vnode *vp = make_vnode(mp);
        watched w(vp);
        node(vp)->size = 1000;
        struct write_case {
            int64_t offset;
            int advance;
            int result;
            std::vector<long> hints;
        };
        const write_case cases[] = {
            {100, 0, 0, {}},                          // the offset did not move
            {100, 50, 0, {NOTE_WRITE}},               // inside the file
            {990, 50, 0, {NOTE_WRITE | NOTE_EXTEND}}, // past the old end
            {1000, 0, 0, {}},
            {990, 50, EIO, {}}, // a failed write
        };
        for (const write_case &c : cases) {
            log.clear();
            node(vp)->write_advance = c.advance;
            op_result = c.result;
            uio u{};
            u.uio_offset = c.offset;
            EXPECT_EQ(VOP_WRITE(vp, &u, 0, nullptr), c.result);
            EXPECT_EQ(hints_on(w.kn), c.hints) << c.offset << "+" << c.advance;
        }
        op_result = 0;
        vp->v_pollinfo = nullptr;
    });
}

} // namespace
