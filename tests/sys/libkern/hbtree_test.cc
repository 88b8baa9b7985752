// Height-balanced trees: exact shapes after insertions and deletions that rotate ahead of time,
// the listed look-ups, every deletion and insertion on random balanced shapes, and a long random
// sequence checked after every change against an ordered set (validation, threads, order).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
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

char sign_char(const hbtree *n)
{
    switch (hbt_sign(n)) {
    case HBT_EQUAL:
        return '=';
    case HBT_PLUS:
        return '+';
    case HBT_MINUS:
        return '-';
    }
    return '?';
}

// The shape of a tree: its keys in pre-order, each followed by its sign, e.g. "5- 3= 1= 4= 8=".
void preorder(const hbtree *n, std::string &out)
{
    if (n == nullptr)
        return;
    if (!out.empty())
        out += ' ';
    out += std::to_string(rec(n)->key);
    out += sign_char(n);
    preorder(hbt_descendent(n, HBT_MINUS), out);
    preorder(hbt_descendent(n, HBT_PLUS), out);
}

std::string shape(const hbtree *root)
{
    std::string s;
    preorder(root, s);
    return s;
}

using spec = std::vector<std::pair<int, char>>;

spec parse(const std::string &text)
{
    spec out;
    std::istringstream in(text);
    std::string tok;
    while (in >> tok) {
        out.emplace_back(std::stoi(tok.substr(0, tok.size() - 1)), tok.back());
    }
    return out;
}

struct tree {
    hbtree *root = nullptr;
    std::vector<std::unique_ptr<item>> items;
    std::map<int, item *> live;

    item *make(int k)
    {
        items.push_back(std::make_unique<item>(item{k, {0, 0}}));
        return items.back().get();
    }
    int insert(int k)
    {
        item *i = make(k);
        int r = hbt_insert(&root, &i->node, cmp);
        if (r == 1)
            live[k] = i;
        return r;
    }
    void erase(int k)
    {
        item *i = live.at(k);
        hbt_delete(&root, &i->node, cmp);
        EXPECT_EQ(i->node.minus, 0u);
        EXPECT_EQ(i->node.plus, 0u);
        live.erase(k);
    }
    int key(const hbtree *n) { return n != nullptr ? rec(n)->key : -1; }
    hbtree *probe(int k) { return &make(k)->node; }

    // Lays the nodes out as the pre-order says, signs included, and threads them; no balancing.
    void build(const spec &s)
    {
        for (auto [k, sc] : s) {
            item *i = make(k);
            live[k] = i;
            i->node.minus = sc == '+' ? HBT_PLUS : sc == '-' ? HBT_MINUS : HBT_EQUAL;
            if (root == nullptr) {
                root = &i->node;
            } else {
                descend(root, i);
            }
        }
        hbtree *prev = nullptr;
        for (auto &[k, i] : live) {
            if (prev != nullptr && prev->plus == 0)
                prev->plus = reinterpret_cast<uintptr_t>(&i->node) | 1;
            prev = &i->node;
        }
        ASSERT_EQ(shape(root), shape_of(s)) << "not a search tree in pre-order";
    }
    void build(const std::string &text) { build(parse(text)); }

    static std::string shape_of(const spec &s)
    {
        std::string out;
        for (auto [k, sc] : s) {
            if (!out.empty())
                out += ' ';
            out += std::to_string(k);
            out += sc;
        }
        return out;
    }

private:
    void descend(hbtree *p, item *i)
    {
        for (;;) {
            if (i->key < rec(p)->key) {
                if ((p->minus & ~uintptr_t{3}) == 0) {
                    p->minus |= reinterpret_cast<uintptr_t>(&i->node);
                    return;
                }
                p = hbt_descendent(p, HBT_MINUS);
            } else {
                if (p->plus == 0) {
                    p->plus = reinterpret_cast<uintptr_t>(&i->node);
                    return;
                }
                p = reinterpret_cast<hbtree *>(p->plus);
            }
        }
    }
};

// Validation, ascending iteration over exactly the live keys, and a thread on every node without
// a right child to the next node (0 for the last).
void check(const tree &t)
{
    if (t.root != nullptr)
        hbt_validate(t.root);
    std::vector<hbtree *> order;
    for (hbtree *n = hbt_iterate_next(t.root, nullptr); n; n = hbt_iterate_next(t.root, n)) {
        order.push_back(n);
    }
    ASSERT_EQ(order.size(), t.live.size());
    auto it = t.live.begin();
    for (size_t i = 0; i < order.size(); i++, ++it) {
        ASSERT_EQ(order[i], &it->second->node);
        if (hbt_descendent(order[i], HBT_PLUS) == nullptr) {
            uintptr_t want =
                i + 1 < order.size() ? reinterpret_cast<uintptr_t>(order[i + 1]) | 1 : 0;
            ASSERT_EQ(order[i]->plus, want) << "thread of " << it->first;
        }
    }
}

