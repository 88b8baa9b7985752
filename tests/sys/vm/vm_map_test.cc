// Address maps against a reference model: random sequences of insertions, removals, attribute
// changes, wirings, look-ups, stacks and synchronisations, with the entry ring, the splay tree and
// its free-space summaries checked after every step; and tables of the edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "sys/kern/subr_param.h"
#include "sys/mips/octeon/octeon_machdep.h"
#include "sys/sys/proc.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/uma.h"
#include "sys/vm/vmspace.h"
#include "tests/sys/vm/vm_test_util.h"

namespace {

using namespace torva;

constexpr uint32_t PG = PAGE_SIZE;
constexpr uint32_t MAP_MIN = 0x10000000;
constexpr uint32_t MAP_PAGES = 384;
constexpr uint32_t MAP_MAX = MAP_MIN + MAP_PAGES * PG;

// The attributes of one mapped page, as the entry holding it carries them.
constexpr uint32_t MODEL_FLAGS = ENT_USER_WIRED | ENT_BEHAV_MASK | ENT_NOSYNC | ENT_NOCORE |
                                 ENT_CORE | ENT_GROWS_DOWN | ENT_GROWS_UP;
struct page_attr {
    uint8_t prot;
    uint8_t max;
    uint8_t inh;
    int32_t wired;
    uint32_t flags; // MODEL_FLAGS bits
    bool operator==(const page_attr &) const = default;
};
using model = std::map<uint32_t, page_attr>; // page address -> attributes

// The map zones, and the running CPU's process lock (stack calls read its limits under it).
void ensure_startup()
{
    if (mapzone == nullptr) {
        vm_map_startup();
    }
    proc *p = curthread->td_proc;
    if (p->p_mtx.lock_object.lo_name == nullptr) {
        mtx_init(&p->p_mtx, "process lock", nullptr, MTX_DEF);
    }
}

// A user map over its own physical map.
struct user_map {
    vmspace *vs;
    vm_map *map;
    explicit user_map(uint32_t min = MAP_MIN, uint32_t max = MAP_MAX)
    {
        ensure_startup();
        vs = vmspace_alloc(min, max);
        map = vm_map_create(vmspace_pmap(vs), min, max);
    }
    ~user_map()
    {
        // Drop system wirings, so removal does not wait for them.
        vm_map_lock(map);
        for (vm_map_entry *e = map->header.next; e != &map->header; e = e->next) {
            e->wired_count = (e->entry_flags & ENT_USER_WIRED) != 0 ? 1 : 0;
        }
        vm_map_unlock(map);
        vm_map_remove(map, vm_map_min(map), vm_map_max(map));
        uma_zfree(mapzone, map);
        vmspace_free(vs);
    }
};

// ---- structural checks ---------------------------------------------------------------------------

uint32_t check_tree(const vm_map *map, const vm_map_entry *n, uint32_t lo, uint32_t hi,
                    std::vector<const vm_map_entry *> *inorder, std::string *err)
{
    if (n == nullptr) {
        return 0;
    }
    if (n->start < lo || n->end > hi) {
        *err += "tree order broken at " + std::to_string(n->start) + "\n";
    }
    uint32_t l = check_tree(map, n->left, lo, n->start, inorder, err);
    inorder->push_back(n);
    uint32_t r = check_tree(map, n->right, n->end, hi, inorder, err);
    uint32_t limit = n->next == &map->header ? map->header.end : n->next->start;
    if (n->free_after != limit - n->end) {
        *err += "free_after wrong at " + std::to_string(n->start) + "\n";
    }
    uint32_t m = std::max({n->free_after, l, r});
    if (n->max_free != m) {
        *err += "max_free wrong at " + std::to_string(n->start) + "\n";
    }
    return m;
}

// Checks the ring, the tree and the counters; returns what is wrong.
std::string check_map(const vm_map *map)
{
    std::string err;
    std::vector<const vm_map_entry *> ring;
    uint32_t size = 0;
    uint32_t reserved = 0;
    uint32_t last_end = map->header.start;
    for (const vm_map_entry *e = map->header.next; e != &map->header; e = e->next) {
        if (e->next->prev != e) {
            err += "ring link broken\n";
        }
        if (e->start % PG != 0 || e->end % PG != 0 || e->start >= e->end || e->start < last_end ||
            e->end > map->header.end) {
            err += "bad range at " + std::to_string(e->start) + "\n";
        }
        if ((e->entry_flags & ENT_IN_TRANSITION) != 0) {
            err += "left in transition\n";
        }
        last_end = e->end;
        size += e->end - e->start;
        if ((e->entry_flags & ENT_RESERVED) != 0) {
            reserved += e->end - e->start;
        }
        ring.push_back(e);
    }
    std::vector<const vm_map_entry *> inorder;
    check_tree(map, map->root, 0, UINT32_MAX, &inorder, &err);
    if (inorder != ring) {
        err += "tree and ring differ\n";
    }
    if (static_cast<size_t>(map->nentries) != ring.size() || map->size != size ||
        map->reserved_size != reserved) {
        err += "counters wrong\n";
    }
    return err;
}

// The map's pages with their attributes.
model read_map(const vm_map *map)
{
    model m;
    for (const vm_map_entry *e = map->header.next; e != &map->header; e = e->next) {
        for (uint32_t va = e->start; va < e->end; va += PG) {
            m[va] = {e->protection, e->max_protection, e->inheritance, e->wired_count,
                     e->entry_flags & MODEL_FLAGS};
        }
    }
    return m;
}

// ---- the reference model's operations ------------------------------------------------------------

// The range as the map operations clamp it into the bounds.
std::pair<uint32_t, uint32_t> clamp(uint32_t s, uint32_t e)
{
    s = std::max(s, MAP_MIN);
    e = std::min(e, MAP_MAX);
    return {std::min(s, e), e};
}

bool all_free(const model &m, uint32_t s, uint32_t e)
{
    auto it = m.lower_bound(s);
    return it == m.end() || it->first >= e;
}

int model_insert(model &m, uint32_t s, uint32_t e, uint8_t prot, uint8_t max)
{
    if (s < MAP_MIN || e > MAP_MAX || s >= e) {
        return VMR_BAD_ADDRESS;
    }
    if (!all_free(m, s, e)) {
        return VMR_NO_SPACE;
    }
    for (uint32_t va = s; va < e; va += PG) {
        m[va] = {prot, max, INH_COPY, 0, 0};
    }
    return VMR_OK;
}

// The lowest start at or above s of len free bytes, or 0.
uint32_t model_findspace(const model &m, uint32_t s, uint32_t len)
{
    s = std::max(s, MAP_MIN);
    for (uint64_t a = s; a + len <= MAP_MAX;) {
        auto it = m.lower_bound(static_cast<uint32_t>(a));
        if (it == m.end() || it->first >= a + len) {
            return static_cast<uint32_t>(a);
        }
        a = it->first + PG;
    }
    return 0;
}

// Walks the pages of [s, e): a hole (unless allowed) or a page that check refuses stops the walk
// with its result, the first in address order.
int model_walk(const model &m, uint32_t s, uint32_t e, bool holes_ok,
               const std::function<int(const page_attr &)> &check)
{
    if (!m.contains(s) && !holes_ok) {
        return VMR_BAD_ADDRESS;
    }
    for (uint32_t va = s; va < e; va += PG) {
        auto it = m.find(va);
        if (it == m.end()) {
            if (!holes_ok) {
                return VMR_BAD_ADDRESS;
            }
            continue;
        }
        int rv = check(it->second);
        if (rv != VMR_OK) {
            return rv;
        }
    }
    return VMR_OK;
}

// Where two models first disagree, for the failure message.
std::string first_difference(const model &got, const model &want)
{
    auto show = [](const page_attr &a) {
        char b[96];
        snprintf(b, sizeof b, "prot %d max %d inh %d wired %d flags %#x", a.prot, a.max, a.inh,
                 a.wired, a.flags);
        return std::string(b);
    };
    for (auto g = got.begin(), w = want.begin(); g != got.end() || w != want.end();) {
        if (g == got.end() || (w != want.end() && w->first < g->first)) {
            return " (page " + std::to_string(w->first) + " missing)";
        }
        if (w == want.end() || g->first < w->first) {
            return " (page " + std::to_string(g->first) + " not in the model)";
        }
        if (!(g->second == w->second)) {
            return " (page " + std::to_string(g->first) + ": " + show(g->second) + ", model " +
                   show(w->second) + ")";
        }
        ++g;
        ++w;
    }
    return "";
}

void model_apply(model &m, uint32_t s, uint32_t e, const std::function<void(page_attr &)> &f)
{
    for (auto it = m.lower_bound(s); it != m.end() && it->first < e; ++it) {
        f(it->second);
    }
}

// ---- the random sequence ---------------------------------------------------------------------------

struct runner {
    std::mt19937 rng;
    user_map um;
    model m;
    std::string failure;

