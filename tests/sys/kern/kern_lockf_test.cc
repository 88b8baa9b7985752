// Advisory byte-range locks on in-memory files: the ranges one owner's requests leave (unlock
// holes, in-place upgrades, splits, neighbours that stay apart, open and negative lengths, ranges
// from the end), what a query reports against POSIX and whole-file locks, a downgrade waking a
// waiter, the deadlock refusal between two processes, and an exclusive open that would block.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "sys/fs/memfs/memfs.h"
#include "sys/sys/lockf.h"
#include "sys/sys/synch.h"
#include "sys/sys/vfs_syscalls.h"
#include "tests/sys/kern/sched/sched_test_util.h"
#include "tests/sys/kern/vfs/vnops_world.h"

namespace torva {
namespace {

using vnopstest::world;

struct range {
    int owner; // index into the owners of the case
    int16_t type;
    int64_t start;
    int64_t end;
    bool operator==(const range &) const = default;
};

void PrintTo(const range &r, std::ostream *os)
{
    *os << "{owner " << r.owner << " type " << r.type << " " << r.start << ".." << r.end << "}";
}

lockf *list_of(vnode *vp)
{
    return static_cast<memfs_node *>(vp->v_data)->mn_lockf;
}

// The granted locks of vp in list order, owners named by their index in owners.
std::vector<range> granted(vnode *vp, const std::vector<void *> &owners)
{
    std::vector<range> out;
    for (lockf *lf = list_of(vp); lf != nullptr; lf = lf->lf_next) {
        int who = -1;
        for (size_t i = 0; i < owners.size(); i++) {
            if (owners[i] == lf->lf_owner) {
                who = static_cast<int>(i);
            }
        }
        out.push_back({who, lf->lf_type, lf->lf_start, lf->lf_end});
    }
    return out;
}

int adv(vnode *vp, void *owner, int op, int16_t type, int64_t start, int64_t len, int flags,
        int16_t whence = SEEK_SET, flock *answer = nullptr)
{
    flock fl{};
    fl.l_start = start;
    fl.l_len = len;
    fl.l_type = type;
    fl.l_whence = whence;
    int error = VOP_ADVLOCK(vp, owner, op, &fl, flags);
    if (answer != nullptr) {
        *answer = fl;
    }
    return error;
}

void drop_all(vnode *vp, const std::vector<void *> &owners)
{
    for (void *o : owners) {
        EXPECT_EQ(adv(vp, o, F_UNLCK, F_UNLCK, 0, 0, F_POSIX), 0);
    }
    EXPECT_EQ(list_of(vp), nullptr);
}

struct step {
    int owner;
    int op;
    int16_t type;
    int64_t start;
    int64_t len;
    int error = 0;
    int16_t whence = SEEK_SET;
};

struct range_case {
    const char *what;
    std::vector<step> steps;
    std::vector<range> after;
};

constexpr int64_t OFFMAX = std::numeric_limits<int64_t>::max();

TEST(AdvisoryLocks, RangesOfRequestsWithoutWaiting)
{
    sctest::run([] {
        world w;
        vnode *vp = w.make("/file", VREG, "hello"); // 5 bytes
        proc a{};
        proc b{};
        a.p_pid = 100;
        b.p_pid = 200;
        const std::vector<void *> owners = {&a, &b};
        const std::vector<range_case> cases = {
            {"an unlock in the middle leaves two locks",
             {{0, F_SETLK, F_WRLCK, 0, 100}, {0, F_UNLCK, F_UNLCK, 40, 20}},
             {{0, F_WRLCK, 0, 39}, {0, F_WRLCK, 60, 99}}},
            {"shared to exclusive over the same range converts in place",
             {{0, F_SETLK, F_RDLCK, 0, 100}, {0, F_SETLK, F_WRLCK, 0, 100}},
             {{0, F_WRLCK, 0, 99}}},
            {"shared inside shared changes nothing",
             {{0, F_SETLK, F_RDLCK, 0, 100}, {0, F_SETLK, F_RDLCK, 10, 10}},
             {{0, F_RDLCK, 0, 99}}},
            {"exclusive inside shared splits it three ways",
             {{0, F_SETLK, F_RDLCK, 0, 100}, {0, F_SETLK, F_WRLCK, 10, 10}},
             {{0, F_RDLCK, 0, 9}, {0, F_WRLCK, 10, 19}, {0, F_RDLCK, 20, 99}}},
            {"exclusive at the start of shared",
             {{0, F_SETLK, F_RDLCK, 0, 100}, {0, F_SETLK, F_WRLCK, 0, 10}},
             {{0, F_WRLCK, 0, 9}, {0, F_RDLCK, 10, 99}}},
            {"adjacent locks of one owner and type stay two",
             {{0, F_SETLK, F_RDLCK, 0, 10}, {0, F_SETLK, F_RDLCK, 10, 10}},
             {{0, F_RDLCK, 0, 9}, {0, F_RDLCK, 10, 19}}},
            {"a request over several own locks replaces them",
             {{0, F_SETLK, F_RDLCK, 0, 10},
              {0, F_SETLK, F_RDLCK, 20, 10},
              {0, F_SETLK, F_RDLCK, 40, 10},
              {0, F_SETLK, F_WRLCK, 5, 40}},
             {{0, F_RDLCK, 0, 4}, {0, F_WRLCK, 5, 44}, {0, F_RDLCK, 45, 49}}},
            {"an unlock across several locks",
             {{0, F_SETLK, F_WRLCK, 0, 10},
              {0, F_SETLK, F_WRLCK, 20, 10},
              {0, F_SETLK, F_WRLCK, 40, 10},
              {0, F_UNLCK, F_UNLCK, 5, 40}},
             {{0, F_WRLCK, 0, 4}, {0, F_WRLCK, 45, 49}}},
            {"an unlock of a lock's tail",
             {{0, F_SETLK, F_WRLCK, 0, 0}, {0, F_UNLCK, F_UNLCK, 50, 0}},
             {{0, F_WRLCK, 0, 49}}},
            {"length 0 runs to the end and beyond",
             {{0, F_SETLK, F_WRLCK, 50, 0}},
             {{0, F_WRLCK, 50, -1}}},
            {"a negative length locks the bytes before the start",
             {{0, F_SETLK, F_WRLCK, 10, -10}, {0, F_SETLK, F_WRLCK, 5, -10, EINVAL},
              {0, F_SETLK, F_WRLCK, 0, -1, EINVAL}},
             {{0, F_WRLCK, 0, 9}}},
            {"ranges from the end of the file, and bad origins and overflows",
             {{0, F_SETLK, F_RDLCK, -2, 2, 0, SEEK_END},
              {0, F_SETLK, F_RDLCK, -6, 1, EINVAL, SEEK_END},
              {0, F_SETLK, F_RDLCK, OFFMAX, 1, EOVERFLOW, SEEK_END},
              {0, F_SETLK, F_RDLCK, 0, 1, EINVAL, 3},
              {0, F_SETLK, F_RDLCK, -1, 1, EINVAL},
              {0, F_SETLK, F_RDLCK, 10, OFFMAX, EOVERFLOW},
              {0, F_SETLK, F_RDLCK, OFFMAX, 1}},
             {{0, F_RDLCK, 3, 4}, {0, F_RDLCK, OFFMAX, -1}}},
            {"a range up to the largest offset cut out of an open-ended lock",
             {{0, F_SETLK, F_WRLCK, 0, 0},
              {0, F_SETLK, F_RDLCK, OFFMAX - 9, 10},
              {0, F_UNLCK, F_UNLCK, OFFMAX - 4, 5}},
             {{0, F_WRLCK, 0, OFFMAX - 10}, {0, F_RDLCK, OFFMAX - 9, OFFMAX - 5}}},
            {"an unlock with no locks at all", {{0, F_UNLCK, F_UNLCK, 0, 0}}, {}},
            {"an unknown operation", {{0, F_SETLK, F_RDLCK, 0, 1}, {0, 99, F_RDLCK, 0, 1, EINVAL}},
             {{0, F_RDLCK, 0, 0}}},
            {"other owners: shared locks overlap, exclusive conflicts",
             {{0, F_SETLK, F_RDLCK, 0, 100},
              {1, F_SETLK, F_RDLCK, 50, 100},
              {1, F_SETLK, F_WRLCK, 90, 20, EAGAIN},
              {0, F_SETLK, F_WRLCK, 200, 10},
              {1, F_UNLCK, F_UNLCK, 0, 0}},
             {{0, F_RDLCK, 0, 99}, {0, F_WRLCK, 200, 209}}},
            {"an unlock leaves other owners' locks alone",
             {{0, F_SETLK, F_RDLCK, 0, 10}, {1, F_SETLK, F_RDLCK, 5, 10}, {0, F_UNLCK, F_UNLCK, 0, 0}},
             {{1, F_RDLCK, 5, 14}}},
        };
        for (const range_case &c : cases) {
            SCOPED_TRACE(c.what);
            for (size_t i = 0; i < c.steps.size(); i++) {
                const step &s = c.steps[i];
                EXPECT_EQ(adv(vp, owners[static_cast<size_t>(s.owner)], s.op, s.type, s.start,
                              s.len, F_POSIX, s.whence),
                          s.error)
                    << "step " << i;
            }
            EXPECT_EQ(granted(vp, owners), c.after);
            drop_all(vp, owners);
            EXPECT_FALSE(mtx_owned(&Giant));
        }
    });
}

TEST(AdvisoryLocks, QueriesReportTheBlocker)
{
    sctest::run([] {
        world w;
        vnode *vp = w.make("/file", VREG, "hello");
        proc a{};
        proc b{};
        a.p_pid = 100;
        b.p_pid = 200;
        file f{};
        flock got{};

        // No locks at all: the answer is F_UNLCK.
        EXPECT_EQ(adv(vp, &b, F_GETLK, F_WRLCK, 0, 0, F_POSIX, SEEK_SET, &got), 0);
        EXPECT_EQ(got.l_type, F_UNLCK);

        // A whole-file lock of an open file: pid -1.
        ASSERT_EQ(adv(vp, &f, F_SETLK, F_WRLCK, 0, 0, F_FLOCK), 0);
        EXPECT_EQ(adv(vp, &b, F_GETLK, F_RDLCK, 3, 1, F_POSIX, SEEK_SET, &got), 0);
        EXPECT_EQ(got.l_type, F_WRLCK);
        EXPECT_EQ(got.l_start, 0);
        EXPECT_EQ(got.l_len, 0);
        EXPECT_EQ(got.l_pid, -1);
        EXPECT_EQ(got.l_whence, SEEK_SET);
        EXPECT_EQ(adv(vp, &f, F_UNLCK, F_UNLCK, 0, 0, F_FLOCK), 0);

        // A POSIX lock with a finite range; a query from its own owner finds nothing.
        ASSERT_EQ(adv(vp, &a, F_SETLK, F_RDLCK, 10, 5, F_POSIX), 0);
        EXPECT_EQ(adv(vp, &b, F_GETLK, F_WRLCK, 0, 0, F_POSIX, SEEK_SET, &got), 0);
        EXPECT_EQ(got.l_type, F_RDLCK);
        EXPECT_EQ(got.l_start, 10);
        EXPECT_EQ(got.l_len, 5);
        EXPECT_EQ(got.l_pid, 100);
        EXPECT_EQ(adv(vp, &b, F_GETLK, F_RDLCK, 0, 0, F_POSIX, SEEK_SET, &got), 0);
        EXPECT_EQ(got.l_type, F_UNLCK) << "shared against shared does not conflict";
        EXPECT_EQ(adv(vp, &a, F_GETLK, F_WRLCK, 0, 0, F_POSIX, SEEK_SET, &got), 0);
        EXPECT_EQ(got.l_type, F_UNLCK);
        EXPECT_EQ(adv(vp, &a, F_UNLCK, F_UNLCK, 0, 0, F_POSIX), 0);

        // A lock to the end still covers bytes a later write adds.
        ASSERT_EQ(adv(vp, &a, F_SETLK, F_WRLCK, 0, 0, F_POSIX), 0);
        std::string more(100, 'x');
        vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
        EXPECT_EQ(vn_rdwr(UIO_WRITE, vp, more.data(), static_cast<int>(more.size()), 5,
                          UIO_SYSSPACE, IO_NODELOCKED, curthread->td_ucred, nullptr, nullptr,
                          curthread),
                  0);
        VOP_UNLOCK(vp, 0, curthread);
        if (mtx_owned(&Giant)) {
            mtx_unlock(&Giant);
        }
        EXPECT_EQ(adv(vp, &b, F_GETLK, F_RDLCK, -1, 1, F_POSIX, SEEK_END, &got), 0);
        EXPECT_EQ(got.l_type, F_WRLCK);
        EXPECT_EQ(got.l_pid, 100);
        EXPECT_EQ(adv(vp, &b, F_SETLK, F_RDLCK, 104, 1, F_POSIX), EAGAIN);
        EXPECT_EQ(adv(vp, &a, F_UNLCK, F_UNLCK, 0, 0, F_POSIX), 0);
        EXPECT_EQ(list_of(vp), nullptr);
    });
}

// ---- Waiting: a second process, made as a kernel process, that takes locks as the case says.

struct other_side {
    vnode *vp = nullptr;
    std::atomic<int> stage{0};  // 1: it holds what it took first; 2: its wait returned
    std::atomic<int> error{-99};
    std::atomic<bool> release{false};
    int16_t hold_type = F_UNLCK; // taken first without waiting (F_UNLCK: nothing)
    int64_t hold_start = 0;
    int16_t want_type = F_RDLCK; // then requested with waiting
    int64_t want_start = 0;
    int64_t want_len = 0;
    proc *self = nullptr;
    thread *td = nullptr;
};

void other_body(void *arg)
{
    auto *o = static_cast<other_side *>(arg);
    o->self = curthread->td_proc;
    if (o->hold_type != F_UNLCK) {
        EXPECT_EQ(adv(o->vp, o->self, F_SETLK, o->hold_type, o->hold_start, 10, F_POSIX), 0);
    }
    o->stage = 1;
    o->error = adv(o->vp, o->self, F_SETLK, o->want_type, o->want_start, o->want_len,
                   F_POSIX | F_WAIT);
    o->stage = 2;
    while (!o->release.load()) {
        tsleep(&o->release, PVM, "hold", 1);
    }
    EXPECT_EQ(adv(o->vp, o->self, F_UNLCK, F_UNLCK, 0, 0, F_POSIX), 0);
    o->stage = 3;
}

// The other side sleeps on a lock request.
bool waits_on_lock(const other_side &o)
{
    mtx_lock_spin(&sched_lock);
    thread *t = o.td;
    bool on = t->td_wmesg != nullptr && std::strcmp(t->td_wmesg, "lockf") == 0;
    mtx_unlock_spin(&sched_lock);
    return on;
}

TEST(AdvisoryLocks, ADowngradeWakesTheWaiter)
{
    schedtest::run(2, [] {
        world w;
        vnode *vp = w.make("/file", VREG, "hello");
        void *me = curthread->td_proc;
        ASSERT_EQ(adv(vp, me, F_SETLK, F_WRLCK, 0, 100, F_POSIX), 0);
        other_side o;
        o.vp = vp;
        o.want_type = F_RDLCK;
        o.want_start = 0;
        o.want_len = 100;
        o.td = schedtest::spawn(other_body, &o, -1, "locker");
        ASSERT_NE(o.td, nullptr);
        ASSERT_TRUE(schedtest::wait_until([&] { return waits_on_lock(o); }));
        EXPECT_EQ(o.stage.load(), 1) << "still waiting behind the exclusive lock";
        // Shared over the same range: the exclusive lock becomes shared and the reader gets in.
        ASSERT_EQ(adv(vp, me, F_SETLK, F_RDLCK, 0, 100, F_POSIX), 0);
        ASSERT_TRUE(schedtest::wait_until([&] { return o.stage.load() >= 2; }));
        EXPECT_EQ(o.error.load(), 0);
        EXPECT_EQ(granted(vp, {me, o.self}),
                  (std::vector<range>{{0, F_RDLCK, 0, 99}, {1, F_RDLCK, 0, 99}}));
        o.release = true;
        ASSERT_TRUE(schedtest::wait_until([&] { return o.stage.load() >= 3; }));
        EXPECT_EQ(adv(vp, me, F_UNLCK, F_UNLCK, 0, 0, F_POSIX), 0);
        EXPECT_EQ(list_of(vp), nullptr);
    });
}

TEST(AdvisoryLocks, TwoProcessesWaitingOnEachOtherAreRefusedWithDeadlock)
{
    schedtest::run(2, [] {
        world w;
        vnode *vp = w.make("/file", VREG, "hello");
        void *me = curthread->td_proc;
        ASSERT_EQ(adv(vp, me, F_SETLK, F_WRLCK, 0, 10, F_POSIX), 0);
        other_side o;
        o.vp = vp;
        o.hold_type = F_WRLCK; // 10-19
        o.hold_start = 10;
        o.want_type = F_WRLCK; // then 0-9, held by us
        o.want_start = 0;
        o.want_len = 10;
        o.td = schedtest::spawn(other_body, &o, -1, "locker");
        ASSERT_NE(o.td, nullptr);
        ASSERT_TRUE(schedtest::wait_until([&] { return waits_on_lock(o); }));
        // Waiting for 10-19 would close the circle.
        EXPECT_EQ(adv(vp, me, F_SETLK, F_WRLCK, 10, 10, F_POSIX | F_WAIT), EDEADLK);
        // Without a circle the same wait is not refused: we let go, the other side goes on.
        EXPECT_EQ(adv(vp, me, F_UNLCK, F_UNLCK, 0, 10, F_POSIX), 0);
        ASSERT_TRUE(schedtest::wait_until([&] { return o.stage.load() >= 2; }));
        EXPECT_EQ(o.error.load(), 0);
        EXPECT_EQ(granted(vp, {me, o.self}),
                  (std::vector<range>{{1, F_WRLCK, 0, 9}, {1, F_WRLCK, 10, 19}}));
        o.release = true;
        ASSERT_TRUE(schedtest::wait_until([&] { return o.stage.load() >= 3; }));
        EXPECT_EQ(list_of(vp), nullptr);
    });
}

TEST(AdvisoryLocks, AnExclusiveOpenThatWouldBlockLeavesNoDescriptor)
{
    sctest::run([] {
        world w;
        maxfiles = 2500;
        maxfilesperproc = 2500;
        vnode *vp = w.make("/file", VREG, "hello");
        filedesc *fdp = curthread->td_proc->p_fd;
        auto used = [&] {
            int n = 0;
            for (int i = 0; i < fdp->fd_nslots; i++) {
                n += fdisused(fdp, i) ? 1 : 0;
            }
            return n;
        };
        int32_t first = -1;
        ASSERT_EQ(kern_open(curthread, "/file", UIO_SYSSPACE, 0 | O_SHLOCK, 0, &first), 0);
        EXPECT_EQ(granted(vp, {fdp->fd_files[first]}),
                  (std::vector<range>{{0, F_RDLCK, 0, -1}}));
        const int before = used();
        const int files = openfiles;
        int32_t second = -1; // for writing, non-blocking (0x4)
        EXPECT_EQ(kern_open(curthread, "/file", UIO_SYSSPACE, 1 | O_EXLOCK | 0x4, 0,
                            &second),
                  EAGAIN);
        EXPECT_EQ(used(), before);
        EXPECT_EQ(openfiles, files);
        EXPECT_EQ(granted(vp, {fdp->fd_files[first]}),
                  (std::vector<range>{{0, F_RDLCK, 0, -1}}));
        fdclose(fdp, fdp->fd_files[first], first, curthread);
        EXPECT_EQ(list_of(vp), nullptr) << "the close gave the lock back";
        EXPECT_FALSE(mtx_owned(&Giant));
    });
}

} // namespace
} // namespace torva