TEST(Hbtree, InsertionSequences)
{
    struct {
        std::vector<int> keys;
        const char *shape;
    } cases[] = {
        {{5, 3, 8, 1, 4}, "5- 3= 1= 4= 8="},
        // The third key meets a leaning root whose child is balanced: turned before attaching.
        {{1, 2, 3}, "2= 1= 3="},
        // The third key goes between the root and its leaf child and becomes the root.
        {{1, 3, 2}, "2= 1= 3="},
        {{3, 1, 2}, "2= 1= 3="},
        // The last key turns the root (leaning left, its left child balanced) on the way down,
        // and again at 3, although 2 below would have taken the growth.
        {{4, 7, 8, 9, 3, 5, 6, 2, 1}, "4+ 2= 1= 3= 7= 5+ 6= 8+ 9="},
    };
    for (auto &c : cases) {
        tree t;
        for (int k : c.keys) {
            ASSERT_EQ(t.insert(k), 1);
            check(t);
        }
        EXPECT_EQ(shape(t.root), c.shape);
    }
}

TEST(Hbtree, InsertionRotatesAhead)
{
    // Root 50 leans left, its left child 20 is balanced, 20's right child 35 is balanced.
    const char *deep = "50- 20= 10- 5- 3= 15= 35= 30- 25= 40+ 45= 60+ 55= 65+ 70=";
    // Root 50 leans left, 30 balanced, 30's right child 40 leans right.
    const char *mid = "50- 30= 20- 10= 40+ 45= 60+ 70=";
    struct {
        const char *before;
        int key;
        int result;
        const char *after;
    } cases[] = {
        // 35 is brought up over 20 and 50 first; 33 then lands below 30, which takes the growth.
        {deep, 33, 1, "35= 20- 10- 5- 3= 15= 30= 25= 33= 50+ 40+ 45= 60+ 55= 65+ 70="},
        {deep, 38, 1, "35= 20- 10- 5- 3= 15= 30- 25= 50+ 40= 38= 45= 60+ 55= 65+ 70="},
        // A duplicate found after the rotation is refused; the rotation stays.
        {deep, 35, 0, "35= 20- 10- 5- 3= 15= 30- 25= 50+ 40+ 45= 60+ 55= 65+ 70="},
        // Going left twice from a left-leaning node over a balanced child: one step turned ahead.
        {"50- 20= 10- 5= 30+ 35= 60+ 65=", 15, 1, "20+ 10= 5= 15= 50= 30+ 35= 60+ 65="},
        {"50- 20= 10- 5= 30+ 35= 60+ 65=", 10, 0, "20+ 10- 5= 50= 30+ 35= 60+ 65="},
        // Equal to the balanced child itself: refused before anything turns.
        {"50- 20= 10- 5= 30+ 35= 60+ 65=", 20, 0, "50- 20= 10- 5= 30+ 35= 60+ 65="},
        // Below a leaning grandchild nothing turns; it absorbs the growth.
        {mid, 35, 1, "50- 30= 20- 10= 40= 35= 45= 60+ 70="},
        // The new node goes between 40 and its leaf 45 and takes 40's place; nothing above changes.
        {mid, 42, 1, "50- 30= 20- 10= 42= 40= 45= 60+ 70="},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.before << " + " << c.key);
        tree t;
        t.build(c.before);
        check(t);
        EXPECT_EQ(t.insert(c.key), c.result);
        check(t);
        EXPECT_EQ(shape(t.root), c.after);
    }
}

TEST(Hbtree, DeletionRotatesAhead)
{
    struct {
        const char *before;
        int key;
        const char *after;
    } cases[] = {
        // Entering 20's shorter side for its leaf 30: a single turn, or a double one when the
        // other child leans inward.
        {"20- 10= 5= 15= 30=", 30, "10+ 5= 20- 15="},
        {"20- 10+ 15= 30=", 30, "15= 10= 20="},
        // The shorter side's child is balanced and keeps its height: nothing turns.
        {"20- 10- 5= 3= 7= 15= 30= 25= 35=", 35, "20- 10- 5= 3= 7= 15= 30- 25="},
        // The other child leans inward and its inner child leans outward: that pair is turned
        // first, then the root singly.
        {"5- 2+ 1= 4- 3= 6+ 7=", 7, "3= 2- 1= 5= 4= 6="},
        {"3+ 1+ 2= 6- 4+ 5= 7=", 1, "5= 3= 2= 4= 6+ 7="},
        // A zig-zag of three (4, 7, 5): a double turn at 7, a single at 4, then the root.
        {"9- 4+ 2= 1= 3= 7- 5+ 6= 8= 11+ 10= 12+ 13=", 13,
         "6= 4- 2= 1= 3= 5= 9= 7+ 8= 11= 10= 12="},
        // Replaced by the successor; on the way to it 40 is left by its shorter side and turned
        // although its child 30 is balanced.
        {"20+ 10- 5- 3= 15= 40+ 30= 25= 35= 50+ 45= 55+ 60=", 20,
         "25+ 10- 5- 3= 15= 50- 40- 30+ 35= 45= 55+ 60="},
        {"20+ 10- 5= 40+ 30= 50+ 60=", 20, "30= 10- 5= 50= 40= 60="},
        // Replaced by the predecessor: its child moves up, or its parent's thread leads to it.
        {"20- 10- 5= 30=", 20, "10= 5= 30="},
        {"20= 10+ 15= 30+ 35=", 20, "15+ 10= 30+ 35="},
        {"2+ 3=", 2, "3="},
        {"2- 1=", 2, "1="},
        {"2- 1=", 1, "2="},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.before << " - " << c.key);
        tree t;
        t.build(c.before);
        check(t);
        t.erase(c.key);
        check(t);
        EXPECT_EQ(shape(t.root), c.after);
    }
}

