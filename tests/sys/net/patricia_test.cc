// Patricia trees: the listed edge cases, and randomised runs against an ordered set of byte
// strings (exact, ordered, prefix and longest-name look-ups, walks; long keys behind pointers).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sys/net/patricia.h"

namespace {

using namespace torva;

struct rec {
    patnode node;
    uint8_t key[16];
};

std::string key_of(const patnode *n)
{
    const auto *r = reinterpret_cast<const rec *>(n);
    return std::string(reinterpret_cast<const char *>(r->key), (n->length >> 8) + 1u);
}

struct tree {
    patroot root;
    std::vector<std::unique_ptr<rec>> recs;
    explicit tree(uint16_t bytes = 0) { patricia_root_init(&root, 0, bytes, 0); }
    rec *make(const std::string &k)
    {
        recs.push_back(std::make_unique<rec>());
        rec *r = recs.back().get();
        std::memset(r, 0, sizeof(*r));
        std::memcpy(r->key, k.data(), k.size());
        patricia_node_init_length(&r->node, static_cast<uint16_t>(k.size()));
        return r;
    }
    int add(const std::string &k) { return patricia_add(&root, &make(k)->node); }
    std::string walk()
    {
        std::string s;
        for (patnode *n = patricia_find_next(&root, nullptr); n != nullptr;
             n = patricia_find_next(&root, n)) {
            s += key_of(n) + " ";
        }
        return s;
    }
};

std::string B(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes) {
        s += static_cast<char>(b);
    }
    return s;
}

TEST(Patricia, OneNodeTree)
{
    tree t;
    rec *r = t.make("k");
    ASSERT_EQ(patricia_add(&t.root, &r->node), 1);
    EXPECT_EQ(patricia_find_next(&t.root, nullptr), &r->node);
    EXPECT_EQ(patricia_find_next(&t.root, &r->node), nullptr);
    EXPECT_EQ(patricia_find_prev(&t.root, &r->node), nullptr);
    EXPECT_EQ(patricia_delete(&t.root, &r->node), 1);
    EXPECT_EQ(t.root.root, nullptr);
    EXPECT_EQ(patricia_node_in_tree(&r->node), 0);
    EXPECT_EQ(patricia_delete(&t.root, &r->node), 0);
    // A deleted node may be added again.
    EXPECT_EQ(patricia_add(&t.root, &r->node), 1);
    EXPECT_EQ(patricia_node_in_tree(&r->node), 1);
}

TEST(Patricia, EqualAndPrefixKeysAreRefused)
{
    tree t;
    ASSERT_EQ(t.add("abc"), 1);
    EXPECT_EQ(t.add("abc"), 0);
    EXPECT_EQ(t.add("ab"), 0);
    tree u;
    ASSERT_EQ(u.add("ab"), 1);
    EXPECT_EQ(u.add("abc"), 0);
    EXPECT_EQ(u.add("abd"), 0);
    EXPECT_EQ(u.add("b"), 1);
    EXPECT_EQ(patricia_get(&u.root, 3, "abc"), nullptr); // other length
    ASSERT_NE(patricia_get(&u.root, 2, "ab"), nullptr);
}

TEST(Patricia, GetNextOnOneByteKeys)
{
    tree t(1);
    for (int k : {1, 5, 9}) {
        ASSERT_EQ(t.add(B({k})), 1);
    }
    struct {
        int key;
        uint16_t len;
        uint8_t incl;
        int want; // -1: null
    } cases[] = {
        {5, 1, 0, 9}, {5, 1, 1, 5}, {6, 1, 0, 9}, {0, 1, 0, 1}, {10, 1, 0, -1}, {77, 0, 0, 1},
    };
    for (auto &c : cases) {
        uint8_t k = static_cast<uint8_t>(c.key);
        patnode *n = patricia_getnext(&t.root, c.len, &k, c.incl);
        if (c.want < 0) {
            EXPECT_EQ(n, nullptr) << c.key;
        } else {
            ASSERT_NE(n, nullptr) << c.key;
            EXPECT_EQ(key_of(n), B({c.want})) << c.key;
        }
    }
    EXPECT_EQ(key_of(patricia_find_prev(&t.root, nullptr)), B({9}));
    EXPECT_EQ(t.walk(), B({1}) + " " + B({5}) + " " + B({9}) + " ");
}

TEST(Patricia, SubtreeMatchAndNext)
{
    tree t(4);
    for (auto &k : {B({10, 1, 1, 1}), B({10, 1, 2, 1}), B({10, 2, 0, 1})}) {
        ASSERT_EQ(t.add(k), 1);
    }
    uint8_t probe[4] = {10, 1, 0, 0};
    patnode *n = patricia_subtree_match(&t.root, 16, probe);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(key_of(n), B({10, 1, 1, 1}));
    n = patricia_subtree_next(&t.root, n, 16);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(key_of(n), B({10, 1, 2, 1}));
    EXPECT_EQ(patricia_subtree_next(&t.root, n, 16), nullptr);
    EXPECT_EQ(patricia_subtree_match(&t.root, 0, probe), nullptr);
    uint8_t other[4] = {10, 3, 0, 0};
    EXPECT_EQ(patricia_subtree_match(&t.root, 16, other), nullptr);
    // 12 bits: 10.0/12 covers all three.
    n = patricia_subtree_match(&t.root, 12, other);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(key_of(n), B({10, 1, 1, 1}));
}

