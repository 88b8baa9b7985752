// Shared client-mask nodes: cell moves and their reference counts, the order of the node tree,
// the single-bit comparators against the whole-mask one, a random run of many cells against a
// model, and allocation failures that leave every cell on a valid node. These run before kernel
// memory exists, so malloc serves them from its boot arena, which a test can exhaust.
#include <gtest/gtest.h>

#include <bitset>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lib/libifstate/shared_bitvector.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "tests/sys/console_capture.h"

namespace {

using namespace torva;
using ktest::console_capture;

using mask = std::bitset<128>;

mask bits_of(const shared_bitvector *node)
{
    mask m;
    for (int s = 0; s < 128; s++) {
        if ((node->key.bits[s / 64] >> (s % 64)) & 1) {
            m.set(static_cast<size_t>(s));
        }
    }
    return m;
}

std::vector<uint64_t> words_of(const mask &m)
{
    std::vector<uint64_t> w(2, 0);
    for (size_t s = 0; s < 128; s++) {
        if (m.test(s)) {
            w[s / 64] |= uint64_t{1} << (s % 64);
        }
    }
    return w;
}

class SharedMask : public ::testing::Test {
protected:
    void SetUp() override
    {
        ifs_max_clients = 127;
        rts_shared_bitvector_ifstate_infra = 1;
        ASSERT_EQ(shared_bitvector_infra_init(), 0);
        zero = all_zero_shared_bitmask_node;
        ASSERT_NE(zero, nullptr);
    }

    // A new cell on the all-zeros node.
    shared_bitvector *new_cell()
    {
        zero->key.refcount++;
        return zero;
    }

    shared_bitvector *zero = nullptr;
};

std::vector<shared_bitvector *> tree_nodes()
{
    std::vector<shared_bitvector *> out;
    for (torva_redblack_node *n = torva_redblack_find_next(client_mask_rb_tree, nullptr);
         n != nullptr; n = torva_redblack_find_next(client_mask_rb_tree, n)) {
        out.push_back(reinterpret_cast<shared_bitvector *>(n));
    }
    return out;
}

TEST_F(SharedMask, SettingASetBitOrClearingAClearOneChangesNothing)
{
    shared_bitvector *cell = new_cell();
    ASSERT_EQ(ifs_client_bit_set_node(&cell, 5, M_NOWAIT), 0);
    shared_bitvector *node = cell;
    uint32_t refs = node->key.refcount, zrefs = zero->key.refcount;
    uint32_t count = rbtree_node_count, adds = rbtree_node_add_count, dels = rbtree_node_del_count;
    EXPECT_EQ(ifs_client_bit_set_node(&cell, 5, M_NOWAIT), 0);
    EXPECT_EQ(ifs_client_bit_clear_node(&cell, 6, M_NOWAIT), 0);
    EXPECT_EQ(cell, node);
    EXPECT_EQ(node->key.refcount, refs);
    EXPECT_EQ(zero->key.refcount, zrefs);
    EXPECT_EQ(rbtree_node_count, count);
    EXPECT_EQ(rbtree_node_add_count, adds);
    EXPECT_EQ(rbtree_node_del_count, dels);
}

TEST_F(SharedMask, TwoCellsOnOneNodeMoveToOneNodeOfCountTwo)
{
    shared_bitvector *a = new_cell();
    shared_bitvector *b = new_cell();
    ASSERT_EQ(ifs_client_bit_set_node(&a, 3, M_NOWAIT), 0);
    ASSERT_EQ(ifs_client_bit_set_node(&b, 3, M_NOWAIT), 0);
    shared_bitvector *old = a;
    ASSERT_EQ(b, old);
    ASSERT_EQ(old->key.refcount, 2u);
    shared_bitvector *keep = new_cell(); // a third cell keeps the old node alive
    ASSERT_EQ(ifs_client_bit_set_node(&keep, 3, M_NOWAIT), 0);
    ASSERT_EQ(old->key.refcount, 3u);

    ASSERT_EQ(ifs_client_bit_set_node(&a, 100, M_NOWAIT), 0);
    ASSERT_EQ(ifs_client_bit_set_node(&b, 100, M_NOWAIT), 0);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, old);
    EXPECT_EQ(a->key.refcount, 2u);
    EXPECT_EQ(a->key.popcount, 2);
    EXPECT_EQ(bits_of(a), mask().set(3).set(100));
    EXPECT_EQ(old->key.refcount, 1u);
    EXPECT_EQ(rbtree_node_count, 3u); // zeros, {3}, {3, 100}
}

