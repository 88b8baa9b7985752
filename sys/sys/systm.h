// The kernel's basic services: printing, panics and consistency checks.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "sys/sys/kformat.h"

namespace torva {

// Non-null once a panic has begun (locks then succeed at once).
extern const char *panicstr;
// Set while a dump is written.
extern int dumping;
// Nonzero while the debugger runs.
extern int kdb_active;
// When nonzero, panic sends no replication messages to the other routing engine.
extern int panic_skip_re_msg;
// Nonzero: start-up and drivers print more.
extern int bootverbose;

// Formats the message with the kernel's printf conversions, prints it and stops the system.
[[noreturn]] void vpanic(const char *fmt, va_list ap);

namespace kfmt_detail {
[[noreturn]] inline void panic(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vpanic(fmt, ap);
}
} // namespace kfmt_detail

template <class... A>
[[noreturn]] inline void panic(kfmt<std::type_identity_t<A>...> fmt, A... args)
{
    kfmt_detail::panic(fmt.get(), args...);
}

// Formatted output. The format of the checked entries must be a constant (see kformat.h); the
// va_list entries take any format.

// The character sink of kvprintf.
using kvprintf_fn = void (*)(int c, void *arg);

// Formats into func(c, arg) for each character, or, with func null, stores the characters at arg
// (a char pointer) without a terminator. %r prints in radix (2..36, else 10). Returns the number
// of characters produced.
int kvprintf(const char *fmt, kvprintf_fn func, void *arg, int radix, va_list ap);

// Bounded formatting: at most size - 1 characters and a NUL (when size >= 1); returns the length
// the whole output needed.
int vsnrprintf(char *buf, size_t size, int radix, const char *fmt, va_list ap);
int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);
// Unbounded formatting with a NUL; returns the length.
int vsprintf(char *buf, const char *fmt, va_list ap);

// To the console and the message buffer, priority 2; returns the number of characters.
int vprintf(const char *fmt, va_list ap);
// At syslog priority pri, in the given radix, to the message buffer when the log device is open
// and to the console otherwise.
void logv(int pri, int radix, const char *fmt, va_list ap);
// "%s: table is full" at priority 3.
void tablefull(const char *tab);

struct tty;
struct proc;
struct uio;
// Copies console output (the console's write path) into the message buffer at priority 118,
// adding a newline when the data does not end with one.
void log_console(uio *uio);

// The bridges from the checked entries to the formatter.
namespace kfmt_detail {
int printf(const char *fmt, ...);
void log(int pri, const char *fmt, ...);
int snprintf(char *buf, size_t size, const char *fmt, ...);
int sprintf(char *buf, const char *fmt, ...);
} // namespace kfmt_detail

namespace kfmt_detail {
int ttyprintf(tty *tp, const char *fmt, ...);
int tprintf(proc *p, int pri, const char *fmt, ...);
int uprintf(const char *fmt, ...);
} // namespace kfmt_detail

// To a terminal.
template <class... A> inline int ttyprintf(tty *tp, kfmt<std::type_identity_t<A>...> fmt, A... args)
{
    return kfmt_detail::ttyprintf(tp, fmt.get(), args...);
}
// To the message buffer at priority pri (none when -1) and to the process's terminal when it
// has one that can take output now.
template <class... A>
inline int tprintf(proc *p, int pri, kfmt<std::type_identity_t<A>...> fmt, A... args)
{
    return kfmt_detail::tprintf(p, pri, fmt.get(), args...);
}
// To the current process's controlling terminal; nothing without one.
template <class... A> inline int uprintf(kfmt<std::type_identity_t<A>...> fmt, A... args)
{
    return kfmt_detail::uprintf(fmt.get(), args...);
}

template <class... A> inline int printf(kfmt<std::type_identity_t<A>...> fmt, A... args)
{
    return kfmt_detail::printf(fmt.get(), args...);
}

// Like printf, at syslog priority pri; with the log device closed a priority less urgent than
// the configured level is dropped (unless console output is redirected).
template <class... A> inline void log(int pri, kfmt<std::type_identity_t<A>...> fmt, A... args)
{
    kfmt_detail::log(pri, fmt.get(), args...);
}

template <class... A>
inline int snprintf(char *buf, size_t size, kfmt<std::type_identity_t<A>...> fmt, A... args)
{
    return kfmt_detail::snprintf(buf, size, fmt.get(), args...);
}

template <class... A> inline int sprintf(char *buf, kfmt<std::type_identity_t<A>...> fmt, A... args)
{
    return kfmt_detail::sprintf(buf, fmt.get(), args...);
}

// Nonzero when booting verbosely (start-up messages for the curious).
extern int bootverbose;

// Nonzero normally; the printing entries clear it while they print.
extern int consintr;

// hexdump flags: bits 0-7 the columns per line (0: 16), bits 8-15 the delimiter before each byte
// (0: a space), and these.
enum : int {
    HD_COLUMN_MASK = 0xff,
    HD_DELIM_MASK = 0xff00,
    HD_OMIT_COUNT = 0x10000,
    HD_OMIT_HEX = 0x20000,
    HD_OMIT_CHARS = 0x40000,
};

// Prints length bytes at ptr with printf: offset, hex bytes and characters, one line per row.
void hexdump(const void *ptr, int length, const char *hdr, int flags);

// The print function of dump_memory: a va_list printer such as vprintf.
using dump_print_fn = int (*)(const char *fmt, va_list ap);

// Prints the 32-bit words that cover [addr, addr + length) through print, four to a line.
void dump_memory(const void *addr, int length, dump_print_fn print);

// Zeroes depth words of trace and, when depth is at least 1, stores in the first word the address
// in the caller just after the call.
void get_stack_trace(int depth, uint32_t *trace);
// Writes into out, within size bytes, "{ ", then "%p " for each leading non-zero address of the
// first depth words of trace (as many as fit), then "}"; an empty string when there is nothing to
// print.
void stack_trace_printable(char *out, size_t size, int depth, const uint32_t *trace);

// The consistency check of kernel code: a false condition panics with the condition's text, the
// source path and the line.
#define KASSERT(exp)                                                                               \
    do {                                                                                           \
        if (__builtin_expect(!(exp), 0))                                                           \
            ::torva::panic("Assertion %s (file %s, line %d) failed!", #exp, __FILE__, __LINE__);   \
    } while (0)

// ---- User-memory access (the machine layer's copy, fetch and store routines) ----
// A user address is a value below 0x80000000 of the running process's address space, passed as a
// pointer but never dereferenced by the caller. A range that does not lie wholly below
// 0x80000000, or that faults and cannot be paged in, fails without harm: the copies return EFAULT,
// the fetch and store routines -1. Words are read and written in the target's byte order.
int copyin(const void *udaddr, void *kaddr, size_t len);
int copyout(const void *kaddr, void *udaddr, size_t len);
// As copystr, from or to user space.
int copyinstr(const void *udaddr, void *kaddr, size_t len, size_t *lencopied);
int copyoutstr(const void *kaddr, void *udaddr, size_t len, size_t *lencopied);
// Copies a NUL-terminated string of at most len bytes (the NUL included) within the kernel: 0, or
// ENAMETOOLONG when len bytes pass without a NUL. *lencopied (when not null) gets the bytes copied.
int copystr(const void *kfaddr, void *kdaddr, size_t len, size_t *lencopied);
int fubyte(const void *base);
int32_t fuword(const void *base);
int32_t fuword32(const void *base);
int subyte(void *base, int byte);
int suword(void *base, int32_t word);
int suword32(void *base, int32_t word);

} // namespace torva
