// Compiled into every host-native module (never into the kernel): hands the host linker class
// the bounds of the module's own linker sets, which are local to the module.
#include "sys/sys/kernel.h"
#include "sys/sys/linker_set.h"
#include "sys/sys/module.h"
#include "sys/sys/sysctl.h"

SET_DECLARE(modmetadata_set, torva::mod_metadata);
SET_DECLARE(sysinit_set, torva::sysinit);
SET_DECLARE(sysuninit_set, torva::sysinit);
SET_DECLARE(sysctl_set, torva::sysctl_oid);

namespace {

template <class T> int bounds(T **first, T **last, void ***start, void ***stop)
{
    *start = reinterpret_cast<void **>(first);
    *stop = reinterpret_cast<void **>(last);
    return 0;
}

} // namespace

// 0 and the bounds of the set "set_<name>", or -1 for a set the module cannot have.
extern "C" [[gnu::visibility("default")]] int torva_module_set(const char *name, void ***start,
                                                               void ***stop)
{
    if (__builtin_strcmp(name, "modmetadata_set") == 0) {
        return bounds(SET_BEGIN(modmetadata_set), SET_LIMIT(modmetadata_set), start, stop);
    }
    if (__builtin_strcmp(name, "sysinit_set") == 0) {
        return bounds(SET_BEGIN(sysinit_set), SET_LIMIT(sysinit_set), start, stop);
    }
    if (__builtin_strcmp(name, "sysuninit_set") == 0) {
        return bounds(SET_BEGIN(sysuninit_set), SET_LIMIT(sysuninit_set), start, stop);
    }
    if (__builtin_strcmp(name, "sysctl_set") == 0) {
        return bounds(SET_BEGIN(sysctl_set), SET_LIMIT(sysctl_set), start, stop);
    }
    return -1;
}
