// Descriptor tables and open files on the test thread's process: growth and the descriptor limit,
// the free hint and the last used descriptor, fork's copy, exec's closes, shared tables and the
// ring of peer leaders; the system-wide file limit with its reserve, half-made files, the last
// reference, the placeholder operations and the lookups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys/kern/subr_param.h"
#include "sys/sys/errno.h"
#include "sys/sys/file.h"
#include "sys/sys/filedesc.h"
#include "sys/sys/proc.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/ucred.h"
#include "sys/sys/vnode.h"
#include "tests/sys/kern/cred_test_util.h"
#include "tests/sys/kern/kern_sysctl_test.h"
#include "tests/sys/mips/mips/kernel_cpu.h"

namespace torva {
namespace {

// What the objects' close operations saw.
int closes;
file *last_closed;

int test_rdwr(file *, uio *, ucred *, int, thread *)
{
    return 0;
}
int test_ioctl(file *, unsigned long, void *, ucred *, thread *)
{
    return 0;
}
int test_poll(file *, int events, ucred *, thread *)
{
    return events;
}
int test_kqfilter(file *, struct knote *)
{
    return 0;
}
int test_stat(file *, stat *, ucred *, thread *)
{
    return 0;
}
int test_close(file *fp, thread *)
{
    closes++;
    last_closed = fp;
    return 0;
}
constinit const fileops testops = {test_rdwr,     test_rdwr, test_ioctl, test_poll,
                                   test_kqfilter, test_stat, test_close, DFLAG_PASSABLE};

ucred user_cred = credtest::cred(1000);
ucred root_cred = credtest::cred(0);

thread *td()
{
    return sctest::td();
}

filedesc *fdp()
{
    return td()->td_proc->p_fd;
}

// The test thread's process with a fresh table, acting as root; the file list started.
proc *setup()
{
    thread *t = td();
    proc *p = t->td_proc;
    if (mtxpool_sleep == nullptr) {
        mtx_pool_setup_dynamic();
    }
    filelistinit();
    if (hz == 0) {
        hz = 100;
    }
    maxfiles = 2500;
    maxfilesperproc = 2500;
    p->p_fd = fdinit(nullptr);
    p->p_fdtol = nullptr;
    p->p_leader = p;
    // Files hold references to their opener's credential.
    for (ucred *cr : {&user_cred, &root_cred}) {
        cr->cr_mtxp = mtx_pool_find(mtxpool_sleep, cr);
    }
    t->td_ucred = &root_cred;
    closes = 0;
    last_closed = nullptr;
    mq_fdclose = nullptr;
    return p;
}

// Opens a file as its creator does: allocation, then type and flags, the operations last.
// The descriptor, or minus the error.
int open_file(int16_t type = DTYPE_PIPE, uint32_t flags = FREAD | FWRITE, file **fpp = nullptr)
{
    file *fp = nullptr;
    int fd = -1;
    int error = falloc(td(), &fp, &fd);
    if (error != 0) {
        return -error;
    }
    fp->f_flag = flags;
    fp->f_type = type;
    fp->f_ops = &testops;
    if (fpp != nullptr) {
        *fpp = fp;
    }
    fdrop(fp, td());
    return fd;
}

// Closes a descriptor as the close call does.
void close_fd(int fd)
{
    filedesc *f = fdp();
    FILEDESC_LOCK(f);
    file *fp = f->fd_files[fd];
    ASSERT_NE(fp, nullptr);
    f->fd_files[fd] = nullptr;
    f->fd_fileflags[fd] = 0;
    fdunused(f, fd);
    FILEDESC_UNLOCK(f);
    closef(fp, td());
}

// Puts the file of descriptor from in the lowest free descriptor too, as dup does.
int dup_fd(int from)
{
    filedesc *f = fdp();
    FILEDESC_LOCK(f);
    int fd = -1;
    EXPECT_EQ(fdalloc(td(), 0, &fd), 0);
    file *fp = f->fd_files[from];
    fhold(fp);
    f->fd_files[fd] = fp;
    FILEDESC_UNLOCK(f);
    return fd;
}

file *file_of(int fd)
{
    return fdp()->fd_files[fd];
}

// Lets the test process go of table t as it would at exit (its own table put back afterwards).
void free_table(filedesc *t)
{
    proc *p = td()->td_proc;
    filedesc *own = p->p_fd;
    p->p_fd = t;
    fdfree(td());
    p->p_fd = own;
}

TEST(DescriptorTable, GrowsFromTwentySlotsBy64128And256)
{
    sctest::run([] {
        setup();
        EXPECT_EQ(fdp()->fd_nslots, 20);
        EXPECT_EQ(fdp()->fd_files, fdp()->fd_initfiles);
        struct step {
            int opened; // descriptors open after this step
            int nslots;
        };
        const step steps[] = {{20, 20}, {21, 64}, {64, 64}, {65, 128}, {128, 128}, {129, 256}};
        int opened = 0;
        for (const step &s : steps) {
            while (opened < s.opened) {
                ASSERT_EQ(open_file(), opened);
                opened++;
            }
            EXPECT_EQ(fdp()->fd_nslots, s.nslots) << "after " << s.opened << " descriptors";
        }
        // Every descriptor survived the moves of the arrays and the map.
        for (int fd = 0; fd < opened; fd++) {
            file *fp = nullptr;
            ASSERT_EQ(fget(td(), fd, &fp), 0) << fd;
            EXPECT_TRUE(fdisused(fdp(), fd));
            fdrop(fp, td());
        }
        EXPECT_EQ(fdp()->fd_lastused, 128);
        EXPECT_EQ(fdp()->fd_freehint, 129);
    });
}

TEST(DescriptorTable, NoDescriptorAtOrAboveTheLimit)
{
    sctest::run([] {
        setup();
        maxfilesperproc = 100;
        int before = openfiles;
        for (int fd = 0; fd < 100; fd++) {
            ASSERT_EQ(open_file(), fd);
        }
        EXPECT_EQ(fdp()->fd_nslots, 128); // the last growth rounds above the limit
        EXPECT_EQ(open_file(), -EMFILE);
        EXPECT_EQ(openfiles, before + 100); // the refused file is gone again
    });
}

TEST(DescriptorTable, AllocationFromAMinimum)
{
    struct allocation {
        int limit;
        int minfd;
        int error;
        int fd;
        int nslots; // afterwards
    };
    const allocation cases[] = {
        {2500, 0, 0, 0, 20},
        {2500, 1000, 0, 1000, 1024}, // grown step by step until the minimum fits
        {2500, 2499, 0, 2499, 2528}, // the last step asks for the limit, rounded up
        {2500, 2500, EMFILE, -1, 20}, // at the limit: refused without growing
        {100, 99, 0, 99, 128},
        {10, 10, EMFILE, -1, 20},
        {10, 9, 0, 9, 20},
    };
    sctest::run([&] {
        proc *p = setup();
        for (const allocation &c : cases) {
            p->p_fd = fdinit(nullptr);
            maxfilesperproc = c.limit;
            filedesc *f = fdp();
            FILEDESC_LOCK(f);
            int fd = -1;
            EXPECT_EQ(fdalloc(td(), c.minfd, &fd), c.error) << c.limit << "/" << c.minfd;
            if (c.error == 0) {
                EXPECT_EQ(fd, c.fd);
                EXPECT_TRUE(fdisused(f, fd));
                EXPECT_EQ(f->fd_lastused, fd);
                fdunused(f, fd);
            }
            EXPECT_EQ(f->fd_nslots, c.nslots) << c.limit << "/" << c.minfd;
            FILEDESC_UNLOCK(f);
            fdfree(td());
        }
    });
}

TEST(DescriptorTable, FreeHintAndLastUsedFollowClosesAndAllocations)
{
    sctest::run([] {
        setup();
        for (int fd = 0; fd < 10; fd++) {
            ASSERT_EQ(open_file(), fd);
        }
        close_fd(5);
        EXPECT_EQ(fdp()->fd_freehint, 5);
        EXPECT_EQ(fdp()->fd_lastused, 9);
        EXPECT_EQ(open_file(), 5);
        EXPECT_EQ(fdp()->fd_freehint, 10);
        close_fd(9);
        EXPECT_EQ(fdp()->fd_lastused, 8);
        EXPECT_EQ(fdp()->fd_freehint, 9);
        for (int fd = 0; fd < 9; fd++) {
            close_fd(fd);
        }
        EXPECT_EQ(fdp()->fd_lastused, -1);
        EXPECT_EQ(fdp()->fd_freehint, 0);
    });
}

TEST(DescriptorTable, LastUsedIsFoundAcrossMapWords)
{
    sctest::run([] {
        setup();
        for (int fd = 0; fd <= 64; fd++) {
            ASSERT_EQ(open_file(), fd);
        }
        for (int fd = 0; fd < 64; fd++) {
            if (fd != 31 && fd != 32) {
                close_fd(fd);
            }
        }
        // Used: 31 and 32 (either side of a word boundary), and 64 (bit 0 of the third word).
        const int order[][2] = {{64, 32}, {32, 31}, {31, -1}};
        for (const auto &o : order) {
            close_fd(o[0]);
            EXPECT_EQ(fdp()->fd_lastused, o[1]) << "after closing " << o[0];
        }
    });
}

TEST(DescriptorTable, FirstFreeSearchesAWordAtATime)
{
    struct search {
        uint32_t map[3];
        int low;
        int size;
        int expect;
    };
    const search cases[] = {
        {{0, 0, 0}, 0, 96, 0},
        {{~0u, 0, 0}, 0, 96, 32},
        {{0x7fffffffu, 0, 0}, 5, 96, 31},
        {{0x0000ffffu, 0, 0}, 20, 96, 20},
        {{0x0000ffffu, 0, 0}, 3, 96, 16},
        {{~0u, 0xffffff00u, 0}, 40, 96, 64}, // the clear bits of word 1 lie below low
        {{~0u, ~0u, 0xfffffffeu}, 33, 96, 64},
        {{~0u, ~0u, ~0u}, 0, 96, 96},        // none free
        {{~0u, 0x000000ffu, 0}, 0, 40, 40},  // the free bit lies at the size: none
        {{0, 0, 0}, 100, 96, 100},           // low at or above the size
    };
    sctest::run([&] {
        setup();
        filedesc *f = fdinit(nullptr);
        FILEDESC_LOCK(f);
        fdgrowtable(f, 96);
        ASSERT_EQ(f->fd_nslots, 96);
        for (const search &c : cases) {
            for (int w = 0; w < 3; w++) {
                f->fd_map[w] = c.map[w];
            }
            EXPECT_EQ(fd_first_free(f, c.low, c.size), c.expect)
                << std::hex << c.map[0] << " " << c.map[1] << " " << c.map[2] << std::dec
                << " low " << c.low << " size " << c.size;
        }
        for (int w = 0; w < 3; w++) {
            f->fd_map[w] = 0;
        }
        f->fd_lastused = -1;
        FILEDESC_UNLOCK(f);
        free_table(f);
    });
}

TEST(DescriptorTable, AvailabilityCountsRoomBelowTheLimit)
{
    sctest::run([] {
        setup();
        maxfilesperproc = 30;
        for (int fd = 0; fd < 5; fd++) {
            ASSERT_EQ(open_file(), fd);
        }
        // Room: 10 slots the table may still grow by, and 15 free slots of its 20.
        FILEDESC_LOCK(fdp());
        EXPECT_EQ(fdavail(td(), 10), 1);
        EXPECT_EQ(fdavail(td(), 25), 1);
        EXPECT_EQ(fdavail(td(), 26), 0);
        FILEDESC_UNLOCK(fdp());
    });
}

TEST(DescriptorTable, ForkCopyLeavesKernelEventQueuesAndHalfMadeFilesBehind)
{
    sctest::run([] {
        setup();
        file *kq = nullptr;
        file *pipe = nullptr;
        ASSERT_EQ(open_file(DTYPE_PIPE, FREAD, &pipe), 0);
        ASSERT_EQ(open_file(), 1);
        ASSERT_EQ(open_file(), 2);
        ASSERT_EQ(open_file(DTYPE_KQUEUE, FREAD | FWRITE, &kq), 3);
        ASSERT_EQ(open_file(), 4);
        fdp()->fd_fileflags[4] = UF_EXCLOSE;
        file *half = nullptr;
        int hfd = -1;
        ASSERT_EQ(falloc(td(), &half, &hfd), 0); // not yet given its operations
        ASSERT_EQ(hfd, 5);
        ASSERT_EQ(open_file(), 6);
        close_fd(6);
        closes = 0;
        fdp()->fd_umask = 077;

        filedesc *copy = fdcopy(fdp());
        EXPECT_EQ(copy->fd_files[0], pipe);
        EXPECT_EQ(copy->fd_files[3], nullptr);
        EXPECT_FALSE(fdisused(copy, 3));
        EXPECT_EQ(copy->fd_files[5], nullptr);
        EXPECT_FALSE(fdisused(copy, 5));
        EXPECT_EQ(copy->fd_fileflags[4], UF_EXCLOSE);
        EXPECT_EQ(copy->fd_freehint, 3);
        EXPECT_EQ(copy->fd_lastused, 4);
        EXPECT_EQ(copy->fd_umask, 077);
        EXPECT_EQ(copy->fd_shares, 1);
        EXPECT_EQ(pipe->f_refs, 2);
        EXPECT_EQ(kq->f_refs, 1);
        EXPECT_EQ(half->f_refs, 2); // the slot's and the creator's only

        // Letting go of the copy closes nothing the parent still holds.
        free_table(copy);
        EXPECT_EQ(closes, 0);
        EXPECT_EQ(pipe->f_refs, 1);
        fdclose(fdp(), half, hfd, td());
        fdrop(half, td());
    });
}

TEST(DescriptorTable, ForkCopyOfAGrownTableGrowsToo)
{
    sctest::run([] {
        setup();
        filedesc *f = fdp();
        FILEDESC_LOCK(f);
        int fd = -1;
        ASSERT_EQ(fdalloc(td(), 100, &fd), 0);
        fdunused(f, fd);
        FILEDESC_UNLOCK(f);
        file *fp = nullptr;
        ASSERT_EQ(open_file(DTYPE_PIPE, FREAD, &fp), 0);
        // Move it to descriptor 100.
        FILEDESC_LOCK(f);
        ASSERT_EQ(fdalloc(td(), 100, &fd), 0);
        f->fd_files[100] = fp;
        f->fd_files[0] = nullptr;
        fdunused(f, 0);
        FILEDESC_UNLOCK(f);

        filedesc *copy = fdcopy(f);
        EXPECT_GE(copy->fd_nslots, 101);
        EXPECT_EQ(copy->fd_files[100], fp);
        EXPECT_EQ(copy->fd_lastused, 100);
        EXPECT_EQ(copy->fd_freehint, 0);
        free_table(copy);
        EXPECT_EQ(fp->f_refs, 1);
    });
}

TEST(DescriptorTable, ExecClosesMessageQueuesAndCloseOnExecDescriptors)
{
    static std::vector<int> hooked;
    sctest::run([] {
        setup();
        hooked.clear();
        mq_fdclose = [](thread *, int fd, file *fp) {
            EXPECT_EQ(fp->f_type, DTYPE_MQUEUE);
            hooked.push_back(fd);
        };
        ASSERT_EQ(open_file(), 0);
        ASSERT_EQ(open_file(DTYPE_MQUEUE), 1); // no close-on-exec flag
        ASSERT_EQ(open_file(), 2);
        fdp()->fd_fileflags[2] = UF_EXCLOSE;
        ASSERT_EQ(open_file(), 3);
        fdcloseexec(td());
        EXPECT_NE(file_of(0), nullptr);
        EXPECT_EQ(file_of(1), nullptr);
        EXPECT_EQ(file_of(2), nullptr);
        EXPECT_NE(file_of(3), nullptr);
        EXPECT_EQ(fdp()->fd_fileflags[2], 0);
        EXPECT_EQ(closes, 2);
        EXPECT_EQ(hooked, std::vector<int>{1});
        EXPECT_EQ(fdp()->fd_freehint, 1);
        EXPECT_EQ(fdp()->fd_lastused, 3);
    });
}

TEST(DescriptorTable, SetIdSafetyClosesOnlyProcessDependentVnodesBelowThree)
{
    static vnode procdep{};
    static vnode plain{};
    sctest::run([] {
        setup();
        procdep.v_vflag = VV_PROCDEP;
        file *fp = nullptr;
        const vnode *at[] = {&procdep, &plain, nullptr, &procdep};
        for (int fd = 0; fd < 4; fd++) {
            ASSERT_EQ(open_file(at[fd] != nullptr ? DTYPE_VNODE : DTYPE_PIPE, FREAD, &fp), fd);
            fp->f_vnode = const_cast<vnode *>(at[fd]);
        }
        setugidsafety(td());
        EXPECT_EQ(file_of(0), nullptr);
        EXPECT_NE(file_of(1), nullptr);
        EXPECT_NE(file_of(2), nullptr);
        EXPECT_NE(file_of(3), nullptr); // above 2: left alone
        EXPECT_EQ(closes, 1);
    });
}

TEST(DescriptorTable, ASharedTableClosesNothingUntilItsLastSharer)
{
    sctest::run([] {
        proc *p = setup();
        int base = openfiles;
        for (int fd = 0; fd < 3; fd++) {
            ASSERT_EQ(open_file(), fd);
        }
        filedesc *f = fdshare(fdp());
        EXPECT_EQ(f->fd_shares, 2);
        fdfree(td());
        EXPECT_EQ(closes, 0);
        EXPECT_EQ(p->p_fd, f);
        EXPECT_EQ(f->fd_shares, 1);
        EXPECT_EQ(openfiles, base + 3);

        // Unsharing a table of one share keeps it; of two, gives a private copy.
        fdunshare(p, td());
        EXPECT_EQ(p->p_fd, f);
        fdshare(f);
        fdunshare(p, td());
        EXPECT_NE(p->p_fd, f);
        EXPECT_EQ(f->fd_shares, 1);
        EXPECT_EQ(p->p_fd->fd_files[2], f->fd_files[2]);
        EXPECT_EQ(f->fd_files[2]->f_refs, 2);
        free_table(f);
        EXPECT_EQ(closes, 0);

        fdfree(td());
        EXPECT_EQ(closes, 3);
        EXPECT_EQ(p->p_fd, nullptr);
        EXPECT_EQ(openfiles, base);
    });
}

TEST(DescriptorTable, LeaderRecordsFormARingAndLeaveItWithTheirLastUser)
{
    static proc peers[3];
    sctest::run([] {
        proc *p = setup();
        filedesc *f = fdp();
        filedesc_to_leader *a = filedesc_to_leader_alloc(nullptr, f, &peers[0]);
        EXPECT_EQ(a->fdl_next, a);
        EXPECT_EQ(a->fdl_prev, a);
        EXPECT_EQ(a->fdl_refs, 1);
        filedesc_to_leader *b = filedesc_to_leader_alloc(a, f, &peers[1]);
        filedesc_to_leader *c = filedesc_to_leader_alloc(a, f, &peers[2]);
        // Each new record comes directly after the one it was made from.
        EXPECT_EQ(a->fdl_next, c);
        EXPECT_EQ(c->fdl_next, b);
        EXPECT_EQ(b->fdl_next, a);
        EXPECT_EQ(a->fdl_prev, b);
        EXPECT_EQ(b->fdl_prev, c);
        EXPECT_EQ(c->fdl_prev, a);

        // A record with two users loses one and stays in the ring.
        b->fdl_refs = 2;
        p->p_fdtol = b;
        fdshare(f);
        fdfree(td());
        EXPECT_EQ(p->p_fdtol, nullptr);
        EXPECT_EQ(b->fdl_refs, 1);
        EXPECT_EQ(c->fdl_next, b);

        // Its last user takes it out.
        p->p_fdtol = c;
        fdshare(f);
        fdfree(td());
        EXPECT_EQ(p->p_fdtol, nullptr);
        EXPECT_EQ(a->fdl_next, b);
        EXPECT_EQ(b->fdl_prev, a);
        EXPECT_EQ(f->fd_shares, 1);
        EXPECT_EQ(p->p_fd, f);
    });
}

TEST(OpenFiles, TheLastFivePercentAreKeptForTheSuperUser)
{
    sctest::run([] {
        setup();
        test::console_capture console;
        ticks = 1000;
        td()->td_ucred = &user_cred;
        int made = 0;
        while (open_file() >= 0) {
            made++;
        }
        EXPECT_EQ(made, 2375); // 2500 - 2500 / 20
        EXPECT_EQ(openfiles, 2375);
        EXPECT_EQ(open_file(), -ENFILE);
        EXPECT_EQ(open_file(), -ENFILE);
        const std::string msg = "kern.maxfiles limit exceeded by uid 1000, please see tuning(7).\n";
        EXPECT_EQ(test::count_of(console.text, msg), 1u) << console.text;
        ticks += hz;
        EXPECT_EQ(open_file(), -ENFILE);
        EXPECT_EQ(test::count_of(console.text, msg), 2u);

        td()->td_ucred = &root_cred;
        while (open_file() >= 0) {
            made++;
        }
        EXPECT_EQ(made, 2500);
        EXPECT_EQ(openfiles, 2500);
        EXPECT_EQ(open_file(), -ENFILE);
    });
}

TEST(OpenFiles, AHalfMadeFileIsInvisibleToLookups)
{
    sctest::run([] {
        setup();
        file *fp = nullptr;
        int fd = -1;
        ASSERT_EQ(falloc(td(), &fp, &fd), 0);
        EXPECT_EQ(fp->f_refs, 2);
        EXPECT_EQ(fp->f_ops, &badfileops);
        EXPECT_EQ(fp->f_type, DTYPE_NONE);
        file *got = fp;
        EXPECT_EQ(fget(td(), fd, &got), EBADF);
        EXPECT_EQ(got, nullptr);
        fp->f_flag = FWRITE;
        fp->f_ops = &testops;
        ASSERT_EQ(fget(td(), fd, &got), 0);
        EXPECT_EQ(got, fp);
        EXPECT_EQ(fp->f_refs, 3);
        fdrop(got, td());

        struct lookup {
            int (*fn)(thread *, int, file **);
            int fd;
            int error;
        };
        const lookup cases[] = {
            {fget_write, fd, 0},     {fget_read, fd, EBADF}, {fget, -1, EBADF},
            {fget, 20, EBADF},       {fget, 19, EBADF},      {fget, 1, EBADF},
        };
        for (const lookup &c : cases) {
            got = fp;
            EXPECT_EQ(c.fn(td(), c.fd, &got), c.error) << c.fd;
            if (c.error == 0) {
                fdrop(got, td());
            } else {
                EXPECT_EQ(got, nullptr);
            }
        }
        EXPECT_EQ(fp->f_refs, 2);
        fp->f_flag = FREAD;
        ASSERT_EQ(fget_read(td(), fd, &got), 0);
        fdrop(got, td());
        vnode *vp = nullptr;
        EXPECT_EQ(fgetvp(td(), fd, &vp), EINVAL); // no vnode

        filedesc *own = fdp();
        td()->td_proc->p_fd = nullptr;
        EXPECT_EQ(fget(td(), fd, &got), EBADF);
        td()->td_proc->p_fd = own;
        fdrop(fp, td());
    });
}

TEST(OpenFiles, AFailedOpenLeavesTheCountAsBefore)
{
    sctest::run([] {
        setup();
        ASSERT_EQ(open_file(), 0);
        int before = openfiles;
        file *fp = nullptr;
        int fd = -1;
        ASSERT_EQ(falloc(td(), &fp, &fd), 0);
        EXPECT_EQ(openfiles, before + 1);
        // The open fails: the creator undoes the descriptor and drops its own reference.
        fdclose(fdp(), fp, fd, td());
        EXPECT_EQ(openfiles, before + 1);
        fdrop(fp, td());
        EXPECT_EQ(openfiles, before);
        EXPECT_EQ(closes, 0);
        EXPECT_EQ(fdp()->fd_lastused, 0);
        EXPECT_EQ(open_file(), fd);

        // No descriptor to be had: nothing is counted and no file is handed back.
        maxfilesperproc = 2;
        before = openfiles;
        fp = nullptr;
        EXPECT_EQ(falloc(td(), &fp, &fd), EMFILE);
        EXPECT_EQ(openfiles, before);
    });
}

TEST(OpenFiles, CloseRunsOnlyAtTheLastReference)
{
    sctest::run([] {
        setup();
        file *fp = nullptr;
        int a = open_file(DTYPE_PIPE, FREAD, &fp);
        int b = dup_fd(a);
        EXPECT_EQ(fp->f_refs, 2);
        close_fd(a);
        EXPECT_EQ(closes, 0);
        file *held = nullptr;
        ASSERT_EQ(fget(td(), b, &held), 0);
        close_fd(b);
        EXPECT_EQ(closes, 0); // the lookup's reference keeps it
        EXPECT_EQ(fdrop(held, td()), 0);
        EXPECT_EQ(closes, 1);
        EXPECT_EQ(last_closed, fp);
    });
}

TEST(OpenFiles, PlaceholderOperationsRefuseEverything)
{
    file f{};
    EXPECT_EQ(badfileops.fo_read(&f, nullptr, nullptr, 0, nullptr), EBADF);
    EXPECT_EQ(badfileops.fo_write(&f, nullptr, nullptr, 0, nullptr), EBADF);
    EXPECT_EQ(badfileops.fo_ioctl(&f, 0, nullptr, nullptr, nullptr), EBADF);
    EXPECT_EQ(badfileops.fo_poll(&f, 0x41, nullptr, nullptr), 0);
    EXPECT_EQ(badfileops.fo_kqfilter(&f, nullptr), EBADF);
    EXPECT_EQ(badfileops.fo_stat(&f, nullptr, nullptr, nullptr), EBADF);
    EXPECT_EQ(badfileops.fo_close(&f, nullptr), EBADF);
    EXPECT_EQ(badfileops.fo_flags, 0u);
    // A file that never got its operations is freed without a close: fdrop answers 0.
    sctest::run([] {
        setup();
        int before = openfiles;
        file *fp = nullptr;
        int fd = -1;
        ASSERT_EQ(falloc(td(), &fp, &fd), 0);
        close_fd(fd);
        EXPECT_EQ(fdrop(fp, td()), 0);
        EXPECT_EQ(openfiles, before);
    });
}

TEST(Sockets, LookupsOfSocketDescriptors)
{
    static socket so{};
    sctest::run([] {
        setup();
        mtx_init(&so.so_mtx, "so_rcv", nullptr, MTX_DEF);
        mtx_init(&accept_mtx, "accept", nullptr, MTX_DEF);
        so.so_count = 1;
        file *sfp = nullptr;
        int sfd = open_file(DTYPE_SOCKET, FREAD | FNONBLOCK, &sfp);
        sfp->f_data = &so;
        int pfd = open_file();

        file *fp = nullptr;
        ASSERT_EQ(getsock(td(), sfd, &fp), 0);
        EXPECT_EQ(fp, sfp);
        EXPECT_EQ(sfp->f_refs, 2);
        fdrop(fp, td());
        fp = sfp;
        EXPECT_EQ(getsock(td(), pfd, &fp), ENOTSOCK);
        EXPECT_EQ(fp, nullptr);
        EXPECT_EQ(file_of(pfd)->f_refs, 1);
        EXPECT_EQ(getsock(td(), 7, &fp), EBADF);

        socket *s = nullptr;
        unsigned flags = 99;
        ASSERT_EQ(fgetsock(td(), sfd, &s, &flags), 0);
        EXPECT_EQ(s, &so);
        EXPECT_EQ(flags, FREAD | FNONBLOCK);
        EXPECT_EQ(so.so_count, 2);
        EXPECT_EQ(sfp->f_refs, 1); // a socket reference, not a file reference
        fputsock(s);
        EXPECT_EQ(so.so_count, 1);
        flags = 99;
        EXPECT_EQ(fgetsock(td(), pfd, &s, &flags), ENOTSOCK);
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(flags, 0u);
    });
}

TEST(OpenFiles, CountsAndLimitsAreSysctls)
{
    sctest::run([] {
        setup();
        ASSERT_EQ(open_file(), 0);
        ASSERT_EQ(open_file(), 1);
        int error = 0;
        EXPECT_EQ(sctest::kint("kern.openfiles", &error), openfiles);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(sctest::kint("kern.maxfiles"), 2500);
        EXPECT_EQ(sctest::kset_int("kern.maxfilesperproc", 1), 0);
        EXPECT_EQ(maxfilesperproc, 1);
        EXPECT_EQ(open_file(), -EMFILE);
    });
}

} // namespace
} // namespace torva
