// The compile-time checker of the kernel's printf formats.
//
// Every printf-style entry of the kernel (printf, log, snprintf, sprintf, panic, ...) takes its
// format as a kfmt<A...>, where A are the types of the arguments that follow:
//
//   template <class... A> int printf(kfmt<std::type_identity_t<A>...> fmt, A... args);
//
// A string literal converts to kfmt only through a consteval constructor, which walks the format
// with the kernel's own conversion rules and checks each argument against what the formatter will
// fetch for it. A format the kernel would not print as meant fails to compile; the error names
// one of the kformat_error functions below. A format that is not a constant cannot be checked:
// such callers use the va_list entries (vprintf, vsnprintf, kvprintf, ...), which are unchecked.
//
// The kernel fetches arguments in the target's widths: a plain, h or hh conversion an int, an l
// conversion a 32-bit value (host long is 64 bits and is refused), ll, q and j a 64-bit value,
// z a host size_t and t a host ptrdiff_t.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace torva {

// Length modifiers of a conversion, as the formatter collects them.
struct kfmt_mods {
    bool h = false;  // h: short
    bool hh = false; // hh: char
    bool l = false;  // l: the target's long, 32 bits
    bool ll = false; // ll or q: 64 bits
    bool j = false;  // j: 64 bits
    bool t = false;  // t: pointer difference
    bool z = false;  // z: size

    // Applies one modifier character; a repeated h or l becomes hh or ll.
    constexpr void apply(char c)
    {
        switch (c) {
        case 'h':
            if (h) {
                h = false;
                hh = true;
            } else {
                h = true;
            }
            break;
        case 'l':
            if (l) {
                l = false;
                ll = true;
            } else {
                l = true;
            }
            break;
        case 'q':
            ll = true;
            break;
        case 'j':
            j = true;
            break;
        case 't':
            t = true;
            break;
        case 'z':
            z = true;
            break;
        default:
            break;
        }
    }
};

// The width of the integer an integer conversion fetches. When several modifiers are given, the
// first of j, ll/q, t, l, z, h, hh in this order decides.
enum class kfmt_length : uint8_t { int_, char_, short_, long32, quad, intmax, ptrdiff, size };

constexpr kfmt_length kfmt_length_of(const kfmt_mods &m)
{
    if (m.j) {
        return kfmt_length::intmax;
    }
    if (m.ll) {
        return kfmt_length::quad;
    }
    if (m.t) {
        return kfmt_length::ptrdiff;
    }
    if (m.l) {
        return kfmt_length::long32;
    }
    if (m.z) {
        return kfmt_length::size;
    }
    if (m.h) {
        return kfmt_length::short_;
    }
    if (m.hh) {
        return kfmt_length::char_;
    }
    return kfmt_length::int_;
}

// Reached only when a format fails the check: the compiler reports the call, whose name says
// what is wrong. They are never called at run time.
namespace kformat_error {
void unknown_conversion_character();
void format_ends_inside_a_conversion();
void too_few_arguments_for_format();
void too_many_arguments_for_format();
void integer_conversion_needs_an_integer_argument();
void plain_h_or_hh_conversion_needs_an_int_sized_argument();
void l_conversion_needs_a_32_bit_integer_not_a_host_long();
void ll_q_or_j_conversion_needs_a_64_bit_integer();
void z_conversion_needs_a_size_t_sized_integer();
void t_conversion_needs_a_ptrdiff_t_sized_integer();
void c_conversion_needs_an_int_argument();
void star_needs_an_int_argument();
void s_conversion_needs_a_char_pointer();
void p_conversion_needs_a_pointer();
void b_conversion_needs_an_int_then_a_char_pointer_description();
void D_conversion_needs_a_byte_pointer_then_a_char_pointer_separator();
void n_conversion_needs_a_pointer_to_an_integer_of_the_modifier_size();
} // namespace kformat_error

namespace kfmt_detail {

// What the checker knows of one argument type.
struct arg_info {
    bool integer = false;       // an integer (or unscoped enumeration)
    unsigned promoted_size = 0; // its size after the default argument promotions
    bool pointer = false;       // an object or function pointer, or nullptr
    bool char_pointee = false;  // points to char (any qualification)
    bool byte_pointee = false;  // points to single bytes or to void
    unsigned int_pointee = 0;   // points to a writable integer of this size (0: does not)
};

template <class T> constexpr bool is_unscoped_enum()
{
    if constexpr (std::is_enum_v<T>) {
        return std::is_convertible_v<T, std::underlying_type_t<T>>;
    } else {
        return false;
    }
}

template <class T> consteval arg_info describe()
{
    arg_info a{};
    if constexpr (std::is_integral_v<T> || is_unscoped_enum<T>()) {
        a.integer = true;
        a.promoted_size = sizeof(T) < sizeof(int) ? unsigned{sizeof(int)} : unsigned{sizeof(T)};
    } else if constexpr (std::is_null_pointer_v<T>) {
        a.pointer = true;
    } else if constexpr (std::is_pointer_v<T>) {
        using P = std::remove_pointer_t<T>;
        using U = std::remove_cv_t<P>;
        a.pointer = true;
        a.char_pointee = std::is_same_v<U, char>;
        a.byte_pointee = std::is_same_v<U, void> || std::is_same_v<U, char> ||
                         std::is_same_v<U, signed char> || std::is_same_v<U, unsigned char> ||
                         std::is_same_v<U, std::byte>;
        if constexpr (std::is_integral_v<P> && !std::is_const_v<P> && !std::is_same_v<U, bool>) {
            a.int_pointee = sizeof(P);
        }
    }
    return a;
}

// The argument types of one call, described; one spare entry keeps the array non-empty.
template <class... A> struct arg_list {
    static constexpr size_t count = sizeof...(A);
    static constexpr arg_info items[sizeof...(A) + 1] = {describe<A>()..., arg_info{}};
};

// Walks a format the way kvprintf reads it and checks the arguments it will fetch.
class checker {
public:
    consteval checker(const arg_info *args, size_t nargs) : args_(args), nargs_(nargs) {}

