/* Memory and string helpers, byte by byte: small and obviously right. */
#include <string.h>

void *memcpy(void *__restrict dst, const void *__restrict src, size_t len)
{
    unsigned char *d = dst;
    const unsigned char *s = src;

    while (len--)
        *d++ = *s++;
    return dst;
}

void *memmove(void *dst, const void *src, size_t len)
{
    unsigned char *d = dst;
    const unsigned char *s = src;

    if (d < s) {
        while (len--)
            *d++ = *s++;
    } else {
        while (len--)
            d[len] = s[len];
    }
    return dst;
}

void *memset(void *dst, int c, size_t len)
{
    unsigned char *d = dst;

    while (len--)
        *d++ = (unsigned char)c;
    return dst;
}

int memcmp(const void *a, const void *b, size_t len)
{
    const unsigned char *x = a;
    const unsigned char *y = b;

    for (; len; --len, ++x, ++y) {
        if (*x != *y)
            return *x < *y ? -1 : 1;
    }
    return 0;
}

size_t strlen(const char *s)
{
    const char *p = s;

    while (*p)
        ++p;
    return (size_t)(p - s);
}

int strcmp(const char *a, const char *b)
{
    const unsigned char *x = (const unsigned char *)a;
    const unsigned char *y = (const unsigned char *)b;

    for (; *x && *x == *y; ++x, ++y)
        ;
    return *x == *y ? 0 : *x < *y ? -1 : 1;
}

int strncmp(const char *a, const char *b, size_t len)
{
    const unsigned char *x = (const unsigned char *)a;
    const unsigned char *y = (const unsigned char *)b;

    for (; len; --len, ++x, ++y) {
        if (*x != *y)
            return *x < *y ? -1 : 1;
        if (!*x)
            break;
    }
    return 0;
}
