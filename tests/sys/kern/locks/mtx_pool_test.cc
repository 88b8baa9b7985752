// Mutex pools: the same mutex for the same address, round robin, creation and destruction, and
// the two pools of the start-up.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "hw/machine_fixture.h"
#include "sys/sys/mutex.h"
#include "tests/sys/kern/locks/locks_test_util.h"

namespace {

using namespace torva;

void run(const std::function<void()> &body)
{
    hwtest::run_on_machine(1, [&] {
        lockstest::attach_cpu();
        body();
    });
}

int index_of(mtx_pool *pool, const mtx *m)
{
    return static_cast<int>(m - mtx_pool_mutexes(pool));
}

TEST(MtxPool, FindHashesTheAddressToTheTopBitsOfItsProduct)
{
    run([] {
        mtx_pool *pool = mtx_pool_create("p", 128, 0);
        EXPECT_EQ(pool->mtx_pool_size, 128);
        EXPECT_EQ(pool->mtx_pool_mask, 127);
        EXPECT_EQ(pool->mtx_pool_shift, 25);
        // index = ((address * 0x9e3779b9) mod 2^32) >> 25, worked by hand.
        struct row {
            uintptr_t address;
            int index;
        };
        const row rows[] = {
            {0x0, 0},
            {0x1, 0x4f},         // 0x9e3779b9 >> 25
            {0x2, 0x1e},         // 0x3c6ef372 >> 25
            {0x100, 0x1b},       // 0x3779b900 >> 25
            {0x80001000, 0x7b},  // 0xf79b9000 >> 25
            {0x500000001, 0x4f}, // bits above 31 do not count
            {0xffffffff00000002, 0x1e},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.address);
            mtx *m = mtx_pool_find(pool, reinterpret_cast<void *>(r.address));
            EXPECT_EQ(index_of(pool, m), r.index);
            EXPECT_EQ(mtx_pool_find(pool, reinterpret_cast<void *>(r.address)), m);
        }
        mtx_pool_destroy(&pool);
        EXPECT_EQ(pool, nullptr);
    });
}

TEST(MtxPool, SameAddressSameMutexAndAddressesSpreadOverThePool)
{
    run([] {
        mtx_pool *pool = mtx_pool_create("p", 64, MTX_DEF);
        static char objects[4096];
        std::set<mtx *> used;
        for (int i = 0; i < 4096; i += 64) {
            mtx *m = mtx_pool_find(pool, &objects[i]);
            EXPECT_EQ(mtx_pool_find(pool, &objects[i]), m);
            EXPECT_STREQ(mtx_name(m), "p");
            used.insert(m);
        }
        EXPECT_GT(used.size(), 32u);
        // The pool mutex guards the object: taking it through either lookup is the same lock.
        mtx *m = mtx_pool_find(pool, &objects[128]);
        mtx_lock(m);
        EXPECT_TRUE(mtx_owned(mtx_pool_find(pool, &objects[128])));
        mtx_unlock(m);
        mtx_pool_destroy(&pool);
    });
}

TEST(MtxPool, SizeThatIsNotAPowerOfTwoBecomes128WithAWarning)
{
    run([] {
        for (int size : {100, 0, -4}) {
            SCOPED_TRACE(size);
            lockstest::console_capture console;
            mtx_pool *pool = mtx_pool_create("odd", size, 0);
            EXPECT_EQ(console.text, "WARNING: odd pool size is not a power of 2.\n");
            EXPECT_EQ(pool->mtx_pool_size, 128);
            EXPECT_EQ(pool->mtx_pool_shift, 25);
            mtx_pool_destroy(&pool);
        }
        // A pool of one mutex: every address maps to it.
        lockstest::console_capture console;
        mtx_pool *one = mtx_pool_create("one", 1, 0);
        EXPECT_EQ(console.text, "");
        EXPECT_EQ(one->mtx_pool_shift, 32);
        EXPECT_EQ(mtx_pool_find(one, reinterpret_cast<void *>(0xdeadbeef)), mtx_pool_mutexes(one));
        mtx_pool_destroy(&one);
    });
}

TEST(MtxPool, AllocGoesRoundRobinAndWraps)
{
    run([] {
        mtx_pool *pool = mtx_pool_create("rr", 4, MTX_SPIN);
        int seen[6];
        for (int &i : seen) {
            i = index_of(pool, mtx_pool_alloc(pool));
        }
        EXPECT_EQ(std::vector<int>(seen, seen + 6), (std::vector<int>{0, 1, 2, 3, 0, 1}));
        EXPECT_EQ(LOCK_CLASS(&mtx_pool_mutexes(pool)[3].lock_object), &lock_class_mtx_spin);
        mtx_pool_destroy(&pool);
    });
}

TEST(MtxPool, StartUpPools)
{
    run([] {
        mtx_pool_setup_static();
        ASSERT_NE(mtxpool_lockbuilder, nullptr);
        EXPECT_EQ(mtxpool_lockbuilder->mtx_pool_size, 128);
        mtx *m = mtx_pool_alloc(mtxpool_lockbuilder);
        EXPECT_STREQ(mtx_name(m), "lockbuilder mtxpool");
        EXPECT_EQ(m->lock_object.lo_flags,
                  (1u << 24) | LO_INITIALIZED | LO_QUIET); // not witnessed: no LO_WITNESS

        mtx_pool_setup_dynamic();
        ASSERT_NE(mtxpool_sleep, nullptr);
        EXPECT_EQ(mtxpool_sleep->mtx_pool_size, 128);
        m = mtx_pool_find(mtxpool_sleep, &m);
        EXPECT_STREQ(mtx_name(m), "sleep mtxpool");
        EXPECT_EQ(m->lock_object.lo_flags, (1u << 24) | LO_INITIALIZED | LO_WITNESS);
        mtx_pool_destroy(&mtxpool_sleep);
    });
}

} // namespace