    explicit runner(uint32_t seed) : rng(seed) {}

    uint32_t page_in_map() { return MAP_MIN + (rng() % (MAP_PAGES + 8)) * PG - 4 * PG; }
    uint32_t pages(uint32_t n) { return (1 + rng() % n) * PG; }
    uint8_t any_prot() { return static_cast<uint8_t>(rng() % 8); }

    void expect_rv(const char *what, int got, int want)
    {
        if (got != want && failure.empty()) {
            failure = std::string(what) + ": result " + std::to_string(got) + ", model " +
                      std::to_string(want);
        }
    }

    void step()
    {
        vm_map *map = um.map;
        uint32_t s = page_in_map();
        uint32_t e = s + pages(24);
        switch (rng() % 13) {
        case 0:
        case 1: { // insertion at a given place or found space
            uint8_t max = static_cast<uint8_t>(any_prot() | VMP_READ);
            uint8_t prot = static_cast<uint8_t>(max & (rng() % 2 != 0 ? max : VMP_READ));
            int cow = rng() % 4 == 0 ? INS_PREFAULT : 0;
            if (rng() % 2 != 0) {
                uint32_t addr = s;
                int rv = vm_map_find(map, nullptr, 0, &addr, e - s, false, prot, max, cow);
                expect_rv("insert", rv, model_insert(m, s, e, prot, max));
            } else {
                uint32_t want = model_findspace(m, s, e - s);
                uint32_t addr = s;
                int rv = vm_map_find(map, nullptr, 0, &addr, e - s, true, prot, max, cow);
                if (want == 0) {
                    expect_rv("find", rv, VMR_NO_SPACE);
                } else {
                    expect_rv("find", rv, VMR_OK);
                    expect_rv("find address", static_cast<int>(addr - want), 0);
                    model_insert(m, want, want + (e - s), prot, max);
                }
            }
            break;
        }
        case 2: { // removal, unless a system wiring would make it wait
            bool system_wired = false;
            model_apply(m, s, e, [&](page_attr &a) {
                system_wired |= a.wired != ((a.flags & ENT_USER_WIRED) != 0 ? 1 : 0);
            });
            if (system_wired) {
                break;
            }
            vm_map_remove(map, s, e);
            m.erase(m.lower_bound(s), m.lower_bound(e));
            break;
        }
        case 3: { // protection
            uint8_t prot = any_prot();
            bool set_max = rng() % 3 == 0;
            auto [cs, ce] = clamp(s, e);
            int want = VMR_OK;
            model_apply(m, cs, ce, [&](page_attr &a) {
                if ((prot & a.max) != prot) {
                    want = VMR_PROT_FAILURE;
                }
            });
            if (want == VMR_OK) {
                model_apply(m, cs, ce, [&](page_attr &a) {
                    if (set_max) {
                        a.max = prot;
                        a.prot &= prot;
                    } else {
                        a.prot = prot;
                    }
                });
            }
            expect_rv("protect", vm_map_protect(map, s, e, prot, set_max), want);
            break;
        }
        case 4: { // inheritance, 3 included
            int inh = static_cast<int>(rng() % 4);
            int want = inh > INH_NONE ? VMR_BAD_ARGUMENT : VMR_OK;
            if (want == VMR_OK) {
                model_apply(m, s, e, [&](page_attr &a) { a.inh = static_cast<uint8_t>(inh); });
            }
            expect_rv("inherit", vm_map_inherit(map, s, e, inh), want);
            break;
        }
        case 5: { // advice
            int behav = static_cast<int>(rng() % 11);
            int want = behav >= 10 ? VMR_BAD_ARGUMENT : VMR_OK;
            model_apply(m, s, e, [&](page_attr &a) {
                uint32_t &f = a.flags;
                switch (behav) {
                case BEHAV_NORMAL: f &= ~ENT_BEHAV_MASK; break;
                case BEHAV_RANDOM: f = (f & ~ENT_BEHAV_MASK) | ENT_RANDOM; break;
                case BEHAV_SEQUENTIAL: f = (f & ~ENT_BEHAV_MASK) | ENT_SEQUENTIAL; break;
                case BEHAV_NOSYNC: f |= ENT_NOSYNC; break;
                case BEHAV_AUTOSYNC: f &= ~ENT_NOSYNC; break;
                case BEHAV_NOCORE: f = (f | ENT_NOCORE) & ~ENT_CORE; break;
                case BEHAV_CORE: f = (f & ~ENT_NOCORE) | ENT_CORE; break;
                default: break;
                }
            });
            expect_rv("madvise", vm_map_madvise(map, s, e, behav), want);
            break;
        }
        case 6:
        case 7: { // wiring
            bool user = rng() % 2 != 0;
            bool holes = rng() % 2 != 0;
            auto [cs, ce] = clamp(s, e);
            // A page not wired yet is faulted in as it is wired: a system wiring writes it, so
            // the first such page whose protection refuses a write fails the call and nothing
            // changes. A user wiring reads it, and a refused read is retried against the
            // maximum protection, which may then lose its write bit for the whole entry: the
            // model has no entries, so such ranges are left to the edge-case tables.
            if (user && model_walk(m, cs, ce, true, [](const page_attr &a) {
                            return a.wired == 0 && (a.prot & VMP_READ) == 0 ? VMR_FAILURE
                                                                             : VMR_OK;
                        }) != VMR_OK) {
                break;
            }
            const int need = user ? VMP_READ : VMP_READ | VMP_WRITE;
            int want = model_walk(m, cs, ce, holes, [need](const page_attr &a) {
                return a.wired != 0 || (a.prot & need) == need ? VMR_OK : VMR_PROT_FAILURE;
            });
            if (want == VMR_OK) {
                model_apply(m, cs, ce, [&](page_attr &a) {
                    if (!user) {
                        a.wired++;
                    } else if ((a.flags & ENT_USER_WIRED) == 0) {
                        a.wired++;
                        a.flags |= ENT_USER_WIRED;
                    }
                });
            }
            int flags = (user ? VM_MAP_WIRE_USER : 0) | (holes ? VM_MAP_WIRE_HOLESOK : 0);
            expect_rv("wire", vm_map_wire(map, s, e, flags), want);
            break;
        }
        case 8: { // unwiring
            bool user = rng() % 2 != 0;
            bool holes = rng() % 2 != 0;
            auto [cs, ce] = clamp(s, e);
            int want = model_walk(m, cs, ce, holes, [&](const page_attr &a) {
                int user_part = (a.flags & ENT_USER_WIRED) != 0 ? 1 : 0;
                return !user && a.wired == user_part ? VMR_BAD_ARGUMENT : VMR_OK;
            });
            if (want == VMR_OK) {
                model_apply(m, cs, ce, [&](page_attr &a) {
                    if (!user) {
                        a.wired--;
                    } else if ((a.flags & ENT_USER_WIRED) != 0) {
                        a.wired--;
                        a.flags &= ~ENT_USER_WIRED;
                    }
                });
            }
            int flags = (user ? VM_MAP_WIRE_USER : 0) | (holes ? VM_MAP_WIRE_HOLESOK : 0);
            expect_rv("unwire", vm_map_unwire(map, s, e, flags), want);
            break;
        }
        case 9: { // fault-time look-up
            uint32_t va = s + rng() % PG;
            int type = static_cast<int>(rng() % 8) | (rng() % 4 == 0 ? VMP_OVERRIDE_WRITE : 0);
            vm_map *lmap = map;
            vm_map_entry *entry;
            vm_object *object;
            uint64_t pindex;
            uint8_t prot;
            bool wired;
            int rv = vm_map_lookup(&lmap, va, type, &entry, &object, &pindex, &prot, &wired);
            auto it = m.find(s);
            int want;
            uint8_t want_prot = 0;
            if (it == m.end()) {
                want = VMR_BAD_ADDRESS;
            } else {
                const page_attr &a = it->second;
                want_prot = (type & VMP_OVERRIDE_WRITE) != 0 ? a.max : a.prot;
                want = ((type & VMP_ALL) & want_prot) == (type & VMP_ALL) ? VMR_OK
                                                                           : VMR_PROT_FAILURE;
                if (a.wired != 0) {
                    want_prot = a.prot;
                }
            }
            expect_rv("lookup", rv, want);
            if (rv == VMR_OK) {
                expect_rv("lookup prot", prot, want_prot);
                expect_rv("lookup wired", wired, it->second.wired != 0);
                expect_rv("lookup object", object != nullptr, true);
                expect_rv("lookup pindex",
                          static_cast<int>(pindex - (entry->offset + (s - entry->start)) / PG), 0);
                vm_map_lookup_done(lmap, entry);
            }
            break;
        }
        case 10: { // synchronisation, start == end included
            bool inval = rng() % 2 != 0;
            if (rng() % 3 == 0) {
                e = s;
            }
            auto [cs, ce] = clamp(s, e);
            int want;
            if (cs == ce) {
                auto it = m.find(cs);
                want = it == m.end() ? VMR_BAD_ADDRESS
                       : inval && (it->second.flags & ENT_USER_WIRED) != 0 ? VMR_BAD_ARGUMENT
                                                                          : VMR_OK;
            } else {
                want = model_walk(m, cs, ce, false, [&](const page_attr &a) {
                    return inval && (a.flags & ENT_USER_WIRED) != 0 ? VMR_BAD_ARGUMENT : VMR_OK;
                });
            }
            expect_rv("sync", vm_map_sync(map, s, e, rng() % 2 != 0, inval), want);
            break;
        }
        case 11: { // findspace alone
            vm_map_lock(map);
            uint32_t addr = 0;
            int rv = vm_map_findspace(map, s, e - s, &addr);
            vm_map_unlock(map);
            uint32_t want = model_findspace(m, s, e - s);
            expect_rv("findspace", rv, want == 0 ? 1 : 0);
            if (rv == 0) {
                expect_rv("findspace address", static_cast<int>(addr - want), 0);
            }
            break;
        }
        case 12: { // a stack
            uint32_t max_size = pages(8);
            int cow = rng() % 3 == 0 ? INS_GROWS_DOWN : rng() % 2 == 0 ? INS_GROWS_UP : 0;
            uint32_t init = std::min(static_cast<uint32_t>(sgrowsiz), max_size);
            int want;
            if (s < MAP_MIN || s > MAP_MAX || m.contains(s) ||
                !all_free(m, s, s + max_size)) {
                want = VMR_NO_SPACE;
            } else {
                uint32_t bot = cow == INS_GROWS_DOWN ? s + max_size - init
                               : cow == INS_GROWS_UP ? s
                                                     : (s + max_size / 2 - init / 2 + PG - 1) /
                                                           PG * PG;
                want = model_insert(m, bot, bot + init, VMP_ALL, VMP_ALL);
                if (want == VMR_OK) {
                    uint32_t f = cow == INS_GROWS_DOWN ? ENT_GROWS_DOWN
                                 : cow == INS_GROWS_UP ? ENT_GROWS_UP
                                                       : 0;
                    model_apply(m, bot, bot + init, [&](page_attr &a) { a.flags |= f; });
                }
            }
            expect_rv("stack", vm_map_stack(map, s, max_size, VMP_ALL, VMP_ALL, cow), want);
            break;
        }
        default:
            break;
        }
    }

