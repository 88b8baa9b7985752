// Red-black trees: a long random run against an ordered multiset with the tree's invariants
// validated after every change, duplicates placed to the left, the two-child delete that keeps
// the successor object, the look-ups at both ends, walks that stop, teardown and dump orders,
// indirect keys and the root allocator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lib/libifstate/torva_redblack.h"

namespace {

using namespace torva;

struct item {
    torva_redblack_node rb;
    int key;
    int id;
};

item *rec(torva_redblack_node *n)
{
    return reinterpret_cast<item *>(n);
}

int cmp_int(const void *key, const void *node_key)
{
    int a = *static_cast<const int *>(key);
    int b = *static_cast<const int *>(node_key);
    return a < b ? -1 : a > b ? 1 : 0;
}

struct tree {
    torva_redblack_root root{};
    explicit tree(uint8_t duplicates) { torva_redblack_root_init(&root, 0, 0, duplicates); }
};

// Checks every red-black rule below n and returns the black height (sentinel = 1); counts nodes.
int check_subtree(const torva_redblack_root *r, const torva_redblack_node *n, size_t &count)
{
    if (n == &r->sentinel) {
        EXPECT_EQ(n->colour, TORVA_REDBLACK_BLACK);
        return 1;
    }
    count++;
    EXPECT_TRUE(n->colour == TORVA_REDBLACK_RED || n->colour == TORVA_REDBLACK_BLACK);
    for (const torva_redblack_node *c : {n->left, n->right}) {
        if (c != &r->sentinel) {
            EXPECT_EQ(c->parent, n);
            if (n->colour == TORVA_REDBLACK_RED) {
                EXPECT_EQ(c->colour, TORVA_REDBLACK_BLACK) << "red node with a red child";
            }
        }
    }
    if (n->left != &r->sentinel) {
        EXPECT_LE(reinterpret_cast<const item *>(n->left)->key,
                  reinterpret_cast<const item *>(n)->key);
    }
    if (n->right != &r->sentinel) {
        EXPECT_GE(reinterpret_cast<const item *>(n->right)->key,
                  reinterpret_cast<const item *>(n)->key);
    }
    int lh = check_subtree(r, n->left, count);
    int rh = check_subtree(r, n->right, count);
    EXPECT_EQ(lh, rh) << "black heights differ below key " << reinterpret_cast<const item *>(n)->key;
    return lh + (n->colour == TORVA_REDBLACK_BLACK ? 1 : 0);
}

void validate(const torva_redblack_root *r, size_t expected)
{
    size_t count = 0;
    if (r->root != &r->sentinel) {
        EXPECT_EQ(r->root->parent, nullptr);
        EXPECT_EQ(r->root->colour, TORVA_REDBLACK_BLACK);
    }
    check_subtree(r, r->root, count);
    EXPECT_EQ(count, expected);
    EXPECT_EQ(r->sentinel.colour, TORVA_REDBLACK_BLACK);
}

int collect(torva_redblack_node *n, void *arg)
{
    static_cast<std::vector<item *> *>(arg)->push_back(rec(n));
    return 0;
}

std::vector<item *> walk(const torva_redblack_root *r, bool backwards = false)
{
    std::vector<item *> out;
    int rc = backwards ? torva_redblack_walk_backwards(r, collect, &out)
                       : torva_redblack_walk(r, collect, &out);
    EXPECT_EQ(rc, 0);
    return out;
}

// Keys, each key's items newest first (duplicates go left, so the newest is visited first).
using model = std::map<int, std::deque<item *>>;

std::vector<item *> flatten(const model &m)
{
    std::vector<item *> out;
    for (const auto &[k, items] : m) {
        out.insert(out.end(), items.begin(), items.end());
    }
    return out;
}

TEST(RedBlack, RandomRunMatchesAnOrderedMultiset)
{
    for (uint8_t duplicates : {uint8_t{1}, uint8_t{0}}) {
        SCOPED_TRACE(duplicates ? "duplicates allowed" : "unique keys");
        tree t(duplicates);
        std::mt19937 rng(duplicates ? 7 : 11);
        std::vector<std::unique_ptr<item>> pool;
        model m;
        size_t live = 0;
        for (int step = 0; step < 4000; step++) {
            int key = static_cast<int>(rng() % 300);
            if (live == 0 || rng() % 100 < 55) {
                pool.push_back(std::make_unique<item>());
                item *it = pool.back().get();
                it->key = key;
                it->id = step;
                bool exists = m.count(key) != 0 && !m[key].empty();
                int rc = torva_redblack_add(&t.root, &it->rb, cmp_int);
                if (exists && duplicates == 0) {
                    ASSERT_EQ(rc, 0);
                    pool.pop_back();
                } else {
                    ASSERT_EQ(rc, 1);
                    EXPECT_EQ(torva_redblack_node_in_tree(&t.root, &it->rb), 1);
                    m[key].push_front(it);
                    live++;
                }
            } else {
                // Delete a random live item.
                auto mi = m.begin();
                std::advance(mi, static_cast<long>(rng() % m.size()));
                auto &items = mi->second;
                size_t pos = rng() % items.size();
                item *it = items[pos];
                ASSERT_EQ(torva_redblack_delete(&t.root, &it->rb), 1);
                EXPECT_EQ(torva_redblack_node_in_tree(&t.root, &it->rb), 0);
                EXPECT_EQ(it->rb.left, &t.root.sentinel);
                EXPECT_EQ(it->rb.right, &t.root.sentinel);
                items.erase(items.begin() + static_cast<long>(pos));
                if (items.empty()) {
                    m.erase(mi);
                }
                live--;
            }
            validate(&t.root, live);
            if (::testing::Test::HasFailure()) {
                FAIL() << "step " << step;
            }
            if (step % 50 == 0) {
                EXPECT_EQ(walk(&t.root), flatten(m));
                std::vector<item *> back = flatten(m);
                std::reverse(back.begin(), back.end());
                EXPECT_EQ(walk(&t.root, true), back);
            }
            // Look-ups against the model.
            int probe = static_cast<int>(rng() % 320) - 10;
            auto ge = m.lower_bound(probe);
            auto gt = m.upper_bound(probe);
            torva_redblack_node *got = torva_redblack_get(&t.root, &probe, cmp_int);
            if (ge != m.end() && ge->first == probe) {
                ASSERT_NE(got, nullptr);
                EXPECT_EQ(rec(got)->key, probe);
            } else {
                EXPECT_EQ(got, nullptr);
            }
            torva_redblack_node *leq = torva_redblack_get_leq(&t.root, &probe, cmp_int);
            auto le = gt == m.begin() ? m.end() : std::prev(gt);
            if (le == m.end()) {
                EXPECT_EQ(leq, nullptr);
            } else {
                ASSERT_NE(leq, nullptr);
                EXPECT_EQ(rec(leq)->key, le->first);
            }
            EXPECT_EQ(torva_redblack_getnext(&t.root, &probe, 1, cmp_int), leq);
            torva_redblack_node *next = torva_redblack_getnext(&t.root, &probe, 0, cmp_int);
            if (gt == m.end()) {
                EXPECT_EQ(next, nullptr);
            } else {
                ASSERT_NE(next, nullptr);
                EXPECT_EQ(rec(next)->key, gt->first);
                // The first node of a greater key is the newest of its duplicates.
                EXPECT_EQ(rec(next), gt->second.front());
            }
        }
    }
}

TEST(RedBlack, DuplicatesGoLeftAndUniqueTreesRefuseThem)
{
    item a{{}, 5, 1}, b{{}, 5, 2}, c{{}, 5, 3}, d{{}, 3, 4};
    tree dup(1);
    for (item *it : {&a, &b, &d, &c}) {
        ASSERT_EQ(torva_redblack_add(&dup.root, &it->rb, cmp_int), 1);
    }
    std::vector<item *> order = walk(&dup.root);
    EXPECT_EQ(order, (std::vector<item *>{&d, &c, &b, &a}));

    tree uniq(0);
    item e{{}, 5, 5}, f{{}, 5, 6}, g{{}, 9, 7};
    ASSERT_EQ(torva_redblack_add(&uniq.root, &e.rb, cmp_int), 1);
    ASSERT_EQ(torva_redblack_add(&uniq.root, &g.rb, cmp_int), 1);
    torva_redblack_node before_e = e.rb, before_g = g.rb;
    torva_redblack_node *before_root = uniq.root.root;
    EXPECT_EQ(torva_redblack_add(&uniq.root, &f.rb, cmp_int), 0);
    EXPECT_EQ(uniq.root.root, before_root);
    EXPECT_EQ(std::memcmp(&e.rb, &before_e, sizeof(before_e)), 0);
    EXPECT_EQ(std::memcmp(&g.rb, &before_g, sizeof(before_g)), 0);
    EXPECT_EQ(torva_redblack_node_in_tree(&uniq.root, &f.rb), 0);
    validate(&uniq.root, 2);
}

TEST(RedBlack, TwoChildDeleteKeepsTheSuccessorObject)
{
    // Keys 1..15 inserted in order; delete every node with two real children in turn and check
    // that its successor object took its place.
    tree t(0);
    std::vector<std::unique_ptr<item>> items;
    for (int k = 1; k <= 15; k++) {
        items.push_back(std::make_unique<item>(item{{}, k, k}));
        ASSERT_EQ(torva_redblack_add(&t.root, &items.back()->rb, cmp_int), 1);
    }
    size_t live = 15;
    int checked = 0;
    for (;;) {
        torva_redblack_node *victim = nullptr;
        for (torva_redblack_node *n = torva_redblack_find_next(&t.root, nullptr); n != nullptr;
             n = torva_redblack_find_next(&t.root, n)) {
            if (n->left != &t.root.sentinel && n->right != &t.root.sentinel) {
                victim = n;
                break;
            }
        }
        if (victim == nullptr) {
            break;
        }
        torva_redblack_node *succ = torva_redblack_find_next(&t.root, victim);
        int succ_key = rec(succ)->key;
        ASSERT_EQ(torva_redblack_delete(&t.root, victim), 1);
        live--;
        validate(&t.root, live);
        // The successor object is still in the tree with its key, in order; the node is out.
        EXPECT_EQ(torva_redblack_node_in_tree(&t.root, succ), 1);
        EXPECT_EQ(rec(succ)->key, succ_key);
        int probe = succ_key;
        EXPECT_EQ(torva_redblack_get(&t.root, &probe, cmp_int), succ);
        torva_redblack_node *prev = torva_redblack_find_prev(&t.root, succ);
        EXPECT_TRUE(prev == nullptr || rec(prev)->key < succ_key);
        EXPECT_EQ(victim->parent, nullptr);
        EXPECT_EQ(victim->left, &t.root.sentinel);
        EXPECT_EQ(victim->right, &t.root.sentinel);
        checked++;
    }
    EXPECT_GT(checked, 3);
}

TEST(RedBlack, TwoChildDeleteOfTheRootPutsTheSuccessorThere)
{
    // 2 is the root with children 1 and 3; its successor 3 becomes the root, black.
    tree t(0);
    item a{{}, 1, 1}, b{{}, 2, 2}, c{{}, 3, 3};
    for (item *it : {&b, &a, &c}) {
        ASSERT_EQ(torva_redblack_add(&t.root, &it->rb, cmp_int), 1);
    }
    ASSERT_EQ(t.root.root, &b.rb);
    ASSERT_EQ(torva_redblack_delete(&t.root, &b.rb), 1);
    EXPECT_EQ(t.root.root, &c.rb);
    EXPECT_EQ(c.rb.left, &a.rb);
    EXPECT_EQ(c.rb.parent, nullptr);
    EXPECT_EQ(c.rb.colour, TORVA_REDBLACK_BLACK);
    EXPECT_EQ(a.rb.parent, &c.rb);
    validate(&t.root, 2);
}

TEST(RedBlack, LookupsAtBothEndsAndOnAnEmptyTree)
{
    tree t(0);
    int k = 5;
    EXPECT_EQ(torva_redblack_get(&t.root, &k, cmp_int), nullptr);
    EXPECT_EQ(torva_redblack_get_leq(&t.root, &k, cmp_int), nullptr);
    EXPECT_EQ(torva_redblack_getnext(&t.root, &k, 0, cmp_int), nullptr);
    EXPECT_EQ(torva_redblack_find_next(&t.root, nullptr), nullptr);
    EXPECT_EQ(torva_redblack_find_prev(&t.root, nullptr), nullptr);
    EXPECT_EQ(torva_redblack_delete(&t.root, nullptr), 0);

    std::vector<std::unique_ptr<item>> items;
    for (int key : {10, 20, 30, 40}) {
        items.push_back(std::make_unique<item>(item{{}, key, key}));
        ASSERT_EQ(torva_redblack_add(&t.root, &items.back()->rb, cmp_int), 1);
    }
    struct lookup_case {
        int probe;
        int leq;    // -1: null
        int next;   // first greater key, -1: null
    };
    const lookup_case cases[] = {
        {5, -1, 10}, {10, 10, 20}, {15, 10, 20}, {40, 40, -1}, {99, 40, -1},
    };
    for (const lookup_case &c : cases) {
        SCOPED_TRACE(c.probe);
        torva_redblack_node *leq = torva_redblack_get_leq(&t.root, &c.probe, cmp_int);
        EXPECT_EQ(leq == nullptr ? -1 : rec(leq)->key, c.leq);
        torva_redblack_node *next = torva_redblack_getnext(&t.root, &c.probe, 0, cmp_int);
        EXPECT_EQ(next == nullptr ? -1 : rec(next)->key, c.next);
        EXPECT_EQ(torva_redblack_getnext(&t.root, &c.probe, 1, cmp_int), leq);
    }
    EXPECT_EQ(rec(torva_redblack_find_next(&t.root, nullptr))->key, 10);
    EXPECT_EQ(rec(torva_redblack_find_prev(&t.root, nullptr))->key, 40);
    EXPECT_EQ(torva_redblack_find_next(&t.root, &items[3]->rb), nullptr);
    EXPECT_EQ(torva_redblack_find_prev(&t.root, &items[0]->rb), nullptr);
}

struct visit_log {
    std::vector<int> keys;
    int stop_at = -1; // key whose visit returns -1
};

int logging_visit(torva_redblack_node *n, void *arg)
{
    auto *log = static_cast<visit_log *>(arg);
    log->keys.push_back(rec(n)->key);
    return rec(n)->key == log->stop_at ? -1 : 0;
}

TEST(RedBlack, WalksStopAtANegativeVisit)
{
    tree t(0);
    visit_log empty;
    EXPECT_EQ(torva_redblack_walk(&t.root, logging_visit, &empty), 0);
    EXPECT_EQ(torva_redblack_walk_backwards(&t.root, logging_visit, &empty), 0);
    EXPECT_TRUE(empty.keys.empty());

    std::vector<std::unique_ptr<item>> items;
    for (int key : {3, 1, 4, 5, 9, 2, 6}) {
        items.push_back(std::make_unique<item>(item{{}, key, key}));
        ASSERT_EQ(torva_redblack_add(&t.root, &items.back()->rb, cmp_int), 1);
    }
    struct walk_case {
        bool backwards;
        int stop_at;
        int rc;
        std::vector<int> keys;
    };
    const walk_case cases[] = {
        {false, -1, 0, {1, 2, 3, 4, 5, 6, 9}},
        {false, 1, -1, {1}},
        {false, 4, -1, {1, 2, 3, 4}},
        {true, -1, 0, {9, 6, 5, 4, 3, 2, 1}},
        {true, 9, -1, {9}},
    };
    for (const walk_case &c : cases) {
        visit_log log;
        log.stop_at = c.stop_at;
        int rc = c.backwards ? torva_redblack_walk_backwards(&t.root, logging_visit, &log)
                             : torva_redblack_walk(&t.root, logging_visit, &log);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(log.keys, c.keys);
    }
}

std::vector<std::pair<item *, std::pair<item *, item *>>> released;
torva_redblack_root *release_root = nullptr;

void release_node(torva_redblack_node *n)
{
    auto child = [](torva_redblack_node *c) {
        return c == &release_root->sentinel ? nullptr : rec(c);
    };
    released.push_back({rec(n), {child(n->left), child(n->right)}});
}

TEST(RedBlack, TeardownReleasesChildrenFirst)
{
    tree t(0);
    std::vector<std::unique_ptr<item>> items;
    for (int key = 1; key <= 20; key++) {
        items.push_back(std::make_unique<item>(item{{}, key, key}));
        ASSERT_EQ(torva_redblack_add(&t.root, &items.back()->rb, cmp_int), 1);
    }
    released.clear();
    release_root = &t.root;
    torva_redblack_free(&t.root, release_node);
    ASSERT_EQ(released.size(), 20u);
    std::map<item *, size_t> when;
    for (size_t i = 0; i < released.size(); i++) {
        when[released[i].first] = i;
    }
    EXPECT_EQ(when.size(), 20u);
    for (const auto &[node, kids] : released) {
        for (item *kid : {kids.first, kids.second}) {
            if (kid != nullptr) {
                EXPECT_LT(when[kid], when[node]) << "key " << node->key;
            }
        }
    }
    EXPECT_EQ(t.root.root, &t.root.sentinel);
}

void print_node(void *arg, torva_redblack_node *n, int depth)
{
    static_cast<std::vector<std::pair<int, int>> *>(arg)->push_back({rec(n)->key, depth});
}

TEST(RedBlack, DumpGoesDownwardWithDepths)
{
    // 2 is the root, 1 and 3 its children, 4 the right child of 3 after the fourth insert.
    tree t(0);
    item a{{}, 1, 1}, b{{}, 2, 2}, c{{}, 3, 3}, d{{}, 4, 4};
    for (item *it : {&b, &a, &c, &d}) {
        ASSERT_EQ(torva_redblack_add(&t.root, &it->rb, cmp_int), 1);
    }
    std::vector<std::pair<int, int>> printed;
    torva_redblack_dump(&printed, &t.root, print_node, 5);
    EXPECT_EQ(printed, (std::vector<std::pair<int, int>>{{4, 7}, {3, 6}, {2, 5}, {1, 6}}));
}

// An object whose key area holds a pointer to a record that carries the key at offset 4.
struct indirect_item {
    torva_redblack_node rb;
    const uint8_t *keyrec;
};

TEST(RedBlack, IndirectKeysAndKeyOffsets)
{
    torva_redblack_root root{};
    ASSERT_EQ(torva_redblack_root_init(&root, 1, 4, 0), &root);
    struct keyrec {
        uint32_t pad;
        int key;
    };
    keyrec k1{0, 30}, k2{0, 10}, k3{0, 20};
    indirect_item a{{}, reinterpret_cast<const uint8_t *>(&k1)};
    indirect_item b{{}, reinterpret_cast<const uint8_t *>(&k2)};
    indirect_item c{{}, reinterpret_cast<const uint8_t *>(&k3)};
    for (indirect_item *it : {&a, &b, &c}) {
        ASSERT_EQ(torva_redblack_add(&root, &it->rb, cmp_int), 1);
        EXPECT_EQ(torva_redblack_key(&root, &it->rb),
                  static_cast<const void *>(it->keyrec + 4));
    }
    int probe = 20;
    EXPECT_EQ(torva_redblack_get(&root, &probe, cmp_int), &c.rb);
    EXPECT_EQ(torva_redblack_find_next(&root, nullptr), &b.rb);
    EXPECT_EQ(torva_redblack_find_prev(&root, nullptr), &a.rb);

    // Direct keys with an offset: the key sits 4 bytes into the area after the node.
    struct offset_item {
        torva_redblack_node rb;
        uint32_t tag;
        int key;
    };
    static_assert(offsetof(offset_item, key) == sizeof(torva_redblack_node) + 4);
    torva_redblack_root r2{};
    torva_redblack_root_init(&r2, 0, 4, 0);
    offset_item x{{}, 0xdead, 7}, y{{}, 0xbeef, 3};
    ASSERT_EQ(torva_redblack_add(&r2, &x.rb, cmp_int), 1);
    ASSERT_EQ(torva_redblack_add(&r2, &y.rb, cmp_int), 1);
    EXPECT_EQ(torva_redblack_find_next(&r2, nullptr), &y.rb);
}

int allocs = 0, frees = 0;
torva_redblack_root spare_root;
torva_redblack_root *fake_alloc()
{
    allocs++;
    return allocs == 1 ? &spare_root : nullptr;
}
void fake_free(torva_redblack_root *)
{
    frees++;
}

TEST(RedBlack, RootsComeFromTheAllocator)
{
    // The default allocator is installed by the first root made without one.
    torva_redblack_root *r = torva_redblack_root_init(nullptr, 0, 0, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->root, &r->sentinel);
    EXPECT_EQ(r->duplicates, 1);
    torva_redblack_root_delete(r);

    torva_redblack_set_allocator(fake_alloc, fake_free);
    EXPECT_EQ(torva_redblack_root_init(nullptr, 0, 0, 0), &spare_root);
    EXPECT_EQ(torva_redblack_root_init(nullptr, 0, 0, 0), nullptr); // the allocation fails
    torva_redblack_root_delete(&spare_root);
    torva_redblack_root_delete(nullptr);
    EXPECT_EQ(allocs, 2);
    EXPECT_EQ(frees, 1);
}

} // namespace
