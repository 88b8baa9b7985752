// Text to a signed 64-bit number, and the digit scanner it shares with strtoul.
#include "sys/libkern/strtonum.h"
#include "sys/libkern/strtonum_parse.h"

namespace torva {

namespace strtonum_detail {

namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The value of c as a digit, or 36 for a character that is no digit in any base.
unsigned digit_value(char c)
{
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned>(c - '0');
    }
    if (c >= 'a' && c <= 'z') {
        return static_cast<unsigned>(c - 'a') + 10;
    }
    if (c >= 'A' && c <= 'Z') {
        return static_cast<unsigned>(c - 'A') + 10;
    }
    return 36;
}

} // namespace

scan scan_number(const char *nptr, int base, uint64_t limit)
{
    scan r{0, false, false, nptr};
    if (base != 0 && (base < 2 || base > 36)) {
        return r;
    }
    const char *s = nptr;
    while (is_space(*s)) {
        s++;
    }
    if (*s == '-') {
        r.negative = true;
        s++;
    } else if (*s == '+') {
        s++;
    }
    // A "0x" prefix counts only when a hexadecimal digit follows; otherwise the "0" is the number.
    if ((base == 0 || base == 16) && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
        digit_value(s[2]) < 16) {
        s += 2;
        base = 16;
    } else if (base == 0) {
        base = s[0] == '0' ? 8 : 10;
    }
    const auto ubase = static_cast<unsigned>(base);
    bool any = false;
    for (;; s++) {
        unsigned d = digit_value(*s);
        if (d >= ubase) {
            break;
        }
        any = true;
        if (r.overflow || r.magnitude > (limit - d) / ubase) {
            r.overflow = true;
            r.magnitude = limit;
            continue;
        }
        r.magnitude = r.magnitude * ubase + d;
    }
    if (!any) {
        r.magnitude = 0;
        r.negative = false;
        return r;
    }
    r.end = s;
    return r;
}

} // namespace strtonum_detail

int64_t strtoq(const char *nptr, char **endptr, int base)
{
    using strtonum_detail::scan_number;
    // The magnitude of the most negative value is one more than the largest positive one.
    constexpr uint64_t max_positive = static_cast<uint64_t>(INT64_MAX);
    strtonum_detail::scan sc = scan_number(nptr, base, max_positive + 1);
    if (endptr != nullptr) {
        *endptr = const_cast<char *>(sc.end);
    }
    if (sc.negative) {
        return sc.magnitude > max_positive ? INT64_MIN : -static_cast<int64_t>(sc.magnitude);
    }
    return sc.magnitude > max_positive ? INT64_MAX : static_cast<int64_t>(sc.magnitude);
}

} // namespace torva
