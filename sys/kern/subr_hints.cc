// Device hints: the compiled-in table, the choice of source and the line scanner behind every
// lookup. An invalid hint line is reported once and its "h" turned into "H" in place, so it is
// ignored from then on.
#include "sys/sys/bus.h"

#include "sys/libkern/strtonum.h"
#include "sys/sys/errno.h"
#include "sys/sys/kenv.h"
#include "sys/sys/kernel.h"
#include "sys/sys/mutex.h"
#include "sys/sys/sx.h"
#include "sys/sys/systm.h"

namespace torva {

constinit char static_hints[] = "hw.uart.console=io:0x1\0"
                                "hint.obio.0.at=mainbus\0"
                                "hint.obio.0.maddr=0x1\0"
                                "hint.obio.0.flags=0x1\0"
                                "hint.uart.0.at=obio\0"
                                "hint.uart.0.maddr=0x1\0"
                                "hint.uart.0.flags=0x1\0"
                                "hint.ehci.0.disabled=0x1\0"; // and the string's NUL: the end

constinit int hintmode = 1;
constinit int checkmethod = 1;
constinit char *hintp = nullptr;
constinit int use_kenv = 0;

namespace {

constexpr size_t HINT_NAMELEN = 32;
constexpr size_t HINT_VALUELEN = 128;
constexpr size_t RING_SIZE = 256;

// resource_find_match's names: taken and copied under ring_mtx, so concurrent callers never
// share a slot or see a half-written name.
constinit char ring[RING_SIZE];
constinit size_t ring_offset = 0;
constinit mtx ring_mtx{};

bool begins_hint(const char *cp)
{
    return __builtin_strncmp(cp, "hint.", 5) == 0;
}

bool equal_n(const char *s, size_t n, const char *want)
{
    return __builtin_strlen(want) == n && __builtin_strncmp(s, want, n) == 0;
}

// The parts of one hint line.
struct hint_parts {
    const char *name;
    size_t namelen;
    int unit;
    const char *resname;
    size_t reslen;
    const char *value;
};

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// hint.<driver>.<unit>.<resource>=<value>: driver and resource at most 32 characters, the unit
// a decimal number (may be negative), the value at most 128 characters up to white space.
bool parse_hint(const char *cp, hint_parts *h)
{
    const char *p = cp + 5;
    const char *dot = p;
    while (*dot != '\0' && *dot != '.') {
        dot++;
    }
    if (*dot != '.' || dot == p || static_cast<size_t>(dot - p) > HINT_NAMELEN) {
        return false;
    }
    h->name = p;
    h->namelen = static_cast<size_t>(dot - p);
    p = dot + 1;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        p++;
    }
    if (*p < '0' || *p > '9') {
        return false;
    }
    int64_t unit = 0;
    while (*p >= '0' && *p <= '9') {
        unit = unit * 10 + (*p - '0');
        if (unit > INT32_MAX) {
            return false;
        }
        p++;
    }
    if (*p != '.') {
        return false;
    }
    h->unit = static_cast<int>(negative ? -unit : unit);
    p++;
    const char *eq = p;
    while (*eq != '\0' && *eq != '=') {
        eq++;
    }
    if (*eq != '=' || eq == p || static_cast<size_t>(eq - p) > HINT_NAMELEN) {
        return false;
    }
    h->resname = p;
    h->reslen = static_cast<size_t>(eq - p);
    p = eq + 1;
    const char *end = p;
    while (*end != '\0' && !is_space(*end)) {
        end++;
    }
    if (end == p || static_cast<size_t>(end - p) > HINT_VALUELEN) {
        return false;
    }
    h->value = p;
    return true;
}

struct hint_filter {
    int *line;        // the line counter, shared by the scans of one lookup
    int *startln;     // null, or the first line to look at (advanced past a match)
    const char *name; // filters: null matches anything
    const int *unit;
    const char *resname;
    const char *value;
};

// Examines one line; true (and *out filled) on a match.
bool examine(char *cp, const hint_filter &f, hint_parts *out)
{
    (*f.line)++;
    if (!begins_hint(cp)) {
        return false;
    }
    hint_parts h{};
    if (!parse_hint(cp, &h)) {
        printf("CONFIG: invalid hint '%s'\n", cp);
        cp[0] = 'H';
        return false;
    }
    if (f.startln != nullptr && *f.startln >= 0 && *f.line < *f.startln) {
        return false;
    }
    if (f.name != nullptr && !equal_n(h.name, h.namelen, f.name)) {
        return false;
    }
    if (f.unit != nullptr && h.unit != *f.unit) {
        return false;
    }
    if (f.resname != nullptr && !equal_n(h.resname, h.reslen, f.resname)) {
        return false;
    }
    if (f.value != nullptr && __builtin_strcmp(h.value, f.value) != 0) {
        return false;
    }
    *out = h;
    return true;
}

void choose_source()
{
    if (checkmethod == 0) {
        return;
    }
    switch (hintmode) {
    case 1:
        hintp = static_hints;
        checkmethod = 0;
        return;
    case 2:
        if (dynamic_kenv != 0) {
            sx_slock(&kenv_lock);
            for (int i = 0; kenvp[i] != nullptr; i++) {
                if (begins_hint(kenvp[i])) {
                    use_kenv = 1;
                    checkmethod = 0;
                    break;
                }
            }
            sx_sunlock(&kenv_lock);
            if (checkmethod == 0) {
                return;
            }
        } else {
            for (char *cp = kern_envp; cp != nullptr && *cp != '\0'; cp = kernenv_next(cp)) {
                if (begins_hint(cp)) {
                    hintp = kern_envp;
                    return;
                }
            }
            hintp = static_hints;
            return;
        }
        [[fallthrough]];
    default:
        if (dynamic_kenv != 0) {
            use_kenv = 1;
            checkmethod = 0;
        } else {
            hintp = kern_envp;
        }
        return;
    }
}

int res_find(const hint_filter &f, hint_parts *out)
{
    choose_source();
    if (use_kenv != 0) {
        sx_slock(&kenv_lock);
        int error = ENOENT;
        for (int i = 0; kenvp[i] != nullptr; i++) {
            if (examine(kenvp[i], f, out)) {
                error = 0;
                break;
            }
        }
        sx_sunlock(&kenv_lock);
        return error;
    }
    for (char *cp = hintp; cp != nullptr && *cp != '\0'; cp += __builtin_strlen(cp) + 1) {
        if (examine(cp, f, out)) {
            return 0;
        }
    }
    return ENOENT;
}

// A lookup by driver, unit and resource; unit -1 hints answer for units without their own.
int resource_find(int *line, int *startln, const char *name, int *unit, const char *resname,
                  const char *value, hint_parts *out)
{
    *line = 0;
    hint_filter f{line, startln, name, unit, resname, value};
    int error = res_find(f, out);
    if (error == 0 || unit == nullptr) {
        return error;
    }
    int any = -1;
    f.unit = &any;
    return res_find(f, out);
}

int resource_value(const char *name, int unit, const char *resname, hint_parts *out)
{
    int line = 0;
    return resource_find(&line, nullptr, name, &unit, resname, nullptr, out);
}

} // namespace

