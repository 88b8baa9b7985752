// The machine of the ELF linker-class fuzz targets: one booted machine for the whole run, with the
// kernel linker started and an "elf32" record of the kernel's symbols as the kernel's file. Each
// input is handed to its CPU, read as a module file by a class, queried when it loads, and
// unloaded; the console's output is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tests/fuzz/fuzz_machine.h"

#include "sys/kern/link_elf.h"
#include "sys/sys/errno.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/linker.h"
#include "sys/sys/linker_if.h"
#include "sys/sys/module.h"
#include "sys/sys/vnode.h"
#include "tests/sys/vm/vm_test_util.h"

namespace elffuzz {

// The class the current input is read by (inputs run one at a time).
inline torva::kobj_class *current_class = nullptr;

inline void fail(const char *what)
{
    std::fprintf(stderr, "elf fuzz: %s\n", what);
    std::abort();
}

inline int count_function(const char *, void *arg)
{
    ++*static_cast<int *>(arg);
    return 0;
}

// One file through the class and, when it loads, through the queries.
inline void run_one(torva::kobj_class *cls, const uint8_t *data, size_t size)
{
    using namespace torva;
    preload_node node{data, static_cast<uint32_t>(size)};
    vnode vn{};
    preload_vnode_init(&vn, &node);
    linker_file_t lf = nullptr;
    int error = cls == &link_elf_obj_class
                    ? link_elf_obj_load_vnode(cls, "fuzz.ko", &vn, nullptr, &lf)
                    : link_elf_load_vnode(cls, "fuzz.ko", &vn, nullptr, &lf);
    if (error != 0) {
        if (error != ENOEXEC && error != ENOSYS && error != ENOENT && error != EINVAL &&
            error != ENOMEM) {
            fail("unexpected error");
        }
        return;
    }
    c_linker_sym_t sym;
    linker_symval_t val;
    for (const char *name : {"module_func", "module_entry", "helper", "x", ""}) {
        if (LINKER_LOOKUP_SYMBOL(lf, name, &sym) == 0 && LINKER_SYMBOL_VALUES(lf, sym, &val) != 0) {
            fail("a found symbol has no values");
        }
    }
    void **start, **stop;
    int count;
    LINKER_LOOKUP_SET(lf, "test_set", &start, &stop, &count);
    int functions = 0;
    LINKER_EACH_FUNCTION_NAME(lf, count_function, &functions);
    long diff;
    if (LINKER_SEARCH_SYMBOL(lf, lf->address != nullptr ? lf->address : elf_kva_to_ptr(lf->kaddress),
                             &sym, &diff) != 0) {
        fail("search_symbol failed");
    }
    linker_file_unload(lf, LINKER_UNLOAD_FORCE);
}

// Boots the machine on its CPU thread (the kernel linker started, the kernel's own file set up)
// and serves the inputs there; the console's output is dropped.
inline void boot()
{
    vmtest::run_booted(1, [] {
        ktest::console_capture quiet;
        torva::eventhandler_init();
        torva::module_init();
        torva::linker_init();
        torva::linker_kernel_file = torva::linker_make_file("kernel", &torva::link_elf_class);
        auto *ef = reinterpret_cast<torva::elf_file_t>(torva::linker_kernel_file);
        torva::link_elf_kernel_file_setup(ef, nullptr);
        if (torva::parse_dynamic(ef) != 0) {
            fail("the kernel's dynamic section");
        }
        fuzzmachine::serve([&](const uint8_t *data, size_t size) {
            run_one(current_class, data, size);
            quiet.text.clear();
        });
    });
}

// Runs one input through cls on the machine (started on first use; it shuts down when the program
// exits, which then ends at once) and waits for the end.
inline void run_input(torva::kobj_class *cls, const uint8_t *data, size_t size)
{
    current_class = cls;
    fuzzmachine::run_input(data, size, boot);
}

} // namespace elffuzz
