// String scanning with a format (see scanf.h).
#include "sys/libkern/scanf.h"

#include <climits>
#include <cstdint>

namespace torva {

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

int digit_value(char c, int base)
{
    int v;
    if (c >= '0' && c <= '9') {
        v = c - '0';
    } else if (c >= 'a' && c <= 'z') {
        v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
        v = c - 'A' + 10;
    } else {
        return -1;
    }
    return v < base ? v : -1;
}

// Parses the set of a %[ conversion starting after the '['; marks the accepted characters and
// returns the format position after the closing ']' (or the end of the format).
const char *parse_set(const char *fmt, bool accept[256])
{
    bool negate = false;
    if (*fmt == '^') {
        negate = true;
        fmt++;
    }
    bool member[256] = {};
    // A ']' right at the start is a member.
    if (*fmt == ']') {
        member[static_cast<unsigned char>(']')] = true;
        fmt++;
    }
    while (*fmt != '\0' && *fmt != ']') {
        auto lo = static_cast<unsigned char>(*fmt);
        if (fmt[1] == '-' && fmt[2] != '\0' && fmt[2] != ']') {
            auto hi = static_cast<unsigned char>(fmt[2]);
            for (unsigned c = lo; c <= hi; c++) {
                member[c] = true;
            }
            fmt += 3;
        } else {
            member[lo] = true;
            fmt++;
        }
    }
    if (*fmt == ']') {
        fmt++;
    }
    for (int c = 0; c < 256; c++) {
        accept[c] = c != 0 && member[c] != negate;
    }
    return fmt;
}

} // namespace

int vsscanf(const char *input, const char *format, va_list ap)
{
    const char *in = input;
    const char *fmt = format;
    int assigned = 0;
    bool converted_any = false;
    while (*fmt != '\0') {
        if (is_blank(*fmt)) {
            while (is_blank(*fmt)) {
                fmt++;
            }
            while (is_blank(*in)) {
                in++;
            }
            continue;
        }
        if (*fmt != '%' || fmt[1] == '%') {
            char want = *fmt == '%' ? '%' : *fmt;
            fmt += *fmt == '%' ? 2 : 1;
            if (*in == '\0' && !converted_any) {
                return -1; // the input ended before the first conversion
            }
            if (*in != want) {
                break;
            }
            in++;
            continue;
        }
        fmt++;
        bool suppress = false;
        if (*fmt == '*') {
            suppress = true;
            fmt++;
        }
        int width = 0;
        while (*fmt >= '0' && *fmt <= '9') {
            width = width * 10 + (*fmt - '0');
            fmt++;
        }
        char conv = *fmt;
        if (conv == '\0') {
            break;
        }
        fmt++;
        if (conv == 'n') {
            if (!suppress) {
                *va_arg(ap, int32_t *) = static_cast<int32_t>(in - input);
            }
            continue;
        }
        if (conv != 'c' && conv != '[') {
            while (is_blank(*in)) {
                in++;
            }
        }
        if (*in == '\0') {
            return converted_any || assigned > 0 ? assigned : -1;
        }
        if (conv == 'd' || conv == 'u' || conv == 'x') {
            int base = conv == 'x' ? 16 : 10;
            int limit = width > 0 ? width : INT_MAX;
            const char *p = in;
            bool neg = false;
            if ((*p == '-' || *p == '+') && conv == 'd' && limit > 0) {
                neg = *p == '-';
                p++;
                limit--;
            }
            uint32_t value = 0;
            int ndigits = 0;
            while (ndigits < limit && digit_value(*p, base) >= 0) {
                value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit_value(*p, base));
                p++;
                ndigits++;
            }
            if (ndigits == 0) {
                break;
            }
            in = p;
            converted_any = true;
            if (!suppress) {
                if (conv == 'd') {
                    *va_arg(ap, int32_t *) = static_cast<int32_t>(neg ? 0u - value : value);
                } else {
                    *va_arg(ap, uint32_t *) = value;
                }
                assigned++;
            }
        } else if (conv == 's' || conv == '[') {
            bool accept[256];
            if (conv == '[') {
                fmt = parse_set(fmt, accept);
            } else {
                for (int c = 0; c < 256; c++) {
                    accept[c] = c != 0 && !is_blank(static_cast<char>(c));
                }
            }
            int limit = width > 0 ? width : INT_MAX;
            char *out = suppress ? nullptr : va_arg(ap, char *);
            int n = 0;
            while (n < limit && accept[static_cast<unsigned char>(*in)]) {
                if (out != nullptr) {
                    out[n] = *in;
                }
                in++;
                n++;
            }
            if (n == 0) {
                break;
            }
            converted_any = true;
            if (out != nullptr) {
                out[n] = '\0';
                assigned++;
            }
        } else if (conv == 'c') {
            int count = width > 0 ? width : 1;
            char *out = suppress ? nullptr : va_arg(ap, char *);
            int n = 0;
            while (n < count && *in != '\0') {
                if (out != nullptr) {
                    out[n] = *in;
                }
                in++;
                n++;
            }
            if (n < count) {
                break;
            }
            converted_any = true;
            if (out != nullptr) {
                assigned++;
            }
        } else {
            break; // an unknown conversion ends the scan
        }
    }
    return assigned;
}

int sscanf(const char *input, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vsscanf(input, format, ap);
    va_end(ap);
    return n;
}

} // namespace torva
