// The module registry: registration with ids and reference counts, load events in start-up
// order, quiesce and unload, the shutdown broadcast, and the module system calls.
#include <new>

#include "sys/sys/errno.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/kernel.h"
#include "sys/sys/linker.h"
#include "sys/sys/malloc.h"
#include "sys/sys/module.h"
#include "sys/sys/sx.h"
#include "sys/sys/systm.h"

namespace torva {

MALLOC_DEFINE(M_MODULE, "module", "module data structures");

constinit sx modules_sx{};
constinit module *modules_first = nullptr;
constinit int nextid = 1;

namespace {

constinit module *modules_last = nullptr;

void append_module(module *mod)
{
    mod->link_next = nullptr;
    mod->link_prev = modules_last;
    if (modules_last != nullptr) {
        modules_last->link_next = mod;
    } else {
        modules_first = mod;
    }
    modules_last = mod;
}

void unlink_module(module *mod)
{
    if (mod->link_prev != nullptr) {
        mod->link_prev->link_next = mod->link_next;
    } else {
        modules_first = mod->link_next;
    }
    if (mod->link_next != nullptr) {
        mod->link_next->link_prev = mod->link_prev;
    } else {
        modules_last = mod->link_prev;
    }
    linker_file *lf = mod->file;
    if (lf != nullptr) {
        if (mod->flink_prev != nullptr) {
            mod->flink_prev->flink_next = mod->flink_next;
        } else {
            lf->modules_first = mod->flink_next;
        }
        if (mod->flink_next != nullptr) {
            mod->flink_next->flink_prev = mod->flink_prev;
        } else {
            lf->modules_last = mod->flink_prev;
        }
    }
}

} // namespace

void module_shutdown(void *, int howto)
{
    if ((howto & RB_NOSYNC) != 0) {
        return;
    }
    sx_slock(&modules_sx);
    for (module *mod = modules_first; mod != nullptr; mod = mod->link_next) {
        mod->handler(mod, MOD_SHUTDOWN, mod->arg);
    }
    sx_sunlock(&modules_sx);
}

void module_init()
{
    sx_init(&modules_sx, "module subsystem sx lock");
    modules_first = nullptr;
    modules_last = nullptr;
    eventhandler_register(nullptr, "shutdown_final", module_shutdown, nullptr, 10000);
}
SYSINIT(module, SI_SUB_KLD, SI_ORDER_FIRST, module_init, nullptr);

int modevent_nop(module_t, int what, void *)
{
    switch (what) {
    case MOD_LOAD:
        return 0;
    case MOD_UNLOAD:
        return EBUSY;
    default:
        return EOPNOTSUPP;
    }
}

int module_register(const moduledata *data, linker_file *file)
{
    sx_slock(&modules_sx);
    module_t existing = module_lookupbyname(data->name);
    sx_sunlock(&modules_sx);
    if (existing != nullptr) {
        printf("module_register: module %s already exists!\n", data->name);
        return EEXIST;
    }
    size_t namelen = __builtin_strlen(data->name) + 1;
    void *mem = malloc(sizeof(module) + namelen, M_MODULE, M_WAITOK);
    if (mem == nullptr) {
        return ENOMEM;
    }
    sx_xlock(&modules_sx);
    auto *mod = ::new (mem) module{};
    mod->refs = 1;
    mod->id = nextid++;
    mod->name = reinterpret_cast<char *>(mod + 1);
    __builtin_memcpy(mod->name, data->name, namelen);
    mod->handler = data->evhand != nullptr ? data->evhand : modevent_nop;
    mod->arg = data->priv;
    mod->data.intval = 0;
    append_module(mod);
    if (file != nullptr) {
        mod->flink_prev = file->modules_last;
        if (file->modules_last != nullptr) {
            file->modules_last->flink_next = mod;
        } else {
            file->modules_first = mod;
        }
        file->modules_last = mod;
        mod->file = file;
    }
    sx_xunlock(&modules_sx);
    return 0;
}

void module_register_init(const moduledata *data)
{
    sx_slock(&modules_sx);
    module_t mod = module_lookupbyname(data->name);
    sx_sunlock(&modules_sx);
    if (mod == nullptr) {
        panic("module_register_init: module named %s not found\n", data->name);
    }
    int error = mod->handler(mod, MOD_LOAD, mod->arg);
    if (error != 0) {
        mod->handler(mod, MOD_UNLOAD, mod->arg);
        sx_xlock(&modules_sx);
        module_release(mod);
        sx_xunlock(&modules_sx);
        printf("module_register_init: MOD_LOAD (%s, %p, %p) error %d\n", data->name,
               reinterpret_cast<void *>(data->evhand), data->priv, error);
    }
}

void module_reference(module_t mod)
{
    mod->refs++;
}

void module_release(module_t mod)
{
    if (mod->refs <= 0) {
        panic("module_release: bad reference count");
    }
    mod->refs--;
    if (mod->refs == 0) {
        unlink_module(mod);
        sx_xunlock(&modules_sx);
        free(mod, M_MODULE);
        sx_xlock(&modules_sx);
    }
}

module_t module_lookupbyname(const char *name)
{
    for (module *mod = modules_first; mod != nullptr; mod = mod->link_next) {
        if (__builtin_strcmp(mod->name, name) == 0) {
            return mod;
        }
    }
    return nullptr;
}

module_t module_lookupbyid(int modid)
{
    for (module *mod = modules_first; mod != nullptr; mod = mod->link_next) {
        if (mod->id == modid) {
            return mod;
        }
    }
    return nullptr;
}

int module_unload(module_t mod, int flags)
{
    int error = mod->handler(mod, MOD_QUIESCE, mod->arg);
    if (error == EOPNOTSUPP || error == EINVAL) {
        error = 0;
    }
    if (error != 0 && flags != MODULE_FORCE) {
        return error;
    }
    return mod->handler(mod, MOD_UNLOAD, mod->arg);
}

int module_getid(module_t mod)
{
    return mod->id;
}

module_t module_getfnext(module_t mod)
{
    return mod->flink_next;
}

void module_setspecific(module_t mod, const modspecific_t *datap)
{
    mod->data = *datap;
}

int modnext(thread *, const modnext_args *uap, int32_t *retval)
{
    *retval = -1;
    sx_slock(&modules_sx);
    int error = 0;
    if (uap->modid == 0) {
        if (modules_first != nullptr) {
            *retval = modules_first->id;
        } else {
            error = ENOENT;
        }
    } else {
        module_t mod = module_lookupbyid(uap->modid);
        if (mod == nullptr) {
            error = ENOENT;
        } else {
            *retval = mod->link_next != nullptr ? mod->link_next->id : 0;
        }
    }
    sx_sunlock(&modules_sx);
    return error;
}

int modfnext(thread *, const modfnext_args *uap, int32_t *retval)
{
    *retval = -1;
    sx_slock(&modules_sx);
    int error = 0;
    module_t mod = module_lookupbyid(uap->modid);
    if (mod == nullptr) {
        error = ENOENT;
    } else {
        *retval = mod->flink_next != nullptr ? mod->flink_next->id : 0;
    }
    sx_sunlock(&modules_sx);
    return error;
}

int modstat(thread *, const modstat_args *uap, int32_t *retval)
{
    *retval = -1;
    sx_slock(&modules_sx);
    module_t mod = module_lookupbyid(uap->modid);
    if (mod == nullptr) {
        sx_sunlock(&modules_sx);
        return ENOENT;
    }
    module_stat st{};
    __builtin_strncpy(st.name, mod->name, MAXMODNAME - 1);
    st.refs = static_cast<uint32_t>(mod->refs);
    st.id = static_cast<uint32_t>(mod->id);
    st.data = mod->data.uintval;
    sx_sunlock(&modules_sx);

    be32 version{};
    int error = copyin(&uap->stat->version, &version, sizeof(version));
    if (error != 0) {
        return error;
    }
    uint32_t size = version;
    if (size != 44 && size != 48) {
        return EINVAL;
    }
    st.version = size;
    error = copyout(&st, uap->stat, size);
    if (error != 0) {
        return error;
    }
    *retval = 0;
    return 0;
}

int modfind(thread *, const modfind_args *uap, int32_t *retval)
{
    *retval = -1;
    char name[MAXMODNAME];
    int error = copyinstr(uap->name, name, sizeof(name), nullptr);
    if (error != 0) {
        return error;
    }
    sx_slock(&modules_sx);
    module_t mod = module_lookupbyname(name);
    if (mod == nullptr) {
        error = ENOENT;
    } else {
        *retval = mod->id;
    }
    sx_sunlock(&modules_sx);
    return error;
}

} // namespace torva
