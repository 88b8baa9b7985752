// Height-balanced trees: the listed shapes and look-ups, and a long random sequence checked after
// every change against an ordered set (validation, threads, order).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "sys/libkern/hbtree.h"

namespace {

using namespace torva;

struct item {
    int key;
    hbtree node;
};

item *rec(const hbtree *n)
{
    return reinterpret_cast<item *>(reinterpret_cast<uintptr_t>(n) - offsetof(item, node));
}

int cmp(const hbtree *a, const hbtree *b)
{
    int x = rec(a)->key, y = rec(b)->key;
    return x < y ? -1 : x > y ? 1 : 0;
}

struct tree {
    hbtree *root = nullptr;
    std::vector<std::unique_ptr<item>> items;
    item *make(int k)
    {
        items.push_back(std::make_unique<item>(item{k, {0, 0}}));
        return items.back().get();
    }
    int insert(int k) { return hbt_insert(&root, &make(k)->node, cmp); }
    int key(const hbtree *n) { return n != nullptr ? rec(n)->key : -1; }
    hbtree *probe(int k) { return &make(k)->node; }
};

TEST(Hbtree, SmallShape)
{
    tree t;
    for (int k : {5, 3, 8, 1, 4}) {
        ASSERT_EQ(t.insert(k), 1);
    }
    EXPECT_EQ(t.key(t.root), 5);
    EXPECT_EQ(hbt_sign(t.root), HBT_MINUS);
    hbtree *three = hbt_descendent(t.root, HBT_MINUS);
    EXPECT_EQ(t.key(three), 3);
    EXPECT_EQ(hbt_sign(three), HBT_EQUAL);
    EXPECT_EQ(t.key(hbt_descendent(three, HBT_MINUS)), 1);
    EXPECT_EQ(t.key(hbt_descendent(three, HBT_PLUS)), 4);
    EXPECT_EQ(t.key(hbt_descendent(t.root, HBT_PLUS)), 8);
    EXPECT_EQ(hbt_validate(t.root), 3);
}

TEST(Hbtree, DuplicatesAreRefused)
{
    tree t;
    for (int k : {5, 3, 8, 1, 4}) {
        ASSERT_EQ(t.insert(k), 1);
    }
    for (int k : {5, 4, 1}) {
        EXPECT_EQ(t.insert(k), 0);
        EXPECT_EQ(hbt_validate(t.root), 3);
    }
    std::vector<int> seen;
    for (hbtree *n = hbt_iterate_next(t.root, nullptr); n; n = hbt_iterate_next(t.root, n)) {
        seen.push_back(t.key(n));
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 3, 4, 5, 8}));
}

TEST(Hbtree, OnlyNodeDeleted)
{
    tree t;
    item *i = t.make(1);
    ASSERT_EQ(hbt_insert(&t.root, &i->node, cmp), 1);
    hbt_delete(&t.root, &i->node, cmp);
    EXPECT_EQ(t.root, nullptr);
    EXPECT_EQ(i->node.minus, 0u);
    EXPECT_EQ(i->node.plus, 0u);
    EXPECT_EQ(hbt_iterate_next(t.root, nullptr), nullptr);
    EXPECT_EQ(hbt_max_element(t.root), nullptr);
    EXPECT_EQ(hbt_lookup(t.root, t.probe(1), cmp), nullptr);
}

TEST(Hbtree, Searches)
{
    tree t;
    for (int k : {10, 20, 25, 30, 50, 70, 80, 90}) {
        ASSERT_EQ(t.insert(k), 1);
    }
    EXPECT_EQ(t.key(hbt_getnext(t.root, t.probe(25), cmp)), 30);
    EXPECT_EQ(t.key(hbt_getnext_or_equal(t.root, t.probe(25), cmp)), 25);
    EXPECT_EQ(t.key(hbt_getnext_or_equal(t.root, t.probe(26), cmp)), 30);
    EXPECT_EQ(hbt_getnext(t.root, t.probe(95), cmp), nullptr);
    EXPECT_EQ(hbt_lookup(t.root, t.probe(26), cmp), nullptr);
    EXPECT_EQ(t.key(hbt_max_element(t.root)), 90);
    EXPECT_EQ(t.key(hbt_getnext(t.root, t.probe(0), cmp)), 10);
}

