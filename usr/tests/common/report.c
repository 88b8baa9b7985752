/* Output of the test programs. */
#include "report.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

struct out {
    char text[1280];
    size_t len;
};

static void put_char(struct out *o, char c)
{
    if (o->len < sizeof(o->text))
        o->text[o->len++] = c;
}

static void put_number(struct out *o, unsigned long long v, unsigned base, int negative,
                       int width, char pad)
{
    char digits[24];
    int n = 0;

    do {
        digits[n++] = "0123456789abcdef"[v % base];
        v /= base;
    } while (v);
    if (negative && pad == '0') {
        /* The sign goes before the zeros. */
        put_char(o, '-');
        --width;
    } else if (negative) {
        digits[n++] = '-';
    }
    for (; width > n; --width)
        put_char(o, pad);
    while (n)
        put_char(o, digits[--n]);
}

int report(const char *fmt, ...)
{
    struct out o = {.len = 0};
    va_list ap;

    va_start(ap, fmt);
    for (const char *p = fmt; *p; ++p) {
        if (*p != '%') {
            put_char(&o, *p);
            continue;
        }
        ++p;
        char pad = ' ';
        int width = 0;
        int wide = 0;
        if (*p == '0')
            pad = *p++;
        for (; *p >= '0' && *p <= '9'; ++p)
            width = width * 10 + (*p - '0');
        if (p[0] == 'l' && p[1] == 'l') {
            wide = 1;
            p += 2;
        }
        switch (*p) {
        case 'd': {
            long long v = wide ? va_arg(ap, long long) : va_arg(ap, int);
            put_number(&o, v < 0 ? -(unsigned long long)v : (unsigned long long)v, 10, v < 0,
                       width, pad);
            break;
        }
        case 'u':
        case 'x': {
            unsigned long long v = wide ? va_arg(ap, unsigned long long) : va_arg(ap, unsigned);
            put_number(&o, v, *p == 'u' ? 10 : 16, 0, width, pad);
            break;
        }
        case 's':
            for (const char *s = va_arg(ap, const char *); *s; ++s)
                put_char(&o, *s);
            break;
        case 'c':
            put_char(&o, (char)va_arg(ap, int));
            break;
        case '%':
            put_char(&o, '%');
            break;
        default:
            /* An unknown conversion is shown as it stands; the format checker warns of it. */
            put_char(&o, '%');
            if (!*p)
                --p;
            else
                put_char(&o, *p);
            break;
        }
    }
    va_end(ap);
    return write(STDOUT_FILENO, o.text, o.len) == (ssize_t)o.len ? (int)o.len : -1;
}

void report_call(const char *what, long ret)
{
    if (ret >= 0)
        report("%s: %d\n", what, (int)ret);
    else
        report("%s: -1 errno %d\n", what, errno);
}

const char *yes(int condition)
{
    return condition ? "yes" : "no";
}

unsigned long long decimal(const char *s)
{
    int negative = *s == '-';
    unsigned long long v = 0;

    if (negative)
        ++s;
    for (; *s >= '0' && *s <= '9'; ++s)
        v = v * 10 + (unsigned long long)(*s - '0');
    return negative ? -v : v;
}

long long nanoseconds(const struct timespec *ts)
{
    return (long long)ts->tv_sec * 1000000000 + ts->tv_nsec;
}