TEST_F(SharedMask, TheLastClearedBitGoesToTheAllZerosNode)
{
    shared_bitvector *cell = new_cell();
    uint32_t zrefs = zero->key.refcount;
    ASSERT_EQ(ifs_client_bit_set_node(&cell, 64, M_NOWAIT), 0);
    ASSERT_EQ(ifs_client_bit_set_node(&cell, 1, M_NOWAIT), 0);
    EXPECT_EQ(zero->key.refcount, zrefs - 1);
    ASSERT_EQ(ifs_client_bit_clear_node(&cell, 64, M_NOWAIT), 0);
    ASSERT_EQ(ifs_client_bit_toggle_node(&cell, 1, M_NOWAIT), 0);
    EXPECT_EQ(cell, zero);
    EXPECT_EQ(zero->key.refcount, zrefs);
    EXPECT_EQ(rbtree_node_count, 1u); // the intermediate nodes are gone
    EXPECT_EQ(rbtree_node_del_count, 3u); // {64}, {1, 64}, {1}

    // Clearing all bits also lands there without allocating.
    ASSERT_EQ(ifs_client_bit_set_node(&cell, 9, M_NOWAIT), 0);
    ifs_client_bit_clear_all_node(&cell);
    EXPECT_EQ(cell, zero);
    EXPECT_EQ(zero->key.refcount, zrefs);
}

TEST_F(SharedMask, NodesAreOrderedByPopulationThenContents)
{
    // Masks given as slot lists; the tree must hold them in this order.
    // Word 0 is compared first, as an unsigned number, so {64} (word 0 empty) comes first among
    // the masks of one bit and {63} (word 0's top bit) last.
    const std::vector<std::vector<int>> sorted = {
        {}, {64}, {0}, {1}, {63}, {0, 127}, {0, 1}, {63, 64}, {1, 2, 3},
    };
    std::vector<shared_bitvector *> cells;
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
        shared_bitvector *cell = new_cell();
        for (int s : *it) {
            ASSERT_EQ(ifs_client_bit_set_node(&cell, static_cast<uint16_t>(s), M_NOWAIT), 0);
        }
        cells.push_back(cell);
    }
    std::vector<shared_bitvector *> nodes = tree_nodes();
    ASSERT_EQ(nodes.size(), sorted.size());
    for (size_t i = 0; i < sorted.size(); i++) {
        mask want;
        for (int s : sorted[i]) {
            want.set(static_cast<size_t>(s));
        }
        EXPECT_EQ(bits_of(nodes[i]), want) << "position " << i;
    }
}

TEST(SharedMaskWords, CompareAndCount)
{
    ifs_max_clients = 127;
    struct cmp_case {
        std::vector<uint64_t> a, b;
        int want;
    };
    const cmp_case cases[] = {
        {{0, 0}, {0, 0}, 0},
        {{0x100000000ull, 0}, {0xffffffffull, 0}, 1}, // high half first
        {{0x8000000000000000ull, 0}, {1, 0}, 1},       // unsigned
        {{1, 0}, {1, 5}, -1},                          // second word decides
        {{2, 0}, {1, 0xffffffffffffffffull}, 1},       // first difference decides
    };
    for (const cmp_case &c : cases) {
        EXPECT_EQ(memcmp_uin64(c.a.data(), c.b.data(), 2), c.want);
        EXPECT_EQ(memcmp_uin64(c.b.data(), c.a.data(), 2), -c.want);
    }
    uint64_t w[2] = {0xf0, 0x8000000000000001ull};
    EXPECT_EQ(calculate_bit_set(w), 6);
    // Masks narrower than one word have no words at all.
    ifs_max_clients = 31;
    EXPECT_EQ(shared_bitvector_words(), 0);
    EXPECT_EQ(calculate_bit_set(w), 0);
    ifs_max_clients = 127;
}

