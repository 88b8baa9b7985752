// The kernel environment: the boot loader's name=value strings, read in place (the static
// environment) until kernel memory exists, then kept in a table that kernel code and the kenv
// system call read, set and unset (the dynamic environment). Loader tunables (sys/sys/kernel.h)
// read it through the getenv_ conversions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/sys/malloc.h"
#include "sys/sys/sx.h"

namespace torva {

struct thread;

MALLOC_DECLARE(M_KENV);

// Limits of the dynamic environment: a name and a value set at run time take at most 128 bytes
// each with their NUL; the table holds 512 variables and a terminating null.
inline constexpr int KENV_MNAMELEN = 128;
inline constexpr int KENV_MVALLEN = 128;
inline constexpr int KENV_SIZE = 512;

// The static environment: consecutive NUL-terminated strings ended by an empty one (null when
// the boot loader gave none), its length, and the position of the next string to read.
extern char *kern_envp;
extern int env_len;
extern int env_pos;

// The dynamic environment: KENV_SIZE + 1 string pointers, the first null ending the table.
extern char **kenvp;
// 0 until the dynamic table exists, then 1.
extern int dynamic_kenv;
// Guards the dynamic table and its strings: readers take it shared, set and unset exclusive.
extern sx kenv_lock;

// Records the static environment (the machine start-up calls it from the boot loader's
// hand-over).
void init_static_kenv(char *area, size_t length);
// Start-up (kernel-memory phase, last order): copies the static environment into the table.
void init_dynamic_kenv();
// The string after cp in the static area, or null at its end (and for a null cp).
char *kernenv_next(char *cp);

// The value of name, or null. Once the table exists the value is a copy from M_KENV that the
// caller releases with freeenv; before, it points into the static area.
char *getenv(const char *name);
void freeenv(char *env);
// 1 when name is set, else 0.
int testenv(const char *name);
// Sets name to value: 0, or -1 when the name or the value is too long or the table is full.
int setenv(const char *name, const char *value);
// Removes name, keeping the order of the others: 0, or -1 when it is not set.
int unsetenv(const char *name);

// Numbers: an optional sign, digits in the base the text gives ("0x" hexadecimal, a leading 0
// octal, else decimal), and at most one suffix k, m, g or t (either case) scaling by 2^10,
// 2^20, 2^30 or 2^40. They return 1 and store the value when name is set and well formed, else
// 0 with *data untouched. The int, long and unsigned long forms store the low 32 bits.
int getenv_quad(const char *name, int64_t *data);
int getenv_int(const char *name, int32_t *data);
int getenv_long(const char *name, int32_t *data);
int getenv_ulong(const char *name, uint32_t *data);
// Copies the value, truncated to size - 1 characters and NUL-terminated: 1, or 0 when not set.
int getenv_string(const char *name, char *data, int size);

// The kenv system call's operations.
enum : int { KENV_GET = 0, KENV_SET = 1, KENV_UNSET = 2, KENV_DUMP = 3 };

// Its arguments, as the system-call layer hands them over: name and value are user addresses.
struct kenv_args {
    int32_t what;
    const char *name;
    char *value;
    int32_t len;
};

// The kenv system call: 0 or an error number; the call's value (the bytes a get copied out, or
// the size a dump needs) goes to *retval.
int kenv(thread *td, const kenv_args *uap, int32_t *retval);

} // namespace torva
