// The kernel environment and the loader tunables' conversions.
//
// Before kernel memory exists the environment is the boot loader's area, read in place; in the
// kernel-memory phase init_dynamic_kenv copies it into a table of separately allocated strings,
// which getenv, setenv, unsetenv and the kenv system call use from then on. Lookups copy a value
// out while holding kenv_lock shared, so a setenv that frees the old string cannot pull it away.
#include "sys/sys/kenv.h"

#include "sys/libkern/strtonum.h"
#include "sys/security/mac/mac_framework.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/proc.h"
#include "sys/sys/systm.h"
#include "sys/sys/ucred.h"

namespace torva {

MALLOC_DEFINE(M_KENV, "kenv", "kernel environment");

constinit char *kern_envp = nullptr;
constinit int env_len = 0;
constinit int env_pos = 0;
constinit char **kenvp = nullptr;
constinit int dynamic_kenv = 0;
constinit sx kenv_lock{};

namespace {

// getenv passes a value through a temporary of a name, "=", a value and a NUL.
constexpr size_t KENV_TMPLEN = KENV_MNAMELEN + 1 + KENV_MVALLEN + 1;

size_t slen(const char *s)
{
    return __builtin_strlen(s);
}

// The value of name in the static area, or null. A string without "=" is passed over.
char *getenv_static(const char *name)
{
    size_t len = slen(name);
    for (char *cp = kern_envp; cp != nullptr && *cp != '\0'; cp = kernenv_next(cp)) {
        char *ep = cp;
        while (*ep != '=' && *ep != '\0') {
            ep++;
        }
        if (*ep != '=') {
            continue;
        }
        if (static_cast<size_t>(ep - cp) == len && __builtin_memcmp(cp, name, len) == 0) {
            return ep + 1;
        }
    }
    return nullptr;
}

// The value of name in the table and its index, or null. kenv_lock is held.
char *getenv_dynamic(const char *name, int *idx)
{
    size_t len = slen(name);
    for (int i = 0; kenvp[i] != nullptr; i++) {
        char *cp = kenvp[i];
        if (__builtin_strncmp(cp, name, len) == 0 && cp[len] == '=') {
            if (idx != nullptr) {
                *idx = i;
            }
            return cp + len + 1;
        }
    }
    return nullptr;
}

char *copy_string(const char *s, size_t len)
{
    auto *p = static_cast<char *>(malloc(len + 1, M_KENV, M_WAITOK));
    __builtin_memcpy(p, s, len);
    p[len] = '\0';
    return p;
}

int min_int(int a, int b)
{
    return a < b ? a : b;
}

// The dump: every entry in table order, as much as fits in len bytes at value.
int kenv_dump(const kenv_args *uap, int32_t *retval)
{
    int error = 0;
    int64_t needed = 0;
    int64_t done = 0;
    sx_slock(&kenv_lock);
    for (int i = 0; kenvp[i] != nullptr; i++) {
        int64_t n = static_cast<int64_t>(slen(kenvp[i])) + 1;
        needed += n;
        if (uap->value == nullptr) {
            continue;
        }
        int64_t room = static_cast<int64_t>(uap->len) - done;
        int64_t part = n < room ? n : room;
        if (part > 0) {
            error = copyout(kenvp[i], uap->value + done, static_cast<size_t>(part));
            if (error != 0) {
                break;
            }
            done += part;
        }
    }
    sx_sunlock(&kenv_lock);
    if (error != 0) {
        return error;
    }
    // Everything fitted only when it was written: without a buffer the size is reported.
    bool fitted = needed == 0 || (uap->value != nullptr && needed <= uap->len);
    *retval = fitted ? 0 : static_cast<int32_t>(needed);
    return 0;
}

int kenv_get(thread *td, const char *name, const kenv_args *uap, int32_t *retval)
{
    int error = mac_check_kenv_get(td->td_ucred, name);
    if (error != 0) {
        return error;
    }
    char *value = getenv(name);
    if (value == nullptr) {
        return ENOENT;
    }
    int len = min_int(uap->len, static_cast<int>(slen(value)) + 1);
    // A negative length would be taken for a huge one.
    error = len < 0 ? EINVAL : copyout(value, uap->value, static_cast<size_t>(len));
    freeenv(value);
    if (error == 0) {
        *retval = len;
    }
    return error;
}

int kenv_set(thread *td, const char *name, const kenv_args *uap)
{
    // A negative length is refused like an empty one: it would otherwise pass the limit.
    if (uap->len <= 0) {
        return EINVAL;
    }
    int vallen = min_int(uap->len, KENV_MVALLEN);
    auto *value = static_cast<char *>(malloc(static_cast<unsigned long>(vallen), M_TEMP, M_WAITOK));
    int error = copyinstr(uap->value, value, static_cast<size_t>(vallen), nullptr);
    if (error == 0) {
        error = mac_check_kenv_set(td->td_ucred, name, value);
    }
    if (error == 0 && setenv(name, value) != 0) {
        // The table is full or a limit was passed: nothing changed, and the caller hears it.
        error = ENOMEM;
    }
    free(value, M_TEMP);
    return error;
}

} // namespace

void init_static_kenv(char *area, size_t length)
{
    kern_envp = area;
    env_len = static_cast<int>(length);
    env_pos = 0;
}

char *kernenv_next(char *cp)
{
    if (cp == nullptr) {
        return nullptr;
    }
    while (*cp != '\0') {
        cp++;
    }
    cp++;
    return *cp == '\0' ? nullptr : cp;
}

void init_dynamic_kenv()
{
    kenvp =
        static_cast<char **>(malloc(sizeof(char *) * (KENV_SIZE + 1), M_KENV, M_WAITOK | M_ZERO));
    int i = 0;
    int skipped = 0;
    for (char *cp = kern_envp; cp != nullptr && *cp != '\0'; cp = kernenv_next(cp)) {
        if (i == KENV_SIZE) {
            skipped++;
            continue;
        }
        kenvp[i++] = copy_string(cp, slen(cp));
    }
    kenvp[i] = nullptr;
    if (skipped != 0) {
        printf("WARNING: kernel environment is full, %d boot variables ignored\n", skipped);
    }
    sx_init(&kenv_lock, "kernel environment");
    dynamic_kenv = 1;
}
SYSINIT(kenv, SI_SUB_KMEM, SI_ORDER_ANY, init_dynamic_kenv, nullptr);

void freeenv(char *env)
{
    if (dynamic_kenv) {
        free(env, M_KENV);
    }
}

char *getenv(const char *name)
{
    if (!dynamic_kenv) {
        return getenv_static(name);
    }
    char buf[KENV_TMPLEN];
    sx_slock(&kenv_lock);
    char *cp = getenv_dynamic(name, nullptr);
    if (cp == nullptr) {
        sx_sunlock(&kenv_lock);
        return nullptr;
    }
    size_t len = slen(cp);
    if (len >= sizeof(buf)) {
        // Only the boot environment holds values this long: copy them whole, still shared.
        char *ret = copy_string(cp, len);
        sx_sunlock(&kenv_lock);
        return ret;
    }
    __builtin_memcpy(buf, cp, len + 1);
    sx_sunlock(&kenv_lock);
    return copy_string(buf, len);
}

int testenv(const char *name)
{
    if (!dynamic_kenv) {
        return getenv_static(name) != nullptr ? 1 : 0;
    }
    sx_slock(&kenv_lock);
    char *cp = getenv_dynamic(name, nullptr);
    sx_sunlock(&kenv_lock);
    return cp != nullptr ? 1 : 0;
}

int setenv(const char *name, const char *value)
{
    if (!dynamic_kenv) {
        panic("%s: called before SI_SUB_KMEM", "setenv");
    }
    size_t namelen = slen(name) + 1;
    size_t vallen = slen(value) + 1;
    if (namelen > static_cast<size_t>(KENV_MNAMELEN) ||
        vallen > static_cast<size_t>(KENV_MVALLEN)) {
        return -1;
    }
    auto *buf = static_cast<char *>(malloc(namelen + vallen, M_KENV, M_WAITOK));
    sprintf(buf, "%s=%s", name, value);

    sx_xlock(&kenv_lock);
    int i = 0;
    if (getenv_dynamic(name, &i) != nullptr) {
        char *old = kenvp[i];
        kenvp[i] = buf;
        sx_xunlock(&kenv_lock);
        free(old, M_KENV);
        return 0;
    }
    for (i = 0; kenvp[i] != nullptr; i++) {
    }
    if (i >= KENV_SIZE) {
        free(buf, M_KENV);
        sx_xunlock(&kenv_lock);
        return -1;
    }
    kenvp[i] = buf;
    kenvp[i + 1] = nullptr;
    sx_xunlock(&kenv_lock);
    return 0;
}

int unsetenv(const char *name)
{
    if (!dynamic_kenv) {
        panic("%s: called before SI_SUB_KMEM", "unsetenv");
    }
    sx_xlock(&kenv_lock);
    int i = 0;
    if (getenv_dynamic(name, &i) == nullptr) {
        sx_xunlock(&kenv_lock);
        return -1;
    }
    char *old = kenvp[i];
    for (int j = i + 1; kenvp[j] != nullptr; j++) {
        kenvp[i++] = kenvp[j];
    }
    kenvp[i] = nullptr;
    sx_xunlock(&kenv_lock);
    free(old, M_KENV);
    return 0;
}

int getenv_string(const char *name, char *data, int size)
{
    char *tmp = getenv(name);
    if (tmp == nullptr) {
        return 0;
    }
    if (size > 0) {
        size_t len = slen(tmp);
        size_t n = len < static_cast<size_t>(size) - 1 ? len : static_cast<size_t>(size) - 1;
        __builtin_memcpy(data, tmp, n);
        data[n] = '\0';
    }
    freeenv(tmp);
    return 1;
}

int getenv_quad(const char *name, int64_t *data)
{
    char *value = getenv(name);
    if (value == nullptr) {
        return 0;
    }
    char *vtp = nullptr;
    int64_t iv = strtoq(value, &vtp, 0);
    if (vtp == value || (vtp[0] != '\0' && vtp[1] != '\0')) {
        freeenv(value);
        return 0;
    }
    int shift = 0;
    switch (vtp[0]) {
    case 't':
    case 'T':
        shift += 10;
        [[fallthrough]];
    case 'g':
    case 'G':
        shift += 10;
        [[fallthrough]];
    case 'm':
    case 'M':
        shift += 10;
        [[fallthrough]];
    case 'k':
    case 'K':
        shift += 10;
        break;
    case '\0':
        break;
    default:
        freeenv(value);
        return 0;
    }
    // The scaling is a shift of the 64-bit value; bits shifted out are lost.
    *data = static_cast<int64_t>(static_cast<uint64_t>(iv) << shift);
    freeenv(value);
    return 1;
}

int getenv_int(const char *name, int32_t *data)
{
    int64_t tmp = 0;
    int rval = getenv_quad(name, &tmp);
    if (rval) {
        *data = static_cast<int32_t>(tmp);
    }
    return rval;
}

int getenv_long(const char *name, int32_t *data)
{
    return getenv_int(name, data);
}

int getenv_ulong(const char *name, uint32_t *data)
{
    int64_t tmp = 0;
    int rval = getenv_quad(name, &tmp);
    if (rval) {
        *data = static_cast<uint32_t>(tmp);
    }
    return rval;
}

void tunable_int_init(const tunable_int *d)
{
    getenv_int(d->path, d->var);
}

void tunable_long_init(const tunable_long *d)
{
    getenv_long(d->path, d->var);
}

void tunable_ulong_init(const tunable_ulong *d)
{
    getenv_ulong(d->path, d->var);
}

void tunable_str_init(const tunable_str *d)
{
    getenv_string(d->path, d->var, d->size);
}

int kenv(thread *td, const kenv_args *uap, int32_t *retval)
{
    *retval = 0;
    if (uap->what == KENV_DUMP) {
        int error = mac_check_kenv_dump(td->td_ucred);
        return error != 0 ? error : kenv_dump(uap, retval);
    }
    if (uap->what == KENV_SET || uap->what == KENV_UNSET) {
        int error = suser(td);
        if (error != 0) {
            return error;
        }
    }
    auto *name = static_cast<char *>(malloc(KENV_MNAMELEN, M_TEMP, M_WAITOK));
    int error = copyinstr(uap->name, name, KENV_MNAMELEN, nullptr);
    if (error == 0) {
        switch (uap->what) {
        case KENV_GET:
            error = kenv_get(td, name, uap, retval);
            break;
        case KENV_SET:
            error = kenv_set(td, name, uap);
            break;
        case KENV_UNSET:
            error = mac_check_kenv_unset(td->td_ucred, name);
            if (error == 0 && unsetenv(name) != 0) {
                error = ENOENT;
            }
            break;
        default:
            error = EINVAL;
            break;
        }
    }
    free(name, M_TEMP);
    return error;
}

} // namespace torva
