// A kernel-object method call that hits the class's cache, beside a C++ virtual call through a
// pointer the compiler cannot see through. The class is compiled into a static table, so no
// machine or allocator is needed.
#include <benchmark/benchmark.h>

#include "sys/sys/kobj.h"

namespace torva {

KOBJ_INTERFACE_METHOD(bench_add, int, (kobj_t obj, int x), obj, (obj, x))
KOBJ_METHOD_DEFINE_ERROR(bench_add);

// The C++ counterpart, outside an anonymous namespace (so the compiler cannot know every
// derived class) and not inlined, as the kobj method function is not.
struct adder {
    virtual ~adder() = default;
    virtual int add(int x) = 0;
};
struct counting_adder : adder {
    int total = 0;
    [[gnu::noinline]] int add(int x) override
    {
        total += x;
        return total;
    }
};

namespace {

struct counter {
    kobj_ops *ops;
    int total;
};

[[gnu::noinline]] int counter_add(kobj_t obj, int x)
{
    auto *c = reinterpret_cast<counter *>(obj);
    c->total += x;
    return c->total;
}

kobj_method counter_methods[] = {KOBJMETHOD(bench_add, counter_add), KOBJMETHOD_END};
DEFINE_CLASS_N("counter", counter_class, counter_methods, sizeof(counter), nullptr);
kobj_ops counter_ops;

void BM_kobj_cached_call(benchmark::State &state)
{
    if (counter_class.ops == nullptr) {
        kobj_class_compile_static(&counter_class, &counter_ops);
    }
    counter c{};
    kobj_init(reinterpret_cast<kobj_t>(&c), &counter_class);
    kobj_t obj = reinterpret_cast<kobj_t>(&c);
    bench_add(obj, 0); // fills the slot
    for (auto _ : state) {
        asm volatile("" : "+r"(obj)); // the object is unknown to the compiler at every call
        benchmark::DoNotOptimize(bench_add(obj, 1));
    }
    kobj_delete(obj, nullptr);
}
BENCHMARK(BM_kobj_cached_call);

void BM_cxx_virtual_call(benchmark::State &state)
{
    counting_adder impl;
    adder *a = &impl;
    for (auto _ : state) {
        asm volatile("" : "+r"(a)); // so the call stays an indirect call through the vtable
        benchmark::DoNotOptimize(a->add(1));
    }
}
BENCHMARK(BM_cxx_virtual_call);

} // namespace
} // namespace torva