// A random height-balanced shape of the given height, keys 2, 4, 6, ... in order.
void random_shape(std::mt19937 &rng, int h, int &next, spec &out)
{
    if (h == 0)
        return;
    char s = h == 1 ? '=' : "=+-"[rng() % 3];
    size_t at = out.size();
    out.emplace_back(0, s);
    random_shape(rng, s == '+' ? h - 2 : h - 1, next, out);
    out[at].first = next;
    next += 2;
    random_shape(rng, s == '-' ? h - 2 : h - 1, next, out);
}

// Every deletion and every insertion (new keys between and beside the old ones, and duplicates)
// on random balanced shapes up to seven levels high.
TEST(Hbtree, EveryChangeOnRandomShapes)
{
    std::mt19937 rng(11);
    for (int h = 1; h <= 7; h++) {
        for (int n = 0; n < 60; n++) {
            spec s;
            int next = 2;
            random_shape(rng, h, next, s);
            for (int k = 1; k < next; k++) {
                tree t;
                t.build(s);
                if (k % 2 == 0) {
                    t.erase(k);
                } else {
                    ASSERT_EQ(t.insert(k), 1);
                    ASSERT_EQ(t.insert(k), 0);
                    if (k + 1 < next)
                        ASSERT_EQ(t.insert(k + 1), 0);
                }
                check(t);
                if (testing::Test::HasFatalFailure() || testing::Test::HasNonfatalFailure()) {
                    FAIL() << tree::shape_of(s) << (k % 2 == 0 ? " - " : " + ") << k;
                }
            }
        }
    }
}

TEST(Hbtree, DuplicatesAreRefused)
{
    tree t;
    for (int k : {5, 3, 8, 1, 4}) {
        ASSERT_EQ(t.insert(k), 1);
    }
    // A duplicate of the root, of a node reached after turning 5 ahead of time (the turn
    // stays), and of a leaf.
    struct {
        int key;
        const char *shape;
    } steps[] = {{5, "5- 3= 1= 4= 8="}, {4, "4= 3- 1= 5+ 8="}, {1, "4= 3- 1= 5+ 8="}};
    for (auto &s : steps) {
        EXPECT_EQ(t.insert(s.key), 0);
        EXPECT_EQ(hbt_validate(t.root), 3);
        check(t);
        EXPECT_EQ(shape(t.root), s.shape);
    }
}

TEST(Hbtree, OnlyNodeDeleted)
{
    tree t;
    ASSERT_EQ(t.insert(1), 1);
    t.erase(1);
    EXPECT_EQ(t.root, nullptr);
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
    hbtree *empty = nullptr;
    EXPECT_DEATH(hbt_delete(&empty, t.probe(2), cmp), "Assertion desc");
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

class HbtreeRandom : public ::testing::TestWithParam<int> {};

TEST_P(HbtreeRandom, AgreesWithTheModel)
{
    std::mt19937 rng(GetParam());
    tree t;
    std::set<int> m;
    const int range = 64 << (GetParam() % 4);
    for (int step = 0; step < 5000; step++) {
        int k = static_cast<int>(rng() % range);
        if (rng() % 5 < 3) {
            int want = m.count(k) ? 0 : 1;
            ASSERT_EQ(t.insert(k), want);
            m.insert(k);
        } else if (m.count(k)) {
            t.erase(k);
            m.erase(k);
        }
        check(t);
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
                auto at = t.live.find(i->key);
                if (at != t.live.end() && at->second == i.get())
                    keep.push_back(std::move(i));
            }
            t.items = std::move(keep);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, HbtreeRandom, ::testing::Range(1, 9));

} // namespace
