// Dropping a reference to an object whose only other user is its single shadow, while a fault is
// using the shadow or the object: the dropper waits for the fault without the objects' locks, and
// meanwhile the shadow's owner collapses the shadow (as a fork copying its entry does). The
// dropper must still hold the object then; afterwards the object's pages end up in the shadow
// and the object is gone. Run with the scheduler on 4 CPUs, in virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace {

using namespace torva;

int objects_on_list()
{
    int n = 0;
    mtx_lock(&vm_object_list_mtx);
    for (vm_object *o = vm_object_list.tqh_first; o != nullptr; o = o->object_list.tqe_next) {
        n++;
    }
    mtx_unlock(&vm_object_list_mtx);
    return n;
}

struct dropper {
    vm_object *object = nullptr;
    std::atomic<int> done{0};
};

void dropper_body(void *arg)
{
    auto *d = static_cast<dropper *>(arg);
    vm_object_deallocate(d->object);
    d->done = 1;
    wakeup(&d->done);
}

TEST(ObjectDeallocate, ShadowCollapsedWhileTheDropperWaitsForAFault)
{
    schedtest::run(4, [] {
        struct wait_case {
            const char *label;
            bool fault_on_shadow; // else the fault is on the object itself
        };
        const wait_case cases[] = {
            {"fault on the shadow", true},
            {"fault on the object", false},
        };
        for (const wait_case &c : cases) {
            const int objects = objects_on_list();

            // The object, with one page, mapped by a child (its reference) and shadowed for the
            // parent, whose reference passes to the shadow's link.
            vm_object *object = vm_object_allocate(OBJT_DEFAULT, 4);
            VM_OBJECT_LOCK(object);
            vm_page *m = vm_page_alloc(object, 1, VM_ALLOC_NORMAL);
            ASSERT_NE(m, nullptr);
            std::memset(phys_ptr(VM_PAGE_TO_PHYS(m)), 0x5a, PAGE_SIZE);
            m->valid_bits = VM_PAGE_BITS_ALL;
            mtx_lock(&vm_page_queue_mtx);
            vm_page_wakeup(m);
            vm_page_activate(m);
            mtx_unlock(&vm_page_queue_mtx);
            VM_OBJECT_UNLOCK(object);
            vm_object_reference(object);
            vm_object *shadow = object;
            uint64_t offset = 0;
            vm_object_shadow(&shadow, &offset, 4);
            ASSERT_NE(shadow, object) << c.label;

            // A fault of the parent's is in progress.
            vm_object *busy = c.fault_on_shadow ? shadow : object;
            VM_OBJECT_LOCK(busy);
            vm_object_pip_add(busy, 1);
            VM_OBJECT_UNLOCK(busy);

            // The child exits: its drop of the object waits for the fault.
            dropper d;
            d.object = object;
            thread *td = schedtest::spawn(dropper_body, &d, 1, "dropper");
            ASSERT_NE(td, nullptr);
            ASSERT_TRUE(schedtest::wait_until([&] { return td->td_wmesg != nullptr || d.done != 0; },
                                              100))
                << c.label;
            EXPECT_EQ(d.done.load(), 0) << c.label << ": it did not wait for the fault";

            // The fault ends, and before the dropper runs again the parent forks: the copy of
            // its entry collapses the shadow.
            VM_OBJECT_LOCK(shadow);
            VM_OBJECT_LOCK(object);
            vm_object_pip_wakeup(busy);
            VM_OBJECT_UNLOCK(object);
            vm_object_collapse(shadow);
            VM_OBJECT_UNLOCK(shadow);

            schedtest::wait_count(&d.done, 1, 100);

            // The object is gone into the shadow, which keeps the page and the parent's
            // reference alone.
            VM_OBJECT_LOCK(shadow);
            EXPECT_EQ(shadow->backing_object, nullptr) << c.label;
            EXPECT_EQ(shadow->ref_count, 1) << c.label;
            EXPECT_EQ(shadow->shadow_count, 0) << c.label;
            EXPECT_EQ(shadow->paging_in_progress, 0) << c.label;
            vm_page *got = vm_page_lookup(shadow, 1);
            ASSERT_NE(got, nullptr) << c.label;
            EXPECT_EQ(static_cast<uint8_t *>(phys_ptr(VM_PAGE_TO_PHYS(got)))[100], 0x5a)
                << c.label;
            VM_OBJECT_UNLOCK(shadow);
            EXPECT_EQ(objects_on_list(), objects + 1) << c.label;

            vm_object_deallocate(shadow);
            EXPECT_EQ(objects_on_list(), objects) << c.label;
            // The page went back to the free queues with it (the free count alone would also see
            // the exited thread's stack come back).
            EXPECT_EQ(got->object, nullptr) << c.label;
            EXPECT_EQ(got->queue - got->color, PQ_FREE) << c.label << ": the page freed with it";
        }
    });
}

} // namespace
