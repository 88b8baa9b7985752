// The kernel linker: the list of loaded kernel files (the kernel itself and every module file),
// the linker classes that read them, dependencies between files, and the kld system calls.
//
// A file is a kernel object whose class is the linker class that loaded it; the class's own
// per-file data follows the fields below (the class's object size covers both). The class
// operations are the linker interface (sys/sys/linker_if.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/sys/edge.h"
#include "sys/sys/kobj.h"
#include "sys/sys/malloc.h"

namespace torva {

struct module;
struct mod_depend;
struct thread;
struct ucred;
struct linker_file;

using linker_file_t = linker_file *;
// A linker class: a kernel-object class whose methods are the linker interface.
using linker_class_t = kobj_class *;
// A class's handle of one symbol, opaque to the linker.
using c_linker_sym_t = const void *;

MALLOC_DECLARE(M_LINKER);

// A symbol's values.
struct linker_symval {
    const char *name;
    char *value;
    size_t size;
};
using linker_symval_t = linker_symval;

// A common symbol the linker allocated for a file: one allocation holding the record, the data
// (its size rounded up to a multiple of 4, zeroed) and the NUL-terminated name.
struct common_symbol {
    common_symbol *next;
    char *name;
    char *address;
};

// What a class hands out of a file's type information.
struct linker_ctf {
    const uint8_t *ctftab; // the decompressed type data
    size_t ctfcnt;         // its size
    const void *symtab;    // the file's symbol table
    int nsym;              // its entry count
    const char *strtab;    // its string table
    size_t strcnt;         // its size
};
using linker_ctf_t = linker_ctf;

using linker_function_name_callback_t = int (*)(const char *name, void *opaque);
using linker_function_nameval_callback_t = int (*)(linker_file_t file, int index,
                                                   linker_symval_t *value, void *opaque);
using linker_predicate_t = int (*)(linker_file_t file, void *opaque);

inline constexpr int LINKER_FILE_LINKED = 0x1; // modules, start-up routines and sysctls registered
inline constexpr int LINKER_UNLOAD_NORMAL = 0;
inline constexpr int LINKER_UNLOAD_FORCE = 1;

struct linker_file {
    kobj_ops *ops;          // the class's method table
    int refs;               // 1 at creation; +1 per dependant and per repeated load
    int userrefs;           // loads through the system call (1 for a preloaded file)
    int flags;              // LINKER_FILE_LINKED
    linker_file *link_next; // all files, in insertion order
    linker_file *link_prev;
    char *filename; // base name (own copy)
    char *pathname; // where it was loaded from (own copy)
    int id;
    char *address; // the image
    size_t size;
    // The kernel address the system shows for address (kldstat, kldsym): for an image in
    // kernel memory its own address; for host code, its place in the made-up kernel range.
    uint32_t kaddress;
    char *ctors_addr; // the ".ctors" section
    size_t ctors_size;
    int ndeps;
    linker_file **deps;
    common_symbol *common_first;
    module *modules_first; // the modules the file registered (kept by the module registry)
    module *modules_last;
    linker_file *loaded_next; // the temporary lists of linker_preload
    int loadcnt;              // the load counter when the file was made
};

// The kernel's own file, made during start-up by the class that reads the kernel.
extern linker_file_t linker_kernel_file;
extern int linker_no_more_classes;

// Registers a class (during start-up only): EPERM once classes are frozen.
int linker_add_class(linker_class_t cls);
// A new file object of the class, zeroed (the class's own fields too), appended to the file
// list with refs 1, a fresh id and copies of the base name and the path; null on failure.
linker_file_t linker_make_file(const char *path, linker_class_t cls);
// Finds and loads a module file: by file name or path (kldname), by module name and version, or
// both; with a parent the file becomes its dependency.
int linker_load_module(const char *kldname, const char *modname, linker_file_t parent,
                       const mod_depend *verinfo, linker_file_t *result);
int linker_reference_module(const char *modname, const mod_depend *verinfo, linker_file_t *result);
// Drops one reference; the last one unloads (flags LINKER_UNLOAD_*).
int linker_file_unload(linker_file_t file, int flags);
int linker_file_add_dependency(linker_file_t file, linker_file_t dep);
// For the classes while they load a file: the kernel becomes its first dependency and its
// dependency records are satisfied (loading what is missing).
int linker_load_dependencies(linker_file_t file);
// The address of a symbol of the file (with deps, also of its dependencies); null when none.
// A symbol whose value is 0 is a common symbol: the file gets zeroed storage of its size.
char *linker_file_lookup_symbol(linker_file_t file, const char *name, int deps);
int linker_file_lookup_set(linker_file_t file, const char *name, void *firstp, void *lastp,
                           int *countp);
int linker_file_foreach(linker_predicate_t predicate, void *context);
linker_file_t linker_find_file_by_id(int fileid);
linker_file_t linker_find_file_by_name(const char *filename);
int linker_file_function_listall(linker_file_t file, linker_function_nameval_callback_t callback,
                                 void *argument);
int linker_ctf_get(linker_file_t file, linker_ctf_t *lc);
// The name of the symbol nearest below address, truncated into buffer; its offset in *offset.
int linker_search_symbol_name(char *address, char *buffer, unsigned length, long *offset);
// The same searches without locks, for the kernel debugger.
int linker_ddb_lookup(const char *symstr, c_linker_sym_t *sym);
int linker_ddb_search_symbol(char *value, c_linker_sym_t *sym, long *diffp);
int linker_ddb_symbol_values(c_linker_sym_t sym, linker_symval_t *symval);
int linker_ddb_search_symbol_name(char *address, char *buffer, unsigned length, long *offset);
// A copy of str from M_LINKER.
char *linker_strdup(const char *str);
// The part of path after its last "/" (all of it when there is none or "/" ends it).
const char *linker_basename(const char *path);
// The kernel address the system shows for p, a pointer into file (or anywhere in the kernel).
uint32_t linker_file_kva(linker_file_t file, const void *p);
// The reverse, without locks: the pointer into the file shown at kva, or null when no file is
// shown there.
char *linker_kva_ptr(uint32_t kva);

// Start-up, linker phase: the lists (order first), the preloaded files (order middle), the
// kernel's own modules and the freezing of the class list (order last).
void linker_init();
void linker_preload();
void linker_init_kernel_modules();
void linker_stop_class_add();

// The hints file of a directory of the module path: a version word, then records of
// {length of the rest, type, data}; a module-version record holds a name-length byte, the
// name, padding to a multiple of 4 from the start of the file, the version word, a
// file-name-length byte and the file name. Big-endian words.
inline constexpr int32_t LINKER_HINTS_VERSION = 1;
inline constexpr int32_t LINKER_HINTS_MDT_VERSION = 3;
inline constexpr int64_t LINKER_HINTS_MAX = 100 * 1024;
struct linker_hint_match {
    const char *file; // the file name (not NUL-terminated), inside the hints
    size_t filelen;
    int32_t version; // of the chosen record; for EFTYPE, the file's version word
};
// Looks for the module in the hints: the record with the preferred version (any version
// without verinfo) at once, else the highest version in [minimum, maximum]. 0 with the match,
// ENOENT when no record fits, EFTYPE for a file of another version. A record that runs past
// the end of the file ends the search.
int linker_hints_search(const uint8_t *hints, size_t len, const char *modname,
                        const mod_depend *verinfo, linker_hint_match *match);

// The file-status record of kldstat: 1044 bytes, or 2068 with the path name.
inline constexpr int MAXPATHLEN = 1024;
struct kld_file_stat {
    be32 version; // the record's size: 1044 or 2068
    char name[MAXPATHLEN];
    be32 refs;
    be32 id;
    be32 address;
    be32 size;
    char pathname[MAXPATHLEN]; // only in the 2068-byte form
};
EDGE_RECORD(kld_file_stat, 2068);
EDGE_OFFSET(kld_file_stat, refs, 1028);
EDGE_OFFSET(kld_file_stat, id, 1032);
EDGE_OFFSET(kld_file_stat, address, 1036);
EDGE_OFFSET(kld_file_stat, size, 1040);
EDGE_OFFSET(kld_file_stat, pathname, 1044);
inline constexpr uint32_t KLD_FILE_STAT_SHORT = 1044;

// The symbol-lookup record of kldsym.
struct kld_sym_lookup {
    be32 version; // 32
    be32 pad0;
    be32 symname_hi;
    be32 symname;     // the name's user address
    be32 symvalue_hi; // 0
    be32 symvalue;
    be32 symsize;
    be32 pad1;
};
EDGE_RECORD(kld_sym_lookup, 32);
EDGE_OFFSET(kld_sym_lookup, symname, 12);
EDGE_OFFSET(kld_sym_lookup, symvalue, 20);
EDGE_OFFSET(kld_sym_lookup, symsize, 24);
inline constexpr int KLDSYM_LOOKUP = 1;

// The kld system calls; user addresses as the caller passes them.
struct kldload_args {
    const char *file;
};
struct kldunload_args {
    int32_t fileid;
};
struct kldunloadf_args {
    int32_t fileid;
    int32_t flags;
};
struct kldfind_args {
    const char *file;
};
struct kldnext_args {
    int32_t fileid;
};
struct kldstat_args {
    int32_t fileid;
    kld_file_stat *stat;
};
struct kldfirstmod_args {
    int32_t fileid;
};
struct kldsym_args {
    int32_t fileid;
    int32_t cmd;
    kld_sym_lookup *data;
};
int kldload(thread *td, const kldload_args *uap, int32_t *retval);
int kldunload(thread *td, const kldunload_args *uap, int32_t *retval);
int kldunloadf(thread *td, const kldunloadf_args *uap, int32_t *retval);
int kldfind(thread *td, const kldfind_args *uap, int32_t *retval);
int kldnext(thread *td, const kldnext_args *uap, int32_t *retval);
int kldstat(thread *td, const kldstat_args *uap, int32_t *retval);
int kldfirstmod(thread *td, const kldfirstmod_args *uap, int32_t *retval);
int kldsym(thread *td, const kldsym_args *uap, int32_t *retval);

// ---- Files the linker opens ----------------------------------------------------------------------

struct nameidata;
struct vnode;
struct vnodeops;

// The private node of a file the boot loader handed over, and the vector of such vnodes.
struct preload_node {
    const uint8_t *data;
    uint32_t size;
};
extern const vnodeops preload_vnodeops;
// Makes vp (zeroed) the vnode of a handed-over file whose node is np.
void preload_vnode_init(vnode *vp, preload_node *np);
// Opens the file named by nd for reading: a handed-over file of that path, else the file the
// file systems find (vn_open); its locked vnode lands in nd->vp.
int linker_vn_open(nameidata *nd, int *flags);
// Closes what linker_vn_open opened.
int linker_vn_close(vnode *vp, int flags, ucred *cred, thread *td);

} // namespace torva
