// The early boot platform module: the boot loader's "/boot/modules/early_boot.ko", a shared
// object placed in memory, is linked by itself against the kernel's own symbols with the "elf32"
// routines, outside the kernel linker's lists, and its "platform_early_bootinit" is called.
#include "sys/kern/subr_early_boot.h"

#include "sys/kern/subr_module.h"
#include "sys/sys/errno.h"
#include "sys/sys/systm.h"

namespace torva {

constinit elf_file early_boot_elf_kernel_file = {};
constinit elf_file early_boot_module_file = {};
constinit linker_file_t early_boot_kernel_file = nullptr;
constinit uint32_t early_boot_init_function = 0;

namespace {

constexpr const char *EARLY_BOOT_FILE = "/boot/modules/early_boot.ko";
constexpr const char *EARLY_BOOT_FUNCTION = "platform_early_bootinit";
constexpr size_t MAXPATH = 1024;

constinit char kernel_name[] = "kernel";
constinit char module_name[MAXPATH] = {};
constinit linker_file_t module_deps[1] = {};

uint32_t early_boot_file_lookup_symbol(linker_file_t lf, const char *name, int deps)
{
    static const char fn[] = "early_boot_file_lookup_symbol";
    if (bootverbose) {
        printf("%s: file=%p, name=%s, deps=%d\n", fn, static_cast<void *>(lf), name, deps);
    }
    c_linker_sym_t sym;
    linker_symval_t symval;
    if (link_elf_lookup_symbol(lf, name, &sym) == 0 &&
        link_elf_symbol_values(lf, sym, &symval) == 0) {
        uint32_t value = elf_ptr_to_kva(symval.value);
        if (value != 0) {
            if (bootverbose) {
                printf("%s: symbol.value=%p\n", fn, static_cast<void *>(symval.value));
            }
            return value;
        }
    }
    if (deps) {
        for (int i = 0; i < lf->ndeps; i++) {
            uint32_t value = early_boot_file_lookup_symbol(lf->deps[i], name, 0);
            if (value != 0) {
                if (bootverbose) {
                    printf("%s: deps value=%p\n", fn, static_cast<void *>(elf_kva_to_ptr(value)));
                }
                return value;
            }
        }
    }
    if (bootverbose) {
        printf("%s: failed\n", fn);
    }
    return 0;
}

uint32_t early_boot_elf_lookup(linker_file_t lf, uint32_t symidx, int deps)
{
    return elf_lookup_symbol_index(lf, symidx, deps, early_boot_file_lookup_symbol);
}

// Step 2: the kernel's record.
int early_boot_kernel_init()
{
    elf_file_t ef = &early_boot_elf_kernel_file;
    __builtin_memset(ef, 0, sizeof(*ef));
    uint8_t *modptr = link_elf_kernel_preload_record();
    ef->lf.refs = 1;
    ef->lf.filename = kernel_name;
    ef->lf.id = 1;
    link_elf_kernel_file_setup(ef, modptr);
    int error = parse_dynamic(ef);
    if (error != 0) {
        if (bootverbose) {
            printf("parse_dynamic failed %d\n", error);
        }
    } else if ((error = link_elf_preload_parse_symbols(ef)) != 0) {
        if (bootverbose) {
            printf("link_elf_preload_parse_symbols failed %d\n", error);
        }
    } else if ((error = elf_cpu_load_file(&ef->lf)) != 0) {
        if (bootverbose) {
            printf("elf_cpu_load_file failed %d\n", error);
        }
    }
    if (error != 0) {
        printf("Kernel early boot init failed %d\n", error);
        return error;
    }
    early_boot_kernel_file = &ef->lf;
    return 0;
}

// Steps 3 to 6: the module's record, linked.
int early_boot_module_link()
{
    elf_file_t ef = &early_boot_module_file;
    __builtin_memset(ef, 0, sizeof(*ef));
    uint8_t *modptr = nullptr;
    int error = elf_preload_module_find(EARLY_BOOT_FILE, &modptr);
    if (error != 0) {
        return error;
    }
    if (bootverbose) {
        printf("Module %s found\n", EARLY_BOOT_FILE);
    }
    size_t len = __builtin_strlen(EARLY_BOOT_FILE);
    len = len < MAXPATH - 1 ? len : MAXPATH - 1;
    __builtin_memcpy(module_name, EARLY_BOOT_FILE, len);
    module_name[len] = '\0';
    ef->lf.refs = 1;
    ef->lf.filename = module_name;
    ef->lf.id = 1;
    module_deps[0] = early_boot_kernel_file;
    ef->lf.deps = module_deps;
    ef->lf.ndeps = 1;
    elf_preload_module_place(ef, modptr);
    error = ef->dynamic == nullptr ? ENOEXEC : parse_dynamic(ef);
    if (error != 0) {
        if (bootverbose) {
            printf("parse_dynamic failed %d\n", error);
        }
        return error;
    }
    uint32_t symidx = 0;
    if (link_elf_reloc_local(ef, early_boot_elf_lookup, &symidx) != 0 ||
        link_elf_relocate_tables(ef, early_boot_elf_lookup, &symidx) != 0) {
        if (bootverbose) {
            const char *name = symidx == 0 ? nullptr : elf_get_symname(&ef->lf, symidx);
            printf("%s: symbol %s undefined\n", "early_boot_relocate_file", name);
            printf("early_boot_relocate_file failed %d\n", ENOENT);
        }
        return ENOENT;
    }
    error = link_elf_preload_parse_symbols(ef);
    if (error != 0) {
        if (bootverbose) {
            printf("link_elf_preload_parse_symbols failed %d\n", error);
        }
        return error;
    }
    error = elf_cpu_load_file(&ef->lf);
    if (error != 0) {
        if (bootverbose) {
            printf("elf_cpu_load_file failed %d\n", error);
        }
        return error;
    }
    return 0;
}

} // namespace

int early_boot_platform_init_callback()
{
    if (bootverbose) {
        printf("%s: Module %s Function %s", "early_boot_platform_init_callback", EARLY_BOOT_FILE,
               EARLY_BOOT_FUNCTION);
    }
    int error = early_boot_kernel_init();
    if (error != 0) {
        return error;
    }
    error = early_boot_module_link();
    if (error != 0) {
        printf("module early boot init failed %d\n", error);
        return error;
    }

    linker_file_t lf = &early_boot_module_file.lf;
    printf("Calling function %s in module %s\n", EARLY_BOOT_FUNCTION, EARLY_BOOT_FILE);
    c_linker_sym_t sym;
    error = link_elf_lookup_symbol(lf, EARLY_BOOT_FUNCTION, &sym);
    if (error != 0) {
        if (bootverbose) {
            printf("link_elf_lookup_symbol failed %d\n", error);
        }
        printf("module callback failed %d\n", error);
        return error;
    }
    linker_symval_t symval;
    error = link_elf_symbol_values(lf, sym, &symval);
    if (error != 0) {
        printf("module callback failed %d\n", error);
        return error;
    }
    if (bootverbose) {
        printf("symbol name %s value %p size %zd\n", symval.name, static_cast<void *>(symval.value),
               static_cast<ssize_t>(symval.size));
    }
    early_boot_init_function = elf_ptr_to_kva(symval.value);
    if (bootverbose) {
        printf("calling module init function\n");
    }
    if (elf_invoke_hook != nullptr) {
        elf_invoke_hook(lf, early_boot_init_function);
    }
    if (bootverbose) {
        printf("Deleting preloaded file %s\n", EARLY_BOOT_FILE);
    }
    preload_delete_name(EARLY_BOOT_FILE);
    return 0;
}

} // namespace torva
