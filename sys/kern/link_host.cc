// The host linker class "host": kernel files that are host-native code. The kernel itself is
// one (it runs natively), and so is every module the project builds for the host as a host
// shared object. The machine's host-module service (hw/host_module.h) opened each such module
// on a host thread before the kernel asks for it; this class only looks at what it opened. A
// file shows at its made-up 32-bit kernel address, the kernel at its image address.
#include "hw/host_module.h"
#include "sys/kern/subr_module.h"
#include "sys/security/mac/mac_framework.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/linker.h"
#include "sys/sys/linker_if.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/systm.h"
#include "sys/sys/namei.h"
#include "sys/sys/vnode.h"

namespace torva {

extern kobj_class link_host_class;

namespace {

struct host_file {
    linker_file lf;
    hw::host_module *module;
};

hw::host_module *module_of(linker_file_t lf)
{
    return reinterpret_cast<host_file *>(lf)->module;
}

constexpr const char *HOST_MODULE_TYPE = "host module";

int link_host_lookup_symbol(linker_file_t lf, const char *name, c_linker_sym_t *sym)
{
    const hw::host_symbol *s = hw::host_module_lookup(module_of(lf), name);
    if (s == nullptr) {
        return ENOENT;
    }
    *sym = s;
    return 0;
}

int link_host_symbol_values(linker_file_t lf, c_linker_sym_t sym, linker_symval_t *values)
{
    const auto *s = static_cast<const hw::host_symbol *>(sym);
    if (!hw::host_module_owns(module_of(lf), s)) {
        return ENOENT;
    }
    values->name = s->name;
    values->value = s->value;
    values->size = s->size;
    return 0;
}

int link_host_search_symbol(linker_file_t lf, char *value, c_linker_sym_t *sym, long *diffp)
{
    auto v = reinterpret_cast<uintptr_t>(value);
    auto base = reinterpret_cast<uintptr_t>(lf->address);
    if (v < base || v - base >= lf->size) {
        *sym = nullptr;
        return ENOENT;
    }
    const hw::host_symbol *s = hw::host_module_search(module_of(lf), value);
    if (s == nullptr) {
        *sym = nullptr;
        *diffp = static_cast<long>(v - base);
        return ENOENT;
    }
    *sym = s;
    *diffp = static_cast<long>(v - reinterpret_cast<uintptr_t>(s->value));
    return 0;
}

int link_host_each_function_name(linker_file_t lf, linker_function_name_callback_t callback,
                                 void *opaque)
{
    hw::host_module *m = module_of(lf);
    for (size_t i = 0; i < hw::host_module_count(m); i++) {
        const hw::host_symbol *s = hw::host_module_symbol(m, i);
        if (s->function) {
            int error = callback(s->name, opaque);
            if (error != 0) {
                return error;
            }
        }
    }
    return 0;
}

int link_host_each_function_nameval(linker_file_t lf, linker_function_nameval_callback_t callback,
                                    void *opaque)
{
    hw::host_module *m = module_of(lf);
    for (size_t i = 0; i < hw::host_module_count(m); i++) {
        const hw::host_symbol *s = hw::host_module_symbol(m, i);
        if (!s->function) {
            continue;
        }
        linker_symval_t values = {s->name, s->value, s->size};
        int error = callback(lf, static_cast<int>(i), &values, opaque);
        if (error != 0) {
            return error;
        }
    }
    return 0;
}

int link_host_lookup_set(linker_file_t lf, const char *name, void ***start, void ***stop,
                         int *count)
{
    void **first = nullptr;
    void **last = nullptr;
    if (!hw::host_module_set(module_of(lf), name, &first, &last)) {
        return ESRCH;
    }
    *start = first;
    *stop = last;
    if (count != nullptr) {
        *count = static_cast<int>(last - first);
    }
    return 0;
}

// The module stays mapped: the service opened it for the life of the machine.
void link_host_unload(linker_file_t) {}

linker_file_t make_host_file(const char *path, hw::host_module *m)
{
    linker_file_t lf = linker_make_file(path, &link_host_class);
    if (lf == nullptr) {
        return nullptr;
    }
    reinterpret_cast<host_file *>(lf)->module = m;
    lf->address = hw::host_module_base(m);
    lf->size = hw::host_module_size(m);
    lf->kaddress = hw::host_module_kva(m);
    return lf;
}

int link_host_load_file(linker_class_t, const char *path, linker_file_t *result)
{
    thread *td = curthread;
    nameidata nd;
    NDINIT(&nd, NAMEOP_LOOKUP, NAMEF_FOLLOW, UIO_SYSSPACE, path, td);
    int flags = FREAD;
    int error = linker_vn_open(&nd, &flags);
    if (error != 0) {
        return error;
    }
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    vnode *vp = nd.vp;
    // A host object: an ELF file of the 64-bit class that the service opened as a module.
    uint8_t ident[5] = {};
    int resid = 0;
    error = vn_rdwr(UIO_READ, vp, ident, sizeof(ident), 0, UIO_SYSSPACE, IO_NODELOCKED, nullptr,
                    nullptr, &resid, td);
    hw::host_module *m = nullptr;
    if (error == 0) {
        bool host_elf = resid == 0 && ident[0] == 0x7f && ident[1] == 'E' && ident[2] == 'L' &&
                        ident[3] == 'F' && ident[4] == 2;
        m = host_elf ? hw::host_module_find(path) : nullptr;
        if (m == nullptr) {
            error = EFTYPE;
        }
    }
    if (error == 0) {
        error = mac_check_kld_load(td != nullptr ? td->td_ucred : nullptr, vp);
    }
    VOP_UNLOCK(vp, 0, td);
    linker_vn_close(vp, FREAD, nullptr, td);
    if (error != 0) {
        return error;
    }
    linker_file_t lf = make_host_file(path, m);
    if (lf == nullptr) {
        return ENOMEM;
    }
    error = linker_load_dependencies(lf);
    if (error != 0) {
        linker_file_unload(lf, LINKER_UNLOAD_FORCE);
        return error;
    }
    *result = lf;
    return 0;
}

int link_host_link_preload(linker_class_t, const char *name, linker_file_t *result)
{
    uint8_t *file = preload_search_by_name(name);
    auto *type = file != nullptr
                     ? reinterpret_cast<const char *>(preload_search_info(file, MODINFO_TYPE))
                     : nullptr;
    if (type == nullptr || __builtin_strcmp(type, HOST_MODULE_TYPE) != 0) {
        return EFTYPE;
    }
    hw::host_module *m = hw::host_module_find(name);
    if (m == nullptr) {
        return ENOENT;
    }
    linker_file_t lf = make_host_file(name, m);
    if (lf == nullptr) {
        return ENOMEM;
    }
    *result = lf;
    return 0;
}

int link_host_link_preload_finish(linker_file_t)
{
    return 0;
}

kobj_method link_host_methods[] = {
    KOBJMETHOD(LINKER_LOOKUP_SYMBOL, link_host_lookup_symbol),
    KOBJMETHOD(LINKER_SYMBOL_VALUES, link_host_symbol_values),
    KOBJMETHOD(LINKER_SEARCH_SYMBOL, link_host_search_symbol),
    KOBJMETHOD(LINKER_EACH_FUNCTION_NAME, link_host_each_function_name),
    KOBJMETHOD(LINKER_EACH_FUNCTION_NAMEVAL, link_host_each_function_nameval),
    KOBJMETHOD(LINKER_LOOKUP_SET, link_host_lookup_set),
    KOBJMETHOD(LINKER_UNLOAD, link_host_unload),
    KOBJMETHOD(LINKER_LOAD_FILE, link_host_load_file),
    KOBJMETHOD(LINKER_LINK_PRELOAD, link_host_link_preload),
    KOBJMETHOD(LINKER_LINK_PRELOAD_FINISH, link_host_link_preload_finish),
    KOBJMETHOD_END,
};

} // namespace

DEFINE_CLASS_N("host", link_host_class, link_host_methods, sizeof(host_file), nullptr);

namespace {

void link_host_init()
{
    linker_add_class(&link_host_class);
}

// The kernel runs natively: when no class made a file for it, it is a host file, named by the
// loader's kernel record.
void link_host_kernel()
{
    if (linker_kernel_file != nullptr) {
        return;
    }
    const char *name = "kernel";
    uint8_t *kmdp = preload_search_by_type("elf kernel");
    if (kmdp != nullptr) {
        auto *n = reinterpret_cast<const char *>(preload_search_info(kmdp, MODINFO_NAME));
        if (n != nullptr) {
            name = n;
        }
    }
    linker_kernel_file = make_host_file(name, hw::host_module_kernel());
    if (linker_kernel_file == nullptr) {
        panic("link_host: Can't create linker structures for kernel");
    }
}

} // namespace

SYSINIT(link_host, SI_SUB_KLD, SI_ORDER_SECOND, link_host_init, nullptr);
SYSINIT(link_host_kernel, SI_SUB_KLD, SI_ORDER_THIRD, link_host_kernel, nullptr);

} // namespace torva
