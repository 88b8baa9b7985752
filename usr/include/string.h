/* Memory and string helpers. The first four are also what the compiler calls for block copies
 * and clears, freestanding or not. */
#ifndef _STRING_H_
#define _STRING_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *memcpy(void *__restrict dst, const void *__restrict src, size_t len);
void *memmove(void *dst, const void *src, size_t len);
void *memset(void *dst, int c, size_t len);
int memcmp(const void *a, const void *b, size_t len);
size_t strlen(const char *s);
/* Compare as unsigned bytes up to the first difference or NUL (strncmp: within len bytes). */
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t len);

#ifdef __cplusplus
}
#endif

#endif