TEST(HbtreeDeathTest, DeletingANodeNotInTheTree)
{
    tree t;
    for (int k : {1, 2, 3}) {
        ASSERT_EQ(t.insert(k), 1);
    }
    EXPECT_DEATH(hbt_delete(&t.root, t.probe(7), cmp), "Assertion desc");
    EXPECT_DEATH(hbt_delete(&t.root, t.probe(2), cmp), "Assertion res");
}

TEST(HbtreeDeathTest, ValidateFindsAWrongSign)
{
    tree t;
    for (int k : {1, 2}) {
        ASSERT_EQ(t.insert(k), 1);
    }
    t.root->minus = (t.root->minus & ~uintptr_t{3}) | HBT_MINUS;
    EXPECT_DEATH(hbt_validate(t.root), "hbt_sign\\(node\\) == HBT_PLUS");
}

// Every node without a right child threads to its successor (0 for the last).
void check_threads(hbtree *root, const std::set<int> &m)
{
    std::vector<hbtree *> order;
    for (hbtree *n = hbt_iterate_next(root, nullptr); n; n = hbt_iterate_next(root, n)) {
        order.push_back(n);
    }
    ASSERT_EQ(order.size(), m.size());
    auto it = m.begin();
    for (size_t i = 0; i < order.size(); i++, ++it) {
        ASSERT_EQ(rec(order[i])->key, *it);
        if (hbt_descendent(order[i], HBT_PLUS) == nullptr) {
            uintptr_t want =
                i + 1 < order.size() ? reinterpret_cast<uintptr_t>(order[i + 1]) | 1 : 0;
            ASSERT_EQ(order[i]->plus, want);
        }
    }
}

class HbtreeRandom : public ::testing::TestWithParam<int> {};

TEST_P(HbtreeRandom, AgreesWithTheModel)
{
    std::mt19937 rng(GetParam());
    tree t;
    std::set<int> m;
    std::map<int, item *> where;
    const int range = 64 << (GetParam() % 4);
    for (int step = 0; step < 5000; step++) {
        int k = static_cast<int>(rng() % range);
        if (rng() % 5 < 3) {
            item *i = t.make(k);
            int want = m.count(k) ? 0 : 1;
            ASSERT_EQ(hbt_insert(&t.root, &i->node, cmp), want);
            if (want) {
                m.insert(k);
                where[k] = i;
            }
        } else if (m.count(k)) {
            hbt_delete(&t.root, &where[k]->node, cmp);
            EXPECT_EQ(where[k]->node.minus | where[k]->node.plus, 0u);
            m.erase(k);
            where.erase(k);
        }
        if (t.root != nullptr)
            hbt_validate(t.root);
        check_threads(t.root, m);
        int p = static_cast<int>(rng() % range);
        auto up = m.upper_bound(p);
        auto lo = m.lower_bound(p);
        ASSERT_EQ(t.key(hbt_getnext(t.root, t.probe(p), cmp)), up == m.end() ? -1 : *up);
        ASSERT_EQ(t.key(hbt_getnext_or_equal(t.root, t.probe(p), cmp)), lo == m.end() ? -1 : *lo);
        ASSERT_EQ(t.key(hbt_lookup(t.root, t.probe(p), cmp)), m.count(p) ? p : -1);
        ASSERT_EQ(t.key(hbt_max_element(t.root)), m.empty() ? -1 : *m.rbegin());
        if (t.items.size() > 2000) {
            // Keep the probes from piling up: drop the records no tree uses.
            std::vector<std::unique_ptr<item>> keep;
            for (auto &i : t.items) {
                if (where.count(i->key) && where[i->key] == i.get())
                    keep.push_back(std::move(i));
            }
            t.items = std::move(keep);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, HbtreeRandom, ::testing::Range(1, 9));

} // namespace