    consteval void run(const char *f)
    {
        size_t i = 0;
        while (f[i] != '\0') {
            if (f[i++] != '%') {
                continue;
            }
            i = conversion(f, i);
        }
        if (next_ != nargs_) {
            kformat_error::too_many_arguments_for_format();
        }
    }

private:
    // Checks the conversion that starts after the '%' at f[i - 1]; returns the index after it.
    consteval size_t conversion(const char *f, size_t i)
    {
        kfmt_mods mods{};
        for (;;) {
            char c = f[i++];
            switch (c) {
            case '\0':
                kformat_error::format_ends_inside_a_conversion();
                return i - 1;
            case '.':
            case '#':
            case '+':
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                continue;
            case '*':
                if (!int_sized(take())) {
                    kformat_error::star_needs_an_int_argument();
                }
                continue;
            case 'h':
            case 'l':
            case 'q':
            case 'j':
            case 't':
            case 'z':
                mods.apply(c);
                continue;
            case '%':
                return i;
            case 'c':
                if (!int_sized(take())) {
                    kformat_error::c_conversion_needs_an_int_argument();
                }
                return i;
            case 'd':
            case 'i':
            case 'u':
            case 'o':
            case 'x':
            case 'X':
            case 'y':
            case 'r':
                integer(take(), kfmt_length_of(mods));
                return i;
            case 's':
                if (!take().char_pointee) {
                    kformat_error::s_conversion_needs_a_char_pointer();
                }
                return i;
            case 'p':
                if (!take().pointer) {
                    kformat_error::p_conversion_needs_a_pointer();
                }
                return i;
            case 'b': {
                bool value_ok = int_sized(take());
                if (!value_ok || !take().char_pointee) {
                    kformat_error::b_conversion_needs_an_int_then_a_char_pointer_description();
                }
                return i;
            }
            case 'D': {
                bool bytes_ok = take().byte_pointee;
                if (!bytes_ok || !take().char_pointee) {
                    kformat_error::
                        D_conversion_needs_a_byte_pointer_then_a_char_pointer_separator();
                }
                return i;
            }
            case 'n':
                if (take().int_pointee != counter_size(kfmt_length_of(mods))) {
                    kformat_error::
                        n_conversion_needs_a_pointer_to_an_integer_of_the_modifier_size();
                }
                return i;
            default:
                kformat_error::unknown_conversion_character();
                return i;
            }
        }
    }

    consteval arg_info take()
    {
        if (next_ >= nargs_) {
            kformat_error::too_few_arguments_for_format();
            return arg_info{};
        }
        return args_[next_++];
    }

    static consteval bool int_sized(const arg_info &a)
    {
        return a.integer && a.promoted_size == sizeof(int);
    }

    static consteval void integer(const arg_info &a, kfmt_length len)
    {
        if (!a.integer) {
            kformat_error::integer_conversion_needs_an_integer_argument();
            return;
        }
        switch (len) {
        case kfmt_length::int_:
        case kfmt_length::short_:
        case kfmt_length::char_:
            if (a.promoted_size != sizeof(int)) {
                kformat_error::plain_h_or_hh_conversion_needs_an_int_sized_argument();
            }
            break;
        case kfmt_length::long32:
            if (a.promoted_size != 4) {
                kformat_error::l_conversion_needs_a_32_bit_integer_not_a_host_long();
            }
            break;
        case kfmt_length::quad:
        case kfmt_length::intmax:
            if (a.promoted_size != 8) {
                kformat_error::ll_q_or_j_conversion_needs_a_64_bit_integer();
            }
            break;
        case kfmt_length::size:
            if (a.promoted_size != sizeof(size_t)) {
                kformat_error::z_conversion_needs_a_size_t_sized_integer();
            }
            break;
        case kfmt_length::ptrdiff:
            if (a.promoted_size != sizeof(ptrdiff_t)) {
                kformat_error::t_conversion_needs_a_ptrdiff_t_sized_integer();
            }
            break;
        }
    }

    // The size of the integer %n stores into.
    static consteval unsigned counter_size(kfmt_length len)
    {
        switch (len) {
        case kfmt_length::char_:
            return 1;
        case kfmt_length::short_:
            return 2;
        case kfmt_length::int_:
            return sizeof(int);
        case kfmt_length::long32:
            return 4;
        case kfmt_length::quad:
        case kfmt_length::intmax:
            return 8;
        case kfmt_length::ptrdiff:
            return sizeof(ptrdiff_t);
        case kfmt_length::size:
            return sizeof(size_t);
        }
        return 0;
    }

    const arg_info *args_;
    size_t nargs_;
    size_t next_ = 0;
};

} // namespace kfmt_detail

// A kernel printf format checked against the argument types A at compile time.
template <class... A> class kfmt {
public:
    consteval kfmt(const char *s) : str_(s)
    {
        using list = kfmt_detail::arg_list<A...>;
        kfmt_detail::checker(list::items, list::count).run(s);
    }

    constexpr const char *get() const { return str_; }

private:
    const char *str_;
};

} // namespace torva
