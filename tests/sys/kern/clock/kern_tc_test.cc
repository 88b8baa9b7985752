// Timecounters: the windup interval, the choice of counter by quality and frequency, the
// hardware sysctl, clock steps, and time that never runs backwards across counter wraps and
// late windups.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "sys/kern/kern_timeout.h"
#include "tests/sys/kern/clock/clock_test_util.h"

namespace {

using namespace torva;
using namespace clocktest;
using torva::timespec;
using torva::timeval;


TEST(Timecounter, TickCoversAMillisecondOrMore)
{
    sctest::run([] {
        int saved = hz;
        struct {
            int hz, tick;
        } cases[] = {{100, 1}, {1000, 1}, {2000, 2}};
        for (auto c : cases) {
            hz = c.hz;
            inittimecounter();
            EXPECT_EQ(tc_tick, c.tick) << "hz " << c.hz;
        }
        hz = saved;
    });
}

TEST(Timecounter, ChoiceByQualityAndRate)
{
    sctest::run([] {
        hz = 1000;
        // 16 bits at 100 MHz wrap 1525 times a second: too often for 1000 Hz.
        static struct timecounter narrow = make_counter("narrow", 100000000, 0xFFFF, 100);
        tc_init(&narrow);
        EXPECT_EQ(narrow.tc_quality, -2000);
        EXPECT_EQ(timecounter, &dummy_timecounter);
        // 32 bits at 100 MHz will do at any rate.
        static struct timecounter wide = make_counter("wide", 100000000, 0xFFFFFFFF, 100);
        tc_init(&wide);
        EXPECT_EQ(wide.tc_quality, 100);
        EXPECT_EQ(timecounter, &wide);
        EXPECT_STREQ(wide.tc_name_buf, "wide");
        // Equal quality at a lower rate keeps the current counter; a better one takes over.
        static struct timecounter slower = make_counter("slower", 1000000, 0xFFFFFFFF, 100);
        tc_init(&slower);
        EXPECT_EQ(timecounter, &wide);
        static struct timecounter better = make_counter("better", 1000000, 0xFFFFFFFF, 200);
        tc_init(&better);
        EXPECT_EQ(timecounter, &better);

        std::string choice;
        EXPECT_EQ(sctest::kget(sctest::oid_of("kern.timecounter.choice"), &choice), 0);
        EXPECT_EQ(choice, "better(200) slower(100) wide(100) narrow(-2000) dummy(-1000000)");
        std::string freq;
        EXPECT_EQ(sctest::kget(sctest::oid_of("kern.timecounter.frequency"), &freq), 0);
        ASSERT_EQ(freq.size(), 8u);
        uint64_t f = 0;
        std::memcpy(&f, freq.data(), 8); // a kernel request: the host's own order
        EXPECT_EQ(f, 1000000u);
    });
}

TEST(Timecounter, HardwareSysctlSwitchesAtTheNextWindup)
{
    sctest::run([] {
        static struct timecounter a = make_counter("ctr-a", 1000000, 0xFFFFFFFF, 100);
        static struct timecounter b = make_counter("ctr-b", 1000000, 0xFFFFFFFF, 50);
        tc_init(&a);
        tc_init(&b);
        tc_windup();
        auto name = sctest::oid_of("kern.timecounter.hardware");
        std::string got;
        EXPECT_EQ(sctest::kget(name, &got), 0);
        EXPECT_EQ(std::string(got.c_str()), "ctr-a");

        EXPECT_EQ(sctest::kget(name, nullptr, 0, "no-such", 8), sctest::K_EINVAL);
        EXPECT_EQ(timecounter, &a);
        EXPECT_EQ(sctest::kget(name, nullptr, 0, "ctr-b", 6), 0);
        EXPECT_EQ(timecounter, &b);
        // Time keeps running across the switch.
        fake_count += 1000;
        int64_t before = uptime_ns();
        tc_windup();
        fake_count += 500;
        EXPECT_EQ(uptime_ns() - before, 500000);
    });
}

TEST(Timecounter, StepMovesTheBootTimeNotTheUptime)
{
    sctest::run([] {
        static struct timecounter c = make_counter("step", 1000000, 0xFFFFFFFF, 100);
        tc_init(&c);
        tc_windup();
        timespec ts = {1700000000, 250000000};
        tc_setclock(&ts);
        timeval boot0 = boottime;
        int64_t up0 = uptime_ns();
        timestepwarnings = 1;
        timespec now;
        nanotime(&now);
        timespec back = {now.tv_sec - 3600, now.tv_nsec};
        tc_setclock(&back);
        EXPECT_EQ(boottime.tv_sec, boot0.tv_sec - 3600);
        EXPECT_EQ(boottime.tv_usec, boot0.tv_usec);
        EXPECT_EQ(uptime_ns(), up0);
        nanotime(&now);
        EXPECT_EQ(now.tv_sec, back.tv_sec);
        EXPECT_EQ(time_second, back.tv_sec);
        std::string bt;
        EXPECT_EQ(sctest::kget(sctest::oid_of("kern.boottime"), &bt), 0);
        ASSERT_EQ(bt.size(), 8u);
        EXPECT_EQ(static_cast<int32_t>(sctest::be32_at(reinterpret_cast<const uint8_t *>(bt.data()))),
                  boottime.tv_sec);
    });
}

TEST(Timecounter, LateWindupCountsEveryWholeSecond)
{
    sctest::run([] {
        static struct timecounter c = make_counter("late", 1000000, 0xFFFFFFFF, 100);
        fake_count = 0xFFFFF000u; // wraps soon
        tc_init(&c);
        tc_windup();
        struct bintime up0;
        getbinuptime(&up0);
        fake_count += 3500000; // 3.5 s, across the wrap
        tc_windup();
        struct bintime up1;
        getbinuptime(&up1);
        EXPECT_EQ(ns(up1) - ns(up0), 3500000000);
        EXPECT_EQ(time_uptime, up1.sec);
    });
}

// Many runs of random counter progress, windups (some more than a second late) and reads
// across counter wraps: the
// precise and cheap readers never go backwards, and the cheap ones never pass the precise ones.
TEST(Timecounter, TimeNeverRunsBackwards)
{
    sctest::run([] {
        static struct timecounter c = make_counter("prop", 100000000, 0xFFFFFFFF, 100);
        tc_init(&c);
        std::mt19937 rng(12345);
        for (int run = 0; run < 50; run++) {
            fake_count = static_cast<uint32_t>(rng());
            tc_windup();
            struct bintime last_up{}, last_wall{}, last_get{};
            int since_windup = 0;
            for (int step = 0; step < 400; step++) {
                uint32_t r = rng() % 100;
                bool late = r < 2;
                if (late) {
                    fake_count += 100000000u + rng() % 200000000u; // 1 to 3 s late
                } else {
                    fake_count += rng() % 2000000u; // up to 20 ms
                }
                // Precise reads hold within a second of a windup, which the clock interrupt
                // keeps; a late windup is the case under test.
                if (late || r % 3 == 0 || ++since_windup > 20) {
                    tc_windup();
                    since_windup = 0;
                }
                struct bintime up, wall, get;
                binuptime(&up);
                bintime(&wall);
                getbinuptime(&get);
                ASSERT_GE(ns(up), ns(last_up)) << "run " << run << " step " << step;
                ASSERT_GE(ns(wall), ns(last_wall)) << "run " << run << " step " << step;
                ASSERT_GE(ns(get), ns(last_get)) << "run " << run << " step " << step;
                ASSERT_LE(ns(get), ns(up));
                last_up = up;
                last_wall = wall;
                last_get = get;
            }
        }
    });
}

TEST(Pps, VoidCaptureAndFetchFormats)
{
    sctest::run([] {
        static struct timecounter c = make_counter("pps", 1000000, 0xFFFFFFFF, 100);
        tc_init(&c);
        tc_windup();
        pps_state pps{};
        pps.ppscap = PPS_CAPTUREASSERT;
        pps_init(&pps);
        EXPECT_EQ(pps.ppscap, PPS_CAPTUREASSERT | PPS_OFFSETASSERT | PPS_TSFMT_TSPEC);
        pps_capture(&pps);
        pps.capgen = 0; // void
        pps_event(&pps, 1);
        EXPECT_EQ(pps.ppsinfo.assert_sequence, 0u);
        // The first good event only learns the counter; the next is stamped.
        pps_capture(&pps);
        pps_event(&pps, 1);
        fake_count += 250;
        pps_capture(&pps);
        pps_event(&pps, 1);
        EXPECT_EQ(pps.ppsinfo.assert_sequence, 1u);
        pps_fetch_args f{};
        EXPECT_EQ(pps_ioctl(PPS_IOC_FETCH, &f, &pps), 0);
        f.tsformat = 7;
        EXPECT_EQ(pps_ioctl(PPS_IOC_FETCH, &f, &pps), EINVAL);
        f.tsformat = 0;
        f.timeout.tv_sec = 1;
        EXPECT_EQ(pps_ioctl(PPS_IOC_FETCH, &f, &pps), EOPNOTSUPP);
        pps_params p{};
        p.mode = PPS_CAPTURECLEAR;
        EXPECT_EQ(pps_ioctl(PPS_IOC_SETPARAMS, &p, &pps), EINVAL);
        EXPECT_EQ(pps_ioctl(0x1234, &p, &pps), ENOIOCTL);
    });
}

} // namespace
