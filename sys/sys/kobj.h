// Kernel objects: records whose first word points at their class's operation table, with
// methods looked up by method identity through a 256-slot per-class cache.
//
// An interface is described once, in a header, with one KOBJ_INTERFACE_METHOD per method:
//
//   KOBJ_INTERFACE_METHOD(device_probe, int, (device_t dev), dev, (dev))
//
// declares the descriptor device_probe_desc, the method type device_probe_t and the dispatch
// function device_probe(dev). One source file of the interface defines each descriptor with its
// default: KOBJ_METHOD_DEFINE(device_shutdown, bus_generic_shutdown), or
// KOBJ_METHOD_DEFINE_ERROR(device_probe) for kobj_error_method. A class lists what it
// implements:
//
//   kobj_method foo_methods[] = {KOBJMETHOD(device_probe, foo_probe), KOBJMETHOD_END};
//   DEFINE_CLASS(foo, foo_methods, sizeof(foo_softc));
//
// KOBJMETHOD checks that the function has the method's type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"

namespace torva {

MALLOC_DECLARE(M_KOBJ);

struct kobjop_desc;
struct kobj_class;

// A method function, type-erased: the address of a kobj_function<F> holder.
using kobjop_t = const void *;

template <auto F> inline constexpr auto kobj_function = F;

struct kobj_method {
    kobjop_desc *desc;
    kobjop_t func;
};

struct kobjop_desc {
    uint32_t id; // 0 until the first compilation of a class that lists the method
    kobj_method *deflt;
};

inline constexpr int KOBJ_CACHE_SIZE = 256;

struct kobj_ops {
    kobj_method *cache[KOBJ_CACHE_SIZE];
    kobj_class *cls;
};

struct kobj_class {
    const char *name;
    kobj_method *methods;     // ended by an entry with a null descriptor
    size_t size;              // of the class's objects
    kobj_class **baseclasses; // null-terminated, or null
    int32_t refs;
    kobj_ops *ops; // null until compiled
};

// Any record whose first word is its class's operation table.
struct kobj {
    kobj_ops *ops;
};
using kobj_t = kobj *;

extern kobj_method null_method;
extern uint32_t kobj_next_id;
extern int kobj_mutex_inited;

// Start-up, lock phase: the mutex "kobj".
void kobj_init_mutex();

void kobj_class_compile(kobj_class *cls);
void kobj_class_compile_static(kobj_class *cls, kobj_ops *ops);
void kobj_class_free(kobj_class *cls);
void kobj_init(kobj_t obj, kobj_class *cls);
kobj_t kobj_create(kobj_class *cls, malloc_type *mtype, int mflags);
void kobj_delete(kobj_t obj, malloc_type *mtype);
kobj_method *kobj_lookup_method(kobj_class *cls, kobj_method **slot, kobjop_desc *desc);

// The default of methods that have none of their own, for a method of type Fn: ENXIO (a
// method returning a pointer answers null, one returning nothing does nothing).
template <class Fn> struct kobj_error;
template <class R, class... A> struct kobj_error<R(A...)> {
    static R method(A...)
    {
        if constexpr (std::is_pointer_v<R>) {
            return nullptr;
        } else if constexpr (!std::is_void_v<R>) {
            return static_cast<R>(ENXIO);
        }
    }
};
template <class Fn> inline constexpr Fn *kobj_error_method = &kobj_error<Fn>::method;

// The dispatch sequence: the slot of desc's id in the table; on a miss, the lookup fills it.
template <class Fn> inline Fn *kobj_method_in(kobj_ops *ops, kobjop_desc *desc)
{
    // Slots and ids are read without a lock: every value ever stored is valid, and the
    // descriptor is checked on every call.
    uint32_t id = __atomic_load_n(&desc->id, __ATOMIC_RELAXED);
    kobj_method **slot = &ops->cache[id & (KOBJ_CACHE_SIZE - 1)];
    kobj_method *m = __atomic_load_n(slot, __ATOMIC_RELAXED);
    if (m->desc != desc) {
        m = kobj_lookup_method(ops->cls, slot, desc);
    }
    return *static_cast<Fn *const *>(m->func);
}

// The method function for obj (any pointer to a kernel object).
template <class Fn, class O> inline Fn *kobj_method_of(O *obj, kobjop_desc *desc)
{
    return kobj_method_in<Fn>(*reinterpret_cast<kobj_ops **>(obj), desc);
}

namespace kobj_detail {
template <class Fn, auto F> consteval kobjop_t method_function()
{
    static_assert(std::is_same_v<decltype(F), Fn *>,
                  "a method's function must have the method's type");
    return &kobj_function<F>;
}
} // namespace kobj_detail

} // namespace torva

// An interface method: the descriptor name##_desc, the type name##_t and the dispatch function
// name(params), which calls the method of the object obj with args.
#define KOBJ_INTERFACE_METHOD(name, ret, params, obj, args)                                        \
    extern ::torva::kobjop_desc name##_desc;                                                       \
    using name##_t = ret params;                                                                   \
    inline ret name params                                                                         \
    {                                                                                              \
        return ::torva::kobj_method_of<name##_t>((obj), &name##_desc) args;                        \
    }

// A static method, called on a class (which must be compiled) rather than an object.
#define KOBJ_INTERFACE_STATIC_METHOD(name, ret, params, cls, args)                                 \
    extern ::torva::kobjop_desc name##_desc;                                                       \
    using name##_t = ret params;                                                                   \
    inline ret name params                                                                         \
    {                                                                                              \
        return ::torva::kobj_method_in<name##_t>((cls)->ops, &name##_desc) args;                   \
    }

// The descriptor of an interface method with its default function (of the method's type).
#define KOBJ_METHOD_DEFINE(name, deflt)                                                            \
    constinit ::torva::kobj_method name##_method_default = {                                       \
        &name##_desc, ::torva::kobj_detail::method_function<name##_t, deflt>()};                   \
    constinit ::torva::kobjop_desc name##_desc = {0, &name##_method_default}
// The same with kobj_error_method as the default.
#define KOBJ_METHOD_DEFINE_ERROR(name)                                                             \
    KOBJ_METHOD_DEFINE(name, ::torva::kobj_error_method<name##_t>)

#define KOBJMETHOD(name, func)                                                                     \
    ::torva::kobj_method                                                                           \
    {                                                                                              \
        &name##_desc, ::torva::kobj_detail::method_function<name##_t, func>()                      \
    }
#define KOBJMETHOD_END                                                                             \
    ::torva::kobj_method                                                                           \
    {                                                                                              \
        nullptr, nullptr                                                                           \
    }

#define DEFINE_CLASS_N(name, classvar, methods, size, bases)                                       \
    constinit ::torva::kobj_class classvar = {name, methods, size, bases, 0, nullptr}
#define DEFINE_CLASS(name, methods, size)                                                          \
    DEFINE_CLASS_N(#name, name##_class, methods, size, nullptr)
