// Device hints: configuration lines hint.<driver>.<unit>.<resource>=<value> that tell drivers
// about devices that cannot be discovered. Each lookup returns 0 or ENOENT unless stated.
#pragma once

#include <cstdint>

namespace torva {

// The hint source: 1 reads the compiled-in table, 2 the loader's hints when there are any, 0 the
// kernel environment. checkmethod is set until the source has been chosen; hintp is the chosen
// line sequence (NUL-terminated lines ending with an empty one) unless use_kenv is set.
extern int hintmode;
extern int checkmethod;
extern char *hintp;
extern int use_kenv;
extern char static_hints[];

// The value as a number (base 0); EFTYPE for an empty value or trailing characters.
int resource_int_value(const char *name, int unit, const char *resname, int *result);
int resource_long_value(const char *name, int unit, const char *resname, int32_t *result);
// A pointer into the hint line at the first character of the value.
int resource_string_value(const char *name, int unit, const char *resname, const char **result);
// The int value of "disabled", or 0.
int resource_disabled(const char *name, int unit);
// The next hint at or after line *anchor whose resource and value are the given ones: its
// driver name (a copy that lasts until the name ring wraps over it) and unit; advances *anchor.
int resource_find_match(int *anchor, const char **name, int *unit, const char *resname,
                        const char *value);
// The next hint of driver name, any unit, at or after line *anchor with resname (and value,
// when given): its unit; advances *anchor.
int resource_find_dev(int *anchor, const char *name, int *unit, const char *resname,
                      const char *value);

// Start-up, lock phase: the mutex of resource_find_match's name ring.
void resource_hints_init();

} // namespace torva
