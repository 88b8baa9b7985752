// System calls installed at run time: single entries, helper tables registered as a unit, and
// the event handler of system-call modules.
#include "sys/sys/errno.h"
#include "sys/sys/proc.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/sx.h"
#include "sys/sys/sysent.h"

namespace torva {

int lkmnosys(thread *td, const void *uap, int32_t *retval)
{
    return nosys(td, uap, retval);
}

int lkmressys(thread *td, const void *uap, int32_t *retval)
{
    return nosys(td, uap, retval);
}

int syscall_register(int *offset, const struct sysent *new_sysent, struct sysent *old_sysent)
{
    if (*offset == -1) {
        int i = 1;
        while (i < SYS_MAXSYSCALL && sysent[i].sy_call != lkmnosys) {
            i++;
        }
        if (i == SYS_MAXSYSCALL) {
            return ENFILE;
        }
        *offset = i;
    } else if (*offset < 0 || *offset >= SYS_MAXSYSCALL) {
        return EINVAL;
    } else if (sysent[*offset].sy_call != lkmnosys && sysent[*offset].sy_call != lkmressys) {
        return EEXIST;
    }
    *old_sysent = sysent[*offset];
    sysent[*offset] = *new_sysent;
    return 0;
}

int syscall_deregister(int *offset, const struct sysent *old_sysent)
{
    if (*offset != 0) {
        sysent[*offset] = *old_sysent;
    }
    return 0;
}

int syscall_module_handler(module_t mod, int what, void *arg)
{
    auto *data = static_cast<syscall_module_data *>(arg);
    int error = 0;
    switch (what) {
    case MOD_LOAD: {
        error = syscall_register(data->offset, data->new_sysent, &data->old_sysent);
        if (error != 0) {
            return error;
        }
        modspecific_t ms{};
        ms.intval = *data->offset;
        sx_xlock(&modules_sx);
        module_setspecific(mod, &ms);
        sx_xunlock(&modules_sx);
        if (data->chainevh != nullptr) {
            error = data->chainevh(mod, what, data->chainarg);
        }
        return error;
    }
    case MOD_UNLOAD:
        if (data->chainevh != nullptr) {
            error = data->chainevh(mod, what, data->chainarg);
            if (error != 0) {
                return error;
            }
        }
        {
            // The number the load installed (recorded on the module), not the requested one: a
            // load that failed installed nothing, and its saved entry must not overwrite the
            // call it was refused over (nor slot -1 be written). Number 0 does nothing.
            int installed = mod->data.intval;
            modspecific_t none{};
            sx_xlock(&modules_sx);
            module_setspecific(mod, &none);
            sx_xunlock(&modules_sx);
            return syscall_deregister(&installed, &data->old_sysent);
        }
    default:
        return EOPNOTSUPP;
    }
}

int syscall_helper_unregister(syscall_helper_data *sd)
{
    for (syscall_helper_data *sd1 = sd; sd1->registered != 0; sd1++) {
        syscall_deregister(&sd1->syscall_no, &sd1->old_sysent);
        sd1->registered = 0;
    }
    return 0;
}

int syscall_helper_register(syscall_helper_data *sd)
{
    for (syscall_helper_data *sd1 = sd; sd1->syscall_no != -1; sd1++) {
        int error = syscall_register(&sd1->syscall_no, &sd1->new_sysent, &sd1->old_sysent);
        if (error != 0) {
            syscall_helper_unregister(sd);
            return error;
        }
        sd1->registered = 1;
    }
    return 0;
}

} // namespace torva
