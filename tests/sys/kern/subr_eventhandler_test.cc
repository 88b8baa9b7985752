// Event-handler lists: priority order, deregistration during an invocation (one entry, or all
// with a null tag), announcements that create nothing, and four CPUs registering,
// deregistering and announcing on shared lists at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "sys/sys/eventhandler.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace torva {
namespace {

using schedtest::run;

// Live and marked entries of the list called name (its mutex taken here).
struct list_shape {
    int live = 0;
    int marked = 0;
};
list_shape shape(const char *name)
{
    list_shape s;
    eventhandler_list *list = eventhandler_find_list(name);
    if (list == nullptr) {
        return s;
    }
    for (eventhandler_entry *ep = list->el_first; ep != nullptr; ep = ep->ee_next) {
        (ep->ee_priority == EHE_DEAD_PRIORITY ? s.marked : s.live)++;
    }
    mtx_unlock(&list->el_lock);
    return s;
}

struct recorder {
    std::vector<int> calls;
    static void handler(void *arg, int *who)
    {
        static_cast<recorder *>(arg)->calls.push_back(*who);
    }
};

// A handler that records its own number and the event's argument.
struct tagged {
    std::vector<int> *log;
    int id;
    eventhandler_tag tag;
    const char *list;
    bool drop_self = false;
    bool drop_all = false;
    static void handler(void *arg, int event)
    {
        auto *t = static_cast<tagged *>(arg);
        t->log->push_back(t->id * 100 + event);
        if (t->drop_self) {
            eventhandler_deregister_byname(t->list, t->tag);
        }
        if (t->drop_all) {
            eventhandler_deregister_byname(t->list, nullptr);
        }
    }
};

void boot()
{
    eventhandler_init();
}

TEST(EventHandler, LowerPrioritiesRunFirstAndEqualOnesInRegistrationOrder)
{
    run(1, [] {
        boot();
        std::vector<int> log;
        tagged a{&log, 1, nullptr, "ev_order"}, b{&log, 2, nullptr, "ev_order"},
            c{&log, 3, nullptr, "ev_order"};
        a.tag = eventhandler_register(nullptr, "ev_order", tagged::handler, &a, 10);
        b.tag = eventhandler_register(nullptr, "ev_order", tagged::handler, &b, 0);
        c.tag = eventhandler_register(nullptr, "ev_order", tagged::handler, &c, 10);
        eventhandler_invoke<void(void *, int)>("ev_order", 7);
        EXPECT_EQ(log, (std::vector<int>{207, 107, 307}));
    });
}

// The handler is marked while the walk goes on (a later handler sees it marked), is not called
// again, and is released when the invocation ends.
TEST(EventHandler, HandlerDeregisteringItselfIsMarkedThenReleased)
{
    run(1, [] {
        boot();
        std::vector<int> log;
        tagged a{&log, 1, nullptr, "ev_self"};
        a.drop_self = true;
        a.tag = eventhandler_register(nullptr, "ev_self", tagged::handler, &a, 0);
        list_shape inside;
        eventhandler_register(
            nullptr, "ev_self",
            +[](void *arg, int) { *static_cast<list_shape *>(arg) = shape("ev_self"); }, &inside,
            5);
        eventhandler_invoke<void(void *, int)>("ev_self", 1);
        EXPECT_EQ(inside.live, 1);
        EXPECT_EQ(inside.marked, 1);
        list_shape after = shape("ev_self");
        EXPECT_EQ(after.live, 1);
        EXPECT_EQ(after.marked, 0);
        eventhandler_invoke<void(void *, int)>("ev_self", 2);
        EXPECT_EQ(log, (std::vector<int>{101}));
    });
}

TEST(EventHandler, NullTagDeregistrationMarksEveryEntryDuringAnInvocation)
{
    run(1, [] {
        boot();
        std::vector<int> log;
        tagged a{&log, 1, nullptr, "ev_all"}, b{&log, 2, nullptr, "ev_all"},
            c{&log, 3, nullptr, "ev_all"};
        b.drop_all = true;
        a.tag = eventhandler_register(nullptr, "ev_all", tagged::handler, &a, 0);
        b.tag = eventhandler_register(nullptr, "ev_all", tagged::handler, &b, 1);
        c.tag = eventhandler_register(nullptr, "ev_all", tagged::handler, &c, 2);
        eventhandler_invoke<void(void *, int)>("ev_all", 0);
        EXPECT_EQ(log, (std::vector<int>{100, 200}));
        list_shape s = shape("ev_all");
        EXPECT_EQ(s.live + s.marked, 0);

        // Without an invocation running, the null tag empties the list at once.
        eventhandler_register(nullptr, "ev_all", tagged::handler, &a, 0);
        eventhandler_register(nullptr, "ev_all", tagged::handler, &c, 0);
        eventhandler_deregister_byname("ev_all", nullptr);
        s = shape("ev_all");
        EXPECT_EQ(s.live + s.marked, 0);
    });
}

TEST(EventHandler, AnnouncingAnUnknownEventCreatesNoList)
{
    run(1, [] {
        EXPECT_EQ(eventhandler_find_list("ev_early"), nullptr) << "before eventhandler_init";
        boot();
        eventhandler_invoke<void(void *, int)>("ev_nobody", 1);
        EXPECT_EQ(eventhandler_find_list("ev_nobody"), nullptr);
        EXPECT_EQ(eventhandler_lists, nullptr);
    });
}

// Each CPU registers handlers on two shared lists, announces both, and deregisters its own
// entries (half by tag, from inside its handler while other CPUs walk the same list). Every
// registration must be seen by its own announcement, and no entry may be lost or left over.
struct stress_worker {
    int cpu;
    std::atomic<int> *done;
    std::atomic<int> hits{0};
    int rounds = 0;
    bool failed = false;
    eventhandler_tag self_tag = nullptr;

