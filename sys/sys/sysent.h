// The system-call table and the dynamic installation of system calls by modules.
//
// The table itself is generated at build time from sys/kern/syscalls.master by
// tools/makesyscalls.py; a call's handler is the typed function wrapped by syscall_thunk, which
// builds the function's argument record from the call's argument words.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "sys/sys/module.h"

namespace torva {

struct thread;

// A handler: the calling thread, its argument words (SYSCALL_MAXARGS 32-bit words, as the user
// passed them) and the call's two result words.
using sy_call_t = int(thread *td, const void *uap, int32_t *retval);
inline constexpr int SYSCALL_MAXARGS = 8;

struct sysent {
    int32_t sy_narg; // argument count in the low 16 bits; SYF_MPSAFE
    sy_call_t *sy_call;
    uint32_t sy_words[4]; // copied with the entry as they are
};

inline constexpr int32_t SYF_ARGMASK = 0xffff;
inline constexpr int32_t SYF_MPSAFE = 0x10000; // runs without the big lock
inline constexpr int SYS_MAXSYSCALL = 489;

extern struct sysent sysent[SYS_MAXSYSCALL];

// An absent call: SIGSYS to the calling process and ENOSYS. lkmnosys marks a slot free for
// automatic assignment, lkmressys one reserved for modules that install at fixed numbers.
int nosys(thread *td, const void *uap, int32_t *retval);
int lkmnosys(thread *td, const void *uap, int32_t *retval);
int lkmressys(thread *td, const void *uap, int32_t *retval);

// Installs new at *offset (-1: the first free slot from 1 upward, written back); the slot's
// previous entry is saved in *old. EINVAL, EEXIST, ENFILE.
int syscall_register(int *offset, const struct sysent *new_sysent, struct sysent *old_sysent);
// Puts the saved entry back (offset 0 does nothing).
int syscall_deregister(int *offset, const struct sysent *old_sysent);

// The data of a system-call module.
struct syscall_module_data {
    modeventhand_t chainevh; // or null
    void *chainarg;
    int *offset;
    struct sysent *new_sysent;
    struct sysent old_sysent;
};
int syscall_module_handler(module_t mod, int what, void *arg);

// A table of calls registered and unregistered as a unit, ended by syscall_no == -1.
struct syscall_helper_data {
    struct sysent new_sysent;
    struct sysent old_sysent;
    int syscall_no;
    int registered;
};
int syscall_helper_register(syscall_helper_data *sd);
int syscall_helper_unregister(syscall_helper_data *sd);

namespace syscall_detail {
template <class F> struct args_of;
template <class A> struct args_of<int (*)(thread *, const A *, int32_t *)> {
    using type = A;
    static constexpr bool has_retval = true;
};
template <class A> struct args_of<int (*)(thread *, const A *)> {
    using type = A;
    static constexpr bool has_retval = false;
};
template <class A> struct args_of<int (*)(thread *, A *)> {
    using type = A;
    static constexpr bool has_retval = false;
};

// One argument word, converted to the field it initialises: a user address for a pointer field,
// the word's value for an integer field.
struct arg_word {
    uint32_t w;
    template <class T> operator T() const
    {
        if constexpr (std::is_pointer_v<T>) {
            return reinterpret_cast<T>(static_cast<uintptr_t>(w));
        } else {
            static_assert(std::is_integral_v<T> && sizeof(T) <= 4, "one word per argument");
            return static_cast<T>(w);
        }
    }
};

template <class A, size_t... I> constexpr bool takes_words(std::index_sequence<I...>)
{
    return requires { A{(static_cast<void>(I), arg_word{})...}; };
}

// The number of fields of the argument record: the most words it can be initialised from.
template <class A, size_t N = SYSCALL_MAXARGS> constexpr size_t field_count()
{
    if constexpr (N == 0 || takes_words<A>(std::make_index_sequence<N>{})) {
        return N;
    } else {
        return field_count<A, N - 1>();
    }
}

template <class A, size_t... I> A build(const uint32_t *words, std::index_sequence<I...>)
{
    return A{arg_word{words[I]}...};
}
} // namespace syscall_detail

// The handler of a call written with its own argument record: the record's fields are the
// argument words in order.
template <auto F> int syscall_thunk(thread *td, const void *uap, int32_t *retval)
{
    using info = syscall_detail::args_of<decltype(F)>;
    using A = typename info::type;
    if constexpr (std::is_void_v<A>) {
        return F(td, nullptr, retval);
    } else {
        const auto *words = static_cast<const uint32_t *>(uap);
        A args = syscall_detail::build<A>(
            words, std::make_index_sequence<syscall_detail::field_count<A>()>{});
        if constexpr (info::has_retval) {
            return F(td, &args, retval);
        } else {
            return F(td, &args);
        }
    }
}

} // namespace torva
