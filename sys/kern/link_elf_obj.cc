// The linker class "elf32_obj": 32-bit big-endian MIPS relocatable objects, placed section by
// section in kernel memory and relocated through their relocation sections.
//
// Module code is MIPS code, which the host does not run: constructors are handed to
// elf_invoke_hook. What a file's contents make inconsistent (a relocation table for a section that
// was not placed, an entry whose word lies outside its section) refuses the file with ENOEXEC.
#include "sys/kern/link_elf.h"
#include "sys/kern/subr_module.h"
#include "sys/security/mac/mac_framework.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/linker_if.h"
#include "sys/sys/malloc.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/systm.h"
#include "sys/sys/vnode.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_page.h"

namespace torva {

namespace {

// The largest image an object may ask for.
constexpr uint64_t MAX_IMAGE = 0x10000000;

struct elf_progent {
    uint32_t addr;
    uint32_t size;
    int sec; // section index
    const char *name;
};

struct elf_reltab {
    uint8_t *rel; // entries of the table's kind
    uint32_t nrel;
    int sec; // the section they apply to
};

struct elf_obj_file {
    linker_file lf;
    int preloaded;
    uint32_t address; // base
    vm_map *map;      // the map the image was placed in
    uint32_t mapsize; // the image's page-rounded size
    elf_progent *progtab;
    int nprogtab;
    elf_reltab *reltab;
    int nreltab;
    elf_reltab *relatab;
    int nrelatab;
    Elf32_Sym *ddbsymtab;
    uint32_t ddbsymcnt;
    char *ddbstrtab;
    uint32_t ddbstrcnt;
    char *shstrtab;
    uint32_t shstrcnt;
};
using elf_obj_file_t = elf_obj_file *;

elf_obj_file_t ef_of(linker_file_t lf)
{
    return reinterpret_cast<elf_obj_file_t>(lf);
}

const elf_progent *findbase(elf_obj_file_t ef, int sec)
{
    for (int i = 0; i < ef->nprogtab; i++) {
        if (ef->progtab[i].sec == sec) {
            return &ef->progtab[i];
        }
    }
    return nullptr;
}

uint32_t elf_obj_lookup(linker_file_t lf, uint32_t symidx, int deps)
{
    elf_obj_file_t ef = ef_of(lf);
    if (symidx >= ef->ddbsymcnt) {
        return 0;
    }
    const Elf32_Sym *sym = ef->ddbsymtab + symidx;
    if (sym->st_shndx != SHN_UNDEF) {
        return sym->st_value;
    }
    switch (ELF_ST_BIND(sym->st_info)) {
    case STB_GLOBAL: {
        return elf_lookup_name(lf, elf_string(ef->ddbstrtab, ef->ddbstrcnt, sym->st_name), deps);
    }
    case STB_WEAK:
        printf("link_elf_obj: Weak symbols not supported\n");
        return 0;
    default:
        return 0;
    }
}

// Applies the entries of every table whose symbol is local (local) or not (!local).
int relocate(elf_obj_file_t ef, bool local)
{
    for (int kind = ELF_RELOC_REL; kind <= ELF_RELOC_RELA; kind++) {
        elf_reltab *tabs = kind == ELF_RELOC_REL ? ef->reltab : ef->relatab;
        int ntabs = kind == ELF_RELOC_REL ? ef->nreltab : ef->nrelatab;
        uint32_t entsize = kind == ELF_RELOC_REL ? sizeof(Elf32_Rel) : sizeof(Elf32_Rela);
        for (int t = 0; t < ntabs; t++) {
            const elf_reltab &tab = tabs[t];
            const elf_progent *base = findbase(ef, tab.sec);
            if (base == nullptr) {
                return ENOEXEC; // checked when the file was read
            }
            elf_reloc_scope scope{tab.rel + tab.nrel * entsize, base->addr, base->addr + base->size};
            for (uint32_t i = 0; i < tab.nrel; i++) {
                const uint8_t *entry = tab.rel + i * entsize;
                uint32_t symidx = ELF_R_SYM(reinterpret_cast<const Elf32_Rel *>(entry)->r_info);
                if (symidx >= ef->ddbsymcnt) {
                    continue;
                }
                bool is_local = ELF_ST_BIND(ef->ddbsymtab[symidx].st_info) == STB_LOCAL;
                if (is_local != local) {
                    continue;
                }
                if (local) {
                    elf_reloc_local(&ef->lf, base->addr, entry, kind, elf_obj_lookup, scope);
                } else if (elf_reloc(&ef->lf, base->addr, entry, kind, elf_obj_lookup, scope) != 0) {
                    const char *name =
                        elf_string(ef->ddbstrtab, ef->ddbstrcnt, ef->ddbsymtab[symidx].st_name);
                    printf("link_elf_obj: symbol %s undefined\n", name);
                    return ENOENT;
                }
            }
        }
    }
    return 0;
}

void link_elf_obj_reloc_local(elf_obj_file_t ef)
{
    relocate(ef, true);
}

int link_elf_obj_relocate_file(elf_obj_file_t ef)
{
    return relocate(ef, false);
}

int link_elf_obj_lookup_symbol(linker_file_t lf, const char *name, c_linker_sym_t *sym)
{
    elf_obj_file_t ef = ef_of(lf);
    for (uint32_t i = 0; i < ef->ddbsymcnt; i++) {
        const Elf32_Sym *s = ef->ddbsymtab + i;
        if (s->st_shndx == SHN_UNDEF) {
            continue;
        }
        const char *strp = elf_string(ef->ddbstrtab, ef->ddbstrcnt, s->st_name);
        if (strp != nullptr && __builtin_strcmp(name, strp) == 0) {
            *sym = s;
            return 0;
        }
    }
    return ENOENT;
}

int link_elf_obj_symbol_values(linker_file_t lf, c_linker_sym_t sym, linker_symval_t *symval)
{
    elf_obj_file_t ef = ef_of(lf);
    const auto *es = static_cast<const Elf32_Sym *>(sym);
    if (ef->ddbsymtab == nullptr || es < ef->ddbsymtab || es >= ef->ddbsymtab + ef->ddbsymcnt) {
        return ENOENT;
    }
    symval->name = elf_string(ef->ddbstrtab, ef->ddbstrcnt, es->st_name);
    symval->value = elf_kva_to_ptr(es->st_value);
    symval->size = es->st_size;
    return 0;
}

int link_elf_obj_search_symbol(linker_file_t lf, char *value, c_linker_sym_t *sym, long *diffp)
{
    elf_obj_file_t ef = ef_of(lf);
    return elf_search_symbol(ef->ddbsymtab, ef->ddbsymcnt, ef->ddbstrtab, ef->ddbstrcnt, 0, value,
                             sym, diffp);
}

int link_elf_obj_each_function_name(linker_file_t lf, linker_function_name_callback_t cb,
                                    void *opaque)
{
    elf_obj_file_t ef = ef_of(lf);
    return elf_each_function_name(ef->ddbsymtab, ef->ddbsymcnt, ef->ddbstrtab, ef->ddbstrcnt, 0,
                                  cb, opaque);
}

int link_elf_obj_each_function_nameval(linker_file_t lf, linker_function_nameval_callback_t cb,
                                       void *opaque)
{
    elf_obj_file_t ef = ef_of(lf);
    return elf_each_function_nameval(lf, ef->ddbsymtab, ef->ddbsymcnt, link_elf_obj_symbol_values,
                                     cb, opaque);
}

int link_elf_obj_lookup_set(linker_file_t lf, const char *name, void ***startp, void ***stopp,
                            int *countp)
{
    elf_obj_file_t ef = ef_of(lf);
    if (elf_host_record_set(name)) {
        return ESRCH;
    }
    size_t len = __builtin_strlen(name) + 5;
    auto *setname = static_cast<char *>(malloc(len, M_LINKER, M_NOWAIT));
    if (setname == nullptr) {
        return ENOMEM;
    }
    snprintf(setname, len, "%s%s", "set_", name);
    int error = ESRCH;
    for (int i = 0; i < ef->nprogtab; i++) {
        const elf_progent &p = ef->progtab[i];
        if (p.name != nullptr && __builtin_strcmp(p.name, setname) == 0) {
            if (startp != nullptr) {
                *startp = reinterpret_cast<void **>(elf_kva_to_ptr(p.addr));
            }
            if (stopp != nullptr) {
                *stopp = reinterpret_cast<void **>(elf_kva_to_ptr(p.addr + p.size));
            }
            if (countp != nullptr) {
                *countp = static_cast<int>(p.size / 4);
            }
            error = 0;
            break;
        }
    }
    free(setname, M_LINKER);
    return error;
}

int link_elf_obj_ctf_get(linker_file_t lf, linker_ctf_t *lc)
{
    return elf_ctf_get(lf, lc);
}

void link_elf_obj_unload_file(linker_file_t lf)
{
    elf_obj_file_t ef = ef_of(lf);
    elf_cpu_unload_file(lf);
    for (int i = 0; ef->reltab != nullptr && i < ef->nreltab; i++) {
        if (ef->reltab[i].rel != nullptr) {
            free(ef->reltab[i].rel, M_LINKER);
        }
    }
    for (int i = 0; ef->relatab != nullptr && i < ef->nrelatab; i++) {
        if (ef->relatab[i].rel != nullptr) {
            free(ef->relatab[i].rel, M_LINKER);
        }
    }
    if (ef->reltab != nullptr) {
        free(ef->reltab, M_LINKER);
    }
    if (ef->relatab != nullptr) {
        free(ef->relatab, M_LINKER);
    }
    if (ef->progtab != nullptr) {
        free(ef->progtab, M_LINKER);
    }
    if (ef->preloaded) {
        elf_preload_forget(lf);
    } else if (ef->address != 0 && ef->map != nullptr) {
        kmem_free(ef->map, ef->address, ef->mapsize);
    }
    if (ef->ddbsymtab != nullptr) {
        free(ef->ddbsymtab, M_LINKER);
    }
    if (ef->ddbstrtab != nullptr) {
        free(ef->ddbstrtab, M_LINKER);
    }
    if (ef->shstrtab != nullptr) {
        free(ef->shstrtab, M_LINKER);
    }
}

uint64_t roundup(uint64_t v, uint32_t align)
{
    return align <= 1 ? v : (v + align - 1) / align * align;
}

} // namespace

int link_elf_obj_load_vnode(linker_class_t cls, const char *filename, vnode *vp, thread *td,
                            linker_file_t *result)
{
    linker_file_t lf = nullptr;
    elf_obj_file_t ef = nullptr;
    uint8_t *shbuf = nullptr;
    Elf32_Ehdr hdr;
    uint32_t got = 0;
    int error;
    int nsym = 0, symtabindex = -1, symstrindex = -1;
    int pb = 0, rl = 0, ra = 0;
    uint64_t mapsize = 0;
    uint32_t mapbase;
    auto bad = [filename](const char *msg) -> int {
        printf("kldload: %s: %s\n", filename, msg);
        return ENOEXEC;
    };

    ucred *cred = td != nullptr ? td->td_ucred : nullptr;
    error = mac_check_kld_load(cred, vp);
    if (error != 0) {
        return error;
    }
    error = elf_read_file(vp, td, &hdr, sizeof(hdr), 0, &got);
    if (error != 0) {
        return error;
    }
    if (got != sizeof(hdr)) {
        return ENOEXEC;
    }
    error = elf_check_header(&hdr, true, filename);
    if (error != 0) {
        return error;
    }

    lf = linker_make_file(filename, cls);
    if (lf == nullptr) {
        return ENOMEM;
    }
    ef = ef_of(lf);
    {
        // Tables read from the file must lie inside it.
        uint64_t filesize = elf_file_size(vp, td);
        auto in_file = [filesize](uint64_t off, uint64_t len) { return off + len <= filesize; };
        uint32_t shnum = hdr.e_shnum;
        if (shnum == 0 || hdr.e_shentsize != sizeof(Elf32_Shdr)) {
            error = bad("file has no contents");
            goto out;
        }
        if (!in_file(hdr.e_shoff, uint64_t{shnum} * sizeof(Elf32_Shdr))) {
            error = ENOEXEC;
            goto out;
        }
        shbuf = static_cast<uint8_t *>(malloc(shnum * sizeof(Elf32_Shdr), M_LINKER, M_WAITOK | M_ZERO));
        error = elf_read_file(vp, td, shbuf, shnum * sizeof(Elf32_Shdr), hdr.e_shoff, nullptr);
        if (error != 0) {
            goto out;
        }
        const auto *sh = reinterpret_cast<const Elf32_Shdr *>(shbuf);
        for (uint32_t i = 0; i < shnum; i++) {
            switch (sh[i].sh_type.get()) {
            case SHT_PROGBITS:
            case SHT_NOBITS:
                ef->nprogtab++;
                break;
            case SHT_SYMTAB:
                nsym++;
                symtabindex = static_cast<int>(i);
                symstrindex = static_cast<int>(sh[i].sh_link);
                break;
            case SHT_REL:
                ef->nreltab++;
                break;
            case SHT_RELA:
                ef->nrelatab++;
                break;
            default:
                break;
            }
        }
        if (ef->nprogtab == 0) {
            error = bad("file has no contents");
            goto out;
        }
        if (nsym != 1) {
            error = bad("file has no valid symbol table");
            goto out;
        }
        if (symstrindex < 0 || static_cast<uint32_t>(symstrindex) >= shnum ||
            sh[symstrindex].sh_type != SHT_STRTAB) {
            error = bad("file has invalid symbol strings");
            goto out;
        }

        ef->progtab = static_cast<elf_progent *>(
            malloc(ef->nprogtab * sizeof(elf_progent), M_LINKER, M_NOWAIT | M_ZERO));
        if (ef->nreltab != 0) {
            ef->reltab = static_cast<elf_reltab *>(
                malloc(ef->nreltab * sizeof(elf_reltab), M_LINKER, M_NOWAIT | M_ZERO));
        }
        if (ef->nrelatab != 0) {
            ef->relatab = static_cast<elf_reltab *>(
                malloc(ef->nrelatab * sizeof(elf_reltab), M_LINKER, M_NOWAIT | M_ZERO));
        }
        if (ef->progtab == nullptr || (ef->nreltab != 0 && ef->reltab == nullptr) ||
            (ef->nrelatab != 0 && ef->relatab == nullptr)) {
            error = ENOMEM;
            goto out;
        }
        if (symtabindex == -1) {
            panic("lost symbol table index");
        }
        if (symstrindex == -1) {
            panic("lost symbol string index");
        }

        // The symbol table, its strings and the section names.
        uint32_t symsize = sh[symtabindex].sh_size;
        uint32_t strsize = sh[symstrindex].sh_size;
        if (!in_file(sh[symtabindex].sh_offset, symsize) ||
            !in_file(sh[symstrindex].sh_offset, strsize)) {
            error = ENOEXEC;
            goto out;
        }
        ef->ddbsymcnt = symsize / sizeof(Elf32_Sym);
        ef->ddbsymtab = static_cast<Elf32_Sym *>(
            malloc(ef->ddbsymcnt * sizeof(Elf32_Sym) + 1, M_LINKER, M_WAITOK));
        error = elf_read_file(vp, td, ef->ddbsymtab, ef->ddbsymcnt * sizeof(Elf32_Sym),
                              sh[symtabindex].sh_offset, nullptr);
        if (error != 0) {
            goto out;
        }
        ef->ddbstrcnt = strsize;
        ef->ddbstrtab = static_cast<char *>(malloc(strsize + 1, M_LINKER, M_WAITOK));
        error = elf_read_file(vp, td, ef->ddbstrtab, strsize, sh[symstrindex].sh_offset, nullptr);
        if (error != 0) {
            goto out;
        }
        uint32_t shstrndx = hdr.e_shstrndx;
        if (shstrndx != 0 && shstrndx < shnum && sh[shstrndx].sh_type == SHT_STRTAB &&
            in_file(sh[shstrndx].sh_offset, sh[shstrndx].sh_size)) {
            ef->shstrcnt = sh[shstrndx].sh_size;
            ef->shstrtab = static_cast<char *>(malloc(ef->shstrcnt + 1, M_LINKER, M_WAITOK));
            error = elf_read_file(vp, td, ef->shstrtab, ef->shstrcnt, sh[shstrndx].sh_offset,
                                  nullptr);
            if (error != 0) {
                goto out;
            }
        }

        // The image: each placed section at its alignment.
        for (uint32_t i = 0; i < shnum; i++) {
            if (sh[i].sh_type == SHT_PROGBITS && !in_file(sh[i].sh_offset, sh[i].sh_size)) {
                error = EINVAL; // its contents cannot be read
                goto out;
            }
            if (sh[i].sh_type == SHT_PROGBITS || sh[i].sh_type == SHT_NOBITS) {
                mapsize = roundup(mapsize, sh[i].sh_addralign) + sh[i].sh_size;
                if (mapsize > MAX_IMAGE) {
                    error = ENOMEM;
                    goto out;
                }
            }
        }
        ef->mapsize = static_cast<uint32_t>(round_page(mapsize));
        if (ef->mapsize == 0) {
            ef->mapsize = PAGE_SIZE;
        }
        ef->address = kmem_alloc(kernel_map, ef->mapsize);
        if (ef->address == 0) {
            error = ENOMEM;
            goto out;
        }
        ef->map = kernel_map;
        lf->address = elf_kva_to_ptr(ef->address);
        lf->kaddress = ef->address;
        lf->size = static_cast<size_t>(mapsize);

        // Place the sections, adjust their symbols, read the relocation tables.
        mapbase = ef->address;
        pb = 0;
        rl = 0;
        ra = 0;
        for (uint32_t i = 0; i < shnum; i++) {
            uint32_t type = sh[i].sh_type;
            if (type == SHT_PROGBITS || type == SHT_NOBITS) {
                // At the offset the sizing gave it (the image start is only page-aligned).
                mapbase = ef->address +
                          static_cast<uint32_t>(roundup(mapbase - ef->address, sh[i].sh_addralign));
                uint32_t size = sh[i].sh_size;
                char *where = elf_kva_to_ptr(mapbase);
                if (type == SHT_PROGBITS) {
                    uint32_t n = 0;
                    error = elf_read_file(vp, td, where, size, sh[i].sh_offset, &n);
                    if (error == 0 && n != size) {
                        error = EINVAL;
                    }
                    if (error != 0) {
                        goto out;
                    }
                } else {
                    __builtin_memset(where, 0, size);
                }
                elf_progent &p = ef->progtab[pb];
                p.addr = mapbase;
                p.size = size;
                p.sec = static_cast<int>(i);
                p.name = elf_string(ef->shstrtab, ef->shstrcnt, sh[i].sh_name);
                if (p.name == nullptr) {
                    p.name = type == SHT_PROGBITS ? "<<PROGBITS>>" : "<<NOBITS>>";
                }
                if (__builtin_strcmp(p.name, ".ctors") == 0) {
                    lf->ctors_addr = where;
                    lf->ctors_size = size;
                }
                for (uint32_t s = 0; s < ef->ddbsymcnt; s++) {
                    if (ef->ddbsymtab[s].st_shndx == i) {
                        ef->ddbsymtab[s].st_value = ef->ddbsymtab[s].st_value + mapbase;
                    }
                }
                mapbase += size;
                pb++;
            } else if (type == SHT_REL || type == SHT_RELA) {
                uint32_t entsize = type == SHT_REL ? sizeof(Elf32_Rel) : sizeof(Elf32_Rela);
                elf_reltab &t = type == SHT_REL ? ef->reltab[rl++] : ef->relatab[ra++];
                uint32_t size = sh[i].sh_size;
                if (!in_file(sh[i].sh_offset, size)) {
                    error = ENOEXEC;
                    goto out;
                }
                t.nrel = size / entsize;
                t.sec = static_cast<int>(sh[i].sh_info);
                t.rel = static_cast<uint8_t *>(malloc(t.nrel * entsize + 1, M_LINKER, M_WAITOK));
                error = elf_read_file(vp, td, t.rel, t.nrel * entsize, sh[i].sh_offset, nullptr);
                if (error != 0) {
                    goto out;
                }
            }
        }
        if (mapbase != ef->address + mapsize) {
            panic("mapbase 0x%x != address %p + mapsize 0x%zu(0x%x)\n", mapbase,
                  static_cast<void *>(lf->address), static_cast<size_t>(mapsize),
                  static_cast<uint32_t>(mapsize));
        }

        // Every table applies to a placed section, and every entry's word lies inside it.
        for (int kind = ELF_RELOC_REL; kind <= ELF_RELOC_RELA; kind++) {
            elf_reltab *tabs = kind == ELF_RELOC_REL ? ef->reltab : ef->relatab;
            int ntabs = kind == ELF_RELOC_REL ? ef->nreltab : ef->nrelatab;
            uint32_t entsize = kind == ELF_RELOC_REL ? sizeof(Elf32_Rel) : sizeof(Elf32_Rela);
            for (int t = 0; t < ntabs; t++) {
                const elf_progent *base = findbase(ef, tabs[t].sec);
                if (base == nullptr) {
                    error = bad(kind == ELF_RELOC_REL ? "lost base for reltab"
                                                      : "lost base for relatab");
                    goto out;
                }
                for (uint32_t e = 0; e < tabs[t].nrel; e++) {
                    const auto *r = reinterpret_cast<const Elf32_Rel *>(tabs[t].rel + e * entsize);
                    if (static_cast<uint64_t>(r->r_offset) + 4 > base->size) {
                        error = bad("relocation outside its section");
                        goto out;
                    }
                }
            }
        }

        link_elf_obj_reloc_local(ef);
        error = linker_load_dependencies(lf);
        if (error != 0) {
            goto out;
        }
        error = link_elf_obj_relocate_file(ef);
        if (error != 0) {
            goto out;
        }
        error = elf_cpu_load_file(lf);
        if (error != 0) {
            goto out;
        }
        elf_invoke_ctors(lf);
        *result = lf;
    }

out:
    if (error != 0 && lf != nullptr) {
        linker_file_unload(lf, LINKER_UNLOAD_FORCE);
    }
    if (shbuf != nullptr) {
        free(shbuf, M_LINKER);
    }
    return error;
}

namespace {

int link_elf_obj_load_file(linker_class_t cls, const char *filename, linker_file_t *result)
{
    return elf_load_file_by_name(cls, filename, result, link_elf_obj_load_vnode);
}

kobj_method link_elf_obj_methods[] = {
    KOBJMETHOD(LINKER_LOOKUP_SYMBOL, link_elf_obj_lookup_symbol),
    KOBJMETHOD(LINKER_SYMBOL_VALUES, link_elf_obj_symbol_values),
    KOBJMETHOD(LINKER_SEARCH_SYMBOL, link_elf_obj_search_symbol),
    KOBJMETHOD(LINKER_EACH_FUNCTION_NAME, link_elf_obj_each_function_name),
    KOBJMETHOD(LINKER_EACH_FUNCTION_NAMEVAL, link_elf_obj_each_function_nameval),
    KOBJMETHOD(LINKER_LOOKUP_SET, link_elf_obj_lookup_set),
    KOBJMETHOD(LINKER_UNLOAD, link_elf_obj_unload_file),
    KOBJMETHOD(LINKER_CTF_GET, link_elf_obj_ctf_get),
    KOBJMETHOD(LINKER_LOAD_FILE, link_elf_obj_load_file),
    KOBJMETHOD_END,
};

void link_elf_obj_init(void *)
{
    linker_add_class(&link_elf_obj_class);
}

} // namespace

DEFINE_CLASS_N("elf32_obj", link_elf_obj_class, link_elf_obj_methods, sizeof(elf_obj_file),
               nullptr);

SYSINIT(link_elf_obj, SI_SUB_KLD, SI_ORDER_SECOND, link_elf_obj_init, nullptr);

} // namespace torva
