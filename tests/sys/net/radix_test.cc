// Radix trees: the listed route-table cases, and randomised runs against an ordered map of
// prefixes and their instances (exact, longest-prefix and ordered queries, walks, parents and
// subtrees).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "sys/net/radix.h"

#include "sys/net/test_errno.h"

namespace {

using namespace torva;

struct rec {
    radix_node n;
    uint8_t key[4];
};

struct tree {
    radix_root root;
    std::vector<std::unique_ptr<rec>> recs;
    tree() { radix_init_root(&root, 0, 0); }
    rec *make(uint32_t key, uint16_t len, uint16_t inst)
    {
        recs.push_back(std::make_unique<rec>());
        rec *r = recs.back().get();
        radix_node_init(&r->n, len, inst);
        r->key[0] = static_cast<uint8_t>(key >> 24);
        r->key[1] = static_cast<uint8_t>(key >> 16);
        r->key[2] = static_cast<uint8_t>(key >> 8);
        r->key[3] = static_cast<uint8_t>(key);
        return r;
    }
    int add(uint32_t key, uint16_t len, uint16_t inst = 0)
    {
        return radix_add(&root, &make(key, len, inst)->n);
    }
};

uint32_t ip(int a, int b, int c, int d)
{
    return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 |
           static_cast<uint32_t>(c) << 8 | static_cast<uint32_t>(d);
}

const uint8_t *K(uint32_t v)
{
    static uint8_t ring[8][4];
    static unsigned n;
    uint8_t *k = ring[n++ & 7];
    k[0] = static_cast<uint8_t>(v >> 24);
    k[1] = static_cast<uint8_t>(v >> 16);
    k[2] = static_cast<uint8_t>(v >> 8);
    k[3] = static_cast<uint8_t>(v);
    return k;
}

uint16_t len_of(const radix_node *n)
{
    return n == nullptr ? 0xffff : n->rn_len;
}

TEST(Radix, RouteTable)
{
    tree t;
    ASSERT_EQ(t.add(ip(10, 0, 0, 0), 8), 0);
    ASSERT_EQ(t.add(ip(10, 1, 0, 0), 16), 0);
    ASSERT_EQ(t.add(ip(10, 1, 2, 0), 24), 0);
    EXPECT_EQ(len_of(radix_lookup(&t.root, K(ip(10, 1, 2, 3)))), 24);
    EXPECT_EQ(len_of(radix_lookup(&t.root, K(ip(10, 1, 9, 9)))), 16);
    EXPECT_EQ(len_of(radix_lookup(&t.root, K(ip(10, 9, 9, 9)))), 8);
    EXPECT_EQ(radix_lookup(&t.root, K(ip(11, 0, 0, 0))), nullptr);
    EXPECT_EQ(len_of(radix_match(&t.root, 16, K(ip(10, 1, 2, 3)))), 16);
    // Walks.
    std::vector<uint16_t> fw, bw;
    for (radix_node *n = radix_find_next(&t.root, nullptr); n; n = radix_find_next(&t.root, n)) {
        fw.push_back(n->rn_len);
    }
    for (radix_node *n = radix_find_prev(&t.root, nullptr); n; n = radix_find_prev(&t.root, n)) {
        bw.push_back(n->rn_len);
    }
    EXPECT_EQ(fw, (std::vector<uint16_t>{8, 16, 24}));
    EXPECT_EQ(bw, (std::vector<uint16_t>{24, 16, 8}));
    EXPECT_EQ(len_of(radix_getnext(&t.root, 16, K(ip(10, 1, 0, 0)))), 24);
    EXPECT_EQ(radix_getnext(&t.root, 24, K(ip(10, 1, 2, 0))), nullptr);
    EXPECT_EQ(len_of(radix_subtree_match(&t.root, 8, K(ip(10, 0, 0, 0)))), 16);
    // Deleting the /16 keeps the others.
    radix_node *m16 = radix_get(&t.root, 16, K(ip(10, 1, 0, 0)));
    ASSERT_NE(m16, nullptr);
    radix_delete(&t.root, m16);
    EXPECT_EQ(len_of(radix_lookup(&t.root, K(ip(10, 1, 2, 3)))), 24);
    EXPECT_EQ(len_of(radix_lookup(&t.root, K(ip(10, 1, 9, 9)))), 8);
    EXPECT_EQ(len_of(radix_find_parent(&t.root, radix_get(&t.root, 24, K(ip(10, 1, 2, 0))))), 8);
    radix_delete(&t.root, radix_get(&t.root, 24, K(ip(10, 1, 2, 0))));
    radix_delete(&t.root, radix_get(&t.root, 8, K(ip(10, 0, 0, 0))));
    EXPECT_EQ(t.root.rr_top, nullptr);
    EXPECT_EQ(t.root.rr_leaves, 0u);
    EXPECT_EQ(t.root.rr_inner, 0u);
}

TEST(Radix, DefaultRouteMatchesEverything)
{
    tree t;
    ASSERT_EQ(t.add(0, 0), 0);
    ASSERT_EQ(t.add(ip(192, 168, 0, 0), 16), 0);
    EXPECT_EQ(len_of(radix_lookup(&t.root, K(ip(1, 2, 3, 4)))), 0);
    EXPECT_EQ(len_of(radix_lookup(&t.root, K(ip(192, 168, 3, 4)))), 16);
}

TEST(Radix, Instances)
{
    tree t;
    for (uint16_t inst : {3, 1, 2}) {
        ASSERT_EQ(t.add(ip(10, 1, 0, 0), 16, inst), 0);
    }
    EXPECT_EQ(t.add(ip(10, 1, 0, 0), 16, 2), kerr::EXIST);
    radix_node *h = radix_get(&t.root, 16, K(ip(10, 1, 0, 0)));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->rn_inst, 1);
    EXPECT_EQ(h->rn_next->rn_inst, 2);
    EXPECT_EQ(h->rn_next->rn_next->rn_inst, 3);
    EXPECT_EQ(t.root.rr_leaves, 3u);
    radix_delete(&t.root, h);
    h = radix_get(&t.root, 16, K(ip(10, 1, 0, 0)));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->rn_inst, 2);
    EXPECT_EQ(radix_get_instance(&t.root, 16, K(ip(10, 1, 0, 0)), 3)->rn_inst, 3);
    EXPECT_EQ(radix_get_instance(&t.root, 16, K(ip(10, 1, 0, 0)), 1), nullptr);
}

