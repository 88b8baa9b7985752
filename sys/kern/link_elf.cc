// The linker class "elf32": 32-bit big-endian MIPS shared objects and executables, placed by their
// two load segments and relocated through their dynamic section, and the kernel's own file.
//
// Module code is MIPS code, which the host does not run: files are read, placed and relocated in
// kernel memory, and their constructors are handed to elf_invoke_hook (nothing runs them when it
// is unset). Every table the dynamic section names and every relocated word must lie inside the
// file's image, else the file is refused (ENOEXEC).
#include "sys/kern/link_elf.h"

#include "hw/host_module.h"
#include "hw/image.h"
#include "hw/memory.h"
#include "sys/kern/subr_module.h"
#include "sys/security/mac/mac_framework.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/linker_if.h"
#include "sys/sys/malloc.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/systm.h"
#include "sys/sys/namei.h"
#include "sys/sys/vnode.h"
#include "sys/vm/vm_page.h"

namespace torva {

constinit r_debug_record r_debug = {};
constinit uint8_t *link_elf_kernel_dynamic = nullptr;
constinit elf_invoke_fn elf_invoke_hook = nullptr;

void r_debug_state() {}

namespace {

constexpr uint32_t KERNEL_ADDRESS = 0x80000000;
constexpr uint32_t KERNEL_SIZE = 0x80000000;
constexpr uint32_t FIRST_PAGE = 4096;

elf_file_t ef_of(linker_file_t lf)
{
    return reinterpret_cast<elf_file_t>(lf);
}

uint32_t round_up(uint32_t v, uint32_t to)
{
    return static_cast<uint32_t>((static_cast<uint64_t>(v) + to - 1) & ~static_cast<uint64_t>(to - 1));
}

} // namespace

char *elf_kva_to_ptr(uint32_t kva)
{
    if (kva >= hw::IMAGE_KVA_BASE && kva < hw::image_kva_end() &&
        !(hw::memory_present() && hw::kseg_mapped(kva))) {
        return static_cast<char *>(hw::image_ptr(kva));
    }
    return static_cast<char *>(hw::kva_to_host(kva));
}

uint32_t elf_ptr_to_kva(const void *p)
{
    if (hw::in_window(p) || hw::in_image(p)) {
        return hw::kernel_kva(p);
    }
    // Host code of another file (a host-built module).
    return linker_kernel_file != nullptr ? linker_file_kva(linker_kernel_file, p) : 0;
}

bool elf_host_record_set(const char *name)
{
    static const char *const sets[] = {"modmetadata_set", "sysinit_set", "sysuninit_set",
                                       "sysctl_set"};
    for (const char *s : sets) {
        if (__builtin_strcmp(name, s) == 0) {
            return true;
        }
    }
    return false;
}

const void *elf_image_ptr(const elf_file *ef, uint32_t addr, uint64_t len)
{
    if (addr < ef->image_start || addr + len > ef->image_end) {
        return nullptr;
    }
    return elf_kva_to_ptr(addr);
}

const char *elf_string(const char *strtab, uint32_t strcnt, uint32_t offset)
{
    if (strtab == nullptr || offset >= strcnt) {
        return nullptr;
    }
    for (uint32_t i = offset; i < strcnt; i++) {
        if (strtab[i] == '\0') {
            return strtab + offset;
        }
    }
    return nullptr;
}

uint32_t elf_hash(const char *name)
{
    uint32_t h = 0;
    for (const auto *p = reinterpret_cast<const uint8_t *>(name); *p != 0; p++) {
        h = (h << 4) + *p;
        uint32_t g = h & 0xf0000000;
        if (g != 0) {
            h ^= g >> 24;
        }
        h &= ~g;
    }
    return h;
}

int parse_dynamic(elf_file_t ef)
{
    uint32_t hash = 0, strtab = 0, symtab = 0, rel = 0, rela = 0, jmprel = 0, got = 0;
    uint32_t pltkind = DT_REL;
    bool have_hash = false, have_strtab = false, have_symtab = false, have_got = false;
    uint32_t dynaddr = elf_ptr_to_kva(ef->dynamic);
    for (uint32_t i = 0;; i++) {
        const auto *dp = static_cast<const Elf32_Dyn *>(
            elf_image_ptr(ef, dynaddr + i * sizeof(Elf32_Dyn), sizeof(Elf32_Dyn)));
        if (dp == nullptr) {
            return ENOEXEC;
        }
        auto tag = static_cast<int32_t>(dp->d_tag.get());
        uint32_t val = dp->d_val;
        if (tag == DT_NULL) {
            break;
        }
        switch (tag) {
        case DT_HASH:
            hash = ef->address + val;
            have_hash = true;
            break;
        case DT_STRTAB:
            strtab = ef->address + val;
            have_strtab = true;
            break;
        case DT_STRSZ:
            ef->strsz = val;
            break;
        case DT_SYMTAB:
            symtab = ef->address + val;
            have_symtab = true;
            break;
        case DT_SYMENT:
            if (val != sizeof(Elf32_Sym)) {
                return ENOEXEC;
            }
            break;
        case DT_PLTGOT:
            got = ef->address + val;
            have_got = true;
            break;
        case DT_REL:
            rel = ef->address + val;
            break;
        case DT_RELSZ:
            ef->relsize = val;
            break;
        case DT_RELENT:
            if (val != sizeof(Elf32_Rel)) {
                return ENOEXEC;
            }
            break;
        case DT_RELA:
            rela = ef->address + val;
            break;
        case DT_RELASZ:
            ef->relasize = val;
            break;
        case DT_RELAENT:
            if (val != sizeof(Elf32_Rela)) {
                return ENOEXEC;
            }
            break;
        case DT_JMPREL:
            jmprel = ef->address + val;
            break;
        case DT_PLTRELSZ:
            ef->pltrelsize = val;
            break;
        case DT_PLTREL:
            pltkind = val;
            if (pltkind != static_cast<uint32_t>(DT_REL) && pltkind != static_cast<uint32_t>(DT_RELA)) {
                return ENOEXEC;
            }
            break;
        case DT_DEBUG: {
            auto *d = const_cast<Elf32_Dyn *>(dp);
            d->d_val = elf_ptr_to_kva(&r_debug);
            break;
        }
        default:
            break;
        }
    }

    // Every table lies inside the image.
    if (have_hash) {
        const auto *h = static_cast<const ube32 *>(elf_image_ptr(ef, hash, 8));
        if (h == nullptr) {
            return ENOEXEC;
        }
        uint32_t nbuckets = h[0], nchains = h[1];
        if (elf_image_ptr(ef, hash, 8 + 4 * (static_cast<uint64_t>(nbuckets) + nchains)) == nullptr) {
            return ENOEXEC;
        }
        ef->nbuckets = nbuckets;
        ef->nchains = nchains;
        ef->buckets = h + 2;
        ef->chains = h + 2 + nbuckets;
    }
    if (have_strtab) {
        ef->strtab = static_cast<const char *>(elf_image_ptr(ef, strtab, ef->strsz));
        if (ef->strtab == nullptr) {
            return ENOEXEC;
        }
    } else {
        ef->strsz = 0;
    }
    if (have_symtab) {
        ef->symtab = static_cast<const Elf32_Sym *>(
            elf_image_ptr(ef, symtab, static_cast<uint64_t>(ef->nchains) * sizeof(Elf32_Sym)));
        if (ef->symtab == nullptr) {
            return ENOEXEC;
        }
    } else {
        ef->nchains = 0; // no symbols without a table
    }
    if (have_got) {
        ef->got = static_cast<ube32 *>(const_cast<void *>(elf_image_ptr(ef, got, 0)));
        if (ef->got == nullptr) {
            return ENOEXEC;
        }
    }
    auto table = [ef](uint32_t addr, uint32_t size, const uint8_t **out) {
        if (size == 0) {
            *out = nullptr;
            return true;
        }
        *out = static_cast<const uint8_t *>(elf_image_ptr(ef, addr, size));
        return *out != nullptr;
    };
    if (!table(rel, ef->relsize, &ef->rel) || !table(rela, ef->relasize, &ef->rela)) {
        return ENOEXEC;
    }
    if (pltkind == static_cast<uint32_t>(DT_RELA)) {
        ef->pltrelasize = ef->pltrelsize;
        ef->pltrelsize = 0;
        if (!table(jmprel, ef->pltrelasize, &ef->pltrela)) {
            return ENOEXEC;
        }
    } else if (!table(jmprel, ef->pltrelsize, &ef->pltrel)) {
        return ENOEXEC;
    }

    // Every word a relocation entry touches lies inside the image.
    elf_reloc_scope image{nullptr, ef->image_start,
                          static_cast<uint32_t>(ef->image_end > 0xffffffffu ? 0xffffffffu
                                                                            : ef->image_end)};
    const struct {
        const uint8_t *table;
        uint32_t size, entsize;
    } tables[] = {{ef->rel, ef->relsize, sizeof(Elf32_Rel)},
                  {ef->rela, ef->relasize, sizeof(Elf32_Rela)},
                  {ef->pltrel, ef->pltrelsize, sizeof(Elf32_Rel)},
                  {ef->pltrela, ef->pltrelasize, sizeof(Elf32_Rela)}};
    for (const auto &t : tables) {
        for (uint32_t off = 0; t.table != nullptr && off + t.entsize <= t.size; off += t.entsize) {
            const auto *r = reinterpret_cast<const Elf32_Rel *>(t.table + off);
            if (!elf_reloc_in_target(image, ef->address, r->r_offset)) {
                return ENOEXEC;
            }
        }
    }

    ef->ddbsymtab = ef->symtab;
    ef->ddbsymcnt = ef->nchains;
    ef->ddbstrtab = ef->strtab;
    ef->ddbstrcnt = ef->strsz;
    return 0;
}

int link_elf_preload_parse_symbols(elf_file_t ef)
{
    if (ef->modptr == nullptr) {
        return 0;
    }
    uint8_t *ssym_rec = preload_search_info(ef->modptr, MODINFO_METADATA | MODINFOMD_SSYM);
    uint8_t *esym_rec = preload_search_info(ef->modptr, MODINFO_METADATA | MODINFOMD_ESYM);
    if (ssym_rec == nullptr || esym_rec == nullptr) {
        return 0;
    }
    uint64_t start = elf_get_word(ssym_rec);
    uint64_t end = elf_get_word(esym_rec);
    // The area: symbol-table size, the table, padding to 4, string size, the strings, padding.
    uint64_t p = start;
    auto corrupt = []() -> int {
        printf("Symbols are corrupt!\n");
        return EINVAL;
    };
    if (p + 4 > end) {
        return corrupt();
    }
    uint32_t symsize = elf_get_word(elf_kva_to_ptr(static_cast<uint32_t>(p)));
    p += 4;
    uint64_t symtab = p;
    p += symsize;
    if (p > end) {
        return corrupt();
    }
    p = (p + 3) & ~uint64_t{3};
    if (p + 4 > end) {
        return corrupt();
    }
    uint32_t strsize = elf_get_word(elf_kva_to_ptr(static_cast<uint32_t>(p)));
    p += 4;
    uint64_t strtab = p;
    p += strsize;
    if (p > end) {
        return corrupt();
    }
    ef->ddbsymtab = reinterpret_cast<const Elf32_Sym *>(elf_kva_to_ptr(static_cast<uint32_t>(symtab)));
    ef->ddbsymcnt = symsize / sizeof(Elf32_Sym);
    ef->ddbstrtab = elf_kva_to_ptr(static_cast<uint32_t>(strtab));
    ef->ddbstrcnt = strsize;
    return 0;
}

namespace {

elf_reloc_scope scope_of(const elf_file *ef, const uint8_t *table, uint32_t size)
{
    return elf_reloc_scope{table + size, ef->image_start,
                           static_cast<uint32_t>(ef->image_end > 0xffffffffu ? 0xffffffffu
                                                                             : ef->image_end)};
}

// The entries of one table whose symbol is local (local) or not (!local) through fn, in order;
// the first failure's symbol index in *symidx.
template <typename Fn>
int walk_table(elf_file_t ef, const uint8_t *table, uint32_t size, int kind, bool local, Fn fn,
               uint32_t *symidx)
{
    if (table == nullptr) {
        return 0;
    }
    uint32_t entsize = kind == ELF_RELOC_REL ? sizeof(Elf32_Rel) : sizeof(Elf32_Rela);
    uint32_t usable = size - size % entsize;
    elf_reloc_scope scope = scope_of(ef, table, usable);
    for (uint32_t off = 0; off < usable; off += entsize) {
        uint32_t idx = ELF_R_SYM(reinterpret_cast<const Elf32_Rel *>(table + off)->r_info);
        const Elf32_Sym *sym = elf_get_sym(&ef->lf, idx);
        bool is_local = sym != nullptr && ELF_ST_BIND(sym->st_info) == STB_LOCAL;
        if (is_local == local && fn(table + off, kind, scope) != 0) {
            *symidx = idx;
            return -1;
        }
    }
    return 0;
}

} // namespace

int link_elf_reloc_local(elf_file_t ef, elf_lookup_fn lookup, uint32_t *symidx)
{
    auto fn = [ef, lookup](const uint8_t *entry, int kind, const elf_reloc_scope &scope) {
        return elf_reloc_local(&ef->lf, ef->address, entry, kind, lookup, scope);
    };
    if (walk_table(ef, ef->rel, ef->relsize, ELF_RELOC_REL, true, fn, symidx) != 0 ||
        walk_table(ef, ef->rela, ef->relasize, ELF_RELOC_RELA, true, fn, symidx) != 0) {
        return -1;
    }
    return 0;
}

int link_elf_relocate_tables(elf_file_t ef, elf_lookup_fn lookup, uint32_t *symidx)
{
    auto fn = [ef, lookup](const uint8_t *entry, int kind, const elf_reloc_scope &scope) {
        return elf_reloc(&ef->lf, ef->address, entry, kind, lookup, scope);
    };
    if (walk_table(ef, ef->rel, ef->relsize, ELF_RELOC_REL, false, fn, symidx) != 0 ||
        walk_table(ef, ef->rela, ef->relasize, ELF_RELOC_RELA, false, fn, symidx) != 0 ||
        walk_table(ef, ef->pltrel, ef->pltrelsize, ELF_RELOC_REL, false, fn, symidx) != 0 ||
        walk_table(ef, ef->pltrela, ef->pltrelasize, ELF_RELOC_RELA, false, fn, symidx) != 0) {
        return -1;
    }
    return 0;
}

const Elf32_Sym *elf_get_sym(linker_file_t lf, uint32_t symidx)
{
    elf_file_t ef = ef_of(lf);
    if (symidx >= ef->nchains || ef->symtab == nullptr) {
        return nullptr;
    }
    return ef->symtab + symidx;
}

const char *elf_get_symname(linker_file_t lf, uint32_t symidx)
{
    const Elf32_Sym *sym = elf_get_sym(lf, symidx);
    if (sym == nullptr) {
        return nullptr;
    }
    elf_file_t ef = ef_of(lf);
    return elf_string(ef->strtab, ef->strsz, sym->st_name);
}

uint32_t elf_lookup_symbol_index(linker_file_t lf, uint32_t symidx, int deps,
                                 elf_name_lookup_fn by_name)
{
    elf_file_t ef = ef_of(lf);
    const Elf32_Sym *sym = elf_get_sym(lf, symidx);
    if (sym == nullptr) {
        return 0;
    }
    if (ELF_ST_BIND(sym->st_info) == STB_LOCAL) {
        if (sym->st_shndx == SHN_UNDEF || sym->st_value == 0) {
            return 0;
        }
        return ef->address + sym->st_value;
    }
    const char *name = elf_string(ef->strtab, ef->strsz, sym->st_name);
    if (name == nullptr || *name == '\0') {
        return 0;
    }
    return by_name(lf, name, deps);
}

uint32_t elf_lookup_name(linker_file_t lf, const char *name, int deps)
{
    if (name == nullptr || *name == '\0') {
        return 0;
    }
    char *p = linker_file_lookup_symbol(lf, name, deps);
    return p == nullptr ? 0 : elf_ptr_to_kva(p);
}

namespace {

// The address of a symbol of the file for its relocations.
uint32_t elf_lookup(linker_file_t lf, uint32_t symidx, int deps)
{
    return elf_lookup_symbol_index(lf, symidx, deps, elf_lookup_name);
}

void report_undefined(elf_file_t ef, uint32_t symidx)
{
    const char *name = symidx == 0 ? nullptr : elf_get_symname(&ef->lf, symidx);
    printf("link_elf: symbol %s undefined\n", name);
}

// The local relocations; a failure refuses the file like an undefined symbol.
int reloc_local_file(elf_file_t ef)
{
    uint32_t symidx = 0;
    if (link_elf_reloc_local(ef, elf_lookup, &symidx) != 0) {
        report_undefined(ef, symidx);
        return ENOENT;
    }
    return 0;
}

int relocate_file(elf_file_t ef)
{
    uint32_t symidx = 0;
    if (link_elf_relocate_tables(ef, elf_lookup, &symidx) != 0) {
        report_undefined(ef, symidx);
        return ENOENT;
    }
    return 0;
}

bool sym_accepted(const Elf32_Sym *s)
{
    return s->st_shndx != SHN_UNDEF ||
           (s->st_value != 0 && ELF_ST_TYPE(s->st_info) == STT_FUNC);
}

} // namespace

int link_elf_lookup_symbol(linker_file_t lf, const char *name, c_linker_sym_t *sym)
{
    elf_file_t ef = ef_of(lf);
    if (ef->buckets == nullptr || ef->nbuckets == 0) {
        printf("link_elf_lookup_symbol: missing symbol hash table\n");
        return ENOENT;
    }
    uint32_t symnum = ef->buckets[elf_hash(name) % ef->nbuckets];
    // A chain visits each symbol at most once; a longer walk is a loop in a corrupt table.
    for (uint32_t steps = 0; symnum != 0; steps++) {
        if (symnum >= ef->nchains || steps >= ef->nchains) {
            printf("link_elf_lookup_symbol: corrupt symbol table\n");
            return ENOENT;
        }
        const Elf32_Sym *s = ef->symtab + symnum;
        if (s->st_name == 0) {
            printf("link_elf_lookup_symbol: corrupt symbol table\n");
            return ENOENT;
        }
        const char *strp = elf_string(ef->strtab, ef->strsz, s->st_name);
        if (strp != nullptr && __builtin_strcmp(name, strp) == 0) {
            if (sym_accepted(s)) {
                *sym = s;
                return 0;
            }
            return ENOENT;
        }
        symnum = ef->chains[symnum];
    }
    if (ef->symtab == ef->ddbsymtab || ef->ddbsymtab == nullptr) {
        return ENOENT;
    }
    for (uint32_t i = 0; i < ef->ddbsymcnt; i++) {
        const Elf32_Sym *s = ef->ddbsymtab + i;
        const char *strp = elf_string(ef->ddbstrtab, ef->ddbstrcnt, s->st_name);
        if (strp != nullptr && __builtin_strcmp(name, strp) == 0) {
            if (sym_accepted(s)) {
                *sym = s;
                return 0;
            }
            return ENOENT;
        }
    }
    return ENOENT;
}

int link_elf_symbol_values(linker_file_t lf, c_linker_sym_t sym, linker_symval_t *symval)
{
    elf_file_t ef = ef_of(lf);
    const auto *es = static_cast<const Elf32_Sym *>(sym);
    const char *strtab;
    uint32_t strcnt;
    if (ef->symtab != nullptr && es >= ef->symtab && es < ef->symtab + ef->nchains) {
        strtab = ef->strtab;
        strcnt = ef->strsz;
    } else if (ef->ddbsymtab != nullptr && es >= ef->ddbsymtab &&
               es < ef->ddbsymtab + ef->ddbsymcnt) {
        strtab = ef->ddbstrtab;
        strcnt = ef->ddbstrcnt;
    } else {
        return ENOENT;
    }
    symval->name = elf_string(strtab, strcnt, es->st_name);
    symval->value = elf_kva_to_ptr(ef->address + es->st_value);
    symval->size = es->st_size;
    return 0;
}

int elf_search_symbol(const Elf32_Sym *symtab, uint32_t count, const char *strtab,
                      uint32_t strcnt, uint32_t base, char *value, c_linker_sym_t *sym,
                      long *diffp)
{
    uint32_t off = elf_ptr_to_kva(value);
    uint32_t diff = off;
    const Elf32_Sym *best = nullptr;
    for (uint32_t i = 0; symtab != nullptr && i < count; i++) {
        const Elf32_Sym *es = symtab + i;
        if (es->st_name == 0 || elf_string(strtab, strcnt, es->st_name) == nullptr) {
            continue;
        }
        uint32_t st_value = base + es->st_value;
        if (off >= st_value && off - st_value <= diff) {
            diff = off - st_value;
            best = es;
            if (diff == 0) {
                break;
            }
        }
    }
    *sym = best;
    *diffp = best == nullptr ? static_cast<long>(off) : static_cast<long>(diff);
    return 0;
}

int elf_each_function_name(const Elf32_Sym *symtab, uint32_t count, const char *strtab,
                           uint32_t strcnt, uint32_t, linker_function_name_callback_t cb,
                           void *opaque)
{
    for (uint32_t i = 0; symtab != nullptr && i < count; i++) {
        const Elf32_Sym *es = symtab + i;
        if (es->st_value == 0 || ELF_ST_TYPE(es->st_info) != STT_FUNC) {
            continue;
        }
        const char *name = elf_string(strtab, strcnt, es->st_name);
        if (name == nullptr) {
            continue;
        }
        int error = cb(name, opaque);
        if (error != 0) {
            return error;
        }
    }
    return 0;
}

int elf_each_function_nameval(linker_file_t lf, const Elf32_Sym *symtab, uint32_t count,
                              elf_symbol_values_fn symbol_values,
                              linker_function_nameval_callback_t cb, void *opaque)
{
    for (uint32_t i = 0; symtab != nullptr && i < count; i++) {
        const Elf32_Sym *es = symtab + i;
        if (es->st_value == 0 || ELF_ST_TYPE(es->st_info) != STT_FUNC) {
            continue;
        }
        linker_symval_t symval;
        int error = symbol_values(lf, es, &symval);
        if (error == 0) {
            error = cb(lf, static_cast<int>(i), &symval, opaque);
        }
        if (error != 0) {
            return error;
        }
    }
    return 0;
}

int elf_ctf_get(linker_file_t lf, linker_ctf_t *lc)
{
    if (lf == nullptr || lc == nullptr) {
        return EINVAL;
    }
    __builtin_memset(lc, 0, sizeof(*lc));
    return EOPNOTSUPP;
}

namespace {

int link_elf_search_symbol(linker_file_t lf, char *value, c_linker_sym_t *sym, long *diffp)
{
    elf_file_t ef = ef_of(lf);
    return elf_search_symbol(ef->ddbsymtab, ef->ddbsymcnt, ef->ddbstrtab, ef->ddbstrcnt,
                             ef->address, value, sym, diffp);
}

int link_elf_each_function_name(linker_file_t lf, linker_function_name_callback_t cb, void *opaque)
{
    elf_file_t ef = ef_of(lf);
    return elf_each_function_name(ef->ddbsymtab, ef->ddbsymcnt, ef->ddbstrtab, ef->ddbstrcnt,
                                  ef->address, cb, opaque);
}

int link_elf_each_function_nameval(linker_file_t lf, linker_function_nameval_callback_t cb,
                                   void *opaque)
{
    elf_file_t ef = ef_of(lf);
    return elf_each_function_nameval(lf, ef->ddbsymtab, ef->ddbsymcnt, link_elf_symbol_values, cb,
                                     opaque);
}

int link_elf_lookup_set(linker_file_t lf, const char *name, void ***startp, void ***stopp,
                        int *countp)
{
    if (elf_host_record_set(name)) {
        return ESRCH;
    }
    size_t len = __builtin_strlen(name) + 13;
    auto *setsym = static_cast<char *>(malloc(len, M_LINKER, M_NOWAIT));
    if (setsym == nullptr) {
        return ENOMEM;
    }
    elf_file_t ef = ef_of(lf);
    c_linker_sym_t sym;
    const Elf32_Sym *start = nullptr, *stop = nullptr;
    snprintf(setsym, len, "%s%s", "__start_set_", name);
    if (link_elf_lookup_symbol(lf, setsym, &sym) == 0) {
        start = static_cast<const Elf32_Sym *>(sym);
    }
    snprintf(setsym, len, "%s%s", "__stop_set_", name);
    if (link_elf_lookup_symbol(lf, setsym, &sym) == 0) {
        stop = static_cast<const Elf32_Sym *>(sym);
    }
    free(setsym, M_LINKER);
    if (start == nullptr || stop == nullptr || start->st_value == 0 || stop->st_value == 0) {
        return ESRCH;
    }
    uint32_t first = ef->address + start->st_value;
    uint32_t last = ef->address + stop->st_value;
    if (startp != nullptr) {
        *startp = reinterpret_cast<void **>(elf_kva_to_ptr(first));
    }
    if (stopp != nullptr) {
        *stopp = reinterpret_cast<void **>(elf_kva_to_ptr(last));
    }
    if (countp != nullptr) {
        *countp = static_cast<int>((last - first) / 4);
    }
    return 0;
}

int link_elf_ctf_get(linker_file_t lf, linker_ctf_t *lc)
{
    return elf_ctf_get(lf, lc);
}

void link_elf_unload_file(linker_file_t lf)
{
    elf_file_t ef = ef_of(lf);
    if (ef->gdb.l_name != nullptr) {
        r_debug.r_state = RT_DELETE;
        if (r_debug.r_brk != nullptr) {
            r_debug.r_brk();
        }
        free(ef->gdb.l_name, M_LINKER);
        ef->gdb.l_name = nullptr;
        if (ef->gdb.l_prev != nullptr) {
            ef->gdb.l_prev->l_next = ef->gdb.l_next;
        } else {
            r_debug.r_map = ef->gdb.l_next;
        }
        if (ef->gdb.l_next != nullptr) {
            ef->gdb.l_next->l_prev = ef->gdb.l_prev;
        }
        r_debug.r_state = RT_CONSISTENT;
        if (r_debug.r_brk != nullptr) {
            r_debug.r_brk();
        }
    }
    elf_cpu_unload_file(lf);
    if (ef->preloaded) {
        elf_preload_forget(lf);
        return;
    }
    if (lf->address != nullptr) {
        free(lf->address, M_LINKER);
        lf->address = nullptr;
    }
    if (ef->symbase != nullptr) {
        free(ef->symbase, M_LINKER);
        ef->symbase = nullptr;
    }
    if (ef->strbase != nullptr) {
        free(ef->strbase, M_LINKER);
        ef->strbase = nullptr;
    }
}

} // namespace

// The debugger list entry, then the constructors.
int link_elf_link_common_finish(elf_file_t ef)
{
    int error = elf_cpu_load_file(&ef->lf);
    if (error != 0) {
        return error;
    }
    r_debug.r_state = RT_ADD;
    if (r_debug.r_brk != nullptr) {
        r_debug.r_brk();
    }
    ef->gdb.l_addr = ef->lf.kaddress;
    ef->gdb.l_name = linker_strdup(ef->lf.filename != nullptr ? ef->lf.filename : "");
    ef->gdb.l_ld = ef->dynamic;
    ef->gdb.l_next = nullptr;
    link_map **lp = &r_debug.r_map;
    link_map *prev = nullptr;
    while (*lp != nullptr) {
        prev = *lp;
        lp = &(*lp)->l_next;
    }
    ef->gdb.l_prev = prev;
    *lp = &ef->gdb;
    r_debug.r_state = RT_CONSISTENT;
    if (r_debug.r_brk != nullptr) {
        r_debug.r_brk();
    }
    elf_invoke_ctors(&ef->lf);
    return 0;
}

void elf_invoke_ctors(linker_file_t lf)
{
    if (lf->ctors_addr == nullptr || lf->ctors_size == 0) {
        return;
    }
    for (size_t off = 0; off + 4 <= lf->ctors_size; off += 4) {
        uint32_t fn = elf_get_word(lf->ctors_addr + off);
        if (fn != 0 && elf_invoke_hook != nullptr) {
            elf_invoke_hook(lf, fn);
        }
    }
}

// ---- Loading a file ---------------------------------------------------------------------------

namespace {

int read_at(vnode *vp, thread *td, void *buf, uint32_t len, uint64_t off, uint32_t *got)
{
    int resid = 0;
    ucred *cred = td != nullptr ? td->td_ucred : nullptr;
    int error = vn_rdwr(UIO_READ, vp, buf, static_cast<int>(len), static_cast<int64_t>(off),
                        UIO_SYSSPACE, IO_NODELOCKED, cred, nullptr, &resid, td);
    if (got != nullptr) {
        *got = len - static_cast<uint32_t>(resid);
    }
    if (error == 0 && got == nullptr && resid != 0) {
        return ENOEXEC;
    }
    return error;
}

int refuse(const char *msg)
{
    printf("kldload: %s\n", msg);
    return ENOEXEC;
}

// The identification checks both classes make: 0, or the error after its message.
int check_ident(const Elf32_Ehdr *hdr, bool obj, const char *filename)
{
    auto fail = [obj, filename](const char *msg) -> int {
        if (obj) {
            printf("kldload: %s: %s\n", filename, msg);
            return ENOEXEC;
        }
        return refuse(msg);
    };
    if (hdr->e_ident[0] != 0x7f || hdr->e_ident[1] != 'E' || hdr->e_ident[2] != 'L' ||
        hdr->e_ident[3] != 'F') {
        return ENOEXEC;
    }
    if (hdr->e_ident[EI_CLASS] != ELFCLASS32 || hdr->e_ident[EI_DATA] != ELFDATA2MSB) {
        return fail("Unsupported file layout");
    }
    if (hdr->e_ident[EI_VERSION] != EV_CURRENT || hdr->e_version != EV_CURRENT) {
        return fail("Unsupported file version");
    }
    if (obj ? hdr->e_type != ET_REL : (hdr->e_type != ET_EXEC && hdr->e_type != ET_DYN)) {
        return ENOSYS;
    }
    if (hdr->e_machine != EM_MIPS) {
        return fail("Unsupported machine");
    }
    return 0;
}

} // namespace

int elf_check_header(const Elf32_Ehdr *hdr, bool obj, const char *filename)
{
    return check_ident(hdr, obj, filename);
}

int elf_read_file(vnode *vp, thread *td, void *buf, uint32_t len, uint64_t off, uint32_t *got)
{
    return read_at(vp, td, buf, len, off, got);
}

uint64_t elf_file_size(vnode *vp, thread *td)
{
    vattr va{};
    if (VOP_GETATTR(vp, &va, td != nullptr ? td->td_ucred : nullptr, td) != 0 || va.va_size < 0) {
        return 0;
    }
    return static_cast<uint64_t>(va.va_size);
}

int link_elf_load_vnode(linker_class_t cls, const char *filename, vnode *vp, thread *td,
                        linker_file_t *result)
{
    int error = 0;
    linker_file_t lf = nullptr;
    elf_file_t ef = nullptr;
    uint8_t *firstpage = nullptr;
    uint8_t *shdrbuf = nullptr;
    uint8_t *shstrs = nullptr;
    uint32_t nread = 0;
    Elf32_Phdr segs[2] = {};
    Elf32_Phdr phdyn = {};
    bool have_dynamic = false;
    int nsegs = 0;

    ucred *cred = td != nullptr ? td->td_ucred : nullptr;
    error = mac_check_kld_load(cred, vp);
    if (error != 0) {
        return error;
    }
    firstpage = static_cast<uint8_t *>(malloc(FIRST_PAGE, M_LINKER, M_WAITOK | M_ZERO));
    error = read_at(vp, td, firstpage, FIRST_PAGE, 0, &nread);
    if (error != 0) {
        goto out;
    }
    {
        const auto *hdr = reinterpret_cast<const Elf32_Ehdr *>(firstpage);
        if (nread < sizeof(Elf32_Ehdr)) {
            error = ENOEXEC;
            goto out;
        }
        error = check_ident(hdr, false, filename);
        if (error != 0) {
            goto out;
        }
        uint64_t phend = static_cast<uint64_t>(hdr->e_phoff) + uint64_t{hdr->e_phnum} * 32;
        if (hdr->e_phentsize != sizeof(Elf32_Phdr) || phend > nread) {
            error = refuse("Unreadable program headers");
            goto out;
        }
        for (int i = 0; i < hdr->e_phnum; i++) {
            Elf32_Phdr ph; // copied: the headers may lie at any offset
            __builtin_memcpy(&ph, firstpage + hdr->e_phoff + i * sizeof(Elf32_Phdr), sizeof(ph));
            switch (ph.p_type.get()) {
            case PT_LOAD:
                if (nsegs == 2) {
                    error = refuse("Too many sections");
                    goto out;
                }
                segs[nsegs++] = ph;
                break;
            case PT_DYNAMIC:
                phdyn = ph;
                have_dynamic = true;
                break;
            case PT_INTERP:
                error = ENOSYS;
                goto out;
            default:
                break;
            }
        }
        if (!have_dynamic) {
            error = refuse("Object is not dynamically-linked");
            goto out;
        }
        if (nsegs != 2) {
            error = refuse("Too few sections");
            goto out;
        }

        // The image: the first segment's page to the end of the second.
        uint32_t base_vaddr = segs[0].p_vaddr & ~(PAGE_SIZE - 1);
        uint64_t base_vlimit =
            round_page(static_cast<uint64_t>(segs[1].p_vaddr) + segs[1].p_memsz);
        for (const Elf32_Phdr &s : segs) {
            if (s.p_vaddr < base_vaddr || s.p_filesz > s.p_memsz ||
                static_cast<uint64_t>(s.p_vaddr) + s.p_memsz > base_vlimit) {
                error = refuse("Unreadable program headers");
                goto out;
            }
        }
        uint64_t mapsize = base_vlimit - base_vaddr;
        if (mapsize == 0 || mapsize > 0x40000000) {
            error = ENOMEM;
            goto out;
        }
        lf = linker_make_file(filename, cls);
        if (lf == nullptr) {
            error = ENOMEM;
            goto out;
        }
        ef = ef_of(lf);
        auto *mapbase = static_cast<uint8_t *>(
            malloc(static_cast<unsigned long>(mapsize), M_LINKER, M_NOWAIT | M_ZERO));
        if (mapbase == nullptr) {
            error = ENOMEM;
            goto out;
        }
        lf->address = reinterpret_cast<char *>(mapbase);
        lf->size = static_cast<size_t>(mapsize);
        lf->kaddress = elf_ptr_to_kva(mapbase);
        ef->address = lf->kaddress - base_vaddr;
        ef->image_start = lf->kaddress;
        ef->image_end = uint64_t{lf->kaddress} + mapsize;
        for (const Elf32_Phdr &s : segs) {
            error = read_at(vp, td, mapbase + (s.p_vaddr - base_vaddr), s.p_filesz, s.p_offset,
                            nullptr);
            if (error != 0) {
                goto out;
            }
        }
        ef->dynamic = static_cast<const Elf32_Dyn *>(
            elf_image_ptr(ef, ef->address + phdyn.p_vaddr, sizeof(Elf32_Dyn)));
        if (ef->dynamic == nullptr) {
            error = ENOEXEC;
            goto out;
        }
        error = parse_dynamic(ef);
        if (error != 0) {
            goto out;
        }
        error = reloc_local_file(ef);
        if (error != 0) {
            goto out;
        }
        error = linker_load_dependencies(lf);
        if (error != 0) {
            goto out;
        }
        error = relocate_file(ef);
        if (error != 0) {
            goto out;
        }

        // The section headers, when the file has them: constructors and the full symbol table.
        // Tables read from the file must lie inside it.
        uint64_t filesize = elf_file_size(vp, td);
        auto in_file = [filesize](uint64_t off, uint64_t len) { return off + len <= filesize; };
        uint32_t shnum = hdr->e_shnum;
        if (shnum != 0 && hdr->e_shentsize == sizeof(Elf32_Shdr) &&
            in_file(hdr->e_shoff, uint64_t{shnum} * sizeof(Elf32_Shdr))) {
            uint32_t shsize = shnum * sizeof(Elf32_Shdr);
            shdrbuf = static_cast<uint8_t *>(malloc(shsize, M_LINKER, M_WAITOK | M_ZERO));
            error = read_at(vp, td, shdrbuf, shsize, hdr->e_shoff, nullptr);
            if (error != 0) {
                goto out;
            }
            const auto *sh = reinterpret_cast<const Elf32_Shdr *>(shdrbuf);
            uint32_t shstrndx = hdr->e_shstrndx;
            if (shstrndx != 0 && shstrndx < shnum && sh[shstrndx].sh_type == SHT_STRTAB &&
                in_file(sh[shstrndx].sh_offset, sh[shstrndx].sh_size)) {
                uint32_t n = sh[shstrndx].sh_size;
                shstrs = static_cast<uint8_t *>(malloc(n + 1, M_LINKER, M_WAITOK | M_ZERO));
                error = read_at(vp, td, shstrs, n, sh[shstrndx].sh_offset, nullptr);
                if (error != 0) {
                    goto out;
                }
                for (uint32_t i = 0; i < shnum; i++) {
                    const char *name = elf_string(reinterpret_cast<const char *>(shstrs), n,
                                                  sh[i].sh_name);
                    if (name == nullptr || __builtin_strcmp(name, ".ctors") != 0) {
                        continue;
                    }
                    uint32_t addr = ef->address + sh[i].sh_addr;
                    if (sh[i].sh_size != 0 && elf_image_ptr(ef, addr, sh[i].sh_size) == nullptr) {
                        error = ENOEXEC;
                        goto out;
                    }
                    lf->ctors_addr = elf_kva_to_ptr(addr);
                    lf->ctors_size = sh[i].sh_size;
                }
            }
            int symtabindex = -1, symstrindex = -1;
            for (uint32_t i = 0; i < shnum; i++) {
                if (sh[i].sh_type == SHT_SYMTAB) {
                    symtabindex = static_cast<int>(i);
                    symstrindex = static_cast<int>(sh[i].sh_link);
                }
            }
            if (symtabindex >= 0 && symstrindex > 0 && static_cast<uint32_t>(symstrindex) < shnum &&
                sh[symstrindex].sh_type == SHT_STRTAB &&
                in_file(sh[symtabindex].sh_offset, sh[symtabindex].sh_size) &&
                in_file(sh[symstrindex].sh_offset, sh[symstrindex].sh_size)) {
                uint32_t symcnt = sh[symtabindex].sh_size;
                uint32_t strcnt = sh[symstrindex].sh_size;
                ef->symbase = static_cast<uint8_t *>(malloc(symcnt + 1, M_LINKER, M_WAITOK));
                ef->strbase = static_cast<uint8_t *>(malloc(strcnt + 1, M_LINKER, M_WAITOK));
                error = read_at(vp, td, ef->symbase, symcnt, sh[symtabindex].sh_offset, nullptr);
                if (error == 0) {
                    error = read_at(vp, td, ef->strbase, strcnt, sh[symstrindex].sh_offset,
                                    nullptr);
                }
                if (error != 0) {
                    goto out;
                }
                ef->ddbsymtab = reinterpret_cast<const Elf32_Sym *>(ef->symbase);
                ef->ddbsymcnt = symcnt / sizeof(Elf32_Sym);
                ef->ddbstrtab = reinterpret_cast<const char *>(ef->strbase);
                ef->ddbstrcnt = strcnt;
            }
        }
        error = link_elf_link_common_finish(ef);
        if (error != 0) {
            goto out;
        }
        *result = lf;
    }

out:
    if (error != 0 && lf != nullptr) {
        linker_file_unload(lf, LINKER_UNLOAD_FORCE);
    }
    if (shstrs != nullptr) {
        free(shstrs, M_LINKER);
    }
    if (shdrbuf != nullptr) {
        free(shdrbuf, M_LINKER);
    }
    free(firstpage, M_LINKER);
    return error;
}

int elf_load_file_by_name(linker_class_t cls, const char *filename, linker_file_t *result,
                          elf_load_vnode_fn load_vnode)
{
    thread *td = curthread;
    nameidata nd;
    int flags = FREAD;
    NDINIT(&nd, NAMEOP_LOOKUP, NAMEF_FOLLOW, UIO_SYSSPACE, filename, td);
    int error = linker_vn_open(&nd, &flags);
    if (error != 0) {
        return error;
    }
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    vnode *vp = nd.vp;
    error = load_vnode(cls, filename, vp, td, result);
    VOP_UNLOCK(vp, 0, td);
    linker_vn_close(vp, FREAD, td != nullptr ? td->td_ucred : nullptr, td);
    return error;
}

void elf_preload_forget(linker_file_t lf)
{
    // The loader's record is named by the path the file was preloaded under.
    const char *name = lf->pathname != nullptr ? lf->pathname : lf->filename;
    if (name != nullptr) {
        preload_delete_name(name);
    }
}

namespace {

int link_elf_load_file(linker_class_t cls, const char *filename, linker_file_t *result)
{
    return elf_load_file_by_name(cls, filename, result, link_elf_load_vnode);
}

} // namespace

int elf_preload_module_find(const char *name, uint8_t **modptrp)
{
    uint8_t *modptr = preload_search_by_name(name);
    if (modptr == nullptr) {
        return ENOENT;
    }
    auto *type = reinterpret_cast<const char *>(preload_search_info(modptr, MODINFO_TYPE));
    if (type == nullptr ||
        (__builtin_strcmp(type, "elf32 module") != 0 && __builtin_strcmp(type, "elf module") != 0)) {
        return EFTYPE;
    }
    if (preload_search_info(modptr, MODINFO_ADDR) == nullptr ||
        preload_search_info(modptr, MODINFO_SIZE) == nullptr ||
        preload_search_info(modptr, MODINFO_METADATA | MODINFOMD_DYNAMIC) == nullptr) {
        return EINVAL;
    }
    *modptrp = modptr;
    return 0;
}

void elf_preload_module_place(elf_file_t ef, uint8_t *modptr)
{
    ef->preloaded = 1;
    ef->modptr = modptr;
    ef->address = elf_get_word(preload_search_info(modptr, MODINFO_ADDR));
    ef->lf.kaddress = ef->address;
    ef->lf.address = elf_kva_to_ptr(ef->address);
    ef->lf.size = elf_get_word(preload_search_info(modptr, MODINFO_SIZE));
    ef->image_start = ef->address;
    ef->image_end = uint64_t{ef->address} + ef->lf.size;
    uint8_t *dynptr = preload_search_info(modptr, MODINFO_METADATA | MODINFOMD_DYNAMIC);
    ef->dynamic = static_cast<const Elf32_Dyn *>(
        elf_image_ptr(ef, ef->address + elf_get_word(dynptr), sizeof(Elf32_Dyn)));
}

namespace {

int link_elf_link_preload(linker_class_t cls, const char *filename, linker_file_t *result)
{
    uint8_t *modptr = nullptr;
    int error = elf_preload_module_find(filename, &modptr);
    if (error != 0) {
        return error;
    }
    linker_file_t lf = linker_make_file(filename, cls);
    if (lf == nullptr) {
        return ENOMEM;
    }
    elf_file_t ef = ef_of(lf);
    elf_preload_module_place(ef, modptr);
    uint8_t *ctorsaddr = preload_search_info(modptr, MODINFO_METADATA | 0x000a);
    uint8_t *ctorssize = preload_search_info(modptr, MODINFO_METADATA | 0x000b);
    error = ef->dynamic == nullptr ? ENOEXEC : 0;
    if (error == 0 && ctorsaddr != nullptr && ctorssize != nullptr) {
        uint32_t addr = ef->address + elf_get_word(ctorsaddr);
        uint32_t size = elf_get_word(ctorssize);
        if (size != 0 && elf_image_ptr(ef, addr, size) == nullptr) {
            error = ENOEXEC;
        } else {
            lf->ctors_addr = elf_kva_to_ptr(addr);
            lf->ctors_size = size;
        }
    }
    if (error == 0) {
        error = parse_dynamic(ef);
    }
    if (error == 0) {
        error = reloc_local_file(ef);
    }
    if (error != 0) {
        linker_file_unload(lf, LINKER_UNLOAD_FORCE);
        return error;
    }
    *result = lf;
    return 0;
}

int link_elf_link_preload_finish(linker_file_t lf)
{
    elf_file_t ef = ef_of(lf);
    int error = relocate_file(ef);
    if (error == 0) {
        error = link_elf_preload_parse_symbols(ef);
    }
    if (error == 0) {
        error = link_elf_link_common_finish(ef);
    }
    return error;
}

kobj_method link_elf_methods[] = {
    KOBJMETHOD(LINKER_LOOKUP_SYMBOL, link_elf_lookup_symbol),
    KOBJMETHOD(LINKER_SYMBOL_VALUES, link_elf_symbol_values),
    KOBJMETHOD(LINKER_SEARCH_SYMBOL, link_elf_search_symbol),
    KOBJMETHOD(LINKER_EACH_FUNCTION_NAME, link_elf_each_function_name),
    KOBJMETHOD(LINKER_EACH_FUNCTION_NAMEVAL, link_elf_each_function_nameval),
    KOBJMETHOD(LINKER_LOOKUP_SET, link_elf_lookup_set),
    KOBJMETHOD(LINKER_UNLOAD, link_elf_unload_file),
    KOBJMETHOD(LINKER_CTF_GET, link_elf_ctf_get),
    KOBJMETHOD(LINKER_LOAD_FILE, link_elf_load_file),
    KOBJMETHOD(LINKER_LINK_PRELOAD, link_elf_link_preload),
    KOBJMETHOD(LINKER_LINK_PRELOAD_FINISH, link_elf_link_preload_finish),
    KOBJMETHOD_END,
};

} // namespace

DEFINE_CLASS_N("elf32", link_elf_class, link_elf_methods, sizeof(elf_file), nullptr);

// ---- The kernel's own file ---------------------------------------------------------------------

uint8_t *link_elf_kernel_dynamic_build()
{
    if (link_elf_kernel_dynamic != nullptr) {
        return link_elf_kernel_dynamic;
    }
    // The kernel's symbols as the host-module service lists them, at their made-up addresses.
    hw::host_module *kernel = hw::host_module_kernel();
    uint32_t count = kernel != nullptr ? static_cast<uint32_t>(hw::host_module_count(kernel)) : 0;
    uint32_t nsyms = count + 1;
    uint32_t strsz = 1;
    for (uint32_t k = 0; k < count; k++) {
        strsz += static_cast<uint32_t>(__builtin_strlen(hw::host_module_symbol(kernel, k)->name)) + 1;
    }
    constexpr uint32_t ndyn = 6;
    uint32_t nbuckets = nsyms;
    uint32_t dynsize = ndyn * sizeof(Elf32_Dyn);
    uint32_t hashsize = (2 + nbuckets + nsyms) * 4;
    uint32_t symsize = nsyms * sizeof(Elf32_Sym);
    uint32_t total = dynsize + hashsize + symsize + round_up(strsz, 4);
    auto *block = static_cast<uint8_t *>(malloc(total, M_LINKER, M_WAITOK | M_ZERO));
    auto *dyn = reinterpret_cast<Elf32_Dyn *>(block);
    auto *hash = reinterpret_cast<ube32 *>(block + dynsize);
    auto *syms = reinterpret_cast<Elf32_Sym *>(block + dynsize + hashsize);
    auto *strs = reinterpret_cast<char *>(block + dynsize + hashsize + symsize);
    hash[0] = nbuckets;
    hash[1] = nsyms;
    ube32 *buckets = hash + 2;
    ube32 *chains = buckets + nbuckets;
    uint32_t stroff = 1;
    // Chains are built from the last symbol back, so a name's first listing is found first.
    for (uint32_t k = count; k-- > 0;) {
        const hw::host_symbol *hs = hw::host_module_symbol(kernel, k);
        uint32_t i = k + 1;
        syms[i].st_value = elf_ptr_to_kva(hs->value);
        syms[i].st_size = static_cast<uint32_t>(hs->size);
        syms[i].st_info = static_cast<uint8_t>((STB_GLOBAL << 4) | (hs->function ? STT_FUNC : 1));
        syms[i].st_shndx = 1;
        uint32_t b = elf_hash(hs->name) % nbuckets;
        chains[i] = buckets[b];
        buckets[b] = i;
    }
    for (uint32_t k = 0; k < count; k++) {
        const char *name = hw::host_module_symbol(kernel, k)->name;
        size_t len = __builtin_strlen(name) + 1;
        __builtin_memcpy(strs + stroff, name, len);
        syms[k + 1].st_name = stroff;
        stroff += static_cast<uint32_t>(len);
    }
    const int32_t tags[ndyn] = {DT_HASH, DT_STRTAB, DT_STRSZ, DT_SYMTAB, DT_SYMENT, DT_NULL};
    const uint32_t vals[ndyn] = {elf_ptr_to_kva(hash), elf_ptr_to_kva(strs), strsz,
                                 elf_ptr_to_kva(syms), sizeof(Elf32_Sym), 0};
    for (uint32_t d = 0; d < ndyn; d++) {
        dyn[d].d_tag = static_cast<uint32_t>(tags[d]);
        dyn[d].d_val = vals[d];
    }
    link_elf_kernel_dynamic = block;
    return block;
}

uint8_t *link_elf_kernel_preload_record()
{
    uint8_t *modptr = preload_search_by_type("elf32 kernel");
    if (modptr == nullptr) {
        modptr = preload_search_by_type("elf kernel");
    }
    return modptr;
}

void link_elf_kernel_file_setup(elf_file_t ef, uint8_t *modptr)
{
    ef->preloaded = 1;
    ef->address = 0;
    ef->dynamic = reinterpret_cast<const Elf32_Dyn *>(link_elf_kernel_dynamic_build());
    ef->image_start = KERNEL_ADDRESS;
    ef->image_end = uint64_t{KERNEL_ADDRESS} + KERNEL_SIZE;
    ef->lf.kaddress = KERNEL_ADDRESS;
    ef->lf.size = KERNEL_SIZE;
    if (modptr != nullptr) {
        ef->modptr = modptr;
        uint8_t *baseptr = preload_search_info(modptr, MODINFO_ADDR);
        uint8_t *sizeptr = preload_search_info(modptr, MODINFO_SIZE);
        if (baseptr != nullptr) {
            ef->lf.kaddress = elf_get_word(baseptr);
        }
        if (sizeptr != nullptr) {
            ef->lf.size = elf_get_word(sizeptr);
        }
        uint8_t *ctorsaddr = preload_search_info(modptr, MODINFO_METADATA | 0x000a);
        uint8_t *ctorssize = preload_search_info(modptr, MODINFO_METADATA | 0x000b);
        if (ctorsaddr != nullptr && ctorssize != nullptr) {
            ef->lf.ctors_addr = elf_kva_to_ptr(elf_get_word(ctorsaddr));
            ef->lf.ctors_size = elf_get_word(ctorssize);
        }
    }
    ef->lf.address = nullptr; // host code: shown through kaddress only
}

namespace {

// The class; the debugger's list starts empty. The kernel runs as host code, so its own file is
// the host linker class's (its symbols are those link_elf_kernel_dynamic_build lists).
void link_elf_init(void *)
{
    linker_add_class(&link_elf_class);
    r_debug.r_map = nullptr;
    r_debug.r_brk = r_debug_state;
    r_debug.r_state = RT_CONSISTENT;
}

} // namespace

SYSINIT(link_elf, SI_SUB_KLD, SI_ORDER_SECOND, link_elf_init, nullptr);

} // namespace torva
