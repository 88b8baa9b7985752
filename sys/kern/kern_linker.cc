// The kernel linker: the list of loaded files, the linker classes, finding module files by name
// or by the modules they provide (with the linker.hints files), dependencies and versions,
// registration of what a file declares, common symbols, unloading, the files the boot loader
// preloaded, the kld system calls and the debugger's symbol lookups.
#include "sys/sys/linker.h"

#include "sys/kern/init_main.h"
#include "sys/kern/subr_module.h"
#include "sys/security/mac/mac_framework.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/linker_if.h"
#include "sys/sys/linker_set.h"
#include "sys/sys/malloc.h"
#include "sys/sys/module.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/priv.h"
#include "sys/sys/proc.h"
#include "sys/sys/sx.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/namei.h"
#include "sys/sys/vnode.h"

SET_DECLARE(modmetadata_set, torva::mod_metadata);

namespace torva {

MALLOC_DEFINE(M_LINKER, "linker", "kernel linker");

constinit linker_file_t linker_kernel_file = nullptr;
constinit int linker_no_more_classes = 0;

namespace {

constinit mtx kld_mtx{};

constinit linker_file *files_first = nullptr;
constinit linker_file *files_last = nullptr;

// The classes, in registration order (only changed during start-up).
constexpr int MAX_CLASSES = 8;
constinit linker_class_t classes[MAX_CLASSES] = {};
constinit int nclasses = 0;

struct modlist {
    modlist *next;
    linker_file_t container;
    const char *name;
    int version;
};
constinit modlist *found_modules = nullptr;

constinit int next_file_id = 1;
constinit int loadcnt = 0;

constinit char linker_path[MAXPATHLEN] = "/boot/kernel;/boot/modules;/modules;/boot;/";
constexpr const char *linker_hintfile = "linker.hints";
constexpr const char *linker_ext_list[] = {"", ".ko"};

size_t kstrlen(const char *s)
{
    return __builtin_strlen(s);
}

bool streq(const char *a, const char *b)
{
    return __builtin_strcmp(a, b) == 0;
}

// ---- the file list -------------------------------------------------------------------------

void append_file(linker_file *lf)
{
    lf->link_next = nullptr;
    lf->link_prev = files_last;
    if (files_last != nullptr) {
        files_last->link_next = lf;
    } else {
        files_first = lf;
    }
    files_last = lf;
}

void remove_file(linker_file *lf)
{
    if (lf->link_prev != nullptr) {
        lf->link_prev->link_next = lf->link_next;
    } else {
        files_first = lf->link_next;
    }
    if (lf->link_next != nullptr) {
        lf->link_next->link_prev = lf->link_prev;
    } else {
        files_last = lf->link_prev;
    }
    lf->link_next = lf->link_prev = nullptr;
}

// ---- found modules -------------------------------------------------------------------------

modlist *modlist_lookup(const char *name, int ver)
{
    for (modlist *mod = found_modules; mod != nullptr; mod = mod->next) {
        if (streq(mod->name, name) && (ver == 0 || mod->version == ver)) {
            return mod;
        }
    }
    return nullptr;
}

modlist *modlist_lookup2(const char *name, const mod_depend *verinfo)
{
    if (verinfo == nullptr) {
        return modlist_lookup(name, 0);
    }
    modlist *bestmod = nullptr;
    for (modlist *mod = found_modules; mod != nullptr; mod = mod->next) {
        if (!streq(mod->name, name)) {
            continue;
        }
        if (verinfo->md_ver_preferred == mod->version) {
            return mod;
        }
        if (mod->version >= verinfo->md_ver_minimum && mod->version <= verinfo->md_ver_maximum &&
            (bestmod == nullptr || mod->version > bestmod->version)) {
            bestmod = mod;
        }
    }
    return bestmod;
}

modlist *modlist_newmodule(const char *modname, int version, linker_file_t container)
{
    auto *mod = static_cast<modlist *>(malloc(sizeof(modlist), M_LINKER, M_NOWAIT | M_ZERO));
    if (mod == nullptr) {
        panic("no memory for module list");
    }
    mod->container = container;
    mod->name = modname;
    mod->version = version;
    // Appended, so that lookups find the first declaration.
    modlist **tail = &found_modules;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = mod;
    return mod;
}

void drop_found_modules(linker_file_t file)
{
    modlist **pp = &found_modules;
    while (*pp != nullptr) {
        modlist *mod = *pp;
        if (mod->container == file) {
            *pp = mod->next;
            free(mod, M_LINKER);
        } else {
            pp = &mod->next;
        }
    }
}

// ---- metadata --------------------------------------------------------------------------------

struct metadata_range {
    mod_metadata **start = nullptr;
    mod_metadata **stop = nullptr;
};

metadata_range file_metadata(linker_file_t lf)
{
    metadata_range r;
    void **start = nullptr;
    void **stop = nullptr;
    if (linker_file_lookup_set(lf, "modmetadata_set", &start, &stop, nullptr) == 0) {
        r.start = reinterpret_cast<mod_metadata **>(start);
        r.stop = reinterpret_cast<mod_metadata **>(stop);
    } else if (lf == linker_kernel_file) {
        r.start = SET_BEGIN(modmetadata_set);
        r.stop = SET_LIMIT(modmetadata_set);
    }
    return r;
}

void linker_addmodules(linker_file_t lf, mod_metadata **start, mod_metadata **stop, bool preload)
{
    for (mod_metadata **mdp = start; mdp < stop; mdp++) {
        const mod_metadata *mp = *mdp;
        if (mp->md_type != MDT_VERSION) {
            continue;
        }
        const char *modname = mp->md_cval;
        int ver = static_cast<const mod_version *>(mp->md_data)->mv_version;
        if (modlist_lookup(modname, ver) != nullptr) {
            if (preload) {
                printf("module %s already present!\n", modname);
            }
            continue;
        }
        modlist_newmodule(modname, ver, lf);
    }
}

// A version record of the file that some found module already has, or null.
const mod_metadata *known_version(mod_metadata **start, mod_metadata **stop)
{
    for (mod_metadata **mdp = start; mdp < stop; mdp++) {
        const mod_metadata *mp = *mdp;
        if (mp->md_type == MDT_VERSION &&
            modlist_lookup(mp->md_cval,
                           static_cast<const mod_version *>(mp->md_data)->mv_version) != nullptr) {
            return mp;
        }
    }
    return nullptr;
}

// True when a version record of the file itself satisfies the dependency on modname.
bool satisfied_inside(mod_metadata **start, mod_metadata **stop, const char *modname)
{
    for (mod_metadata **mdp = start; mdp < stop; mdp++) {
        if ((*mdp)->md_type == MDT_VERSION && streq((*mdp)->md_cval, modname)) {
            return true;
        }
    }
    return false;
}

// ---- registration ----------------------------------------------------------------------------

int linker_file_register_modules(linker_file_t lf)
{
    metadata_range r = file_metadata(lf);
    int first_error = 0;
    for (mod_metadata **mdp = r.start; mdp < r.stop; mdp++) {
        if ((*mdp)->md_type != MDT_MODULE) {
            continue;
        }
        const auto *moddata = static_cast<const moduledata *>((*mdp)->md_data);
        int error = module_register(moddata, lf);
        if (error != 0) {
            printf("Module %s failed to register: %d\n", moddata->name, error);
            if (first_error == 0) {
                first_error = error;
            }
        }
    }
    return first_error;
}

void linker_file_register_sysctls(linker_file_t lf)
{
    void **start = nullptr;
    void **stop = nullptr;
    if (linker_file_lookup_set(lf, "sysctl_set", &start, &stop, nullptr) != 0) {
        return;
    }
    for (void **oidp = start; oidp < stop; oidp++) {
        sysctl_register_oid(static_cast<sysctl_oid *>(*oidp));
    }
}

void linker_file_unregister_sysctls(linker_file_t lf)
{
    void **start = nullptr;
    void **stop = nullptr;
    if (linker_file_lookup_set(lf, "sysctl_set", &start, &stop, nullptr) != 0) {
        return;
    }
    for (void **oidp = start; oidp < stop; oidp++) {
        sysctl_unregister_oid(static_cast<sysctl_oid *>(*oidp));
    }
}

bool sysinit_before(const sysinit *a, const sysinit *b)
{
    return a->subsystem < b->subsystem || (a->subsystem == b->subsystem && a->order < b->order);
}

// Sorts the records in place, ascending by phase and order (descending with reverse).
void sort_sysinits(sysinit **start, sysinit **stop, bool reverse)
{
    if (start == stop) {
        return;
    }
    for (sysinit **i = start + 1; i < stop; i++) {
        sysinit *rec = *i;
        sysinit **j = i;
        while (j > start &&
               (reverse ? sysinit_before(*(j - 1), rec) : sysinit_before(rec, *(j - 1)))) {
            *j = *(j - 1);
            j--;
        }
        *j = rec;
    }
}

void run_sysinit_set(linker_file_t lf, const char *set, bool reverse)
{
    void **start = nullptr;
    void **stop = nullptr;
    if (linker_file_lookup_set(lf, set, &start, &stop, nullptr) != 0) {
        return;
    }
    auto **first = reinterpret_cast<sysinit **>(start);
    auto **last = reinterpret_cast<sysinit **>(stop);
    sort_sysinits(first, last, reverse);
    for (sysinit **sipp = first; sipp < last; sipp++) {
        if ((*sipp)->subsystem == SI_SUB_DUMMY) {
            continue;
        }
        (*sipp)->func((*sipp)->udata);
    }
}

// ---- loading ---------------------------------------------------------------------------------

const ucred *current_cred()
{
    thread *td = curthread;
    return td != nullptr ? td->td_ucred : nullptr;
}

// The path of name (with each extension in turn) in the directory, when it opens as a regular
// file; a new allocation, or null.
char *linker_lookup_file(const char *path, size_t pathlen, const char *name, size_t namelen,
                         vattr *vap)
{
    size_t sep = (pathlen > 0 && path[pathlen - 1] == '/') ? 0 : 1;
    size_t reclen = pathlen + sep + namelen + 4 + 1;
    auto *result = static_cast<char *>(malloc(reclen, M_LINKER, M_WAITOK));
    for (const char *ext : linker_ext_list) {
        size_t extlen = kstrlen(ext);
        __builtin_memcpy(result, path, pathlen);
        size_t at = pathlen;
        if (sep != 0) {
            result[at++] = '/';
        }
        __builtin_memcpy(result + at, name, namelen);
        at += namelen;
        __builtin_memcpy(result + at, ext, extlen + 1);
        nameidata nd;
        NDINIT(&nd, NAMEOP_LOOKUP, NAMEF_FOLLOW, UIO_SYSSPACE, result, curthread);
        int flags = FREAD;
        if (linker_vn_open(&nd, &flags) != 0) {
            continue;
        }
        NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
        vattr attr;
        int error = VOP_GETATTR(nd.vp, &attr, nullptr, curthread);
        VOP_UNLOCK(nd.vp, 0, curthread);
        linker_vn_close(nd.vp, FREAD, nullptr, curthread);
        if (error == 0 && attr.va_type == VREG) {
            if (vap != nullptr) {
                *vap = attr;
            }
            return result;
        }
    }
    free(result, M_LINKER);
    return nullptr;
}

// Reads a directory's hints file whole into a new buffer; null (with the message) when it is
// missing, too large or unreadable.
uint8_t *read_hints(const char *path, size_t pathlen, size_t *lenp, vattr *attrp)
{
    size_t sep = (pathlen > 0 && path[pathlen - 1] == '/') ? 0 : 1;
    size_t hintlen = kstrlen(linker_hintfile);
    auto *pathbuf = static_cast<char *>(malloc(pathlen + sep + hintlen + 1, M_LINKER, M_WAITOK));
    __builtin_memcpy(pathbuf, path, pathlen);
    if (sep != 0) {
        pathbuf[pathlen] = '/';
    }
    __builtin_memcpy(pathbuf + pathlen + sep, linker_hintfile, hintlen + 1);
    nameidata nd;
    NDINIT(&nd, NAMEOP_LOOKUP, 0, UIO_SYSSPACE, pathbuf, curthread);
    int flags = FREAD;
    int error = linker_vn_open(&nd, &flags);
    free(pathbuf, M_LINKER);
    if (error != 0) {
        return nullptr;
    }
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    vnode *vp = nd.vp;
    uint8_t *hints = nullptr;
    vattr vattr{};
    if (VOP_GETATTR(vp, &vattr, nullptr, curthread) == 0) {
        if (vattr.va_size > LINKER_HINTS_MAX) {
            printf("hints file too large %ld\n", static_cast<int32_t>(vattr.va_size));
        } else {
            auto size = static_cast<int>(vattr.va_size);
            hints = static_cast<uint8_t *>(malloc(size > 0 ? size : 1, M_TEMP, M_WAITOK));
            int reclen = 0;
            error = vn_rdwr(UIO_READ, vp, hints, size, 0, UIO_SYSSPACE, IO_NODELOCKED, nullptr,
                            nullptr, &reclen, curthread);
            if (error != 0 || reclen != 0) {
                printf("can't read %d\n", error);
                free(hints, M_TEMP);
                hints = nullptr;
            } else {
                *lenp = static_cast<size_t>(size);
                *attrp = vattr;
            }
        }
    }
    VOP_UNLOCK(vp, 0, curthread);
    linker_vn_close(vp, FREAD, nullptr, curthread);
    return hints;
}

// The module's file in one directory of the path: by the hints, else by its own name.
char *linker_hints_lookup(const char *path, size_t pathlen, const char *modname,
                          const mod_depend *verinfo)
{
    size_t hintsize = 0;
    vattr hintattr{};
    uint8_t *hints = read_hints(path, pathlen, &hintsize, &hintattr);
    char *result = nullptr;
    if (hints != nullptr) {
        linker_hint_match match;
        int error = linker_hints_search(hints, hintsize, modname, verinfo, &match);
        if (error == EFTYPE) {
            printf("hints file version mismatch %d\n", static_cast<int>(match.version));
        } else if (error == 0) {
            vattr attr{};
            result = linker_lookup_file(path, pathlen, match.file, match.filelen, &attr);
            if (result != nullptr && (attr.va_mtime.tv_sec > hintattr.va_mtime.tv_sec ||
                                      (attr.va_mtime.tv_sec == hintattr.va_mtime.tv_sec &&
                                       attr.va_mtime.tv_nsec > hintattr.va_mtime.tv_nsec))) {
                printf("warning: KLD '%s' is newer than the linker.hints file\n", result);
            }
        }
        free(hints, M_TEMP);
    }
    if (result == nullptr) {
        result = linker_lookup_file(path, pathlen, modname, kstrlen(modname), nullptr);
    }
    return result;
}

// Each directory of the path in turn.
template <class F> char *search_path(F &&try_dir)
{
    const char *cp = linker_path;
    while (*cp != '\0') {
        const char *ep = cp;
        while (*ep != '\0' && *ep != ';') {
            ep++;
        }
        char *result = try_dir(cp, static_cast<size_t>(ep - cp));
        if (result != nullptr) {
            return result;
        }
        cp = *ep == ';' ? ep + 1 : ep;
    }
    return nullptr;
}

char *linker_search_module(const char *modname, const mod_depend *verinfo)
{
    return search_path([&](const char *dir, size_t len) {
        return linker_hints_lookup(dir, len, modname, verinfo);
    });
}

char *linker_search_kld(const char *name)
{
    // A name holding "/" is already a path.
    for (const char *p = name; *p != '\0'; p++) {
        if (*p == '/') {
            return linker_strdup(name);
        }
    }
    return search_path([&](const char *dir, size_t len) {
        return linker_lookup_file(dir, len, name, kstrlen(name), nullptr);
    });
}

int linker_load_file(const char *filename, linker_file_t *result)
{
    int foundfile = 0;
    int error = 0;
    for (int i = 0; i < nclasses; i++) {
        linker_file_t lf = nullptr;
        error = LINKER_LOAD_FILE(classes[i], filename, &lf);
        // ENOENT: the class does not know the file; anything else means it exists.
        if (error != ENOENT) {
            foundfile = 1;
        }
        if (lf != nullptr) {
            error = linker_file_register_modules(lf);
            if (error == EEXIST) {
                linker_file_unload(lf, LINKER_UNLOAD_FORCE);
                return error;
            }
            linker_file_register_sysctls(lf);
            run_sysinit_set(lf, "sysinit_set", false);
            lf->flags |= LINKER_FILE_LINKED;
            *result = lf;
            return 0;
        }
    }
    if (foundfile != 0) {
        if (error == ENOSYS) {
            printf("linker_load_file: Unsupported file type\n");
        }
        return ENOEXEC;
    }
    return ENOENT;
}

bool has_slash(const char *s)
{
    for (; *s != '\0'; s++) {
        if (*s == '/') {
            return true;
        }
    }
    return false;
}

bool has_dot(const char *s)
{
    for (; *s != '\0'; s++) {
        if (*s == '.') {
            return true;
        }
    }
    return false;
}

// ---- common symbols --------------------------------------------------------------------------

char *common_symbol_address(linker_file_t file, const char *name, size_t size)
{
    for (common_symbol *cp = file->common_first; cp != nullptr; cp = cp->next) {
        if (streq(cp->name, name)) {
            return cp->address;
        }
    }
    size = (size + 3) & ~size_t{3};
    size_t namelen = kstrlen(name) + 1;
    auto *cp = static_cast<common_symbol *>(
        malloc(sizeof(common_symbol) + size + namelen, M_LINKER, M_WAITOK | M_ZERO));
    cp->address = reinterpret_cast<char *>(cp + 1);
    cp->name = cp->address + size;
    __builtin_memcpy(cp->name, name, namelen);
    // Appended, as the file declared them.
    common_symbol **tail = &file->common_first;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = cp;
    return cp->address;
}

// ---- the debugger's searches -------------------------------------------------------------

int debug_lookup(const char *symstr, c_linker_sym_t *sym)
{
    for (linker_file *lf = files_first; lf != nullptr; lf = lf->link_next) {
        if (LINKER_LOOKUP_SYMBOL(lf, symstr, sym) == 0) {
            return 0;
        }
    }
    return ENOENT;
}

int debug_search_symbol(char *value, c_linker_sym_t *sym, long *diffp)
{
    c_linker_sym_t best = nullptr;
    long bestdiff = 0;
    bool have = false;
    for (linker_file *lf = files_first; lf != nullptr; lf = lf->link_next) {
        c_linker_sym_t es = nullptr;
        long diff = 0;
        if (LINKER_SEARCH_SYMBOL(lf, value, &es, &diff) != 0 || es == nullptr) {
            continue;
        }
        if (!have || diff < bestdiff) {
            best = es;
            bestdiff = diff;
            have = true;
        }
        if (bestdiff == 0) {
            break;
        }
    }
    if (!have) {
        *sym = nullptr;
        *diffp = static_cast<long>(reinterpret_cast<uintptr_t>(value));
        return ENOENT;
    }
    *sym = best;
    *diffp = bestdiff;
    return 0;
}

int debug_symbol_values(c_linker_sym_t sym, linker_symval_t *symval)
{
    for (linker_file *lf = files_first; lf != nullptr; lf = lf->link_next) {
        if (LINKER_SYMBOL_VALUES(lf, sym, symval) == 0) {
            return 0;
        }
    }
    return ENOENT;
}

int debug_search_symbol_name(char *value, char *buf, unsigned buflen, long *offset)
{
    c_linker_sym_t sym;
    linker_symval_t symval;
    long diff = 0;
    int error = debug_search_symbol(value, &sym, &diff);
    if (error == 0) {
        error = debug_symbol_values(sym, &symval);
    }
    if (error != 0) {
        *offset = 0;
        if (buflen > 0) {
            buf[0] = '\0';
        }
        return error;
    }
    if (buflen > 0) {
        size_t n = kstrlen(symval.name);
        if (n >= buflen) {
            n = buflen - 1;
        }
        __builtin_memcpy(buf, symval.name, n);
        buf[n] = '\0';
    }
    *offset = diff;
    return 0;
}

} // namespace

SYSCTL_STRING(_kern, OID_AUTO, module_path, CTLFLAG_RW, linker_path, sizeof(linker_path),
              "module load search path");
TUNABLE_STR("module_path", linker_path, sizeof(linker_path));

// ---- hints -----------------------------------------------------------------------------------

int linker_hints_search(const uint8_t *hints, size_t len, const char *modname,
                        const mod_depend *verinfo, linker_hint_match *match)
{
    auto word = [&](size_t at) {
        return static_cast<int32_t>(static_cast<uint32_t>(hints[at]) << 24 |
                                    static_cast<uint32_t>(hints[at + 1]) << 16 |
                                    static_cast<uint32_t>(hints[at + 2]) << 8 | hints[at + 3]);
    };
    match->version = len >= 4 ? word(0) : 0;
    if (len < 4 || match->version != LINKER_HINTS_VERSION) {
        return EFTYPE;
    }
    size_t modnamelen = kstrlen(modname);
    bool found = false;
    int bestver = 0;
    size_t p = 4;
    // Each record: its length (of the rest), its type, the type's data. A record that runs
    // past the end of the file ends the scan.
    while (len - p >= 8) {
        int32_t reclen = word(p);
        int32_t type = word(p + 4);
        if (reclen < 4 || static_cast<size_t>(reclen) > len - p - 4) {
            break;
        }
        size_t next = p + 4 + static_cast<size_t>(reclen);
        if (type == LINKER_HINTS_MDT_VERSION) {
            size_t q = p + 8;
            if (q >= next) {
                break;
            }
            size_t namelen = hints[q];
            const uint8_t *name = hints + q + 1;
            q += 1 + namelen;
            q = (q + 3) & ~size_t{3}; // aligned from the start of the file
            if (q + 5 > next) {
                break;
            }
            int32_t ver = word(q);
            size_t filelen = hints[q + 4];
            const uint8_t *file = hints + q + 5;
            if (q + 5 + filelen > next) {
                break;
            }
            if (namelen == modnamelen && __builtin_memcmp(name, modname, namelen) == 0) {
                if (verinfo == nullptr || ver == verinfo->md_ver_preferred) {
                    match->file = reinterpret_cast<const char *>(file);
                    match->filelen = filelen;
                    match->version = ver;
                    return 0;
                }
                if (ver >= verinfo->md_ver_minimum && ver <= verinfo->md_ver_maximum &&
                    (!found || ver > bestver)) {
                    found = true;
                    bestver = ver;
                    match->file = reinterpret_cast<const char *>(file);
                    match->filelen = filelen;
                    match->version = ver;
                }
            }
        }
        p = next;
    }
    return found ? 0 : ENOENT;
}

// ---- start-up --------------------------------------------------------------------------------

void linker_init()
{
    mtx_init(&kld_mtx, "kernel linker", nullptr, MTX_DEF);
    files_first = files_last = nullptr;
    found_modules = nullptr;
    nclasses = 0;
    linker_no_more_classes = 0;
    linker_kernel_file = nullptr;
}

void linker_stop_class_add()
{
    linker_no_more_classes = 1;
}

int linker_add_class(linker_class_t lc)
{
    if (linker_no_more_classes == 1) {
        return EPERM;
    }
    if (nclasses == MAX_CLASSES) {
        return ENOMEM;
    }
    kobj_class_compile(lc);
    lc->refs++;
    classes[nclasses++] = lc;
    return 0;
}

void linker_preload()
{
    linker_file *loaded_first = nullptr;
    linker_file **loaded_tail = &loaded_first;
    linker_file *depended_first = nullptr;
    linker_file **depended_tail = &depended_first;
    found_modules = nullptr;

    for (uint8_t *modptr = preload_search_next_name(nullptr); modptr != nullptr;
         modptr = preload_search_next_name(modptr)) {
        auto *modname = reinterpret_cast<const char *>(preload_search_info(modptr, MODINFO_NAME));
        auto *modtype = reinterpret_cast<const char *>(preload_search_info(modptr, MODINFO_TYPE));
        if (modname == nullptr) {
            printf("Preloaded module at %p does not have a name!\n", static_cast<void *>(modptr));
            continue;
        }
        if (modtype == nullptr) {
            printf("Preloaded module at %p does not have a type!\n", static_cast<void *>(modptr));
            continue;
        }
        if (bootverbose != 0) {
            printf("Preloaded %s \"%s\" at %p.\n", modtype, modname, static_cast<void *>(modptr));
        }
        for (int i = 0; i < nclasses; i++) {
            linker_file_t lf = nullptr;
            if (LINKER_LINK_PRELOAD(classes[i], modname, &lf) == 0 && lf != nullptr) {
                lf->loaded_next = nullptr;
                *loaded_tail = lf;
                loaded_tail = &lf->loaded_next;
                break;
            }
        }
    }

    // The kernel's own versions first.
    if (linker_kernel_file != nullptr) {
        metadata_range r = file_metadata(linker_kernel_file);
        linker_addmodules(linker_kernel_file, r.start, r.stop, true);
    }

    // Move files whose dependencies are met, one at a time, to the ordered list.
    bool resolved = true;
    while (resolved) {
        resolved = false;
        linker_file **pp = &loaded_first;
        for (; *pp != nullptr; pp = &(*pp)->loaded_next) {
            linker_file *lf = *pp;
            metadata_range r = file_metadata(lf);
            bool ok = true;
            for (mod_metadata **mdp = r.start; mdp < r.stop && ok; mdp++) {
                if ((*mdp)->md_type != MDT_DEPEND) {
                    continue;
                }
                const char *modname = (*mdp)->md_cval;
                const auto *verinfo = static_cast<const mod_depend *>((*mdp)->md_data);
                bool inside = false;
                for (mod_metadata **nmdp = r.start; nmdp < r.stop; nmdp++) {
                    if ((*nmdp)->md_type != MDT_VERSION || !streq((*nmdp)->md_cval, modname)) {
                        continue;
                    }
                    int nver = static_cast<const mod_version *>((*nmdp)->md_data)->mv_version;
                    if (nver >= verinfo->md_ver_minimum && nver <= verinfo->md_ver_maximum) {
                        inside = true;
                        break;
                    }
                }
                if (!inside && modlist_lookup2(modname, verinfo) == nullptr) {
                    ok = false;
                }
            }
            if (!ok) {
                continue;
            }
            // All satisfied: its versions become known, unless one already is.
            *pp = lf->loaded_next;
            if (loaded_tail == &lf->loaded_next) {
                loaded_tail = pp;
            }
            lf->loaded_next = nullptr;
            const mod_metadata *dup = known_version(r.start, r.stop);
            if (dup != nullptr) {
                printf("module %s already present!\n", dup->md_cval);
                linker_file_unload(lf, LINKER_UNLOAD_FORCE);
            } else {
                linker_addmodules(lf, r.start, r.stop, true);
                *depended_tail = lf;
                depended_tail = &lf->loaded_next;
            }
            resolved = true;
            break;
        }
    }

    // What is left lacks a dependency.
    while (loaded_first != nullptr) {
        linker_file *lf = loaded_first;
        loaded_first = lf->loaded_next;
        lf->loaded_next = nullptr;
        printf("KLD file %s is missing dependencies\n", lf->filename);
        linker_file_unload(lf, LINKER_UNLOAD_FORCE);
    }

    // Link the ordered files.
    while (depended_first != nullptr) {
        linker_file *lf = depended_first;
        depended_first = lf->loaded_next;
        lf->loaded_next = nullptr;
        if (linker_kernel_file != nullptr) {
            linker_kernel_file->refs++;
            if (linker_file_add_dependency(lf, linker_kernel_file) != 0) {
                panic("cannot add dependency");
            }
        }
        lf->userrefs++;
        metadata_range r = file_metadata(lf);
        for (mod_metadata **mdp = r.start; mdp < r.stop; mdp++) {
            if ((*mdp)->md_type != MDT_DEPEND) {
                continue;
            }
            modlist *mod =
                modlist_lookup2((*mdp)->md_cval, static_cast<const mod_depend *>((*mdp)->md_data));
            if (mod == nullptr || mod->container == lf) {
                continue;
            }
            mod->container->refs++;
            if (linker_file_add_dependency(lf, mod->container) != 0) {
                panic("cannot add dependency");
            }
        }
        if (LINKER_LINK_PRELOAD_FINISH(lf) != 0) {
            printf("KLD file %s - could not finalize loading\n", lf->filename);
            linker_file_unload(lf, LINKER_UNLOAD_FORCE);
            continue;
        }
        linker_file_register_modules(lf);
        void **start = nullptr;
        void **stop = nullptr;
        if (linker_file_lookup_set(lf, "sysinit_set", &start, &stop, nullptr) == 0) {
            sysinit_add(reinterpret_cast<sysinit **>(start), reinterpret_cast<sysinit **>(stop));
        }
        linker_file_register_sysctls(lf);
        lf->flags |= LINKER_FILE_LINKED;
    }
}

void linker_init_kernel_modules()
{
    if (linker_kernel_file != nullptr) {
        linker_file_register_modules(linker_kernel_file);
        return;
    }
    // No class made a file for the kernel: its modules still register, without a file.
    mod_metadata **mdp;
    SET_FOREACH(mdp, modmetadata_set)
    {
        if ((*mdp)->md_type == MDT_MODULE) {
            module_register(static_cast<const moduledata *>((*mdp)->md_data), nullptr);
        }
    }
}

SYSINIT(linker, SI_SUB_KLD, SI_ORDER_FIRST, linker_init, nullptr);
SYSINIT(preload, SI_SUB_KLD, SI_ORDER_MIDDLE, linker_preload, nullptr);
SYSINIT(linker_kernel, SI_SUB_KLD, SI_ORDER_ANY, linker_init_kernel_modules, nullptr);
SYSINIT(linker_class, SI_SUB_KLD, SI_ORDER_ANY, linker_stop_class_add, nullptr);

// ---- files -----------------------------------------------------------------------------------

char *linker_strdup(const char *str)
{
    size_t n = kstrlen(str) + 1;
    auto *copy = static_cast<char *>(malloc(n, M_LINKER, M_WAITOK));
    __builtin_memcpy(copy, str, n);
    return copy;
}

const char *linker_basename(const char *path)
{
    const char *filename = path;
    for (const char *p = path; *p != '\0'; p++) {
        if (*p == '/') {
            filename = p;
        }
    }
    if (filename != path || *path == '/') {
        if (filename[1] == '\0') {
            return path;
        }
        return filename + 1;
    }
    return path;
}

linker_file_t linker_make_file(const char *pathname, linker_class_t lc)
{
    const char *filename = linker_basename(pathname);
    auto *lf = reinterpret_cast<linker_file *>(kobj_create(lc, M_LINKER, M_WAITOK));
    if (lf == nullptr) {
        return nullptr;
    }
    lf->refs = 1;
    lf->userrefs = 0;
    lf->flags = 0;
    lf->filename = linker_strdup(filename);
    lf->pathname = linker_strdup(pathname);
    lf->loadcnt = ++loadcnt;
    lf->deps = nullptr;
    lf->ndeps = 0;
    lf->common_first = nullptr;
    lf->modules_first = lf->modules_last = nullptr;
    mtx_lock(&kld_mtx);
    lf->id = next_file_id++;
    append_file(lf);
    mtx_unlock(&kld_mtx);
    return lf;
}

int linker_file_add_dependency(linker_file_t file, linker_file_t dep)
{
    auto **newdeps = static_cast<linker_file_t *>(
        malloc((file->ndeps + 1) * sizeof(linker_file_t), M_LINKER, M_WAITOK | M_ZERO));
    if (file->deps != nullptr) {
        __builtin_memcpy(newdeps, file->deps, file->ndeps * sizeof(linker_file_t));
        free(file->deps, M_LINKER);
    }
    file->deps = newdeps;
    file->deps[file->ndeps] = dep;
    file->ndeps++;
    return 0;
}

int linker_file_unload(linker_file_t file, int flags)
{
    int error = mac_check_kld_unload(current_cred());
    if (error != 0) {
        return error;
    }
    if (file->refs == 1) {
        sx_xlock(&modules_sx);
        module *mod;
        while ((mod = file->modules_first) != nullptr) {
            sx_xunlock(&modules_sx);
            error = module_unload(mod, flags);
            if (error != 0) {
                return error;
            }
            sx_xlock(&modules_sx);
            module_release(mod);
        }
        sx_xunlock(&modules_sx);
    }
    file->refs--;
    if (file->refs > 0) {
        return 0;
    }
    drop_found_modules(file);
    if ((file->flags & LINKER_FILE_LINKED) != 0) {
        run_sysinit_set(file, "sysuninit_set", true);
        linker_file_unregister_sysctls(file);
    }
    mtx_lock(&kld_mtx);
    remove_file(file);
    mtx_unlock(&kld_mtx);
    if (file->deps != nullptr) {
        for (int i = 0; i < file->ndeps; i++) {
            linker_file_unload(file->deps[i], flags);
        }
        free(file->deps, M_LINKER);
        file->deps = nullptr;
    }
    while (file->common_first != nullptr) {
        common_symbol *cp = file->common_first;
        file->common_first = cp->next;
        free(cp, M_LINKER);
    }
    LINKER_UNLOAD(file);
    if (file == linker_kernel_file) {
        linker_kernel_file = nullptr;
    }
    free(file->filename, M_LINKER);
    free(file->pathname, M_LINKER);
    kobj_delete(reinterpret_cast<kobj_t>(file), M_LINKER);
    return 0;
}

int linker_load_module(const char *kldname, const char *modname, linker_file_t parent,
                       const mod_depend *verinfo, linker_file_t *lfpp)
{
    char *pathname = nullptr;
    if (modname == nullptr) {
        pathname = linker_search_kld(kldname);
    } else {
        if (modlist_lookup2(modname, verinfo) != nullptr) {
            return EEXIST;
        }
        if (kldname != nullptr) {
            pathname = linker_strdup(kldname);
        } else {
            pathname = linker_search_module(modname, verinfo);
        }
    }
    if (pathname == nullptr) {
        return ENOENT;
    }
    int error = 0;
    linker_file_t lfdep = nullptr;
    const char *filename = linker_basename(pathname);
    if (linker_find_file_by_name(filename) != nullptr) {
        error = EEXIST;
    } else {
        error = linker_load_file(pathname, &lfdep);
        if (error == 0 && modname != nullptr && verinfo != nullptr &&
            modlist_lookup2(modname, verinfo) == nullptr) {
            linker_file_unload(lfdep, LINKER_UNLOAD_FORCE);
            error = ENOENT;
        }
        if (error == 0) {
            if (parent != nullptr) {
                error = linker_file_add_dependency(parent, lfdep);
            }
            if (error == 0 && lfpp != nullptr) {
                *lfpp = lfdep;
            }
        }
    }
    free(pathname, M_LINKER);
    return error;
}

int linker_reference_module(const char *modname, const mod_depend *verinfo, linker_file_t *result)
{
    modlist *mod = modlist_lookup2(modname, verinfo);
    if (mod != nullptr) {
        mod->container->refs++;
        *result = mod->container;
        return 0;
    }
    return linker_load_module(nullptr, modname, nullptr, verinfo, result);
}

int linker_load_dependencies(linker_file_t lf)
{
    if (linker_kernel_file != nullptr && lf != linker_kernel_file) {
        linker_kernel_file->refs++;
        int error = linker_file_add_dependency(lf, linker_kernel_file);
        if (error != 0) {
            return error;
        }
    }
    metadata_range r = file_metadata(lf);
    if (r.start == nullptr) {
        return 0;
    }
    const mod_metadata *dup = known_version(r.start, r.stop);
    if (dup != nullptr) {
        modlist *mod = modlist_lookup(dup->md_cval,
                                      static_cast<const mod_version *>(dup->md_data)->mv_version);
        printf("interface %s.%d already present in the KLD '%s'!\n", dup->md_cval,
               static_cast<const mod_version *>(dup->md_data)->mv_version,
               mod->container->filename);
        return EEXIST;
    }
    for (mod_metadata **mdp = r.start; mdp < r.stop; mdp++) {
        if ((*mdp)->md_type != MDT_DEPEND) {
            continue;
        }
        const char *modname = (*mdp)->md_cval;
        const auto *verinfo = static_cast<const mod_depend *>((*mdp)->md_data);
        if (satisfied_inside(r.start, r.stop, modname)) {
            continue;
        }
        modlist *mod = modlist_lookup2(modname, verinfo);
        if (mod != nullptr) {
            mod->container->refs++;
            int error = linker_file_add_dependency(lf, mod->container);
            if (error != 0) {
                return error;
            }
            continue;
        }
        int error = linker_load_module(nullptr, modname, lf, verinfo, nullptr);
        if (error != 0) {
            printf("KLD %s: depends on %s - not available\n", lf->filename, modname);
            return error;
        }
    }
    linker_addmodules(lf, r.start, r.stop, false);
    return 0;
}

char *linker_file_lookup_symbol(linker_file_t file, const char *name, int deps)
{
    c_linker_sym_t sym;
    linker_symval_t symval;
    size_t common_size = 0;
    if (LINKER_LOOKUP_SYMBOL(file, name, &sym) == 0) {
        LINKER_SYMBOL_VALUES(file, sym, &symval);
        if (symval.value != nullptr) {
            return symval.value;
        }
        common_size = symval.size;
    }
    if (deps != 0) {
        for (int i = 0; i < file->ndeps; i++) {
            char *address = linker_file_lookup_symbol(file->deps[i], name, 0);
            if (address != nullptr) {
                return address;
            }
        }
    }
    if (common_size > 0) {
        return common_symbol_address(file, name, common_size);
    }
    return nullptr;
}

int linker_file_lookup_set(linker_file_t file, const char *name, void *firstp, void *lastp,
                           int *countp)
{
    return LINKER_LOOKUP_SET(file, name, static_cast<void ***>(firstp),
                             static_cast<void ***>(lastp), countp);
}

int linker_file_foreach(linker_predicate_t predicate, void *context)
{
    int retval = 0;
    mtx_lock(&kld_mtx);
    for (linker_file *lf = files_first; lf != nullptr; lf = lf->link_next) {
        retval = predicate(lf, context);
        if (retval != 0) {
            break;
        }
    }
    mtx_unlock(&kld_mtx);
    return retval;
}

linker_file_t linker_find_file_by_id(int fileid)
{
    mtx_lock(&kld_mtx);
    linker_file *lf = files_first;
    while (lf != nullptr && lf->id != fileid) {
        lf = lf->link_next;
    }
    mtx_unlock(&kld_mtx);
    return lf;
}

linker_file_t linker_find_file_by_name(const char *filename)
{
    size_t n = kstrlen(filename);
    auto *koname = static_cast<char *>(malloc(n + 4, M_LINKER, M_WAITOK));
    __builtin_memcpy(koname, filename, n);
    __builtin_memcpy(koname + n, ".ko", 4);
    mtx_lock(&kld_mtx);
    linker_file *lf = files_first;
    while (lf != nullptr && !streq(lf->filename, koname) && !streq(lf->filename, filename)) {
        lf = lf->link_next;
    }
    mtx_unlock(&kld_mtx);
    free(koname, M_LINKER);
    return lf;
}

int linker_file_function_listall(linker_file_t lf, linker_function_nameval_callback_t callback,
                                 void *argument)
{
    return LINKER_EACH_FUNCTION_NAMEVAL(lf, callback, argument);
}

int linker_ctf_get(linker_file_t file, linker_ctf_t *lc)
{
    return LINKER_CTF_GET(file, lc);
}

int linker_search_symbol_name(char *value, char *buf, unsigned buflen, long *offset)
{
    mtx_lock(&kld_mtx);
    int error = debug_search_symbol_name(value, buf, buflen, offset);
    mtx_unlock(&kld_mtx);
    return error;
}

int linker_ddb_lookup(const char *symstr, c_linker_sym_t *sym)
{
    return debug_lookup(symstr, sym);
}

int linker_ddb_search_symbol(char *value, c_linker_sym_t *sym, long *diffp)
{
    return debug_search_symbol(value, sym, diffp);
}

int linker_ddb_symbol_values(c_linker_sym_t sym, linker_symval_t *symval)
{
    return debug_symbol_values(sym, symval);
}

int linker_ddb_search_symbol_name(char *value, char *buf, unsigned buflen, long *offset)
{
    return debug_search_symbol_name(value, buf, buflen, offset);
}

uint32_t linker_file_kva(linker_file_t file, const void *p)
{
    auto a = reinterpret_cast<uintptr_t>(p);
    auto base = reinterpret_cast<uintptr_t>(file->address);
    if (a >= base && a - base < file->size) {
        return file->kaddress + static_cast<uint32_t>(a - base);
    }
    // Elsewhere (a dependency's symbol): the file that holds it.
    for (linker_file *lf = files_first; lf != nullptr; lf = lf->link_next) {
        base = reinterpret_cast<uintptr_t>(lf->address);
        if (a >= base && a - base < lf->size) {
            return lf->kaddress + static_cast<uint32_t>(a - base);
        }
    }
    return 0;
}

char *linker_kva_ptr(uint32_t kva)
{
    for (linker_file *lf = files_first; lf != nullptr; lf = lf->link_next) {
        if (lf->address != nullptr && kva >= lf->kaddress && kva - lf->kaddress < lf->size) {
            return lf->address + (kva - lf->kaddress);
        }
    }
    return nullptr;
}

// ---- the system calls ------------------------------------------------------------------------

// Their table entries are not marked safe without the big lock: the system-call layer enters
// them holding Giant.

int kldload(thread *td, const kldload_args *uap, int32_t *retval)
{
    *retval = -1;
    int error = priv_check(td, PRIV_KLD_LOAD);
    if (error != 0) {
        return error;
    }
    auto *pathname = static_cast<char *>(malloc(MAXPATHLEN, M_TEMP, M_WAITOK));
    error = copyinstr(uap->file, pathname, MAXPATHLEN, nullptr);
    if (error == 0) {
        // A path when it holds "/", a file name when it holds ".", else a module name.
        const char *kldname = nullptr;
        const char *modname = nullptr;
        if (has_slash(pathname) || has_dot(pathname)) {
            kldname = pathname;
        } else {
            modname = pathname;
        }
        linker_file_t lf = nullptr;
        error = linker_load_module(kldname, modname, nullptr, nullptr, &lf);
        if (error == 0) {
            lf->userrefs++;
            *retval = lf->id;
        }
    }
    free(pathname, M_TEMP);
    return error;
}

int kldunloadf(thread *td, const kldunloadf_args *uap, int32_t *retval)
{
    *retval = 0;
    if (uap->flags != LINKER_UNLOAD_NORMAL && uap->flags != LINKER_UNLOAD_FORCE) {
        return EINVAL;
    }
    int error = priv_check(td, PRIV_KLD_UNLOAD);
    if (error != 0) {
        return error;
    }
    linker_file_t lf = linker_find_file_by_id(uap->fileid);
    if (lf == nullptr) {
        return ENOENT;
    }
    if (lf->userrefs == 0) {
        printf("kldunload: attempt to unload file that was loaded by the kernel\n");
        return EBUSY;
    }
    lf->userrefs--;
    error = linker_file_unload(lf, uap->flags);
    if (error != 0) {
        lf->userrefs++;
    }
    return error;
}

int kldunload(thread *td, const kldunload_args *uap, int32_t *retval)
{
    kldunloadf_args args = {uap->fileid, LINKER_UNLOAD_NORMAL};
    return kldunloadf(td, &args, retval);
}

namespace {

// The loaded file a query names by id, once the caller may see the loaded files.
int kld_stat_file(thread *td, int fileid, linker_file_t *lfp)
{
    int error = mac_check_kld_stat(td->td_ucred);
    if (error != 0) {
        return error;
    }
    *lfp = linker_find_file_by_id(fileid);
    return *lfp == nullptr ? ENOENT : 0;
}

} // namespace

int kldfind(thread *td, const kldfind_args *uap, int32_t *retval)
{
    *retval = -1;
    int error = mac_check_kld_stat(td->td_ucred);
    if (error != 0) {
        return error;
    }
    auto *pathname = static_cast<char *>(malloc(MAXPATHLEN, M_TEMP, M_WAITOK));
    error = copyinstr(uap->file, pathname, MAXPATHLEN, nullptr);
    if (error == 0) {
        linker_file_t lf = linker_find_file_by_name(linker_basename(pathname));
        if (lf != nullptr) {
            *retval = lf->id;
        } else {
            error = ENOENT;
        }
    }
    free(pathname, M_TEMP);
    return error;
}

int kldnext(thread *td, const kldnext_args *uap, int32_t *retval)
{
    *retval = 0;
    int error = mac_check_kld_stat(td->td_ucred);
    if (error != 0) {
        return error;
    }
    if (uap->fileid == 0) {
        mtx_lock(&kld_mtx);
        *retval = files_first != nullptr ? files_first->id : 0;
        mtx_unlock(&kld_mtx);
        return 0;
    }
    linker_file_t lf = linker_find_file_by_id(uap->fileid);
    if (lf == nullptr) {
        return ENOENT;
    }
    mtx_lock(&kld_mtx);
    *retval = lf->link_next != nullptr ? lf->link_next->id : 0;
    mtx_unlock(&kld_mtx);
    return 0;
}

int kldstat(thread *td, const kldstat_args *uap, int32_t *retval)
{
    *retval = 0;
    linker_file_t lf = nullptr;
    int error = kld_stat_file(td, uap->fileid, &lf);
    if (error != 0) {
        return error;
    }
    be32 version;
    error = copyin(&uap->stat->version, &version, sizeof(version));
    if (error != 0) {
        return error;
    }
    uint32_t size = version;
    if (size != KLD_FILE_STAT_SHORT && size != sizeof(kld_file_stat)) {
        return EINVAL;
    }
    auto *stat =
        static_cast<kld_file_stat *>(malloc(sizeof(kld_file_stat), M_TEMP, M_WAITOK | M_ZERO));
    auto copy_name = [](char *dst, const char *src) {
        size_t n = kstrlen(src);
        if (n >= MAXPATHLEN) {
            n = MAXPATHLEN - 1;
        }
        __builtin_memcpy(dst, src, n);
        dst[n] = '\0';
    };
    copy_name(stat->name, lf->filename);
    stat->refs = static_cast<uint32_t>(lf->refs);
    stat->id = static_cast<uint32_t>(lf->id);
    stat->address = lf->kaddress;
    stat->size = static_cast<uint32_t>(lf->size);
    copy_name(stat->pathname, lf->pathname);
    // The version word is left as the caller wrote it.
    error = copyout(reinterpret_cast<char *>(stat) + 4, reinterpret_cast<char *>(uap->stat) + 4,
                    size - 4);
    free(stat, M_TEMP);
    return error;
}

int kldfirstmod(thread *td, const kldfirstmod_args *uap, int32_t *retval)
{
    *retval = 0;
    linker_file_t lf = nullptr;
    int error = kld_stat_file(td, uap->fileid, &lf);
    if (error != 0) {
        return error;
    }
    sx_slock(&modules_sx);
    module_t mp = lf->modules_first;
    *retval = mp != nullptr ? module_getid(mp) : 0;
    sx_sunlock(&modules_sx);
    return 0;
}

int kldsym(thread *td, const kldsym_args *uap, int32_t *retval)
{
    *retval = 0;
    int error = mac_check_kld_stat(td->td_ucred);
    if (error != 0) {
        return error;
    }
    kld_sym_lookup lookup;
    error = copyin(uap->data, &lookup, sizeof(lookup));
    if (error != 0) {
        return error;
    }
    if (static_cast<uint32_t>(lookup.version) != sizeof(kld_sym_lookup) ||
        uap->cmd != KLDSYM_LOOKUP) {
        return EINVAL;
    }
    auto *symstr = static_cast<char *>(malloc(MAXPATHLEN, M_TEMP, M_WAITOK));
    auto user_name = reinterpret_cast<const void *>(
        static_cast<uintptr_t>(static_cast<uint32_t>(lookup.symname)));
    error = copyinstr(user_name, symstr, MAXPATHLEN, nullptr);
    if (error == 0) {
        error = ENOENT;
        auto answer = [&](linker_file_t lf) {
            c_linker_sym_t sym;
            linker_symval_t symval;
            if (LINKER_LOOKUP_SYMBOL(lf, symstr, &sym) == 0 &&
                LINKER_SYMBOL_VALUES(lf, sym, &symval) == 0) {
                lookup.symvalue_hi = 0;
                lookup.symvalue = linker_file_kva(lf, symval.value);
                lookup.symsize = static_cast<uint32_t>(symval.size);
                return true;
            }
            return false;
        };
        if (uap->fileid != 0) {
            linker_file_t lf = linker_find_file_by_id(uap->fileid);
            if (lf != nullptr && answer(lf)) {
                error = 0;
            }
        } else {
            mtx_lock(&kld_mtx);
            for (linker_file *lf = files_first; lf != nullptr; lf = lf->link_next) {
                if (answer(lf)) {
                    error = 0;
                    break;
                }
            }
            mtx_unlock(&kld_mtx);
        }
        if (error == 0) {
            error = copyout(&lookup, uap->data, sizeof(lookup));
        }
    }
    free(symstr, M_TEMP);
    return error;
}

// ---- kern.function_list ----------------------------------------------------------------------

namespace {

int function_name_out(const char *name, void *opaque)
{
    auto *req = static_cast<sysctl_req *>(opaque);
    return SYSCTL_OUT(req, name, kstrlen(name) + 1);
}

int sysctl_kern_function_list(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    int error = mac_check_kld_stat(current_cred());
    if (error != 0) {
        return error;
    }
    error = sysctl_wire_old_buffer(req, 0);
    if (error != 0) {
        return error;
    }
    mtx_lock(&kld_mtx);
    for (linker_file *lf = files_first; lf != nullptr; lf = lf->link_next) {
        error = LINKER_EACH_FUNCTION_NAME(lf, function_name_out, req);
        if (error != 0) {
            mtx_unlock(&kld_mtx);
            return error;
        }
    }
    mtx_unlock(&kld_mtx);
    return SYSCTL_OUT(req, "", 1);
}

} // namespace

SYSCTL_PROC(_kern, OID_AUTO, function_list, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
            sysctl_kern_function_list, "", "kernel function list");

} // namespace torva
