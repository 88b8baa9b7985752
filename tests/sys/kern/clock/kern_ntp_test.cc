// The clock discipline: the adjtime slew, the record's clamps and read-only bits, the leap
// second through the windup, permissions, and the shared 64-bit state under four CPUs.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

#include "sys/sys/timex.h"
#include "sys/sys/ucred.h"
#include "tests/sys/kern/clock/clock_test_util.h"
#include "tests/sys/kern/cred_test_util.h"

namespace {

using namespace torva;
using namespace clocktest;
using torva::timespec;
using torva::timeval;
using torva::timex;

constexpr int64_t FIX = int64_t{1} << 32;

int adjtime_call(timex *t)
{
    int state = -1;
    int error = kern_ntp_adjtime(sctest::td(), t, &state);
    return error != 0 ? -error : state;
}

TEST(Ntp, AdjtimeSlewsFastThenSlow)
{
    sctest::run([] {
        ntp_init();
        timeval delta = {3, 0};
        ASSERT_EQ(kern_adjtime(sctest::td(), &delta, nullptr), 0);
        int32_t sec = 1000;
        std::vector<std::pair<int64_t, int>> runs; // (µs per second, seconds)
        for (int i = 0; i < 3000; i++) {
            int64_t adj = 0;
            ntp_update_second(&adj, &sec);
            ASSERT_EQ(adj % (1000 * FIX), 0);
            int64_t us = adj / (1000 * FIX);
            if (runs.empty() || runs.back().first != us) {
                runs.push_back({us, 0});
            }
            runs.back().second++;
        }
        ASSERT_EQ(runs.size(), 3u);
        EXPECT_EQ(runs[0], (std::pair<int64_t, int>{5000, 400}));
        EXPECT_EQ(runs[1], (std::pair<int64_t, int>{500, 2000}));
        EXPECT_EQ(runs[2].first, 0);

        // A small slew goes in one second; a negative old delta reads normalised.
        delta = {0, 300};
        timeval old{};
        ASSERT_EQ(kern_adjtime(sctest::td(), &delta, &old), 0);
        EXPECT_EQ(old.tv_sec, 0);
        EXPECT_EQ(old.tv_usec, 0);
        int64_t adj = 0;
        ntp_update_second(&adj, &sec);
        EXPECT_EQ(adj, 300 * 1000 * FIX);
        delta = {-1, -500000};
        ASSERT_EQ(kern_adjtime(sctest::td(), &delta, nullptr), 0);
        ASSERT_EQ(kern_adjtime(sctest::td(), nullptr, &old), 0);
        EXPECT_EQ(old.tv_sec, -2);
        EXPECT_EQ(old.tv_usec, 500000);
    });
}

TEST(Ntp, RecordClampsAndReadOnlyBits)
{
    sctest::run([] {
        ntp_init();
        timex t{};
        t.modes = MOD_TIMECONST;
        t.constant = 15;
        adjtime_call(&t);
        EXPECT_EQ(t.constant, 10);
        t = {};
        t.modes = MOD_TIMECONST;
        t.constant = -3;
        adjtime_call(&t);
        EXPECT_EQ(t.constant, 0);
        // About 610 ppm is held to 500 ppm; the tolerance is the fixed 500000 x 65.
        t = {};
        t.modes = MOD_FREQUENCY;
        t.freq = 40000000;
        adjtime_call(&t);
        EXPECT_EQ(t.freq, 500 * 65536);
        EXPECT_EQ(t.tolerance, 32500000);
        t = {};
        t.modes = MOD_FREQUENCY;
        t.freq = -40000000;
        adjtime_call(&t);
        EXPECT_EQ(t.freq, -500 * 65536);

        // The status byte 0xFF00 is read-only; nanosecond mode comes from its own mode bit.
        t = {};
        t.modes = MOD_STATUS | MOD_NANO;
        t.status = STA_PLL | 0xFF00;
        adjtime_call(&t);
        EXPECT_EQ(t.status, STA_PLL | STA_NANO);
        EXPECT_EQ(t.precision, 1);
        // An offset of 600 ms is clamped to 500 ms.
        t = {};
        t.modes = MOD_OFFSET;
        t.offset = 600000000;
        adjtime_call(&t);
        EXPECT_EQ(t.offset, 500000000);
        // Switching the PLL off resets the state and drops nanosecond mode.
        t = {};
        t.modes = MOD_STATUS;
        t.status = 0;
        adjtime_call(&t);
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.precision, 0);
        // Microsecond mode truncates toward zero.
        EXPECT_EQ(t.offset, 500000000 / 1000);
        // Asking for PPS discipline without a PPS signal is an error from then on.
        t = {};
        t.modes = MOD_STATUS;
        t.status = STA_PPSFREQ;
        EXPECT_EQ(adjtime_call(&t), TIME_ERROR);
    });
}

