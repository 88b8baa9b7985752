// Formats for the compile-time checker, one case per KFORMAT_CASE value.
// kformat_compile_check.cmake compiles each case on its own: case 0 holds good formats and must
// compile; every other case holds one bad format and must fail with the error named beside it.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "sys/sys/systm.h"

namespace {

// A wrapper of the kernel's own: the checked format passes through unchanged.
template <class... A> int wrapped(torva::kfmt<std::type_identity_t<A>...> fmt, A... args)
{
    return torva::printf(fmt, args...);
}

enum old_style { OLD_ONE = 1 };

[[maybe_unused]] void cases(char *buf, int32_t v32, uint32_t u32, int64_t v64, uint64_t u64,
                            long host_long, size_t sz, ptrdiff_t pd, const unsigned char *bytes,
                            int ival, short sval, char cval, signed char scval, void *vp)
{
    (void)buf, (void)v32, (void)u32, (void)v64, (void)u64, (void)host_long, (void)sz, (void)pd;
    (void)bytes, (void)ival, (void)sval, (void)cval, (void)scval, (void)vp;
#if KFORMAT_CASE == 0
    torva::printf("plain text\n");
    torva::printf("%d %i %u %o %x %X %y %r %c %%\n", ival, v32, u32, u32, u32, ival, ival, u32,
                  cval);
    torva::printf("%ld %lu %lx %lld %llu %qd %jd %ju %zu %zd %td %tx\n", v32, u32, u32, v64, u64,
                  v64, v64, u64, sz, sz, pd, pd);
    torva::printf("%hd %hhu %hx %d %d %d\n", sval, cval, ival, sval, true, OLD_ONE);
    torva::printf("%-5d|%05d|%#x|%+r|%*d|%-*d|%.*s|%5.3s\n", ival, ival, u32, ival, 4, ival, -4,
                  ival, 2, "abc", "abcdef");
    torva::printf("%s %s %p %p %p\n", "literal", buf, vp, bytes, nullptr);
    char name[8] = "array";
    const unsigned char mac[6] = {0, 1, 2, 3, 4, 5};
    uint8_t byte = 7;
    torva::printf("%s %6D %02x %zu\n", name, mac, ":", byte, sizeof(mac));
    torva::printf("%b %6D %*D\n", ival, "\10\2BITTWO\1BITONE", bytes, ":", 3, vp, "-");
    int n = 0;
    short hn = 0;
    signed char hhn = 0;
    int32_t ln = 0;
    int64_t lln = 0;
    size_t zn = 0;
    torva::printf("%n%hn%hhn%ln%lln%jn%zn\n", &n, &hn, &hhn, &ln, &lln, &lln, &zn);
    torva::snprintf(buf, 8, "%s", "hello");
    torva::sprintf(buf, "%d", ival);
    torva::log(3, "%s: %d\n", "x", ival);
    torva::tablefull("proc");
    wrapped("%d %s\n", ival, "x");
    KASSERT(ival != 12345);
    if (ival == 54321) {
        torva::panic("bad value %d at %p", ival, vp);
    }
#elif KFORMAT_CASE == 1  // unknown_conversion_character
    torva::printf("%w %d\n", ival);
#elif KFORMAT_CASE == 2  // l_conversion_needs_a_32_bit_integer_not_a_host_long
    torva::printf("%ld\n", host_long);
#elif KFORMAT_CASE == 3  // too_few_arguments_for_format
    torva::printf("%d %d\n", ival);
#elif KFORMAT_CASE == 4  // too_many_arguments_for_format
    torva::printf("%d\n", ival, ival);
#elif KFORMAT_CASE == 5  // s_conversion_needs_a_char_pointer
    torva::printf("%s\n", ival);
#elif KFORMAT_CASE == 6  // ll_q_or_j_conversion_needs_a_64_bit_integer
    torva::printf("%lld\n", v32);
#elif KFORMAT_CASE == 7  // plain_h_or_hh_conversion_needs_an_int_sized_argument
    torva::printf("%d\n", v64);
#elif KFORMAT_CASE == 8  // b_conversion_needs_an_int_then_a_char_pointer_description
    torva::printf("%b\n", ival, ival);
#elif KFORMAT_CASE == 9  // D_conversion_needs_a_byte_pointer_then_a_char_pointer_separator
    torva::printf("%6D\n", &ival, ":");
#elif KFORMAT_CASE == 10 // n_conversion_needs_a_pointer_to_an_integer_of_the_modifier_size
    short s = 0;
    torva::printf("%n\n", &s);
#elif KFORMAT_CASE == 11 // p_conversion_needs_a_pointer
    torva::printf("%p\n", u32);
#elif KFORMAT_CASE == 12 // star_needs_an_int_argument
    torva::printf("%*d\n", sz, ival);
#elif KFORMAT_CASE == 13 // format_ends_inside_a_conversion
    torva::printf("%l");
#elif KFORMAT_CASE == 14 // unknown_conversion_character (the kernel has no space flag)
    torva::printf("% d\n", ival);
#elif KFORMAT_CASE == 15 // z_conversion_needs_a_size_t_sized_integer
    torva::printf("%zu\n", u32);
#elif KFORMAT_CASE == 16 // integer_conversion_needs_an_integer_argument
    torva::log(6, "%d\n", vp);
#elif KFORMAT_CASE == 17 // unknown_conversion_character, through panic
    torva::panic("%v", ival);
#elif KFORMAT_CASE == 18 // too_few_arguments_for_format, through snprintf
    torva::snprintf(buf, 4, "%s %s", "one");
#elif KFORMAT_CASE == 19 // constant expression: a format that is not a constant is refused
    const char *fmt = buf;
    torva::printf(fmt, ival);
#else
#error unknown KFORMAT_CASE
#endif
}

} // namespace
