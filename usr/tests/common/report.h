/*
 * Output of the test programs: one formatted text at a time to standard output, written at once
 * (nothing is buffered across calls, so the output is complete whenever the program stops); and
 * the few helpers the programs share to read their arguments and times.
 */
#ifndef _REPORT_H_
#define _REPORT_H_

/* printf's %d %u %x %s %c and %% (with an ll prefix for 64-bit numbers, a width and a 0 flag for
 * numbers); the text is cut at 1280 bytes (room for a line with a full path name). Returns the
 * length written, -1 when the write fell short. */
int report(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* "what: 0" for a call that succeeded (ret >= 0: "what: ret"), "what: -1 errno N" otherwise. */
void report_call(const char *what, long ret);

/* "yes" or "no". */
const char *yes(int condition);

/* A program argument in decimal, with an optional minus sign, wrapping modulo 2^64 like the
 * unsigned type; reading stops at the first other character. */
unsigned long long decimal(const char *s);

struct timespec;

/* A time in nanoseconds. */
long long nanoseconds(const struct timespec *ts);

#endif
