// Sleeping on a busy page: a thread that waits for a page marks it PG_WAITERS and sleeps on it;
// the end of the exclusive or shared busy state flashes the page, which wakes it. Run with the
// scheduler on one CPU, in virtual time.
#include <gtest/gtest.h>

#include <atomic>

#include "sys/kern/kern_timeout.h"
#include "sys/sys/synch.h"
#include "sys/vm/vm_page.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace {

using namespace torva;

// A thread asleep on a page, as a waiter for a busy page sleeps: with or without announcing
// itself through PG_WAITERS.
struct page_sleeper {
    vm_page *m = nullptr;
    bool mark_waiters = true;
    std::atomic<int> woken{0};
};

void page_sleeper_body(void *arg)
{
    auto *s = static_cast<page_sleeper *>(arg);
    mtx_lock(&vm_page_queue_mtx);
    if (s->mark_waiters) {
        s->m->flags |= PG_WAITERS | PG_REFD;
    }
    msleep(s->m, &vm_page_queue_mtx, static_cast<int>(PVM) | static_cast<int>(PDROP), "pgtest", 0);
    s->woken = 1;
    wakeup(&s->woken);
}

bool asleep(const thread *td)
{
    return td->td_wmesg != nullptr;
}

TEST(PageSleep, EndOfBusyWakesTheWaitersOfThePage)
{
    schedtest::run(1, [] {
        struct busy_case {
            const char *label;
            bool mark_waiters;
            uint16_t busy_flag; // PG_BUSY set before
            uint8_t io_count;   // shared busy count before
            void (*end)(vm_page *);
            int ends_before_wakeup; // calls of end that must not wake it yet
        };
        auto flash = [](vm_page *m) { vm_page_flash(m); };
        auto unbusy = [](vm_page *m) { vm_page_wakeup(m); };
        auto io_done = [](vm_page *m) { vm_page_io_finish(m); };
        const busy_case cases[] = {
            {"flash", true, 0, 0, flash, 0},
            {"exclusive busy ends", true, PG_BUSY, 0, unbusy, 0},
            {"last shared busy ends", true, 0, 1, io_done, 0},
            {"shared busy ends twice", true, 0, 2, io_done, 1},
            {"no waiter announced", false, PG_BUSY, 0, unbusy, 1},
        };
        vm_page *m = vm_page_alloc(nullptr, 0, VM_ALLOC_NORMAL | VM_ALLOC_NOOBJ);
        ASSERT_NE(m, nullptr);
        for (const busy_case &c : cases) {
            m->flags = static_cast<uint16_t>((m->flags & ~(PG_BUSY | PG_WAITERS)) | c.busy_flag);
            m->busy = c.io_count;
            page_sleeper s;
            s.m = m;
            s.mark_waiters = c.mark_waiters;
            thread *td = schedtest::spawn(page_sleeper_body, &s, 0, "pagewaiter");
            ASSERT_NE(td, nullptr);
            ASSERT_TRUE(schedtest::wait_until([&] { return asleep(td); }, 100)) << c.label;
            for (int i = 0; i < c.ends_before_wakeup; i++) {
                mtx_lock(&vm_page_queue_mtx);
                c.end(m);
                mtx_unlock(&vm_page_queue_mtx);
                schedtest::wait_until([] { return false; }, 20);
                EXPECT_EQ(s.woken.load(), 0) << c.label;
            }
            mtx_lock(&vm_page_queue_mtx);
            if (c.mark_waiters) {
                c.end(m);
            } else {
                // Nobody announced: only a direct wake-up ends this sleep.
                wakeup(m);
            }
            mtx_unlock(&vm_page_queue_mtx);
            schedtest::wait_count(&s.woken, 1, 100);
            EXPECT_EQ(m->flags & (PG_WAITERS | PG_BUSY), 0) << c.label;
            EXPECT_EQ(m->busy, 0) << c.label;
        }
    });
}

} // namespace
