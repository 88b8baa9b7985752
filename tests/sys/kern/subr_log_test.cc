// The log device "klog" and the terminal output paths: one opener, empty non-blocking reads,
// printf and log lines read back with their priorities, a sleeping reader woken by the timer,
// a setting below one; uprintf, tprintf and ttyprintf; log_console's newline.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "sys/sys/callout.h"
#include "sys/sys/kthread.h"
#include "sys/sys/msgbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/sigio.h"
#include "sys/sys/tty.h"
#include "sys/sys/vnode.h"
#include "tests/sys/kern/bus/bus_test_util.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace torva {
extern cdev *log_dev;
void log_drvinit();
} // namespace torva

namespace {

using namespace torva;
using ktest::console_capture;

constexpr int IO_NDELAY = 0x0004;

alignas(16) char ring[32768];
alignas(16) unsigned char wheel_mem[1 << 20];

// The ring, the callout wheel and the klog node.
void log_setup()
{
    for (malloc_type *t : {M_DEVT, M_CDEVP, M_SIGIO}) {
        malloc_init(t);
    }
    msgbufinit(ring, sizeof(ring));
    ncallout = 64;
    kern_timeout_callwheel_alloc(reinterpret_cast<uintptr_t>(wheel_mem));
    kern_timeout_callwheel_init();
    log_drvinit();
    log_wakeups_per_second = 5;
    // The open makes the opener the SIGIO owner: the owners' lock and empty process tables (the
    // machine's processes are not in them, so the owner is not found).
    static proc_hash_head no_processes[1];
    mtx_init(&sigio_lock, "sigio lock", nullptr, MTX_DEF);
    sx_init(&proctree_lock, "proctree");
    mtx_init(&pidhash_mtx, "p_hash", nullptr, MTX_DEF);
    pidhashtbl = no_processes;
    pidhash = 0;
}

int log_open_dev()
{
    return log_dev->si_devsw->d_open(log_dev, 0, 0, curthread);
}

std::string drain(int *error)
{
    return bustest::cdev_read(log_dev, 4096, IO_NDELAY, error);
}

TEST(LogDevice, OneOpenerAndLinesWithPriorities)
{
    schedtest::run(1, [] {
        log_setup();
        ASSERT_EQ(log_open_dev(), 0);
        EXPECT_EQ(log_open_dev(), EBUSY);
        int error;
        EXPECT_EQ(drain(&error), "");
        EXPECT_EQ(error, EWOULDBLOCK);
        int on = 1;
        EXPECT_EQ(log_dev->si_devsw->d_ioctl(log_dev, 0x8004667E, &on, 0, nullptr), 0);
        torva::printf("a\n");
        log(6, "b\n");
        int32_t count = 0;
        EXPECT_EQ(log_dev->si_devsw->d_ioctl(log_dev, 0x4004667F, &count, 0, nullptr), 0);
        EXPECT_EQ(count, 10);
        EXPECT_EQ(drain(&error), "<2>a\n<6>b\n");
        EXPECT_EQ(error, 0);
        EXPECT_EQ(log_dev->si_devsw->d_ioctl(log_dev, 0x12345678, &on, 0, nullptr), ENOTTY);
        EXPECT_EQ(log_dev->si_devsw->d_close(log_dev, 0, 0, nullptr), 0);
        EXPECT_EQ(log_open_dev(), 0);
    });
}

TEST(LogDevice, SettingBelowOneIsAdjusted)
{
    schedtest::run(1, [] {
        log_setup();
        log_wakeups_per_second = 0;
        console_capture con;
        ASSERT_EQ(log_open_dev(), 0);
        EXPECT_EQ(con.text, "syslog wakeup is less than one.  Adjusting to 1.\n");
        EXPECT_EQ(log_wakeups_per_second, 1);
    });
}

std::atomic<int> reader_done{0};
std::string reader_got;

void blocking_reader(void *)
{
    int error;
    reader_got = bustest::cdev_read(log_dev, 4096, 0, &error);
    reader_done = error == 0 ? 1 : 2;
    kthread_exit(0);
}

TEST(LogDevice, SleepingReaderWokenByTheTimer)
{
    schedtest::run(2, [] {
        log_setup();
        ASSERT_EQ(log_open_dev(), 0);
        thread *td = schedtest::spawn(blocking_reader, nullptr, 1, "reader");
        ASSERT_NE(td, nullptr);
        ASSERT_TRUE(schedtest::wait_until([td] {
            const char *w = std::atomic_ref<const char *>(td->td_wmesg).load();
            return w != nullptr && std::strcmp(w, "klog") == 0;
        }));
        torva::printf("wake\n");
        // The timer runs every hz / 5 ticks: the reader is woken by it, not by the output.
        for (int i = 0; i < 1000 && reader_done.load() == 0; i++) {
            ticks++;
            softclock(nullptr);
            if (i < 100) {
                EXPECT_EQ(reader_done.load(), 0) << i;
            }
            schedtest::yield_cpu();
            tsleep(&reader_done, 0, "wait", 1);
        }
        EXPECT_EQ(reader_done.load(), 1);
        EXPECT_EQ(reader_got, "<2>wake\n");
    });
}

TEST(TerminalOutput, UprintfTprintfAndTheConsoleCopy)
{
    schedtest::run(1, [] {
        log_setup();
        console_capture con;
        // No controlling terminal: nothing anywhere.
        EXPECT_EQ(uprintf("lost %d\n", 1), 0);
        static tty term;
        static vnode ttyvp;
        static session sess{};
        static pgrp group{};
        sess.s_count = 1;
        sess.s_ttyp = &term;
        sess.s_ttyvp = &ttyvp;
        mtx_init(&sess.s_mtx, "session", nullptr, MTX_DEF);
        group.pg_session = &sess;
        proc *p = curthread->td_proc;
        p->p_pgrp = &group;
        p->p_flag |= P_CONTROLT;
        EXPECT_EQ(uprintf("u%d\n", 1), 3);
        EXPECT_EQ(tprintf(p, 5, "t%d\n", 2), 3);
        EXPECT_EQ(tprintf(p, -1, "n\n"), 2);
        ttyprintf(&term, "y\n");
        EXPECT_EQ(std::string(term.t_outq, static_cast<size_t>(term.t_outcc)), "u1\nt2\nn\ny\n");
        EXPECT_EQ(sess.s_count, 1); // every hold was released
        // A terminal that cannot take output now is left out.
        term.t_outmax = term.t_outcc;
        tprintf(p, 5, "full\n");
        EXPECT_EQ(term.t_outcc, term.t_outmax);
        EXPECT_EQ(con.text, "");
        p->p_flag &= ~P_CONTROLT;
        p->p_pgrp = nullptr;

        // Console output copied into the ring, with the missing newline, at priority 118.
        char text[] = "abc";
        iovec iov{text, 3};
        uio u{&iov, 1, 0, 3, UIO_SYSSPACE, UIO_WRITE, curthread};
        log_console(&u);
        EXPECT_EQ(u.uio_resid, 3); // the caller's uio is left as it was
        log_console_output = 0;
        log_console(&u);
        log_console_output = 1;
        char buf[128] = {};
        int n = msgbuf_getbytes(msgbufp, buf, sizeof(buf));
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "<5>t2\n<5>full\n<118>abc\n");
    });
}

} // namespace