void resource_hints_init()
{
    mtx_init(&ring_mtx, "hint name ring", nullptr, MTX_DEF);
}
SYSINIT(resource_hints, SI_SUB_LOCK, SI_ORDER_MIDDLE, resource_hints_init, nullptr);

int resource_int_value(const char *name, int unit, const char *resname, int *result)
{
    int32_t value = 0;
    int error = resource_long_value(name, unit, resname, &value);
    if (error == 0) {
        *result = value;
    }
    return error;
}

int resource_long_value(const char *name, int unit, const char *resname, int32_t *result)
{
    hint_parts h{};
    int error = resource_value(name, unit, resname, &h);
    if (error != 0) {
        return error;
    }
    if (*h.value == '\0') {
        return EFTYPE;
    }
    char *end = nullptr;
    uint32_t v = strtoul(h.value, &end, 0);
    if (*end != '\0') {
        return EFTYPE;
    }
    *result = static_cast<int32_t>(v);
    return 0;
}

int resource_string_value(const char *name, int unit, const char *resname, const char **result)
{
    hint_parts h{};
    int error = resource_value(name, unit, resname, &h);
    if (error == 0) {
        *result = h.value;
    }
    return error;
}

int resource_disabled(const char *name, int unit)
{
    int value = 0;
    if (resource_int_value(name, unit, "disabled", &value) != 0) {
        return 0;
    }
    return value;
}

int resource_find_match(int *anchor, const char **name, int *unit, const char *resname,
                        const char *value)
{
    int line = 0;
    hint_parts h{};
    int error = resource_find(&line, anchor, nullptr, nullptr, resname, value, &h);
    if (error != 0) {
        return error;
    }
    *anchor = line + 1;
    if (name != nullptr) {
        if (h.namelen >= RING_SIZE) {
            *name = nullptr;
        } else {
            mtx_lock(&ring_mtx);
            if (ring_offset + h.namelen + 1 > RING_SIZE) {
                ring_offset = 0;
            }
            char *copy = &ring[ring_offset];
            __builtin_memcpy(copy, h.name, h.namelen);
            copy[h.namelen] = '\0';
            ring_offset += h.namelen + 1;
            mtx_unlock(&ring_mtx);
            *name = copy;
        }
    }
    if (unit != nullptr) {
        *unit = h.unit;
    }
    return 0;
}

int resource_find_dev(int *anchor, const char *name, int *unit, const char *resname,
                      const char *value)
{
    int line = 0;
    hint_parts h{};
    int error = resource_find(&line, anchor, name, nullptr, resname, value, &h);
    if (error != 0) {
        return error;
    }
    *anchor = line + 1;
    if (unit != nullptr) {
        *unit = h.unit;
    }
    return 0;
}

} // namespace torva
