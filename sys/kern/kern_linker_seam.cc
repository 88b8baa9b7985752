// Temporary bodies of the kernel linker and vnode calls the ELF classes use, until the linker lands.
#include "sys/sys/errno.h"
#include "sys/sys/linker.h"
#include "sys/sys/linker_if.h"
#include "sys/sys/malloc.h"
#include "sys/sys/vnode.h"

namespace torva {

MALLOC_DEFINE(M_LINKER, "linker", "kernel linker");

constinit linker_file_t linker_kernel_file = nullptr;

void linker_init() {}

int linker_add_class(linker_class_t)
{
    return 0;
}

char *linker_strdup(const char *str)
{
    size_t len = __builtin_strlen(str) + 1;
    auto *p = static_cast<char *>(malloc(len, M_LINKER, M_WAITOK));
    __builtin_memcpy(p, str, len);
    return p;
}

linker_file_t linker_make_file(const char *path, linker_class_t cls)
{
    kobj_class_compile(cls);
    auto *lf = reinterpret_cast<linker_file_t>(kobj_create(cls, M_LINKER, M_WAITOK | M_ZERO));
    lf->refs = 1;
    lf->filename = linker_strdup(path);
    lf->pathname = linker_strdup(path);
    return lf;
}

int linker_file_unload(linker_file_t file, int)
{
    LINKER_UNLOAD(file);
    free(file->filename, M_LINKER);
    free(file->pathname, M_LINKER);
    kobj_delete(reinterpret_cast<kobj_t>(file), M_LINKER);
    return 0;
}

int linker_load_dependencies(linker_file_t file)
{
    if (linker_kernel_file != nullptr && file != linker_kernel_file) {
        file->deps = static_cast<linker_file_t *>(malloc(sizeof(linker_file_t), M_LINKER, M_WAITOK));
        file->deps[0] = linker_kernel_file;
        file->ndeps = 1;
    }
    return 0;
}

char *linker_file_lookup_symbol(linker_file_t file, const char *name, int deps)
{
    c_linker_sym_t sym;
    linker_symval_t symval;
    if (LINKER_LOOKUP_SYMBOL(file, name, &sym) == 0 &&
        LINKER_SYMBOL_VALUES(file, sym, &symval) == 0 && symval.value != nullptr) {
        return symval.value;
    }
    for (int i = 0; deps && i < file->ndeps; i++) {
        char *p = linker_file_lookup_symbol(file->deps[i], name, 0);
        if (p != nullptr) {
            return p;
        }
    }
    return nullptr;
}

uint32_t linker_file_kva(linker_file_t, const void *)
{
    return 0;
}

void NDINIT(nameidata *nd, uint32_t, uint32_t, uio_seg segflg, const char *path, thread *td)
{
    nd->ni_dirp = path;
    nd->ni_segflg = segflg;
    nd->ni_td = td;
    nd->ni_vp = nullptr;
}

void NDFREE(nameidata *, int) {}

int vn_open(nameidata *, int *, int, void *)
{
    return ENOENT;
}

int vn_rdwr(uio_rw, vnode *vp, void *base, int len, int64_t offset, uio_seg, int, ucred *,
            int *aresid, thread *)
{
    int64_t avail = offset < 0 || offset >= vp->v_size ? 0 : vp->v_size - offset;
    int64_t n = len < avail ? len : avail;
    if (n > 0) {
        __builtin_memcpy(base, vp->v_data + offset, static_cast<size_t>(n));
    }
    *aresid = static_cast<int>(len - n);
    return 0;
}

void VOP_UNLOCK(vnode *, int, thread *) {}

int vn_close(vnode *, int, ucred *, thread *)
{
    return 0;
}

} // namespace torva
