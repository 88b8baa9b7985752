// VM objects: shadow chains under random fork, write and exit against a byte model; collapse and
// bypass of a chain X -> Y -> Z; coalescing; page removal; splitting; the resident pages' tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "sys/mips/mips/pmap.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vm_pager.h"
#include "tests/sys/ddb/show_command.h"
#include "tests/sys/vm/vm_test_util.h"

namespace {

using namespace torva;
using vmtest::run_booted;

uint8_t *bytes(vm_page *m)
{
    return static_cast<uint8_t *>(phys_ptr(VM_PAGE_TO_PHYS(m)));
}

// A page of the object (locked by the caller) at idx, every byte v, valid and dirty, unbusied
// and active, as a fault leaves it.
vm_page *put_page_locked(vm_object *o, uint64_t idx, uint8_t v, vm_page *copy_from = nullptr)
{
    vm_page *m = vm_page_alloc(o, idx, VM_ALLOC_NORMAL);
    EXPECT_NE(m, nullptr);
    if (m == nullptr) {
        return nullptr;
    }
    if (copy_from != nullptr) {
        pmap_copy_page(copy_from, m);
    } else {
        std::memset(bytes(m), v, PAGE_SIZE);
    }
    m->valid_bits = VM_PAGE_BITS_ALL;
    vm_page_dirty(m);
    mtx_lock(&vm_page_queue_mtx);
    vm_page_wakeup(m);
    vm_page_activate(m);
    mtx_unlock(&vm_page_queue_mtx);
    return m;
}

vm_page *put_page(vm_object *o, uint64_t idx, uint8_t v)
{
    VM_OBJECT_LOCK(o);
    vm_page *m = put_page_locked(o, idx, v);
    VM_OBJECT_UNLOCK(o);
    return m;
}

// The page a fault would find for idx: the first object down the chain that has one.
vm_page *chain_lookup(vm_object *top, uint64_t idx)
{
    for (vm_object *o = top; o != nullptr; o = o->backing_object) {
        VM_OBJECT_LOCK(o);
        vm_page *m = vm_page_lookup(o, idx);
        VM_OBJECT_UNLOCK(o);
        if (m != nullptr) {
            return m;
        }
        idx += o->backing_object_offset / PAGE_SIZE;
    }
    return nullptr;
}

// The contents seen through the chain at idx: the value every byte has, 0 for a page nobody
// has (zero fill), -1 when the bytes of the page differ.
int chain_value(vm_object *top, uint64_t idx)
{
    vm_page *m = chain_lookup(top, idx);
    if (m == nullptr) {
        return 0;
    }
    const uint8_t *p = bytes(m);
    for (uint32_t i = 1; i < PAGE_SIZE; i++) {
        if (p[i] != p[0]) {
            return -1;
        }
    }
    return p[0];
}

std::vector<int> chain_values(vm_object *top, uint64_t n)
{
    std::vector<int> v;
    for (uint64_t i = 0; i < n; i++) {
        v.push_back(chain_value(top, i));
    }
    return v;
}

int chain_length(vm_object *top)
{
    int n = 0;
    for (vm_object *o = top; o != nullptr; o = o->backing_object) {
        n++;
    }
    return n;
}

// In-order walk of the object's page tree.
void tree_walk(vm_page *m, std::vector<vm_page *> *out)
{
    if (m == nullptr) {
        return;
    }
    tree_walk(m->tree_left, out);
    out->push_back(m);
    tree_walk(m->tree_right, out);
}

// Checks one object's own bookkeeping: the resident count, the page list in index order, the
// tree holding exactly the listed pages, the shadow list against its count.
void check_object(vm_object *o)
{
    std::vector<vm_page *> listed;
    for (vm_page *m = o->memq.tqh_first; m != nullptr; m = m->obj_link.tqe_next) {
        EXPECT_EQ(m->object, o);
        if (!listed.empty()) {
            EXPECT_LT(listed.back()->pindex, m->pindex) << "page list out of order";
        }
        listed.push_back(m);
    }
    EXPECT_EQ(listed.size(), o->resident_page_count);
    std::vector<vm_page *> in_tree;
    tree_walk(o->root, &in_tree);
    EXPECT_EQ(in_tree, listed) << "the page tree and the page list disagree";
    uint32_t shadows = 0;
    for (vm_object *s = o->shadow_head.lh_first; s != nullptr; s = s->shadow_list.le_next) {
        EXPECT_EQ(s->backing_object, o);
        shadows++;
    }
    EXPECT_EQ(shadows, o->shadow_count);
}

int objects_on_list()
{
    int n = 0;
    for (vm_object *o = vm_object_list.tqh_first; o != nullptr; o = o->object_list.tqe_next) {
        n++;
    }
    return n;
}

// ---- random fork, write and exit against a byte model ------------------------------------------

// One address space of the driver: a private region of kPages pages over an object chain, as a
// copy-on-write map entry holds it (the object null until the first write).
constexpr uint64_t kPages = 8;
struct space {
    vm_object *obj = nullptr;
    bool needs_copy = false;
    std::vector<int> model = std::vector<int>(kPages, 0);
};

// A write fault: a private object first when the entry is marked for copy, then the page in the
// top object (copied from the first object down the chain that has it, or zero-filled), then
// the chain shortened as far as it goes.
void space_write(space *s, uint64_t idx, uint8_t v)
{
    if (s->obj == nullptr) {
        s->obj = vm_object_allocate(OBJT_DEFAULT, kPages);
    } else if (s->needs_copy) {
        uint64_t off = 0;
        vm_object_shadow(&s->obj, &off, kPages);
        EXPECT_EQ(off, 0u);
    }
    s->needs_copy = false;
    vm_object *top = s->obj;
    VM_OBJECT_LOCK(top);
    vm_page *m = vm_page_lookup(top, idx);
    if (m == nullptr) {
        vm_page *src = nullptr;
        uint64_t bidx = idx + top->backing_object_offset / PAGE_SIZE;
        for (vm_object *o = top->backing_object; o != nullptr && src == nullptr;
             o = o->backing_object) {
            VM_OBJECT_LOCK(o);
            src = vm_page_lookup(o, bidx);
            if (src != nullptr) {
                m = put_page_locked(top, idx, 0, src);
            }
            VM_OBJECT_UNLOCK(o);
            bidx += o->backing_object_offset / PAGE_SIZE;
        }
        if (m == nullptr) {
            m = put_page_locked(top, idx, 0);
        }
    }
    std::memset(bytes(m), v, PAGE_SIZE);
    vm_object_collapse(top);
    VM_OBJECT_UNLOCK(top);
    s->model[idx] = v;
}

// Fork with copy inheritance: both share the object and copy on their next write.
space space_fork(space *parent)
{
    space child;
    child.model = parent->model;
    if (parent->obj != nullptr) {
        vm_object_reference(parent->obj);
        parent->needs_copy = true;
        child.obj = parent->obj;
        child.needs_copy = true;
    }
    return child;
}

// The kernel's own objects: those of kernel memory and those zones take their pages from.
bool kernel_owned(const vm_object *o)
{
    const char *type = o->lock.lock_object.lo_type;
    return o == kernel_object || o == kmem_object ||
           (type != nullptr && std::strcmp(type, "uma object") == 0);
}

void check_spaces(const std::vector<space> &spaces, int baseline_objects)
{
    std::map<vm_object *, uint32_t> refs;
    int tops = 0;
    for (const space &s : spaces) {
        if (s.obj != nullptr) {
            refs[s.obj]++;
            tops++;
            EXPECT_EQ(chain_values(s.obj, kPages), s.model);
        }
    }
    int objects = 0;
    for (vm_object *o = vm_object_list.tqh_first; o != nullptr; o = o->object_list.tqe_next) {
        if (kernel_owned(o)) {
            continue;
        }
        objects++;
        check_object(o);
        if (o->backing_object != nullptr) {
            refs[o->backing_object]++;
        }
    }
    for (vm_object *o = vm_object_list.tqh_first; o != nullptr; o = o->object_list.tqe_next) {
        if (!kernel_owned(o)) {
            EXPECT_EQ(o->ref_count, refs[o]) << "references are the tops and the shadows";
        }
    }
    // Every object is a space's top or is shared by two shadows at least (anything else
    // collapses), so a tree of n tops has fewer than 2n objects.
    EXPECT_LT(objects - baseline_objects, 2 * tops + 1);
}

TEST(ObjectChains, RandomForkWriteExitKeepBytesAndShortChains)
{
    run_booted(1, [] {
        int baseline_objects = objects_on_list() - 2;
        uint32_t free_pages = cnt.v_free_count;
        uint32_t collapses = object_collapses;
        uint32_t bypasses = object_bypasses;
        std::mt19937 rng(2026);
        std::vector<space> spaces(1);
        int longest = 0;
        for (int step = 0; step < 3000; step++) {
            int op = static_cast<int>(rng() % 10);
            size_t who = rng() % spaces.size();
            if (op < 2 && spaces.size() < 6) {
                spaces.push_back(space_fork(&spaces[who]));
            } else if (op < 4 && spaces.size() > 1) {
                vm_object_deallocate(spaces[who].obj);
                spaces.erase(spaces.begin() + static_cast<long>(who));
            } else {
                space_write(&spaces[who], rng() % kPages, static_cast<uint8_t>(1 + rng() % 255));
            }
            for (const space &s : spaces) {
                longest = std::max(longest, chain_length(s.obj));
            }
            check_spaces(spaces, baseline_objects);
            if (testing::Test::HasFailure()) {
                FAIL() << "at step " << step;
            }
        }
        for (space &s : spaces) {
            vm_object_deallocate(s.obj);
        }
        EXPECT_GT(object_collapses, collapses);
        EXPECT_GT(object_bypasses, bypasses);
        EXPECT_LE(longest, 12);
        EXPECT_EQ(objects_on_list() - 2, baseline_objects) << "every object freed";
        EXPECT_EQ(cnt.v_free_count, free_pages) << "every page freed";
    });
}

// ---- X -> Y -> Z --------------------------------------------------------------------------------

struct chain_case {
    const char *name;
    std::map<uint64_t, uint8_t> z, y, x; // pages of each object by index
    uint64_t y_offset;                   // Y's page 0 in Z
    uint64_t x_offset;                   // X's page 0 in Y
    uint64_t x_size;
    bool y_shared;       // Y keeps a user besides X
    const char *outcome; // "collapse", "bypass", "bypass-all" or "none"
};

TEST(ObjectChains, XYZCollapseAndBypass)
{
    const chain_case cases[] = {
        // Y loses its other user: X takes Y's visible pages it does not shadow; Y's other pages
        // go; X's offset in Z is the sum.
        {"y-only-user-collapses",
         {{0, 1}, {5, 2}},
         {{2, 10}, {3, 11}, {7, 12}},
         {{1, 20}},
         1,
         2,
         4,
         false,
         "collapse"},
        // Every page of Y that X can see is shadowed by X: X goes past Y to Z.
        {"fully-shadowed-bypasses",
         {{4, 1}},
         {{2, 10}, {3, 11}},
         {{0, 20}, {1, 21}},
         0,
         2,
         4,
         true,
         "bypass"},
        // A page of Y outside X's window does not keep X from going past.
        {"invisible-page-no-obstacle",
         {{3, 5}},
         {{0, 10}, {5, 11}},
         {{0, 20}},
         2,
         0,
         3,
         true,
         "bypass"},
        // X would lose a page of Y it does not shadow: the chain stays.
        {"unshadowed-page-blocks", {{0, 1}}, {{1, 10}, {2, 11}}, {{0, 20}}, 0, 1, 4, true, "none"},
        // A fully resident X needs no scan: it goes past Y and then past Z as well.
        {"resident-x-bypasses-all",
         {{0, 1}},
         {{0, 10}, {1, 11}},
         {{0, 20}, {1, 21}},
         0,
         0,
         2,
         true,
         "bypass-all"},
    };
    run_booted(1, [&] {
        for (const chain_case &c : cases) {
            SCOPED_TRACE(c.name);
            vm_object *z = vm_object_allocate(OBJT_DEFAULT, 16);
            for (auto [i, v] : c.z) {
                put_page(z, i, v);
            }
            vm_object_reference(z); // another user keeps Z
            vm_object *y = z;
            uint64_t off = c.y_offset * PAGE_SIZE;
            vm_object_shadow(&y, &off, 16 - c.y_offset);
            ASSERT_EQ(y->backing_object, z);
            for (auto [i, v] : c.y) {
                put_page(y, i, v);
            }
            vm_object_reference(y);
            vm_object *x = y;
            off = c.x_offset * PAGE_SIZE;
            vm_object_shadow(&x, &off, c.x_size);
            ASSERT_EQ(x->backing_object, y);
            ASSERT_EQ(y->ref_count, 2u);
            for (auto [i, v] : c.x) {
                put_page(x, i, v);
            }
            std::vector<int> before = chain_values(x, c.x_size);
            uint32_t collapses = object_collapses;
            uint32_t bypasses = object_bypasses;
            uint32_t z_refs = z->ref_count;

            if (c.y_shared) {
                VM_OBJECT_LOCK(x);
                vm_object_collapse(x);
                VM_OBJECT_UNLOCK(x);
            } else {
                vm_object_deallocate(y); // X is left as Y's only user
            }

            EXPECT_EQ(chain_values(x, c.x_size), before);
            std::string outcome = c.outcome;
            if (outcome == "collapse") {
                EXPECT_EQ(object_collapses, collapses + 1);
                EXPECT_EQ(x->backing_object, z);
                EXPECT_EQ(x->backing_object_offset, (c.x_offset + c.y_offset) * PAGE_SIZE);
                EXPECT_EQ(z->ref_count, z_refs);
                EXPECT_EQ(z->shadow_count, 1u);
                EXPECT_EQ(z->shadow_head.lh_first, x);
                // X took exactly the pages of Y it did not shadow and could see.
                uint64_t expect = c.x.size();
                for (auto [i, v] : c.y) {
                    if (i >= c.x_offset && i - c.x_offset < c.x_size &&
                        c.x.count(i - c.x_offset) == 0) {
                        expect++;
                    }
                }
                EXPECT_EQ(x->resident_page_count, expect);
            } else if (outcome == "bypass") {
                EXPECT_EQ(object_bypasses, bypasses + 1);
                EXPECT_EQ(x->backing_object, z);
                EXPECT_EQ(x->backing_object_offset, (c.x_offset + c.y_offset) * PAGE_SIZE);
                EXPECT_EQ(y->ref_count, 1u);
                EXPECT_EQ(y->shadow_count, 0u);
                EXPECT_EQ(z->ref_count, z_refs + 1);
                EXPECT_EQ(z->shadow_count, 2u);
            } else if (outcome == "bypass-all") {
                EXPECT_EQ(object_bypasses, bypasses + 2);
                EXPECT_EQ(x->backing_object, nullptr);
                EXPECT_EQ(y->ref_count, 1u);
                EXPECT_EQ(z->ref_count, z_refs);
                EXPECT_EQ(z->shadow_count, 1u);
            } else {
                EXPECT_EQ(object_bypasses, bypasses);
                EXPECT_EQ(object_collapses, collapses);
                EXPECT_EQ(x->backing_object, y);
                EXPECT_EQ(y->ref_count, 2u);
            }
            check_object(x);
            check_object(z);
            vm_object_deallocate(x);
            if (c.y_shared) {
                vm_object_deallocate(y);
            }
            EXPECT_EQ(z->ref_count, 1u);
            EXPECT_EQ(z->shadow_count, 0u);
            EXPECT_NE(z->flags & OF_ONEMAPPING, 0) << "the last shadow gone";
            vm_object_deallocate(z);
        }
    });
}

TEST(ObjectChains, ShadowOfAnUnsharedAnonymousObjectIsTheObject)
{
    run_booted(1, [] {
        vm_object *o = vm_object_allocate(OBJT_DEFAULT, 4);
        vm_object *s = o;
        uint64_t off = 2 * PAGE_SIZE;
        vm_object_shadow(&s, &off, 4);
        EXPECT_EQ(s, o);
        EXPECT_EQ(off, 2 * PAGE_SIZE);
        vm_object_reference(o);
        vm_object_shadow(&s, &off, 4);
        ASSERT_NE(s, o);
        EXPECT_EQ(off, 0u);
        EXPECT_EQ(s->backing_object, o);
        EXPECT_EQ(s->backing_object_offset, 2 * PAGE_SIZE);
        EXPECT_EQ(s->ref_count, 1u);
        EXPECT_EQ(o->shadow_count, 1u);
        EXPECT_NE(s->flags & OF_ONEMAPPING, 0);
        vm_object_deallocate(s);
        vm_object_deallocate(o);
    });
}

// ---- coalescing ---------------------------------------------------------------------------------

TEST(ObjectCoalesce, GrowsOnlyWhereTheObjectMayGrow)
{
    struct coalesce_case {
        const char *name;
        int type;
        uint64_t size;
        bool shared;
        bool backed;
        uint64_t offset_pages, prev_pages, next_pages;
        int result;
        uint64_t size_after;
    };
    const coalesce_case cases[] = {
        {"private-grows", OBJT_DEFAULT, 4, false, false, 0, 4, 2, 1, 6},
        {"private-inside-stays-large", OBJT_DEFAULT, 8, false, false, 0, 2, 2, 1, 8},
        {"shared-ending-at-growth-grows", OBJT_DEFAULT, 4, true, false, 1, 3, 2, 1, 6},
        {"shared-ending-elsewhere-refused", OBJT_DEFAULT, 6, true, false, 1, 3, 2, 0, 6},
        {"shared-ending-before-refused", OBJT_DEFAULT, 3, true, false, 0, 4, 1, 0, 3},
        {"backed-refused", OBJT_DEFAULT, 4, false, true, 0, 4, 2, 0, 4},
        {"physical-refused", OBJT_PHYS, 4, false, false, 0, 4, 2, 0, 4},
    };
    run_booted(1, [&] {
        EXPECT_EQ(vm_object_coalesce(nullptr, 0, PAGE_SIZE, PAGE_SIZE), 1);
        for (const coalesce_case &c : cases) {
            SCOPED_TRACE(c.name);
            vm_object *base = nullptr;
            vm_object *o = vm_object_allocate(c.type, c.size);
            if (c.backed) {
                put_page(o, 0, 1);
                base = o;
                vm_object_reference(base);
                uint64_t off = 0;
                vm_object_shadow(&o, &off, c.size);
                // Keep the backing object shared so that the chain cannot collapse.
                vm_object_reference(base);
            }
            if (c.shared) {
                vm_object_reference(o);
            }
            EXPECT_EQ(vm_object_coalesce(o, c.offset_pages * PAGE_SIZE, c.prev_pages * PAGE_SIZE,
                                         c.next_pages * PAGE_SIZE),
                      c.result);
            EXPECT_EQ(o->size, c.size_after);
            if (c.shared) {
                vm_object_deallocate(o);
            }
            vm_object_deallocate(o);
            if (base != nullptr) {
                vm_object_deallocate(base);
                vm_object_deallocate(base);
            }
        }
    });
}

TEST(ObjectCoalesce, PrivateGrowthDropsStalePagesOfTheNewRange)
{
    run_booted(1, [] {
        vm_object *o = vm_object_allocate(OBJT_DEFAULT, 8);
        for (uint64_t i = 0; i < 8; i++) {
            put_page(o, i, static_cast<uint8_t>(i + 1));
        }
        // The old mapping covered pages 0-2; growing by 3 pages reuses 3-5, whose old pages go.
        EXPECT_EQ(vm_object_coalesce(o, 0, 3 * PAGE_SIZE, 3 * PAGE_SIZE), 1);
        EXPECT_EQ(chain_values(o, 8), (std::vector<int>{1, 2, 3, 0, 0, 0, 7, 8}));
        EXPECT_EQ(o->size, 8u);
        vm_object_deallocate(o);
    });
}

// ---- page removal -------------------------------------------------------------------------------

TEST(ObjectPageRemove, RangesCleanOnlyAndWiredPages)
{
    struct remove_case {
        const char *name;
        uint64_t start, end;
        bool clean_only;
        std::vector<int> left; // the pages still in the object afterwards (index order)
    };
    // Pages 0-7; pages 2 and 6 are clean, page 5 is wired.
    const remove_case cases[] = {
        {"end-0-removes-to-the-end", 3, 0, false, {0, 1, 2, 5}},
        {"whole-object", 0, 0, false, {5}},
        {"middle-range", 2, 4, false, {0, 1, 4, 5, 6, 7}},
        {"start-past-all-pages", 9, 0, false, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"clean-only-keeps-dirty", 0, 0, true, {0, 1, 3, 4, 5, 7}},
        {"clean-only-range", 5, 7, true, {0, 1, 2, 3, 4, 5, 7}},
    };
    run_booted(1, [&] {
        for (const remove_case &c : cases) {
            SCOPED_TRACE(c.name);
            vm_object *o = vm_object_allocate(OBJT_DEFAULT, 10);
            vm_page *pages[8];
            for (uint64_t i = 0; i < 8; i++) {
                pages[i] = put_page(o, i, static_cast<uint8_t>(i + 1));
            }
            mtx_lock(&vm_page_queue_mtx);
            pages[2]->dirty_bits = 0;
            pages[6]->dirty_bits = 0;
            vm_page_wire(pages[5]);
            mtx_unlock(&vm_page_queue_mtx);
            uint32_t free_pages = cnt.v_free_count;
            VM_OBJECT_LOCK(o);
            vm_object_page_remove(o, c.start, c.end, c.clean_only);
            std::vector<int> left;
            for (vm_page *m = o->memq.tqh_first; m != nullptr; m = m->obj_link.tqe_next) {
                left.push_back(static_cast<int>(m->pindex));
            }
            VM_OBJECT_UNLOCK(o);
            EXPECT_EQ(left, c.left);
            EXPECT_EQ(cnt.v_free_count, free_pages + 8 - c.left.size());
            bool wired_in_range = 5 >= c.start && (c.end == 0 || 5 < c.end);
            EXPECT_EQ(pages[5]->valid_bits, wired_in_range && !c.clean_only ? 0 : 0xff)
                << "a wired page loses its contents unless only clean pages go";
            EXPECT_EQ(o->paging_in_progress, 0);
            check_object(o);
            mtx_lock(&vm_page_queue_mtx);
            vm_page_unwire(pages[5], 0);
            mtx_unlock(&vm_page_queue_mtx);
            vm_object_deallocate(o);
        }
    });
}

// ---- splitting ----------------------------------------------------------------------------------

// The part of a map entry the split reads and rewrites.
struct test_entry {
    uint32_t start;
    uint32_t end;
    vm_object *object;
    uint64_t offset;
};

TEST(ObjectSplit, EntryGetsItsOwnPagesOverTheSameBackingObject)
{
    run_booted(1, [] {
        vm_object *base = vm_object_allocate(OBJT_DEFAULT, 16);
        put_page(base, 5, 50);
        vm_object_reference(base);
        vm_object *o = base;
        uint64_t off = 2 * PAGE_SIZE;
        vm_object_shadow(&o, &off, 10);
        for (uint64_t i = 0; i < 10; i++) {
            if (i != 3) {
                put_page(o, i, static_cast<uint8_t>(i + 1));
            }
        }
        std::vector<int> whole = chain_values(o, 10);
        vm_object_reference(o); // a second entry over the same object
        test_entry entry{0x10000, 0x10000 + 4 * PAGE_SIZE, o, 2 * PAGE_SIZE};
        uint32_t base_refs = base->ref_count;
        VM_OBJECT_LOCK(o);
        vm_object_split(&entry);
        ASSERT_NE(entry.object, o);
        VM_OBJECT_UNLOCK(entry.object);
        vm_object *n = entry.object;
        EXPECT_EQ(entry.offset, 0u);
        EXPECT_EQ(n->size, 4u);
        EXPECT_EQ(n->backing_object, base);
        EXPECT_EQ(n->backing_object_offset, 4 * PAGE_SIZE);
        EXPECT_EQ(base->ref_count, base_refs + 1);
        EXPECT_EQ(o->ref_count, 1u) << "the entry's reference moved to the new object";
        EXPECT_EQ(chain_values(n, 4), std::vector<int>(whole.begin() + 2, whole.begin() + 6));
        EXPECT_EQ(n->resident_page_count, 3u);
        EXPECT_EQ(o->resident_page_count, 6u);
        for (vm_page *m = n->memq.tqh_first; m != nullptr; m = m->obj_link.tqe_next) {
            EXPECT_EQ(m->flags & PG_BUSY, 0) << "moved pages are released";
        }
        check_object(n);
        check_object(o);
        vm_object_deallocate(n);
        vm_object_deallocate(o);
        vm_object_deallocate(base);
    });
}

TEST(ObjectSplit, UnsharedObjectStays)
{
    run_booted(1, [] {
        vm_object *o = vm_object_allocate(OBJT_DEFAULT, 4);
        test_entry entry{0, 2 * PAGE_SIZE, o, PAGE_SIZE};
        VM_OBJECT_LOCK(o);
        vm_object_split(&entry);
        VM_OBJECT_UNLOCK(o);
        EXPECT_EQ(entry.object, o);
        EXPECT_EQ(entry.offset, PAGE_SIZE);
        vm_object_deallocate(o);
    });
}

// ---- the resident pages' tree -------------------------------------------------------------------

TEST(ObjectPages, TreeAndListAgreeUnderRandomInsertLookupRemove)
{
    run_booted(1, [] {
        vm_object *o = vm_object_allocate(OBJT_DEFAULT, 1 << 20);
        std::mt19937 rng(7);
        std::map<uint64_t, vm_page *> model;
        VM_OBJECT_LOCK(o);
        for (int step = 0; step < 2000; step++) {
            uint64_t idx = rng() % 200 + (rng() % 2 ? (uint64_t{1} << 33) : 0);
            int op = static_cast<int>(rng() % 3);
            auto it = model.find(idx);
            if (op == 0 && it == model.end()) {
                vm_page *m = vm_page_alloc(o, idx, VM_ALLOC_NORMAL | VM_ALLOC_NOBUSY);
                ASSERT_NE(m, nullptr);
                model[idx] = m;
            } else if (op == 1 && it != model.end()) {
                mtx_lock(&vm_page_queue_mtx);
                vm_page_free(it->second);
                mtx_unlock(&vm_page_queue_mtx);
                model.erase(it);
            } else {
                EXPECT_EQ(vm_page_lookup(o, idx), it == model.end() ? nullptr : it->second);
            }
            if (step % 50 == 0) {
                check_object(o);
            }
        }
        EXPECT_EQ(o->resident_page_count, model.size());
        check_object(o);
        VM_OBJECT_UNLOCK(o);
        vm_object_deallocate(o);
    });
}

// ---- allocation ---------------------------------------------------------------------------------

TEST(ObjectAllocate, ColoursStepBySizeUpTo19)
{
    run_booted(1, [] {
        vm_object *a = vm_object_allocate(OBJT_DEFAULT, 5);
        vm_object *b = vm_object_allocate(OBJT_PHYS, 100);
        vm_object *c = vm_object_allocate(OBJT_DEFAULT, 1);
        vm_object *d = vm_object_allocate(OBJT_DEFAULT, 1);
        EXPECT_EQ(b->pg_color, (a->pg_color + 5) % 32);
        EXPECT_EQ(c->pg_color, (b->pg_color + 19) % 32);
        EXPECT_EQ(d->pg_color, (c->pg_color + 1) % 32);
        EXPECT_EQ(a->flags, OF_ONEMAPPING);
        EXPECT_EQ(b->flags, 0) << "only default and swap objects start with one mapping";
        EXPECT_EQ(a->generation, 1u);
        EXPECT_EQ(a->ref_count, 1u);
        for (vm_object *o : {a, b, c, d}) {
            vm_object_deallocate(o);
        }
    });
}

// ---- advice -------------------------------------------------------------------------------------

TEST(ObjectMadvise, FreeForgetsContentsOfSoleMappingsOnly)
{
    run_booted(1, [] {
        // The backing object holds pages 2-5; the shadow sees them from its page 0 on and has
        // its own page 3.
        vm_object *base = vm_object_allocate(OBJT_DEFAULT, 8);
        vm_page *b[4];
        for (uint64_t i = 0; i < 4; i++) {
            b[i] = put_page(base, i + 2, 7);
        }
        mtx_lock(&vm_page_queue_mtx);
        vm_page_wire(b[1]);
        b[2]->valid_bits = 0x0f;
        mtx_unlock(&vm_page_queue_mtx);
        vm_object_reference(base);
        vm_object_clear_flag(base, OF_ONEMAPPING); // shared, as a fork leaves it
        vm_object *o = base;
        uint64_t off = 2 * PAGE_SIZE;
        vm_object_shadow(&o, &off, 4);
        vm_page *own = put_page(o, 3, 9);

        // The backing object is shared, so free advice reaches only the shadow's own page.
        vm_object_madvise(o, 0, 4, MADV_FREE);
        EXPECT_EQ(own->dirty_bits, 0);
        EXPECT_EQ(b[0]->dirty_bits, 0xff);

        // Once the shadow is the backing object's one user, the pages move up to it and free
        // advice reaches them, except wired and partly valid ones.
        vm_object_deallocate(base); // our extra reference: the shadow is its one user now
        ASSERT_EQ(o->backing_object, nullptr) << "collapsed into the shadow";
        vm_object_madvise(o, 0, 4, MADV_FREE);
        EXPECT_EQ(b[0]->dirty_bits, 0);
        EXPECT_EQ(b[0]->activity, 0);
        EXPECT_EQ(b[1]->dirty_bits, 0xff) << "wired";
        EXPECT_EQ(b[2]->dirty_bits, 0xff) << "not fully valid";

        vm_object_madvise(o, 0, 1, MADV_WILLNEED);
        EXPECT_EQ(b[0]->queue, PQ_ACTIVE);
        mtx_lock(&vm_page_queue_mtx);
        vm_page_unwire(b[1], 0);
        mtx_unlock(&vm_page_queue_mtx);
        vm_object_deallocate(o);
    });
}

// ---- the debugger -------------------------------------------------------------------------------

TEST(ObjectDebugger, ShowObjectPrintsTheRecordAndSixPagesALine)
{
    run_booted(1, [] {
        vm_object *base = vm_object_allocate(OBJT_DEFAULT, 4);
        vm_object_reference(base);
        vm_object *o = base;
        uint64_t off = 3 * PAGE_SIZE;
        vm_object_shadow(&o, &off, 9);
        std::string pages;
        for (uint64_t i = 0; i < 7; i++) {
            vm_page *m = put_page(o, i + 1, 1);
            char one[64];
            std::snprintf(one, sizeof(one), "%s(off=0x%llx,page=0x%llx)", i == 6 ? "\n ..." : "",
                          static_cast<unsigned long long>(i + 1),
                          static_cast<unsigned long long>(VM_PAGE_TO_PHYS(m)));
            pages += one;
        }
        char head[256];
        std::snprintf(head, sizeof(head),
                      "Object %p: type=0, size=0x9, res=7, ref=1, flags=0x%x\n"
                      " sref=0, backing_object(2)=(%p)+0x3000\n",
                      static_cast<void *>(o), o->flags, static_cast<void *>(base));
        {
            ktest::console_capture cap;
            ktest::run_show("object", ktest::addr_of(o), true, -1, "");
            EXPECT_EQ(cap.text, std::string(head));
        }
        {
            ktest::console_capture cap;
            ktest::run_show("object", ktest::addr_of(o), true, -1, "f");
            EXPECT_EQ(cap.text, std::string(head) + "memory:=" + pages + "\n");
        }
        vm_object_deallocate(o);
        vm_object_deallocate(base);
    });
}

} // namespace
