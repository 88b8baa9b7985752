// The ELF linker classes' shared parts: the per-file record of the class "elf32" (shared objects,
// executables and the kernel itself), its dynamic-section parsing, symbol look-ups and the walks
// of its relocation tables, which the early boot module's linking uses too; and the debugger's
// list of loaded files.
//
// Images hold the target's big-endian words and are addressed by 32-bit kernel addresses; every
// table a file names, and every word a relocation touches, must lie inside the file's image.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/mips/mips/elf_machdep.h"
#include "sys/sys/elf32.h"
#include "sys/sys/linker.h"

namespace torva {

struct vnode;
struct thread;

// The debugger's view of the loaded files.
struct link_map {
    uint32_t l_addr;  // load address
    uint32_t l_offs;  // load offset
    char *l_name;     // own copy of the file name
    const void *l_ld; // the dynamic section
    link_map *l_next;
    link_map *l_prev;
};

enum r_debug_state_kind : int { RT_CONSISTENT = 0, RT_ADD = 1, RT_DELETE = 2 };

struct r_debug_record {
    int r_version;
    link_map *r_map;
    void (*r_brk)();
    r_debug_state_kind r_state;
};
extern r_debug_record r_debug;
void r_debug_state();

// A file of the class "elf32".
struct elf_file {
    linker_file lf;
    int preloaded;
    uint32_t address; // base: added to every symbol value
    // Where the file's tables and relocation targets may lie: [image_start, image_end).
    uint32_t image_start;
    uint64_t image_end;
    const Elf32_Dyn *dynamic;
    uint32_t nbuckets;
    uint32_t nchains;
    const ube32 *buckets;
    const ube32 *chains;
    const char *strtab;
    uint32_t strsz;
    const Elf32_Sym *symtab;
    ube32 *got;
    const uint8_t *pltrel;
    uint32_t pltrelsize;
    const uint8_t *pltrela;
    uint32_t pltrelasize;
    const uint8_t *rel;
    uint32_t relsize;
    const uint8_t *rela;
    uint32_t relasize;
    uint8_t *modptr; // the preload record of the file
    const Elf32_Sym *ddbsymtab;
    uint32_t ddbsymcnt;
    const char *ddbstrtab;
    uint32_t ddbstrcnt;
    uint8_t *symbase; // copies read from the file
    uint8_t *strbase;
    link_map gdb;
};
using elf_file_t = elf_file *;

// The class "elf32" and the kernel's own file.
extern kobj_class link_elf_class;
extern uint8_t *link_elf_kernel_dynamic; // the kernel's dynamic section, once built

// Host pointer of a 32-bit address of a file; null when the range is outside its image.
const void *elf_image_ptr(const elf_file *ef, uint32_t addr, uint64_t len);
// The host pointer of a kernel address, and the kernel address of a host pointer (a kernel
// object: window, host image, or host code a linker class placed in the made-up range).
char *elf_kva_to_ptr(uint32_t kva);
uint32_t elf_ptr_to_kva(const void *p);

int parse_dynamic(elf_file_t ef);
int link_elf_preload_parse_symbols(elf_file_t ef);
// Each entry is applied once: the local relocations are the entries of both tables whose symbol
// is local (applied through elf_reloc_local), the others are applied by
// link_elf_relocate_tables in table order. Both return 0, or -1 with the failing entry's symbol
// index in *symidx.
int link_elf_reloc_local(elf_file_t ef, elf_lookup_fn lookup, uint32_t *symidx);
int link_elf_relocate_tables(elf_file_t ef, elf_lookup_fn lookup, uint32_t *symidx);
int link_elf_lookup_symbol(linker_file_t lf, const char *name, c_linker_sym_t *sym);
int link_elf_symbol_values(linker_file_t lf, c_linker_sym_t sym, linker_symval_t *symval);
const Elf32_Sym *elf_get_sym(linker_file_t lf, uint32_t symidx);
const char *elf_get_symname(linker_file_t lf, uint32_t symidx);
// The standard ELF hash of a name.
uint32_t elf_hash(const char *name);

// The address of a file's symbol for its relocations: a local one from the file's base (0 when
// undefined or valued 0), any other through by_name (0 when its name is missing or empty).
using elf_name_lookup_fn = uint32_t (*)(linker_file_t lf, const char *name, int deps);
uint32_t elf_lookup_symbol_index(linker_file_t lf, uint32_t symidx, int deps,
                                 elf_name_lookup_fn by_name);
// The kernel address of a name found through the kernel linker from a file (with its
// dependencies when deps is set); 0 when the name is missing, empty or not found.
uint32_t elf_lookup_name(linker_file_t lf, const char *name, int deps);

// Hands a module's MIPS function at address to whatever can run it (its constructors, the early
// boot module's entry); host code cannot, so with no hook installed nothing is called.
using elf_invoke_fn = void (*)(linker_file_t lf, uint32_t address);
extern elf_invoke_fn elf_invoke_hook;
// Calls every non-null pointer of the file's constructor section in order, through the hook.
void elf_invoke_ctors(linker_file_t lf);
// The machine hook, the debugger list entry and the constructors of a linked "elf32" file.
int link_elf_link_common_finish(elf_file_t ef);
// The kernel's dynamic section (hash table, symbols, strings), built once from the kernel's
// symbols at their made-up kernel addresses.
uint8_t *link_elf_kernel_dynamic_build();
// The boot loader's record of the kernel ("elf32 kernel", else "elf kernel"), or null.
uint8_t *link_elf_kernel_preload_record();
// Sets up a cleared record as the kernel's file: preloaded, base 0, the kernel's dynamic
// section, address and size (from the preload record when there is one), constructors.
void link_elf_kernel_file_setup(elf_file_t ef, uint8_t *modptr);
// The identification checks of the classes (obj: the object class's checks and messages).
int elf_check_header(const Elf32_Ehdr *hdr, bool obj, const char *filename);
// The file's size in bytes (0 when unknown).
uint64_t elf_file_size(vnode *vp, thread *td);
// Reads len bytes at off; with got null a short read is ENOEXEC, else *got is what was read.
int elf_read_file(vnode *vp, thread *td, void *buf, uint32_t len, uint64_t off, uint32_t *got);

// The "elf32_obj" class.
extern kobj_class link_elf_obj_class;

// The shared queries of both classes over a debugger symbol table.
int elf_search_symbol(const Elf32_Sym *symtab, uint32_t count, const char *strtab,
                      uint32_t strcnt, uint32_t base, char *value, c_linker_sym_t *sym,
                      long *diffp);
int elf_each_function_name(const Elf32_Sym *symtab, uint32_t count, const char *strtab,
                           uint32_t strcnt, uint32_t base, linker_function_name_callback_t cb,
                           void *opaque);
// Calls cb for each function symbol (valued, of type function) of a debugger symbol table, with
// its values from symbol_values; stops at the first error of either.
using elf_symbol_values_fn = int (*)(linker_file_t lf, c_linker_sym_t sym, linker_symval_t *symval);
int elf_each_function_nameval(linker_file_t lf, const Elf32_Sym *symtab, uint32_t count,
                              elf_symbol_values_fn symbol_values,
                              linker_function_nameval_callback_t cb, void *opaque);
int elf_ctf_get(linker_file_t lf, linker_ctf_t *lc);
// The name at an offset of a string table, or null outside it (or not terminated inside it).
const char *elf_string(const char *strtab, uint32_t strcnt, uint32_t offset);

// The sets the kernel linker reads as host records (module metadata, start-up and sysctl
// records): a MIPS module's entries are 32-bit addresses of MIPS records, so the classes report
// none.
bool elf_host_record_set(const char *name);

// The class load routines, for a file opened already (the classes' load_file methods open it by
// name; the readers' fuzz targets hand a file in directly).
int link_elf_load_vnode(linker_class_t cls, const char *filename, vnode *vp, thread *td,
                        linker_file_t *result);
int link_elf_obj_load_vnode(linker_class_t cls, const char *filename, vnode *vp, thread *td,
                            linker_file_t *result);
// Opens the file by name for reading, hands it to load_vnode and closes it again.
using elf_load_vnode_fn = int (*)(linker_class_t cls, const char *filename, vnode *vp, thread *td,
                                  linker_file_t *result);
int elf_load_file_by_name(linker_class_t cls, const char *filename, linker_file_t *result,
                          elf_load_vnode_fn load_vnode);
// The boot loader's record of a preloaded "elf32 module" (or "elf module") by name: ENOENT
// without one, EFTYPE for another type, EINVAL when its address, size or dynamic section is
// missing.
int elf_preload_module_find(const char *name, uint8_t **modptrp);
// Sets a file up from such a record: preloaded, its image at the record's address and size, its
// dynamic section (null when that lies outside the image).
void elf_preload_module_place(elf_file_t ef, uint8_t *modptr);
// Forgets the boot loader's record of a preloaded file being unloaded.
void elf_preload_forget(linker_file_t lf);

} // namespace torva