TEST_F(SharedMask, SingleBitComparatorsAgreeWithTheBuiltMask)
{
    std::mt19937 rng(3);
    auto random_mask = [&] {
        mask m;
        int n = static_cast<int>(rng() % 5);
        for (int i = 0; i < n; i++) {
            m.set(rng() % 128);
        }
        return m;
    };
    auto sign = [](int v) { return v > 0 ? 1 : v < 0 ? -1 : 0; };
    for (int i = 0; i < 3000; i++) {
        mask base = random_mask(), other = random_mask();
        uint16_t slot = static_cast<uint16_t>(rng() % 128);
        std::vector<uint64_t> bw = words_of(base), ow = words_of(other);
        shared_bitvector_key nk{ow.data(), 1, static_cast<uint16_t>(other.count())};
        shared_bitvector_search_key key{{bw.data(), 1, static_cast<uint16_t>(base.count())}, slot};
        if (!base.test(slot)) {
            mask built = base;
            built.set(slot);
            std::vector<uint64_t> w = words_of(built);
            shared_bitvector_key bk{w.data(), 0, static_cast<uint16_t>(built.count())};
            ASSERT_EQ(sign(rts_shared_bitvector_set_compare(&key, &nk)),
                      sign(rts_shared_bitvector_add_compare(&bk, &nk)))
                << base << " +" << slot << " vs " << other;
        } else {
            mask built = base;
            built.reset(slot);
            std::vector<uint64_t> w = words_of(built);
            shared_bitvector_key bk{w.data(), 0, static_cast<uint16_t>(built.count())};
            ASSERT_EQ(sign(rts_shared_bitvector_clear_compare(&key, &nk)),
                      sign(rts_shared_bitvector_add_compare(&bk, &nk)))
                << base << " -" << slot << " vs " << other;
        }
    }
}

TEST_F(SharedMask, RandomMovesMatchAModel)
{
    constexpr int CELLS = 40;
    std::vector<shared_bitvector *> cells;
    std::vector<mask> model(CELLS);
    for (int i = 0; i < CELLS; i++) {
        cells.push_back(new_cell());
    }
    std::mt19937 rng(5);
    // Few slots, so that cells often share masks.
    const uint16_t slots[] = {0, 1, 2, 62, 63, 64, 65, 126};
    for (int step = 0; step < 6000; step++) {
        int c = static_cast<int>(rng() % CELLS);
        uint16_t slot = slots[rng() % 8];
        switch (rng() % 10) {
        case 0:
        case 1:
        case 2:
            ASSERT_EQ(ifs_client_bit_set_node(&cells[c], slot, M_NOWAIT), 0);
            model[c].set(slot);
            break;
        case 3:
        case 4:
        case 5:
            ASSERT_EQ(ifs_client_bit_clear_node(&cells[c], slot, M_NOWAIT), 0);
            model[c].reset(slot);
            break;
        case 6:
        case 7:
            ASSERT_EQ(ifs_client_bit_toggle_node(&cells[c], slot, M_NOWAIT), 0);
            model[c].flip(slot);
            break;
        case 8: {
            mask m = model[static_cast<size_t>(rng() % CELLS)];
            m.flip(slot);
            std::vector<uint64_t> w = words_of(m);
            ASSERT_EQ(set_the_mass_client_bit(w.data(), &cells[c], M_NOWAIT), 0);
            model[c] = m;
            break;
        }
        default:
            ifs_client_bit_clear_all_node(&cells[c]);
            model[c].reset();
            break;
        }
        if (step % 25 != 0) {
            continue;
        }
        // Each cell holds its mask; nodes are unique and counted by the cells that use them
        // (the all-zeros node also by its own reference); nothing else is in the tree.
        std::map<shared_bitvector *, uint32_t> users;
        std::set<std::string> distinct{mask().to_string()};
        for (int i = 0; i < CELLS; i++) {
            ASSERT_EQ(bits_of(cells[i]), model[i]) << "cell " << i << " step " << step;
            EXPECT_EQ(ifs_client_test_all_bit(&cells[i]), model[i].any() ? 1 : 0);
            EXPECT_EQ(cells[i]->key.popcount, model[i].count());
            for (uint16_t s : slots) {
                EXPECT_EQ(ifs_client_bit_test_node(&cells[i], s), model[i].test(s) ? 1 : 0);
            }
            users[cells[i]]++;
            distinct.insert(model[i].to_string());
        }
        users[zero]++;
        std::vector<shared_bitvector *> nodes = tree_nodes();
        ASSERT_EQ(nodes.size(), distinct.size());
        ASSERT_EQ(rbtree_node_count, distinct.size());
        for (shared_bitvector *n : nodes) {
            EXPECT_EQ(n->key.refcount, users[n]);
        }
        EXPECT_GE(rbtree_node_count_HWM, rbtree_node_count);
        EXPECT_EQ(rbtree_node_add_count - rbtree_node_del_count, rbtree_node_count);
    }
}

TEST_F(SharedMask, AnyBitLooksAtEveryWord)
{
    shared_bitvector *cell = new_cell();
    EXPECT_EQ(ifs_client_test_all_bit(&cell), 0);
    ASSERT_EQ(ifs_client_bit_set_node(&cell, 127, M_NOWAIT), 0);
    EXPECT_EQ(ifs_client_test_all_bit(&cell), 1);
    ASSERT_EQ(ifs_client_bit_set_node(&cell, 0, M_NOWAIT), 0);
    ASSERT_EQ(ifs_client_bit_clear_node(&cell, 127, M_NOWAIT), 0);
    EXPECT_EQ(ifs_client_test_all_bit(&cell), 1);
}