TEST(Patricia, NameMatch)
{
    for (bool nul : {false, true}) {
        tree t;
        std::string z = nul ? std::string(1, '\0') : "";
        ASSERT_EQ(t.add("abc" + z), 1);
        ASSERT_EQ(t.add("abd" + z), 1);
        patnode *n = patricia_name_match(&t.root, 4, "abcx");
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(key_of(n), "abc" + z);
        EXPECT_EQ(patricia_name_match(&t.root, 2, "ab"), nullptr);
        EXPECT_EQ(key_of(patricia_name_match(&t.root, 4, "abd")), "abd" + z);
        EXPECT_EQ(key_of(patricia_name_match(&t.root, 4, std::string("abd\0", 4).data())),
                  "abd" + z);
        EXPECT_EQ(patricia_name_match(&t.root, 0, "abc"), nullptr);
    }
}

TEST(Patricia, RootAllocatedAndReleased)
{
    patroot *r = patricia_root_init(nullptr, 3, 4, 8);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->key_is_ptr, 1);
    EXPECT_EQ(r->key_bytes, 4);
    EXPECT_EQ(r->key_offset, 8);
    EXPECT_EQ(r->root, nullptr);
    patricia_root_delete(r);
}

// The model's view of the first p bits of a key.
bool same_prefix(const std::string &a, const std::string &b, unsigned p)
{
    if (a.size() * 8 < p || b.size() * 8 < p)
        return false;
    for (unsigned i = 0; i < p; i++) {
        int ba = (static_cast<uint8_t>(a[i / 8]) >> (7 - i % 8)) & 1;
        int bb = (static_cast<uint8_t>(b[i / 8]) >> (7 - i % 8)) & 1;
        if (ba != bb)
            return false;
    }
    return true;
}

bool is_prefix(const std::string &a, const std::string &b)
{
    return a.size() <= b.size() && b.compare(0, a.size(), a) == 0;
}

class PatriciaRandom : public ::testing::TestWithParam<int> {};