TEST(Radix, SparesAndRoots)
{
    radix_root *r = radix_init_root(nullptr, 1, 4);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->rr_key_is_ptr, 1);
    EXPECT_EQ(r->rr_key_offset, 4);
    ASSERT_EQ(radix_mem_alloc(r, M_WAITOK), 0);
    EXPECT_NE(r->rr_spare_plain, nullptr);
    EXPECT_NE(r->rr_spare_attach, nullptr);
    radix_delete_root(r);

    tree t;
    ASSERT_EQ(t.add(ip(1, 0, 0, 0), 8), 0);
    EXPECT_DEATH(radix_delete_root(&t.root), "radix_delete_root not free");
}

// The model: prefixes (length, masked key) and their instances.
using pfx = std::pair<uint16_t, uint32_t>;

uint32_t mask(uint32_t k, unsigned len)
{
    return len == 0 ? 0 : k & ~((uint64_t{1} << (32 - len)) - 1);
}

// Walk order: a prefix before its extensions, then by the first differing bit.
bool before(const pfx &a, const pfx &b)
{
    unsigned m = a.first < b.first ? a.first : b.first;
    uint32_t x = mask(a.second, m), y = mask(b.second, m);
    if (x != y)
        return x < y;
    return a.first < b.first;
}

struct order {
    bool operator()(const pfx &a, const pfx &b) const { return before(a, b); }
};

bool covers(const pfx &p, uint32_t key, unsigned len)
{
    return p.first <= len && mask(key, p.first) == p.second;
}

class RadixRandom : public ::testing::TestWithParam<int> {};