// Takes every byte of malloc's boot arena, keeping one block of reserve bytes aside to hand back.
class arena_squeeze {
public:
    explicit arena_squeeze(unsigned long reserve)
    {
        if (reserve != 0) {
            spare = malloc(reserve, M_TEMP, M_NOWAIT);
        }
        for (unsigned long size = 1ul << 22; size >= 16; size /= 2) {
            while (void *p = malloc(size, M_TEMP, M_NOWAIT)) {
                held.push_back(p);
            }
        }
    }
    ~arena_squeeze()
    {
        for (void *p : held) {
            free(p, M_TEMP);
        }
        free(spare, M_TEMP);
    }
    arena_squeeze(const arena_squeeze &) = delete;
    arena_squeeze &operator=(const arena_squeeze &) = delete;
    // Hands the reserve back to malloc.
    void give_back()
    {
        free(spare, M_TEMP);
        spare = nullptr;
    }

private:
    std::vector<void *> held;
    void *spare = nullptr;
};

struct counts {
    uint32_t node_count, adds, dels, hwm;
    bool operator==(const counts &) const = default;
};
counts now()
{
    return {rbtree_node_count, rbtree_node_add_count, rbtree_node_del_count,
            rbtree_node_count_HWM};
}

TEST_F(SharedMask, FailedAllocationsKeepTheOldNode)
{
    shared_bitvector *cell = new_cell();
    ASSERT_EQ(ifs_client_bit_set_node(&cell, 7, M_NOWAIT), 0);
    shared_bitvector *other = new_cell();
    ASSERT_EQ(ifs_client_bit_set_node(&other, 8, M_NOWAIT), 0);
    shared_bitvector *old = cell;
    std::vector<uint64_t> mass = words_of(mask().set(40).set(90));

    struct fail_case {
        const char *what;
        unsigned long reserve; // 0: no memory at all; else room for the node but not its bits
        const char *alloc_text;
    };
    const fail_case cases[] = {
        {"no node", 0, "client_mask_lookup_and_create malloc for node failed \n"},
        {"no bits", 64, "client_mask_lookup_and_create malloc for bitvector failed \n"},
    };
    for (const fail_case &fc : cases) {
        SCOPED_TRACE(fc.what);
        const uint32_t refs = old->key.refcount;
        const counts before = now();
        std::optional<arena_squeeze> squeeze;
        squeeze.emplace(fc.reserve);
        squeeze->give_back();
        console_capture cap;
        EXPECT_EQ(ifs_client_bit_set_node(&cell, 9, M_NOWAIT), ENOMEM);
        EXPECT_EQ(ifs_client_bit_toggle_node(&cell, 10, M_NOWAIT), ENOMEM);
        EXPECT_EQ(set_the_mass_client_bit(mass.data(), &cell, M_NOWAIT), ENOMEM);
        EXPECT_EQ(cell, old);
        EXPECT_EQ(bits_of(cell), mask().set(7));
        EXPECT_EQ(old->key.refcount, refs);
        EXPECT_EQ(now(), before);
        EXPECT_EQ(tree_nodes().size(), 3u);
        EXPECT_NE(cap.text.find(fc.alloc_text), std::string::npos) << cap.text;
        EXPECT_NE(cap.text.find("ifs_client_bit_set_node NO Memory for shared bitvector node\n"),
                  std::string::npos);
        EXPECT_NE(cap.text.find("set_the_mass_client_bit NO Memory for shared bitvector node\n"),
                  std::string::npos);

        // A mask some cell already holds needs no memory: the move still happens.
        ASSERT_EQ(ifs_client_bit_clear_node(&other, 8, M_NOWAIT), 0);
        EXPECT_EQ(other, zero);
        ASSERT_EQ(ifs_client_bit_toggle_node(&other, 7, M_NOWAIT), 0);
        EXPECT_EQ(other, old);
        ASSERT_EQ(ifs_client_bit_clear_node(&other, 7, M_NOWAIT), 0);
        ifs_client_bit_clear_all_node(&cell);
        EXPECT_EQ(cell, zero);
        EXPECT_EQ(tree_nodes().size(), 1u);
        // With memory back, a caller that may sleep gets its node.
        squeeze.reset();
        ASSERT_EQ(ifs_client_bit_set_node(&cell, 7, M_WAITOK), 0);
        ASSERT_EQ(ifs_client_bit_set_node(&other, 8, M_WAITOK), 0);
        old = cell;
    }
}

} // namespace