    static void handler_a(void *arg, int cpu)
    {
        auto *w = static_cast<stress_worker *>(arg);
        if (cpu == w->cpu) {
            w->hits++;
        }
    }
    static void handler_b(void *arg, int cpu)
    {
        auto *w = static_cast<stress_worker *>(arg);
        if (cpu == w->cpu) {
            w->hits++;
            if (w->self_tag != nullptr) {
                eventhandler_tag t = w->self_tag;
                w->self_tag = nullptr;
                eventhandler_deregister_byname("ev_stress_b", t);
            }
        }
    }
    static void body(void *arg)
    {
        auto *w = static_cast<stress_worker *>(arg);
        for (int i = 0; i < w->rounds; i++) {
            w->hits = 0;
            eventhandler_tag ta =
                eventhandler_register(nullptr, "ev_stress_a", stress_worker::handler_a, w, i % 7);
            w->self_tag = eventhandler_register(nullptr, "ev_stress_b", stress_worker::handler_b, w,
                                                (i * 3) % 5);
            eventhandler_invoke<void(void *, int)>("ev_stress_a", w->cpu);
            eventhandler_invoke<void(void *, int)>("ev_stress_b", w->cpu);
            if (w->hits != 2 || w->self_tag != nullptr) {
                w->failed = true;
            }
            eventhandler_deregister_byname("ev_stress_a", ta);
        }
        (*w->done)++;
        wakeup(w->done);
        kthread_exit(0);
    }
};

TEST(EventHandler, FourCpusRegisteringDeregisteringAndAnnouncingLoseNoEntry)
{
    run(4, [] {
        boot();
        std::atomic<int> done{0};
        stress_worker workers[4];
        for (int i = 0; i < 4; i++) {
            workers[i].cpu = i;
            workers[i].done = &done;
            workers[i].rounds = 200;
        }
        for (int i = 1; i < 4; i++) {
            ASSERT_NE(schedtest::spawn(stress_worker::body, &workers[i], i, "ehstress"), nullptr);
        }
        ASSERT_NE(schedtest::spawn(stress_worker::body, &workers[0], 0, "ehstress"), nullptr);
        schedtest::wait_count(&done, 4, 200000);
        for (auto &w : workers) {
            EXPECT_FALSE(w.failed) << "cpu " << w.cpu;
        }
        for (const char *name : {"ev_stress_a", "ev_stress_b"}) {
            list_shape s = shape(name);
            EXPECT_EQ(s.live, 0) << name;
            EXPECT_EQ(s.marked, 0) << name;
        }
        int lists = 0;
        for (eventhandler_list *l = eventhandler_lists; l != nullptr; l = l->el_link) {
            lists++;
        }
        EXPECT_EQ(lists, 2) << "one list per name, even when created concurrently";
    });
}

} // namespace
} // namespace torva