TEST_P(PatriciaRandom, AgreesWithTheModel)
{
    std::mt19937 rng(GetParam());
    const bool varlen = GetParam() & 1;
    tree t(4);
    std::set<std::string> m;
    std::map<std::string, rec *> where;
    auto rand_key = [&]() {
        size_t len = varlen ? 1 + rng() % 4 : 4;
        std::string k;
        for (size_t i = 0; i < len; i++) {
            // A small alphabet so that keys share long prefixes.
            static const uint8_t alpha[] = {0x00, 0x01, 0x7f, 0x80, 0xaa, 0xff};
            k += static_cast<char>(alpha[rng() % 6]);
        }
        return k;
    };
    for (int step = 0; step < 4000; step++) {
        std::string k = rand_key();
        switch (rng() % 8) {
        case 0:
        case 1:
        case 2: {
            bool clash = false;
            for (auto &s : m) {
                clash |= is_prefix(s, k) || is_prefix(k, s);
            }
            rec *r = t.make(k);
            ASSERT_EQ(patricia_add(&t.root, &r->node), clash ? 0 : 1) << step;
            if (!clash) {
                m.insert(k);
                where[k] = r;
            }
            break;
        }
        case 3:
            if (!m.empty()) {
                auto it = m.begin();
                std::advance(it, rng() % m.size());
                ASSERT_EQ(patricia_delete(&t.root, &where[*it]->node), 1);
                EXPECT_EQ(patricia_node_in_tree(&where[*it]->node), 0);
                where.erase(*it);
                m.erase(it);
            } else {
                rec *r = t.make(k);
                ASSERT_EQ(patricia_delete(&t.root, &r->node), 0);
            }
            break;
        case 4: {
            patnode *n = patricia_get(&t.root, static_cast<uint16_t>(k.size()), k.data());
            if (m.count(k)) {
                ASSERT_EQ(n, &where[k]->node);
            } else {
                ASSERT_EQ(n, nullptr);
            }
            break;
        }
        case 5: {
            uint8_t incl = rng() & 1;
            auto it = incl ? m.lower_bound(k) : m.upper_bound(k);
            patnode *n = patricia_getnext(&t.root, static_cast<uint16_t>(k.size()), k.data(), incl);
            if (it == m.end()) {
                ASSERT_EQ(n, nullptr) << step;
            } else {
                ASSERT_NE(n, nullptr) << step;
                ASSERT_EQ(key_of(n), *it) << step;
            }
            break;
        }
        case 6: {
            unsigned p = 1 + rng() % 32;
            const std::string *want = nullptr;
            for (auto &s : m) {
                if (same_prefix(s, k, p)) {
                    want = &s;
                    break;
                }
            }
            patnode *n = patricia_subtree_match(&t.root, static_cast<uint16_t>(p), k.data());
            if (k.size() * 8 < p)
                break; // the probe does not reach the prefix
            if (want == nullptr) {
                ASSERT_EQ(n, nullptr)
                    << step << " p " << p << " probe " << testing::PrintToString(k) << " got "
                    << testing::PrintToString(key_of(n));
            } else {
                ASSERT_NE(n, nullptr) << step << " p " << p;
                ASSERT_EQ(key_of(n), *want) << step;
                // And the rest of that subtree in order.
                auto it = m.find(*want);
                for (++it; it != m.end() && !same_prefix(*it, *want, p); ++it) {
                }
                patnode *nx = patricia_subtree_next(&t.root, n, static_cast<uint16_t>(p));
                if (it == m.end()) {
                    ASSERT_EQ(nx, nullptr) << step;
                } else {
                    ASSERT_NE(nx, nullptr) << step;
                    ASSERT_EQ(key_of(nx), *it) << step;
                }
            }
            break;
        }
        case 7: {
            std::string name = k + rand_key();
            const std::string *want = nullptr;
            size_t best = 0;
            for (auto &s : m) {
                // A stored name's trailing NUL is not part of the name.
                std::string e = s.back() == '\0' ? s.substr(0, s.size() - 1) : s;
                if (!e.empty() && is_prefix(e, name) && e.size() > best) {
                    want = &s;
                    best = e.size();
                }
            }
            patnode *n =
                patricia_name_match(&t.root, static_cast<uint16_t>(name.size()), name.data());
            if (!varlen || name.back() == '\0')
                break; // NUL endings are cases of their own
            if (want == nullptr) {
                ASSERT_EQ(n, nullptr) << step;
            } else {
                ASSERT_NE(n, nullptr) << step;
                ASSERT_EQ(key_of(n), *want) << step;
            }
            break;
        }
        }
        if (step % 50 == 0) {
            std::string s;
            for (auto &x : m) {
                s += x + " ";
            }
            ASSERT_EQ(t.walk(), s) << step;
            std::string back;
            for (patnode *n = patricia_find_prev(&t.root, nullptr); n != nullptr;
                 n = patricia_find_prev(&t.root, n)) {
                back = key_of(n) + " " + back;
            }
            ASSERT_EQ(back, s) << step;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, PatriciaRandom, ::testing::Range(1, 9));

// Long keys behind pointers.
struct rec_ext {
    patnode_ext node;
    const uint8_t *keyp;
};

TEST(PatriciaExt, LongKeysBehindPointersAgreeWithTheModel)
{
    std::mt19937 rng(7);
    patroot_ext root;
    ASSERT_EQ(patricia_root_init_ext(&root, 1, 1500, 2), &root);
    std::map<std::string, std::unique_ptr<rec_ext>> m;
    std::vector<std::unique_ptr<std::string>> keep;
    auto rand_key = [&]() {
        std::string k(2 + 1500, 'x');
        for (int i = 0; i < 3; i++) {
            k[2 + 1400 + rng() % 100] = static_cast<char>(rng() % 4);
        }
        return k;
    };
    for (int step = 0; step < 1500; step++) {
        std::string k = rand_key();
        switch (rng() % 4) {
        case 0:
        case 1: {
            keep.push_back(std::make_unique<std::string>(k));
            auto r = std::make_unique<rec_ext>();
            std::memset(&r->node, 0, sizeof(r->node));
            patricia_node_init_length_ext(&r->node, 0);
            r->keyp = reinterpret_cast<const uint8_t *>(keep.back()->data());
            int want = m.count(k) ? 0 : 1;
            ASSERT_EQ(patricia_add_ext(&root, &r->node), want);
            if (want)
                m[k] = std::move(r);
            break;
        }
        case 2:
            if (!m.empty()) {
                auto it = m.begin();
                std::advance(it, rng() % m.size());
                ASSERT_EQ(patricia_delete_ext(&root, &it->second->node), 1);
                m.erase(it);
            }
            break;
        case 3: {
            auto it = m.upper_bound(k);
            patnode_ext *n = patricia_getnext_ext(&root, 1500, k.data() + 2, 0);
            if (it == m.end()) {
                ASSERT_EQ(n, nullptr);
            } else {
                ASSERT_EQ(n, &it->second->node);
            }
            patnode_ext *g = patricia_get_ext(&root, 0, k.data() + 2);
            ASSERT_EQ(g, m.count(k) ? &m[k]->node : nullptr);
            break;
        }
        }
    }
    while (!m.empty()) {
        ASSERT_EQ(patricia_delete_ext(&root, &m.begin()->second->node), 1);
        m.erase(m.begin());
    }
    EXPECT_EQ(root.root, nullptr);
}

TEST(PatriciaExtDeathTest, MisuseIsAnAssertion)
{
    patroot_ext root;
    patricia_root_init_ext(&root, 0, 4, 0);
    patnode_ext n{};
    EXPECT_DEATH(patricia_node_init_length_ext(&n, 4000), "key_bytes <= PAT_MAXKEY_EXT");
    EXPECT_DEATH(patricia_delete_ext(&root, &n), "node->left && node->right");
    EXPECT_DEATH(patricia_getnext_ext(&root, 0, "abcd", 0), "klen");
}

} // namespace