TEST_P(RadixRandom, AgreesWithTheModel)
{
    std::mt19937 rng(GetParam());
    tree t;
    std::map<pfx, std::map<uint16_t, rec *>, order> m;
    const unsigned maxlen = 12 + GetParam() % 3 * 6;
    auto rand_key = [&]() {
        // Few distinct high bits so that prefixes nest and share.
        return static_cast<uint32_t>(rng() & 0xf0f00000) |
               static_cast<uint32_t>(rng() & 0x000fffff);
    };
    auto head = [&](const pfx &p) { return m.at(p).begin()->second; };
    auto expect = [&](radix_node *got, const pfx *want, int step, const char *what) {
        if (want == nullptr) {
            ASSERT_EQ(got, nullptr) << what << " step " << step;
        } else {
            ASSERT_NE(got, nullptr) << what << " step " << step;
            ASSERT_EQ(&head(*want)->n, got) << what << " step " << step;
        }
    };
    for (int step = 0; step < 3000; step++) {
        uint32_t key = rand_key();
        auto len = static_cast<uint16_t>(rng() % (maxlen + 1));
        pfx p{len, mask(key, len)};
        switch (rng() % 10) {
        case 0:
        case 1:
        case 2: {
            auto inst = static_cast<uint16_t>(rng() % 3);
            int want = m.count(p) && m[p].count(inst) ? kerr::EXIST : 0;
            rec *r = t.make(key, len, inst);
            ASSERT_EQ(radix_add(&t.root, &r->n), want) << step;
            if (want == 0)
                m[p][inst] = r;
            break;
        }
        case 3:
            if (!m.empty()) {
                auto it = m.begin();
                std::advance(it, rng() % m.size());
                auto jt = it->second.begin();
                std::advance(jt, rng() % it->second.size());
                radix_delete(&t.root, &jt->second->n);
                it->second.erase(jt);
                if (it->second.empty())
                    m.erase(it);
            }
            break;
        case 4: {
            const pfx *want = m.count(p) ? &m.find(p)->first : nullptr;
            expect(radix_get(&t.root, len, K(key)), want, step, "get");
            auto inst = static_cast<uint16_t>(rng() % 3);
            radix_node *gi = radix_get_instance(&t.root, len, K(key), inst);
            rec *wi = m.count(p) && m[p].count(inst) ? m[p][inst] : nullptr;
            ASSERT_EQ(gi, wi ? &wi->n : nullptr) << step;
            break;
        }
        case 5: {
            const pfx *best = nullptr, *bestlen = nullptr;
            for (auto &[q, v] : m) {
                if (covers(q, key, 32) && (best == nullptr || q.first > best->first))
                    best = &q;
                if (covers(q, key, len) && (bestlen == nullptr || q.first > bestlen->first)) {
                    bestlen = &q;
                }
            }
            expect(radix_lookup(&t.root, K(key)), best, step, "lookup");
            expect(radix_match(&t.root, len, K(key)), bestlen, step, "match");
            // With an instance: the longest matching prefix that has it.
            auto inst = static_cast<uint16_t>(rng() % 3);
            rec *wi = nullptr;
            unsigned wl = 0;
            for (auto &[q, v] : m) {
                if (covers(q, key, len) && v.count(inst) && (wi == nullptr || q.first >= wl)) {
                    wi = v.at(inst);
                    wl = q.first;
                }
            }
            ASSERT_EQ(radix_match_instance(&t.root, len, K(key), inst), wi ? &wi->n : nullptr)
                << step;
            break;
        }
        case 6: {
            auto it = m.upper_bound(p);
            expect(radix_getnext(&t.root, len, K(key)), it == m.end() ? nullptr : &it->first, step,
                   "getnext");
            const pfx *sub = nullptr;
            if (it != m.end() && it->first.first > len && mask(it->first.second, len) == p.second) {
                sub = &it->first;
            }
            expect(radix_subtree_match(&t.root, len, K(key)), sub, step, "subtree_match");
            break;
        }
        case 7:
            if (!m.empty()) {
                // Parents and subtrees of a stored prefix.
                auto it = m.begin();
                std::advance(it, rng() % m.size());
                rec *h = it->second.begin()->second;
                const pfx *par = nullptr;
                for (auto &[q, v] : m) {
                    if (q.first < it->first.first && covers(q, it->first.second, it->first.first) &&
                        (par == nullptr || q.first > par->first)) {
                        par = &q;
                    }
                }
                expect(radix_find_parent(&t.root, &h->n), par, step, "find_parent");
                if (it->second.size() > 1) {
                    ASSERT_EQ(radix_find_parent(&t.root, &std::next(it->second.begin())->second->n),
                              &h->n);
                }
                auto n = std::next(it);
                unsigned sl = rng() % (it->first.first + 1u);
                const pfx *sn = nullptr;
                if (n != m.end() && n->first.first >= sl &&
                    mask(n->first.second, sl) == mask(it->first.second, sl)) {
                    sn = &n->first;
                }
                expect(radix_subtree_next(&t.root, &h->n, static_cast<uint16_t>(sl)), sn, step,
                       "subtree_next");
                auto pr = n;
                while (pr != m.end() && pr->first.first > it->first.first &&
                       mask(pr->first.second, it->first.first) == it->first.second) {
                    ++pr;
                }
                const pfx *sp = nullptr;
                if (pr != m.end() && pr->first.first >= sl &&
                    mask(pr->first.second, sl) == mask(it->first.second, sl)) {
                    sp = &pr->first;
                }
                expect(radix_subtree_prune(&t.root, &h->n, static_cast<uint16_t>(sl)), sp, step,
                       "subtree_prune");
            }
            break;
        default:
            break;
        }
        if (step % 25 == 0) {
            // Whole walks, both ways, with instances.
            std::vector<radix_node *> want, got, back;
            for (auto &[q, v] : m) {
                for (auto &[i, r] : v) {
                    want.push_back(&r->n);
                }
            }
            for (radix_node *n = radix_find_next_instance(&t.root, nullptr); n;
                 n = radix_find_next_instance(&t.root, n)) {
                got.push_back(n);
                ASSERT_LE(got.size(), want.size());
            }
            ASSERT_EQ(got, want) << step;
            for (radix_node *n = radix_find_prev_instance(&t.root, nullptr); n;
                 n = radix_find_prev_instance(&t.root, n)) {
                back.insert(back.begin(), n);
                ASSERT_LE(back.size(), want.size());
            }
            ASSERT_EQ(back, want) << step;
            ASSERT_EQ(t.root.rr_leaves, want.size());
        }
    }
    while (!m.empty()) {
        radix_delete(&t.root, &m.begin()->second.begin()->second->n);
        m.begin()->second.erase(m.begin()->second.begin());
        if (m.begin()->second.empty())
            m.erase(m.begin());
    }
    EXPECT_EQ(t.root.rr_top, nullptr);
    EXPECT_EQ(t.root.rr_inner, 0u);
    EXPECT_EQ(t.root.rr_attaching, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RadixRandom, ::testing::Range(1, 10));

} // namespace
