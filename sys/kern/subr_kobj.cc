// Kernel objects: class compilation, method lookup through the class hierarchy, and the
// binding of objects to classes with reference counts that release a class's table when its
// last object goes.
#include "sys/sys/kobj.h"

#include "sys/sys/kernel.h"
#include "sys/sys/mutex.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"

namespace torva {

MALLOC_DEFINE(M_KOBJ, "kobj", "Kernel object structures");

constinit kobj_method null_method = {nullptr, nullptr};
constinit uint32_t kobj_next_id = 1;
constinit int kobj_mutex_inited = 0;

SYSCTL_UINT(_kern, OID_AUTO, kobj_methodcount, CTLFLAG_RD, &kobj_next_id, 0,
            "Number of kernel object methods registered");

namespace {

constinit mtx kobj_mtx{};

// Before the mutex exists start-up is single-threaded, and nothing is locked.
void kobj_lock()
{
    if (kobj_mutex_inited != 0) {
        mtx_lock(&kobj_mtx);
    }
}

void kobj_unlock()
{
    if (kobj_mutex_inited != 0) {
        mtx_unlock(&kobj_mtx);
    }
}

// Under the mutex: registers the class's own descriptors and installs ops, unless the class
// already has a table.
void kobj_class_compile_common(kobj_class *cls, kobj_ops *ops)
{
    if (cls->ops != nullptr) {
        return;
    }
    for (kobj_method *m = cls->methods; m->desc != nullptr; m++) {
        if (m->desc->id == 0) {
            __atomic_store_n(&m->desc->id, kobj_next_id++, __ATOMIC_RELAXED);
        }
    }
    for (auto &slot : ops->cache) {
        slot = &null_method;
    }
    ops->cls = cls;
    cls->ops = ops;
}

kobj_method *find_in_class(kobj_class *cls, kobjop_desc *desc)
{
    for (kobj_method *m = cls->methods; m->desc != nullptr; m++) {
        if (m->desc == desc) {
            return m;
        }
    }
    if (cls->baseclasses != nullptr) {
        for (kobj_class **base = cls->baseclasses; *base != nullptr; base++) {
            kobj_method *m = find_in_class(*base, desc);
            if (m != nullptr) {
                return m;
            }
        }
    }
    return nullptr;
}

} // namespace

void kobj_init_mutex()
{
    mtx_init(&kobj_mtx, "kobj", nullptr, MTX_DEF);
    kobj_mutex_inited = 1;
}
SYSINIT(kobj, SI_SUB_LOCK, SI_ORDER_ANY, kobj_init_mutex, nullptr);

void kobj_class_compile(kobj_class *cls)
{
    auto *ops = static_cast<kobj_ops *>(malloc(sizeof(kobj_ops), M_KOBJ, M_NOWAIT));
    if (ops == nullptr) {
        panic("kobj_compile_methods: out of memory");
    }
    kobj_lock();
    if (cls->ops != nullptr) {
        kobj_unlock();
        free(ops, M_KOBJ);
        return;
    }
    kobj_class_compile_common(cls, ops);
    kobj_unlock();
}

void kobj_class_compile_static(kobj_class *cls, kobj_ops *ops)
{
    kobj_lock();
    kobj_class_compile_common(cls, ops);
    cls->refs++;
    kobj_unlock();
}

// Detaches and releases the table only while no object is bound: a kobj_init that raced with
// the last kobj_delete keeps it.
void kobj_class_free(kobj_class *cls)
{
    kobj_ops *ops = nullptr;
    kobj_lock();
    if (cls->refs == 0) {
        ops = cls->ops;
        cls->ops = nullptr;
    }
    kobj_unlock();
    if (ops != nullptr) {
        free(ops, M_KOBJ);
    }
}

void kobj_init(kobj_t obj, kobj_class *cls)
{
    kobj_lock();
    while (cls->ops == nullptr) {
        kobj_unlock();
        kobj_class_compile(cls);
        kobj_lock();
    }
    obj->ops = cls->ops;
    cls->refs++;
    kobj_unlock();
}

kobj_t kobj_create(kobj_class *cls, malloc_type *mtype, int mflags)
{
    auto *obj = static_cast<kobj_t>(malloc(cls->size, mtype, mflags | M_ZERO));
    if (obj == nullptr) {
        return nullptr;
    }
    kobj_init(obj, cls);
    return obj;
}

void kobj_delete(kobj_t obj, malloc_type *mtype)
{
    kobj_class *cls = obj->ops->cls;
    kobj_lock();
    int32_t refs = --cls->refs;
    kobj_unlock();
    if (refs == 0) {
        kobj_class_free(cls);
    }
    obj->ops = nullptr;
    if (mtype != nullptr) {
        free(obj, mtype);
    }
}

kobj_method *kobj_lookup_method(kobj_class *cls, kobj_method **slot, kobjop_desc *desc)
{
    kobj_method *m = find_in_class(cls, desc);
    if (m == nullptr) {
        m = desc->deflt;
    }
    __atomic_store_n(slot, m, __ATOMIC_RELAXED);
    return m;
}

} // namespace torva
