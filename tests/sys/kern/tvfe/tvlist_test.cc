// tvlists: add and remove, walk order, filtered walks and their failure statistic, destroy.
#include <string>
#include <vector>

#include "tests/sys/kern/tvfe/tvfe_test_util.h"

namespace {

using namespace torva;
using namespace tvfetest;

struct rec {
    int id;
    tvlist_link link; // not at the start: the list's offset is used
    int fail = 0;     // the processing function fails for it
    int filter = 1;   // what the filter answers
};

std::vector<int> seen;
int process(void *r, void *arg)
{
    auto *x = static_cast<rec *>(r);
    seen.push_back(x->id);
    (*static_cast<int *>(arg))++;
    return x->fail != 0 ? 0 : 1;
}
int filter(void *r, void *)
{
    return static_cast<rec *>(r)->filter;
}

TEST(Tvlist, AddRemoveAndWalks)
{
    run(1, [] {
        tvlist *l = nullptr;
        tvlist_init(&l, "test list", offsetof(rec, link));
        ASSERT_NE(l, nullptr);
        rec r1{1, {}}, r2{2, {}}, r3{3, {}};
        EXPECT_EQ(tvlist_add(l, &r1), 1);
        EXPECT_EQ(tvlist_add(l, &r1), 0) << "already linked";
        EXPECT_EQ(l->count, 1u);
        EXPECT_EQ(tvlist_add(l, nullptr), 0);
        EXPECT_EQ(tvlist_remove(l, nullptr), 0);
        EXPECT_EQ(tvlist_add(l, &r2), 1);
        EXPECT_EQ(tvlist_add(l, &r3), 1);

        // Newest first.
        seen.clear();
        int calls = 0;
        EXPECT_EQ(tvlist_iterator(l, process, &calls), 0);
        EXPECT_EQ(seen, (std::vector<int>{3, 2, 1}));

        // The filter accepts r3 and r1 (r2 answers 2, which is not acceptance); r1 fails.
        r2.filter = 2;
        r1.fail = 1;
        uint32_t failed_before = kuint("debug.tvlist.process_failed.cnt");
        seen.clear();
        EXPECT_EQ(tvlist_iterator_filter(l, filter, process, nullptr, &calls), 1);
        EXPECT_EQ(seen, (std::vector<int>{3, 1}));
        EXPECT_EQ(kuint("debug.tvlist.process_failed.cnt"), failed_before + 1);
        // The unfiltered walk reports the same failure without counting it.
        EXPECT_EQ(tvlist_iterator(l, process, &calls), 1);
        EXPECT_EQ(kuint("debug.tvlist.process_failed.cnt"), failed_before + 1);

        // A record on another list is refused and that list stays whole.
        tvlist *other = nullptr;
        tvlist_init(&other, "other list", offsetof(rec, link));
        rec o{9, {}};
        ASSERT_EQ(tvlist_add(other, &o), 1);
        EXPECT_EQ(tvlist_remove(l, &o), 0);
        EXPECT_EQ(other->count, 1u);
        EXPECT_EQ(other->tvlist_head, &o.link);
        rec loose{10, {}};
        EXPECT_EQ(tvlist_remove(l, &loose), 0);

        // Remove from the middle, then the rest; links are cleared.
        EXPECT_EQ(tvlist_remove(l, &r2), 1);
        EXPECT_EQ(r2.link.next, nullptr);
        EXPECT_EQ(r2.link.prevp, nullptr);
        seen.clear();
        tvlist_iterator(l, process, &calls);
        EXPECT_EQ(seen, (std::vector<int>{3, 1}));
        EXPECT_EQ(tvlist_remove(l, &r3), 1);
        EXPECT_EQ(tvlist_remove(l, &r1), 1);
        EXPECT_EQ(l->count, 0u);
        EXPECT_EQ(tvlist_add(l, &r2), 1) << "a removed record can be added again";
        EXPECT_EQ(tvlist_remove(l, &r2), 1);
        tvlist_destroy(&l);
        EXPECT_EQ(l, nullptr);
        EXPECT_EQ(tvlist_remove(other, &o), 1);
        tvlist_destroy(&other);
    });
}

TEST(TvlistDeathTest, Assertions)
{
    struct death_case {
        void (*body)();
        const char *message;
    } cases[] = {
        {[] {
             tvlist *l = nullptr;
             tvlist_init(&l, "l", offsetof(rec, link));
             static rec r{1, {}};
             tvlist_add(l, &r);
             tvlist_destroy(&l);
         },
         "Assertion LIST_EMPTY\\(&\\(\\*tvList\\)->tvlist_head\\) \\(file sys/kern/tvlist, line "
         "[0-9]+\\) failed!"},
        {[] {
             tvlist *l = nullptr;
             tvlist_init(&l, "l", offsetof(rec, link));
             tvlist_iterator(l, nullptr, nullptr);
         },
         "Assertion process \\(file sys/kern/tvlist, line [0-9]+\\) failed!"},
        {[] {
             tvlist *l = nullptr;
             tvlist_init(&l, "l", offsetof(rec, link));
             tvlist_iterator_filter(l, nullptr, process, nullptr, nullptr);
         },
         "Assertion process && filter \\(file sys/kern/tvlist, line [0-9]+\\) failed!"},
    };
    for (auto &c : cases) {
        EXPECT_DEATH(run(1, [&c] { c.body(); }), c.message);
    }
}

} // namespace
