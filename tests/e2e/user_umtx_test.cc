// User mutexes between two threads of one cross-built program: the calls' refusals, the word a
// contested unlock leaves for one and for two sleepers, a waiter that times out just as it is
// woken handing the wake-up on, and a second thread with its own stack, TLS word and id taking
// turns with the first on one CPU and on two.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sys/sys/callout.h"
#include "sys/sys/errno.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/sleepqueue.h"
#include "sys/sys/sysent.h"
#include "sys/sys/umtx.h"
#include "tests/sys/user_harness.h"

namespace {

using torva::thread;

// The call the umtx program makes at this slot (usr/tests/umtx/umtx.c): count gives the number
// of threads queued on the word at the address (up to 2); time-out-woken takes the chain of
// that word and, once the thread with the id given sleeps there, ends its sleep as its
// time-out would and wakes the word's first waiter (the thread itself, queued last), so that
// the thread is woken just after its sleep timed out. EBUSY while it does not sleep yet.
constexpr int PROBE_SLOT = 212;
constexpr uint32_t PROBE_COUNT = 1, PROBE_TIME_OUT_WOKEN = 2;

thread *find_thread(torva::proc *p, int32_t tid)
{
    for (thread *t = p->p_threads; t != nullptr; t = t->td_plist) {
        if (t->td_tid == tid) {
            return t;
        }
    }
    return nullptr;
}

int time_out_woken(thread *td, uint32_t addr, int32_t tid)
{
    torva::umtx_key key;
    int error = torva::umtx_key_get(td, addr, &key);
    if (error != 0) {
        return error;
    }
    torva::umtxq_lock(&key);
    mtx_lock_spin(&torva::sched_lock);
    thread *t = find_thread(td->td_proc, tid);
    mtx_unlock_spin(&torva::sched_lock);
    if (t == nullptr) {
        error = torva::ESRCH;
    } else {
        // Asleep on its own thread, with its time-out set under the sleep queue's lock.
        torva::sleepq_lock(t);
        bool asleep = t->td_wchan == t;
        torva::sleepq_release(t);
        if (!asleep) {
            error = torva::EBUSY;
        } else {
            torva::callout_stop(&t->td_slpcallout);
            torva::sleepq_timeout(t);
            torva::umtxq_signal(&key, 1);
        }
    }
    torva::umtxq_unlock(&key);
    torva::umtx_key_release(&key);
    return error;
}

int probe_call(thread *td, const void *uap, int32_t *retval)
{
    uint32_t w[torva::SYSCALL_MAXARGS];
    std::memcpy(w, uap, sizeof(w));
    switch (w[0]) {
    case PROBE_COUNT: {
        torva::umtx_key key;
        int error = torva::umtx_key_get(td, w[1], &key);
        if (error != 0) {
            return error;
        }
        torva::umtxq_lock(&key);
        retval[0] = torva::umtxq_count(&key);
        torva::umtxq_unlock(&key);
        torva::umtx_key_release(&key);
        return 0;
    }
    case PROBE_TIME_OUT_WOKEN:
        retval[0] = 0;
        return time_out_woken(td, w[1], static_cast<int32_t>(w[2]));
    default:
        return torva::EINVAL;
    }
}

// The probe installed for the life of the object.
struct probe_installed : usertest::call_installed {
    probe_installed() : call_installed(PROBE_SLOT, 3, probe_call) {}
};

usertest::outcome run_umtx(std::vector<std::string> args, int cpu = -1)
{
    usertest::outcome o = usertest::run({usertest::usr_program("umtx"), std::move(args), cpu});
    EXPECT_TRUE(o.exited) << "signal " << o.signal << "\n" << o.out;
    EXPECT_EQ(o.status, 0) << o.out;
    return o;
}

std::string errno_text(int e)
{
    return std::to_string(-e);
}

TEST(UserUmtx, RefusalsAndImmediateAnswers)
{
    usertest::outcome o = run_umtx({"errors"});
    const std::string einval = errno_text(torva::EINVAL);
    EXPECT_EQ(o.out, "unlock uncontested: " + einval +
                         "\n"
                         "_umtx_unlock uncontested: " +
                         einval +
                         "\n"
                         "unlock another's: " +
                         errno_text(torva::EPERM) +
                         "\n"
                         "_umtx_unlock another's: " +
                         errno_text(torva::EPERM) +
                         "\n"
                         "wait on a changed word: 0\n"
                         "wait 1000000000 ns: " +
                         einval +
                         "\n"
                         "lock 1000000000 ns: " +
                         einval +
                         "\n"
                         "wait -1 ns: " +
                         einval +
                         "\n"
                         "time-out unreadable: " +
                         errno_text(torva::EFAULT) +
                         "\n"
                         "wait at an unmapped word: " +
                         errno_text(torva::EFAULT) +
                         "\n"
                         "operation 5: " +
                         einval +
                         "\n"
                         "wake with none waiting: 0\n"
                         "wait times out: " +
                         errno_text(torva::ETIMEDOUT) +
                         "\n"
                         "lock times out: " +
                         errno_text(torva::ETIMEDOUT) +
                         "\n"
                         // The owner must come to the kernel to unlock: the word is contested.
                         "word after: 80000000\n"
                         "lock a free word: 0\n"
                         "owner: yes\n");
}

TEST(UserUmtx, ContestedUnlockLeavesTheWordContestedOnlyForTwoSleepers)
{
    probe_installed probe;
    // With two sleepers the word stays contested, so the first to take it finds the mark and
    // unlocks through the kernel; the last finds it plain.
    struct {
        const char *sleepers;
        const char *expected;
    } cases[] = {
        {"1", "unlock: 0\nowner 0: lock 0, word 0\nword at the end: 0\n"},
        {"2", "unlock: 0\nowner 0: lock 0, word 80000000\nowner 1: lock 0, word 0\n"
              "word at the end: 0\n"},
    };
    for (const auto &c : cases) {
        usertest::outcome o = run_umtx({"sleepers", c.sleepers});
        EXPECT_EQ(o.out, c.expected) << c.sleepers << " sleepers";
    }
}

TEST(UserUmtx, AWaiterTimingOutAsItIsWokenHandsTheWakeUpOn)
{
    probe_installed probe;
    // With a second waiter the wake-up goes on to it and the first reports its time-out; with
    // none the first reports the wake-up as received. B would otherwise wait its 30 seconds out.
    usertest::outcome two = run_umtx({"handon", "2"});
    EXPECT_EQ(two.out, "probe: 0\nA: " + errno_text(torva::ETIMEDOUT) + "\nB: 0\n");
    usertest::outcome one = run_umtx({"handon", "1"});
    EXPECT_EQ(one.out, "probe: 0\nA: 0\n");
}

TEST(UserUmtx, ASecondThreadRunsOnItsOwnStackWithItsOwnTlsAndId)
{
    // The threads on one CPU (both bound to CPU 1), and on two (the program on 0, the thread on 2).
    struct {
        int program_cpu;
        const char *thread_cpu;
    } cases[] = {{1, "1"}, {0, "2"}, {-1, "-1"}};
    for (const auto &c : cases) {
        usertest::outcome o = run_umtx({"threads", c.thread_cpu}, c.program_cpu);
        EXPECT_EQ(o.out, "thr_new of 55 bytes: " + errno_text(torva::EINVAL) +
                             "\n"
                             "thr_new, id not storable: " +
                             errno_text(torva::EFAULT) +
                             "\n"
                             "thr_new on CPU 99: " +
                             errno_text(torva::EINVAL) +
                             "\n"
                             "thr_new: 0\n"
                             "turns: 200\n"
                             "child arg 1234 tls 5e1f0000\n"
                             "child stack inside its own: yes\n"
                             "ids: child's own yes, parent's copy yes, differs from the parent's "
                             "yes\n"
                             "parent tls kept: yes\n"
                             "last thread's thr_exit: 0\n")
            << "program on " << c.program_cpu << ", thread on " << c.thread_cpu;
    }
}

TEST(UserUmtx, AProcessSharingAnothersMemoryWaitsOnAWordOfItsOwn)
{
    // Two processes of one address space (rfork): a word not shared by mapping is keyed by its
    // address and the process, so the other process's wake-up finds nobody and the wait times out.
    usertest::outcome o = run_umtx({"rfork"});
    EXPECT_EQ(o.out, "rfork: yes\nwake: 0\nwait4: yes\nstatus 0, the child's wait: " +
                         errno_text(torva::ETIMEDOUT) + "\n");
}

} // namespace
