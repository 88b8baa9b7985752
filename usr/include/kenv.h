/* The kernel environment: the boot loader's name=value strings, and what has been set since. */
#ifndef _KENV_H_
#define _KENV_H_

#ifdef __cplusplus
extern "C" {
#endif

#define KENV_GET 0   /* value of name into value (len bytes at most); returns the bytes copied */
#define KENV_SET 1   /* sets name to value (len bytes at most, NUL included); super-user only */
#define KENV_UNSET 2 /* removes name; super-user only */
#define KENV_DUMP 3  /* every "name=value" string with its NUL into value (len bytes at most);
                        returns the size of all of them */

#define KENV_MNAMELEN 128 /* a name set at run time, NUL included */
#define KENV_MVALLEN 128  /* a value set at run time, NUL included */

int kenv(int what, const char *name, char *value, int len);

#ifdef __cplusplus
}
#endif

#endif