    // Runs n steps; stops at the first disagreement.
    void run(int n)
    {
        for (int i = 0; i < n && failure.empty(); i++) {
            step();
            vm_map_lock(um.map);
            std::string err = check_map(um.map);
            model got = read_map(um.map);
            vm_map_unlock(um.map);
            if (!err.empty()) {
                failure = "step " + std::to_string(i) + ": " + err;
            } else if (got != m) {
                failure = "step " + std::to_string(i) + ": pages differ from the model" +
                          first_difference(got, m);
            } else if (!failure.empty()) {
                failure = "step " + std::to_string(i) + ": " + failure;
            }
        }
    }
};

TEST(MapModel, RandomSequencesOnOneCpu)
{
    vmtest::run_booted(1, [] {
        sgrowsiz = 2 * PG;
        for (uint32_t seed : {1u, 2u, 3u}) {
            runner r(seed);
            r.run(3000);
            EXPECT_EQ(r.failure, "") << "seed " << seed;
        }
    });
}

TEST(MapModel, RandomSequencesOnFourCpusAtOnce)
{
    // Every CPU runs its own sequence on its own map; the zones and the map-sleep mutex are shared.
    vmtest::run_booted(4, [] {
        sgrowsiz = 2 * PG;
        ensure_startup();
        std::string failures[4];
        std::atomic<int> done{0};
        std::function<void()> bodies[4];
        for (unsigned c = 0; c < 4; c++) {
            bodies[c] = [c, &failures, &done] {
                ensure_startup();
                runner r(100 + c);
                r.run(1500);
                failures[c] = r.failure;
                done++;
            };
        }
        for (unsigned c = 1; c < 4; c++) {
            ASSERT_TRUE(vmtest::start_on(c, &bodies[c]));
        }
        bodies[0]();
        vmtest::wait_for(done, 4);
        for (unsigned c = 0; c < 4; c++) {
            EXPECT_EQ(failures[c], "") << "cpu " << c;
        }
    });
}

} // namespace
