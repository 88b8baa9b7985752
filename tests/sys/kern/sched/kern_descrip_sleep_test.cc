// The sleeps of the descriptor layer with the scheduler running: the last reference of a file
// waits while the local-socket collector scans it, and a taken descriptor table makes other
// takers wait until it is released.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "sys/sys/file.h"
#include "sys/sys/filedesc.h"
#include "sys/sys/synch.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace {

using namespace torva;

std::atomic<int> closes{0};

int test_close(file *, thread *)
{
    closes++;
    return 0;
}
constinit const fileops closeops = {nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, test_close, 0};

bool sleeping_on(thread *td, const char *wmesg)
{
    mtx_lock_spin(&sched_lock);
    bool on = td->td_wmesg != nullptr && std::strcmp(td->td_wmesg, wmesg) == 0;
    mtx_unlock_spin(&sched_lock);
    return on;
}

void start_files()
{
    if (mtxpool_sleep == nullptr) {
        mtx_pool_setup_dynamic();
    }
    filelistinit();
    maxfiles = 2500;
    maxfilesperproc = 2500;
}

TEST(FileSleeps, TheLastDropWaitsForTheCollectorsScan)
{
    schedtest::run(1, [] {
        start_files();
        static file *fp;
        static std::atomic<int> dropped{0};
        // The file is made in a process of its own (no limit set: no descriptor limit but
        // kern.maxfilesperproc).
        static proc maker_proc;
        static thread maker;
        mtx_init(&maker_proc.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
        maker_proc.p_fd = fdinit(nullptr);
        maker.td_proc = &maker_proc;
        int fd = -1;
        ASSERT_EQ(falloc(&maker, &fp, &fd), 0);
        fp->f_type = DTYPE_SOCKET;
        fp->f_ops = &closeops;
        fdclose(maker_proc.p_fd, fp, fd, &maker); // only the creator's reference is left
        int before = openfiles;
        FILE_LOCK(fp);
        fp->f_gcbits |= FSCAN;
        FILE_UNLOCK(fp);
        thread *dropper = schedtest::spawn(
            [](void *) {
                fdrop(fp, curthread);
                dropped++;
                wakeup(&dropped);
            },
            nullptr, 0, "dropper");
        ASSERT_NE(dropper, nullptr);
        ASSERT_TRUE(schedtest::wait_until([&] { return sleeping_on(dropper, "fpdrop"); }));
        schedtest::advance_ticks(10);
        EXPECT_TRUE(sleeping_on(dropper, "fpdrop"));
        EXPECT_EQ(closes.load(), 0);
        EXPECT_EQ(openfiles, before);

        FILE_LOCK(fp);
        fp->f_gcbits &= static_cast<uint16_t>(~FSCAN);
        wakeup(&fp->f_gcbits);
        FILE_UNLOCK(fp);
        schedtest::wait_count(&dropped, 1, 2000);
        EXPECT_EQ(closes.load(), 1);
        EXPECT_EQ(openfiles, before - 1);
    });
}

TEST(FileSleeps, ATakenTableMakesOtherTakersWait)
{
    schedtest::run(1, [] {
        start_files();
        static std::atomic<int> took{0};
        filedesc *fdp = proc0.p_fd;
        // Made before the table is taken: a new process copies its maker's table.
        thread *taker = schedtest::make_thread(
            [](void *) {
                FILEDESC_LOCK(proc0.p_fd);
                took++;
                FILEDESC_UNLOCK(proc0.p_fd);
                wakeup(&took);
            },
            nullptr, 0, "taker");
        ASSERT_NE(taker, nullptr);
        FILEDESC_LOCK(fdp);
        schedtest::start(taker);
        ASSERT_TRUE(schedtest::wait_until([&] { return sleeping_on(taker, "fdesc"); }));
        EXPECT_EQ(took.load(), 0);
        EXPECT_EQ(fdp->fd_waiters, 1);
        FILEDESC_UNLOCK(fdp);
        schedtest::wait_count(&took, 1, 2000);
        EXPECT_EQ(fdp->fd_waiters, 0);
        EXPECT_FALSE(FILEDESC_ISTAKEN(fdp));
    });
}

} // namespace
