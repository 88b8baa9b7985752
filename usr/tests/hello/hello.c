/*
 * The first user program: writes a greeting and exits.
 *
 *   hello                      prints "hello, world" and exits with status 0
 *   hello STATUS [A B]...      exits with STATUS instead; for each pair of 64-bit decimal
 *                              numbers also prints "A / B = Q rem R, unsigned UQ rem UR", the
 *                              signed and the unsigned quotient and remainder of the same bits
 *
 * The divisions of the arguments go through the library's 64-bit division helpers.
 */
#include <string.h>
#include <unistd.h>

typedef unsigned long long uquad;
typedef long long quad;

struct line {
    char text[256];
    size_t len;
};

static void put(struct line *l, const char *s)
{
    size_t n = strlen(s);

    if (n > sizeof(l->text) - l->len)
        n = sizeof(l->text) - l->len;
    memcpy(l->text + l->len, s, n);
    l->len += n;
}

static void put_unsigned(struct line *l, uquad v)
{
    char digits[21];
    char *p = digits + sizeof(digits);

    *--p = '\0';
    do {
        *--p = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    put(l, p);
}

static void put_signed(struct line *l, quad v)
{
    if (v < 0) {
        put(l, "-");
        put_unsigned(l, -(uquad)v);
    } else {
        put_unsigned(l, (uquad)v);
    }
}

/* Decimal with an optional minus sign, wrapping modulo 2^64 like the unsigned type. */
static uquad parse(const char *s)
{
    int negative = *s == '-';
    uquad v = 0;

    if (negative)
        ++s;
    for (; *s >= '0' && *s <= '9'; ++s)
        v = v * 10 + (uquad)(*s - '0');
    return negative ? -v : v;
}

static int emit(const struct line *l)
{
    return write(STDOUT_FILENO, l->text, l->len) == (ssize_t)l->len ? 0 : 1;
}

int main(int argc, char **argv)
{
    static const char greeting[] = "hello, world\n";
    int status = argc > 1 ? (int)parse(argv[1]) : 0;

    if (write(STDOUT_FILENO, greeting, sizeof(greeting) - 1) != (ssize_t)(sizeof(greeting) - 1))
        return 1;

    for (int i = 2; i + 1 < argc; i += 2) {
        uquad a = parse(argv[i]);
        uquad b = parse(argv[i + 1]);
        struct line l = {.len = 0};

        put(&l, argv[i]);
        put(&l, " / ");
        put(&l, argv[i + 1]);
        put(&l, " = ");
        put_signed(&l, (quad)a / (quad)b);
        put(&l, " rem ");
        put_signed(&l, (quad)a % (quad)b);
        put(&l, ", unsigned ");
        put_unsigned(&l, a / b);
        put(&l, " rem ");
        put_unsigned(&l, a % b);
        put(&l, "\n");
        if (emit(&l))
            return 1;
    }
    return status;
}
