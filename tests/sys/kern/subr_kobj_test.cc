// Kernel objects: cache misses then hits, defaults and ENXIO, resolution through base classes,
// two methods sharing a cache slot, concurrent compilation, and the table's release and
// recompilation with the reference count.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "sys/sys/kobj.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace torva {

// A small interface described with the macros.
KOBJ_INTERFACE_METHOD(tk_answer, int, (kobj_t obj, int x), obj, (obj, x))
KOBJ_INTERFACE_METHOD(tk_plain, int, (kobj_t obj), obj, (obj))
KOBJ_INTERFACE_METHOD(tk_name, const char *, (kobj_t obj), obj, (obj))
KOBJ_INTERFACE_STATIC_METHOD(tk_identify, int, (kobj_class * cls, int unit), cls, (cls, unit))

namespace {
const char *default_name(kobj_t)
{
    return "default";
}
} // namespace

KOBJ_METHOD_DEFINE_ERROR(tk_answer);
KOBJ_METHOD_DEFINE_ERROR(tk_plain);
KOBJ_METHOD_DEFINE(tk_name, default_name);
KOBJ_METHOD_DEFINE_ERROR(tk_identify);

namespace {

using schedtest::run;

int answer_double(kobj_t, int x)
{
    return 2 * x;
}
int answer_triple(kobj_t, int x)
{
    return 3 * x;
}
int answer_square(kobj_t, int x)
{
    return x * x;
}
const char *name_base_a(kobj_t)
{
    return "base a";
}
const char *name_base_b(kobj_t)
{
    return "base b";
}
const char *name_derived(kobj_t)
{
    return "derived";
}

extern kobj_class answer_class;
kobj_method base_a_methods[] = {KOBJMETHOD(tk_name, name_base_a),
                                KOBJMETHOD(tk_answer, answer_triple), KOBJMETHOD_END};
kobj_method base_b_methods[] = {KOBJMETHOD(tk_name, name_base_b),
                                KOBJMETHOD(tk_answer, answer_square), KOBJMETHOD_END};
DEFINE_CLASS_N("base_a", base_a_class, base_a_methods, sizeof(kobj), nullptr);
DEFINE_CLASS_N("base_b", base_b_class, base_b_methods, sizeof(kobj), nullptr);

kobj_class *both_bases[] = {&base_a_class, &base_b_class, nullptr};
kobj_class *reversed_bases[] = {&base_b_class, &base_a_class, nullptr};

kobj_method derived_methods[] = {KOBJMETHOD(tk_name, name_derived), KOBJMETHOD_END};
kobj_method empty_methods[] = {KOBJMETHOD_END};
int identify_answer(kobj_class *cls, int unit)
{
    return cls == &answer_class ? 100 + unit : -1;
}
kobj_method answer_methods[] = {KOBJMETHOD(tk_answer, answer_double),
                                KOBJMETHOD(tk_identify, identify_answer), KOBJMETHOD_END};

DEFINE_CLASS_N("derived", derived_class, derived_methods, sizeof(kobj), both_bases);
DEFINE_CLASS_N("inherits", inherits_class, empty_methods, sizeof(kobj), both_bases);
DEFINE_CLASS_N("inherits_rev", inherits_rev_class, empty_methods, sizeof(kobj), reversed_bases);
DEFINE_CLASS_N("empty", empty_class, empty_methods, sizeof(kobj), nullptr);
DEFINE_CLASS_N("answer", answer_class, answer_methods, sizeof(kobj), nullptr);

// The lock and malloc start-up that kobj needs: its mutex and its type's statistics.
void boot_kobj()
{
    kobj_init_mutex();
    if (M_KOBJ->ks_handle == nullptr) {
        malloc_init(M_KOBJ);
    }
}

int64_t kobj_in_use()
{
    int64_t n = 0;
    for (int i = 0; i < MALLOC_STATS_CPUS; i++) {
        n += static_cast<int64_t>(M_KOBJ->ks_handle[i].mts_numallocs) -
             static_cast<int64_t>(M_KOBJ->ks_handle[i].mts_numfrees);
    }
    return n;
}

kobj_method **slot_of(kobj_class *cls, kobjop_desc *desc)
{
    return &cls->ops->cache[desc->id & 0xff];
}

// Calls resolve once per slot: afterwards the cached entry is used without a search, so a
// change to the class's method table is not seen until the table is rebuilt.
TEST(Kobj, FirstCallMissesLaterCallsHit)
{
    run(1, [] {
        boot_kobj();
        kobj obj{};
        kobj_init(&obj, &answer_class);
        ASSERT_NE(tk_answer_desc.id, 0u);
        EXPECT_EQ(*slot_of(&answer_class, &tk_answer_desc), &null_method);
        EXPECT_EQ(tk_answer(&obj, 4), 8);
        EXPECT_EQ(*slot_of(&answer_class, &tk_answer_desc), &answer_methods[0]);

        kobj_method saved = answer_methods[0];
        answer_methods[0] = KOBJMETHOD(tk_answer, answer_square);
        answer_methods[1] = saved;
        EXPECT_EQ(tk_answer(&obj, 4), 16) << "the cached entry itself changed";
        answer_methods[0].desc = &tk_plain_desc; // a search would now find the second entry
        *slot_of(&answer_class, &tk_answer_desc) = &answer_methods[1];
        EXPECT_EQ(tk_answer(&obj, 5), 10) << "hit: no search";
        answer_methods[0] = saved;
        answer_methods[1] = KOBJMETHOD_END;
        kobj_delete(&obj, nullptr);
    });
}

TEST(Kobj, DefaultsAndEnxio)
{
    run(1, [] {
        boot_kobj();
        kobj_t obj = kobj_create(&empty_class, M_TEMP, M_WAITOK);
        ASSERT_NE(obj, nullptr);
        EXPECT_EQ(tk_answer(obj, 1), ENXIO);
        EXPECT_EQ(tk_plain(obj), ENXIO);
        EXPECT_STREQ(tk_name(obj), "default");
        EXPECT_STREQ(tk_name(obj), "default") << "a cached default is a hit";
        kobj_delete(obj, M_TEMP);
    });
}

// A static method runs on the class's own table.
TEST(Kobj, StaticMethodOnACompiledClass)
{
    run(1, [] {
        boot_kobj();
        kobj_class_compile(&answer_class);
        kobj_class_compile(&empty_class);
        EXPECT_EQ(tk_identify(&answer_class, 3), 103);
        EXPECT_EQ(tk_identify(&empty_class, 3), ENXIO);
        kobj_class_free(&answer_class);
        kobj_class_free(&empty_class);
    });
}

TEST(Kobj, OwnMethodBeatsBaseClassAndFirstBaseClassWins)
{
    run(1, [] {
        boot_kobj();
        kobj d{}, i{}, r{};
        kobj_init(&d, &derived_class);
        kobj_init(&i, &inherits_class);
        kobj_init(&r, &inherits_rev_class);
        EXPECT_STREQ(tk_name(&d), "derived");
        EXPECT_EQ(tk_answer(&d, 4), 12) << "first base class";
        EXPECT_STREQ(tk_name(&i), "base a");
        EXPECT_STREQ(tk_name(&r), "base b");
        EXPECT_EQ(tk_answer(&r, 4), 16) << "first base class of the reversed list: b";
        kobj_delete(&d, nullptr);
        kobj_delete(&i, nullptr);
        kobj_delete(&r, nullptr);
    });
}

// 257 methods registered by one class: the first and the last have ids 256 apart and share a
// slot. Called alternately they evict each other and each still reaches its own function.
using wide_t = int(kobj_t);
int first_of_wide(kobj_t)
{
    return 1;
}
int last_of_wide(kobj_t)
{
    return 257;
}
int filler_of_wide(kobj_t)
{
    return -1;
}

TEST(Kobj, MethodsSharingASlotEvictEachOther)
{
    run(1, [] {
        boot_kobj();
        static kobj_method deflt = {nullptr, &kobj_function<kobj_error_method<wide_t>>};
        static kobjop_desc descs[257];
        static kobj_method methods[258];
        for (int k = 0; k < 257; k++) {
            descs[k] = {0, &deflt};
            methods[k] = {&descs[k], k == 0     ? &kobj_function<first_of_wide>
                                     : k == 256 ? &kobj_function<last_of_wide>
                                                : &kobj_function<filler_of_wide>};
        }
        methods[257] = KOBJMETHOD_END;
        static kobj_class wide = {"wide", methods, sizeof(kobj), nullptr, 0, nullptr};
        kobj obj{};
        kobj_init(&obj, &wide);
        ASSERT_EQ(descs[256].id - descs[0].id, 256u);
        for (int round = 0; round < 3; round++) {
            EXPECT_EQ(kobj_method_of<wide_t>(&obj, &descs[0])(&obj), 1);
            EXPECT_EQ(*slot_of(&wide, &descs[0]), &methods[0]);
            EXPECT_EQ(kobj_method_of<wide_t>(&obj, &descs[256])(&obj), 257);
            EXPECT_EQ(*slot_of(&wide, &descs[0]), &methods[256]);
        }
        kobj_delete(&obj, nullptr);
    });
}

// Two CPUs compile the same fresh class at once, round after round: one table stays with the
// class and the loser's allocation is released.
struct compiler {
    std::atomic<int> *round;
    std::atomic<int> *done;
    int rounds;
    static void body(void *arg)
    {
        auto *c = static_cast<compiler *>(arg);
        for (int r = 1; r <= c->rounds; r++) {
            while (c->round->load() < r) {
                hw::spin_wait();
            }
            kobj_class_compile(&empty_class);
            (*c->done)++;
        }
        kthread_exit(0);
    }
};

TEST(Kobj, CompilingOneClassFromTwoCpusLeavesOneTable)
{
    run(3, [] {
        boot_kobj();
        std::atomic<int> round{0}, done{0};
        constexpr int rounds = 200;
        compiler a{&round, &done, rounds}, b{&round, &done, rounds};
        int64_t before = kobj_in_use();
        ASSERT_NE(schedtest::spawn(compiler::body, &a, 1, "kobj a"), nullptr);
        ASSERT_NE(schedtest::spawn(compiler::body, &b, 2, "kobj b"), nullptr);
        for (int r = 1; r <= rounds; r++) {
            round = r;
            while (done.load() < 2 * r) {
                hw::spin_wait();
            }
            ASSERT_NE(empty_class.ops, nullptr);
            EXPECT_EQ(empty_class.ops->cls, &empty_class);
            ASSERT_EQ(kobj_in_use() - before, 1) << "round " << r;
            kobj_class_free(&empty_class);
            ASSERT_EQ(empty_class.ops, nullptr);
            ASSERT_EQ(kobj_in_use() - before, 0) << "round " << r;
        }
    });
}

TEST(Kobj, LastObjectReleasesTheTableAndANewOneRecompilesWithTheSameIds)
{
    run(1, [] {
        boot_kobj();
        int64_t before = kobj_in_use();
        kobj_t first = kobj_create(&answer_class, M_TEMP, M_WAITOK);
        kobj_t second = kobj_create(&answer_class, M_TEMP, M_WAITOK);
        uint32_t id = tk_answer_desc.id;
        uint32_t next = kobj_next_id;
        EXPECT_EQ(answer_class.refs, 2);
        kobj_class_free(&answer_class);
        EXPECT_NE(answer_class.ops, nullptr) << "objects still bound";
        kobj_delete(first, M_TEMP);
        EXPECT_NE(answer_class.ops, nullptr);
        EXPECT_EQ(tk_answer(second, 7), 14);
        kobj_delete(second, M_TEMP);
        EXPECT_EQ(answer_class.ops, nullptr);
        EXPECT_EQ(kobj_in_use() - before, 0);

        kobj obj{};
        kobj_init(&obj, &answer_class);
        EXPECT_EQ(tk_answer_desc.id, id);
        EXPECT_EQ(kobj_next_id, next);
        EXPECT_EQ(*slot_of(&answer_class, &tk_answer_desc), &null_method);
        EXPECT_EQ(tk_answer(&obj, 2), 4);
        kobj_delete(&obj, nullptr);

        // A class compiled into a table of its own is never released.
        static kobj_ops fixed;
        kobj_class_compile_static(&empty_class, &fixed);
        kobj_init(&obj, &empty_class);
        kobj_delete(&obj, nullptr);
        EXPECT_EQ(empty_class.ops, &fixed);
    });
}

} // namespace
} // namespace torva