TEST(Ntp, OrdinaryUsersOnlyRead)
{
    sctest::run([] {
        ntp_init();
        ucred user = credtest::cred(1000);
        sctest::td()->td_ucred = &user;
        timex t{};
        EXPECT_EQ(adjtime_call(&t), TIME_ERROR); // unsynchronised at start
        EXPECT_EQ(t.status, STA_UNSYNC);
        for (uint32_t mode : {uint32_t{MOD_OFFSET}, uint32_t{MOD_STATUS}, uint32_t{MOD_CLKA}, 0x0040u}) {
            t = {};
            t.modes = mode;
            EXPECT_EQ(adjtime_call(&t), -EPERM) << mode;
        }
        timeval d = {1, 0};
        EXPECT_EQ(kern_adjtime(sctest::td(), &d, nullptr), EPERM);
        sctest::td()->td_ucred = nullptr;
    });
}

TEST(Ntp, InsertedLeapSecondRepeats235959)
{
    sctest::run([] {
        ntp_init();
        static struct timecounter c = make_counter("leap", 1000000, 0xFFFFFFFF, 100);
        tc_init(&c);
        tc_windup();
        constexpr int32_t midnight = 86400 * 20000;
        timespec ts = {midnight - 3, 500000000};
        tc_setclock(&ts);
        timex t{};
        t.modes = MOD_STATUS;
        t.status = STA_INS;
        adjtime_call(&t);
        std::vector<int32_t> secs, states, tai;
        for (int i = 0; i < 5; i++) {
            fake_count += 1000000;
            tc_windup();
            ntptimeval ntv{};
            kern_ntp_gettime(&ntv);
            secs.push_back(ntv.time.tv_sec);
            states.push_back(ntv.time_state);
            tai.push_back(ntv.tai);
        }
        EXPECT_EQ(secs, (std::vector<int32_t>{midnight - 2, midnight - 1, midnight - 1, midnight,
                                              midnight + 1}));
        EXPECT_EQ(states, (std::vector<int32_t>{1, 1, 3, 4, 4}));
        EXPECT_EQ(tai, (std::vector<int32_t>{0, 0, 1, 1, 1}));
        t = {};
        t.modes = MOD_STATUS;
        t.status = 0;
        adjtime_call(&t);
        fake_count += 1000000;
        tc_windup();
        EXPECT_EQ(adjtime_call(&t), TIME_OK);

        std::string rec;
        EXPECT_EQ(sctest::kget(sctest::oid_of("kern.ntp_pll.gettime"), &rec), 0);
        ASSERT_EQ(rec.size(), 24u);
        EXPECT_EQ(static_cast<int32_t>(sctest::be32_at(reinterpret_cast<const uint8_t *>(rec.data()))),
                  midnight + 2);
    });
}

// Three CPUs set the frequency back and forth while a fourth runs the per-second update: every
// adjustment and every frequency read back is one of the values written, never a mix.
TEST(Ntp, SharedStateUnderFourCpus)
{
    vmtest::run_booted(4, [] {
        mtx_init(&Giant, "Giant", nullptr, MTX_RECURSE);
        ntp_init();
        constexpr int32_t F = 400 * 65536;
        constexpr int ROUNDS = 2000;
        static std::atomic<int> done{0};
        static std::atomic<int> bad{0};
        done = 0;
        bad = 0;
        std::function<void()> setter = [] {
            for (int i = 0; i < ROUNDS; i++) {
                timex t{};
                t.modes = MOD_FREQUENCY;
                t.freq = (i & 1) != 0 ? F : -F;
                int state = 0;
                kern_ntp_adjtime(curthread, &t, &state);
                if (t.freq != F && t.freq != -F) {
                    bad++;
                }
            }
            done++;
        };
        for (unsigned cpu = 1; cpu < 4; cpu++) {
            vmtest::start_on(cpu, &setter);
        }
        int32_t sec = 5;
        int64_t expect = int64_t{400000} * FIX;
        while (done.load() != 3) {
            int64_t adj = 0;
            ntp_update_second(&adj, &sec);
            if (adj != 0 && adj != expect && adj != -expect) {
                bad++;
            }
            hw::spin_wait();
        }
        EXPECT_EQ(bad.load(), 0);
    });
}

} // namespace
