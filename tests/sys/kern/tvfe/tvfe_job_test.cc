// tvfe jobs (order, removal of queued and running jobs, re-adding from the handler, misuse) and
// tvfe statistics (enable, records per backtrace, interrupt context, the details text and its
// size bound, the flight recorder, panics).
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "tests/sys/kern/tvfe/tvfe_test_util.h"

namespace torva {

// A statistic of the test's own, published like the system's.
constinit tvfe_statistic test_stat = {};
SYSCTL_NODE(_debug, OID_AUTO, tvfe_test, CTLFLAG_RW, nullptr, "tvfe test statistics");
TVFE_STATISTIC_SYSCTL(_debug_tvfe_test, debug_tvfe_test, recorded, test_stat,
                      "a condition the test counts");

extern sysctl_oid sysctl__debug_tvtimer_tvtimer_stop_not_active_cnt;
extern sysctl_oid sysctl__debug_tvlist_process_failed_cnt;

} // namespace torva

namespace {

using namespace torva;
using namespace tvfetest;

// Jobs that log their tag when they run.
std::vector<int> ran;
struct tagged_job {
    tvfe_job job;
    int tag;
};
void log_tag(void *arg)
{
    ran.push_back(static_cast<tagged_job *>(arg)->tag);
}

void make(tagged_job *j, int tag, void (*handler)(void *) = log_tag)
{
    tvfe_job_initializer(&j->job);
    j->job.tj_handler = handler;
    j->job.tj_arg = j;
    j->tag = tag;
}

TEST(TvfeJob, BurstRunsInOrderAndRaisesTheHighWaterMark)
{
    run(1, [] {
        ran.clear();
        static tagged_job jobs[6];
        uint32_t completed = tvfe_job_num_processing_funcs_completed;
        // No switch while the burst is added: the job thread cannot run before it is queued.
        critical_enter();
        for (int i = 0; i < 6; i++) {
            make(&jobs[i], i);
            tvfe_job_add(&jobs[i].job);
        }
        EXPECT_EQ(tvfe_job_q_current_length, 6u);
        EXPECT_EQ(tvfe_job_status(&jobs[5].job), -1);
        // Removing a queued job: it never runs.
        tvfe_job_remove(&jobs[2].job);
        EXPECT_EQ(tvfe_job_q_current_length, 5u);
        EXPECT_EQ(tvfe_job_status(&jobs[2].job), 0);
        tvfe_job_remove(&jobs[2].job); // neither queued nor running: nothing
        critical_exit();
        ASSERT_TRUE(jobs_idle());
        EXPECT_EQ(ran, (std::vector<int>{0, 1, 3, 4, 5}));
        EXPECT_GE(kuint("debug.tvfe_job.q_hwm_length"), 6u);
        EXPECT_EQ(kuint("debug.tvfe_job.q_current_length"), 0u);
        EXPECT_EQ(tvfe_job_num_processing_funcs_completed, completed + 5);
        EXPECT_EQ(tvfe_job_status(&jobs[0].job), 0);
        // An operator resets a mark.
        EXPECT_EQ(kset("debug.tvfe_job.q_hwm_length", 0), 0);
        EXPECT_EQ(tvfe_job_q_hwm_length, 0u);
        EXPECT_EQ(tvfe_job_compute_elapsed_ticks(0xFFFFFFF0u, 0x10u), 0x20u);
    });
}

// A running job: its status, removal while it runs, adding itself again.
struct self_job {
    tvfe_job job;
    int runs = 0;
    int status_inside = 99;
    int ok_before = -1, ok_after = -1;
    bool remove_self = false;
    bool readd_once = false;
};
void self_handler(void *arg)
{
    auto *j = static_cast<self_job *>(arg);
    j->runs++;
    j->status_inside = tvfe_job_status(&j->job);
    j->ok_before = tvfe_job_is_ok_to_process();
    if (j->remove_self) {
        tvfe_job_remove(&j->job);
    }
    if (j->readd_once && j->runs == 1) {
        tvfe_job_add(&j->job);
    }
    j->ok_after = tvfe_job_is_ok_to_process();
}

TEST(TvfeJob, RunningJobRemovedOrAddedAgain)
{
    run(1, [] {
        static self_job a;
        tvfe_job_initializer(&a.job);
        a.job.tj_handler = self_handler;
        a.job.tj_arg = &a;
        a.remove_self = true;
        uint32_t cancelled = tvfe_job_num_processing_funcs_cancelled;
        uint32_t completed = tvfe_job_num_processing_funcs_completed;
        tvfe_job_add(&a.job);
        ASSERT_TRUE(jobs_idle());
        EXPECT_EQ(a.runs, 1);
        EXPECT_EQ(a.status_inside, 1);
        EXPECT_EQ(a.ok_before, 1);
        EXPECT_EQ(a.ok_after, 0) << "removed while running";
        EXPECT_EQ(tvfe_job_num_processing_funcs_cancelled, cancelled + 1);
        EXPECT_EQ(tvfe_job_num_processing_funcs_completed, completed);
        EXPECT_EQ(tvfe_job_is_ok_to_process(), 1) << "the mark belongs to that run only";

        static self_job b;
        tvfe_job_initializer(&b.job);
        b.job.tj_handler = self_handler;
        b.job.tj_arg = &b;
        b.readd_once = true;
        tvfe_job_add(&b.job);
        ASSERT_TRUE(jobs_idle());
        EXPECT_EQ(b.runs, 2) << "added again from its own handler: runs once more";
        EXPECT_EQ(tvfe_job_num_processing_funcs_completed, completed + 2);
    });
}

TEST(TvfeJobDeathTest, MisuseOfAdd)
{
    for (bool null_handler : {false, true}) {
        EXPECT_DEATH(run(1,
                         [null_handler] {
                             static tagged_job j;
                             make(&j, 1, null_handler ? nullptr : log_tag);
                             critical_enter();
                             tvfe_job_add(&j.job);
                             tvfe_job_add(&j.job);
                         }),
                     "tvfe_job_add\\(\\) \\(sys/kern/tvfe_job, line [0-9]+\\): tvfe_job_add\\(\\) "
                     "mis-use!");
    }
}

// ---- statistics ----

[[gnu::noinline]] void bump(const char *text = nullptr)
{
    tvfe_statistic_incr(&test_stat, nullptr, text);
}

const tvfe_stat_record *first_record(tvfe_statistic *s)
{
    return reinterpret_cast<const tvfe_stat_record *>(patricia_find_next(&s->ts_tree, nullptr));
}

TEST(TvfeStatistic, CountsRecordsAndEnable)
{
    run(1, [] {
        tvfe_statistic_init(&test_stat, &sysctl__debug_tvfe_test_recorded_cnt, 0, 0, 0);
        for (int i = 0; i < 2; i++) {
            bump();
        }
        EXPECT_EQ(kuint("debug.tvfe_test.recorded.cnt"), 2u);
        EXPECT_EQ(test_stat.ts_record_count, 1u) << "one call site, one record";
        ASSERT_NE(first_record(&test_stat), nullptr);
        EXPECT_EQ(first_record(&test_stat)->tr_occurrences, 2u);

        // Disabled: the count stays; enabled again: it resumes.
        EXPECT_EQ(kuint("debug.tvfe_test.recorded.enable"), 1u);
        ASSERT_EQ(kset("debug.tvfe_test.recorded.enable", 0), 0);
        EXPECT_EQ(kuint("debug.tvfe_test.recorded.enable"), 0u);
        bump();
        bump();
        EXPECT_EQ(test_stat.ts_count, 2u);
        ASSERT_EQ(kset("debug.tvfe_test.recorded.enable", 7), 0);
        bump();
        EXPECT_EQ(test_stat.ts_count, 3u);

        // Primary-interrupt context: counted, not recorded.
        const uint32_t other[TVFE_STAT_BT_DEPTH] = {0x80001234};
        curthread->td_intr_nesting_level++;
        tvfe_statistic_incr(&test_stat, other, nullptr);
        curthread->td_intr_nesting_level--;
        EXPECT_EQ(test_stat.ts_count, 4u);
        EXPECT_EQ(test_stat.ts_record_count, 1u);
        tvfe_statistic_incr(&test_stat, other, nullptr);
        EXPECT_EQ(test_stat.ts_record_count, 2u);

        // The descriptions of the cnt leaves.
        EXPECT_STREQ(sysctl__debug_tvtimer_tvtimer_stop_not_active_cnt.oid_descr,
                     "Current statistic value. Raise PR on increment!");
        EXPECT_STREQ(sysctl__debug_tvlist_process_failed_cnt.oid_descr, "Current statistic value");
        EXPECT_EQ(kuint("debug.tvfe_test.recorded.panic_on_increment"), 0u);
    });
}

TEST(TvfeStatistic, DetailsTextAndItsBound)
{
    run(1, [] {
        tvfe_statistic_init(&test_stat, &sysctl__debug_tvfe_test_recorded_cnt, 0, 0,
                            TVFE_STAT_RAISE_PR | TVFE_STAT_NO_BACKTRACE_DISPLAY);
        const uint32_t bt_b[TVFE_STAT_BT_DEPTH] = {0x80002000, 0x80002100};
        const uint32_t bt_a[TVFE_STAT_BT_DEPTH] = {0x80001000};
        tvfe_statistic_incr(&test_stat, bt_b, nullptr);
        tvfe_statistic_incr(&test_stat, bt_a, nullptr);
        tvfe_statistic_incr(&test_stat, bt_b, nullptr);
        std::string text;
        ASSERT_EQ(kread("debug.tvfe_test.recorded.details", &text), 0);
        // Records in ascending key bytes (the key holds the addresses in the machine's order).
        std::string rec_a = "\t1 occurrences with backtrace:\n\t\t0x80001000\n\n";
        std::string rec_b = "\t2 occurrences with backtrace:\n\t\t0x80002000\n\t\t0x80002100\n\n";
        bool a_first = std::memcmp(bt_a, bt_b, sizeof(bt_a)) < 0;
        EXPECT_EQ(text, "\nFlags:\n\tbacktrace display disabled\n\traise PR on increment\n"
                        "Total # occurrences: 3\n\n" +
                            (a_first ? rec_a + rec_b : rec_b + rec_a));

        // The size query answers at least what a read returns; one byte short of the exact bound
        // is refused.
        size_t query = ksize("debug.tvfe_test.recorded.details");
        EXPECT_GE(query, text.size());
        size_t bound = 134 + 461 * 2;
        EXPECT_EQ(query, 134 + 461 * 2u) << "2 records: 5 * 2 / 4 = 2";
        std::string out;
        EXPECT_EQ(kread("debug.tvfe_test.recorded.details", &out, bound - 1), ENOMEM);
        EXPECT_EQ(kread("debug.tvfe_test.recorded.details", &out, bound), 0);
        EXPECT_EQ(out, text);
    });
}

TEST(TvfeStatistic, FlightRecorderListsOldestFirst)
{
    run(1, [] {
        tvfe_statistic_init(&test_stat, &sysctl__debug_tvfe_test_recorded_cnt, 3, 8, 0);
        const char *texts[] = {"one", "two", "three", "four", "five-and-more"};
        for (const char *t : texts) {
            bump(t);
        }
        EXPECT_EQ(test_stat.ts_rec_next, 2u);
        EXPECT_EQ(test_stat.ts_rec_wrapped, 1);
        std::string text;
        ASSERT_EQ(kread("debug.tvfe_test.recorded.details", &text), 0);
        size_t at = text.find("Flight recorder entries:\n");
        ASSERT_NE(at, std::string::npos) << text;
        std::string rec = text.substr(at);
        size_t s2 = rec.find("\t[2] "), s0 = rec.find("\t[0] "), s1 = rec.find("\t[1] ");
        ASSERT_NE(s2, std::string::npos);
        EXPECT_LT(s2, s0);
        EXPECT_LT(s0, s1);
        EXPECT_NE(rec.find("\t\tthree\n"), std::string::npos);
        EXPECT_NE(rec.find("\t\tfour\n"), std::string::npos);
        EXPECT_NE(rec.find("\t\tfive-an\n"), std::string::npos) << "8 bytes with the NUL";
        EXPECT_EQ(rec.find("\t\tone\n"), std::string::npos);
        EXPECT_LE(text.size(), ksize("debug.tvfe_test.recorded.details"));

        // Without backtrace display, an increment without text makes no entry.
        tvfe_statistic_init(&test_stat, &sysctl__debug_tvfe_test_recorded_cnt, 3, 8,
                            TVFE_STAT_NO_BACKTRACE_DISPLAY);
        bump();
        EXPECT_EQ(test_stat.ts_rec_next, 0u);
        bump("x");
        EXPECT_EQ(test_stat.ts_rec_next, 1u);
    });
}

TEST(TvfeStatisticDeathTest, PanicOnIncrementAndBadFlags)
{
    EXPECT_DEATH(run(1,
                     [] {
                         tvfe_statistic_init(&test_stat, &sysctl__debug_tvfe_test_recorded_cnt, 0,
                                             0, 0);
                         ASSERT_EQ(kset("debug.tvfe_test.recorded.panic_on_increment", 1), 0);
                         bump();
                     }),
                 "tvfe_statistic_incr\\(\\): Statistic @ 0x[0-9a-f]+ unexpectedly incremented");
    EXPECT_DEATH(run(1,
                     [] {
                         tvfe_statistic_init(&test_stat, nullptr, 0, 0, 0x10);
                     }),
                 "tvfe_statistic_init\\(\\): Invalid flags 0x10 specified");
}

} // namespace
