// The machine of the ELF linker-class fuzz targets: one booted machine for the whole run, with the
// kernel linker started and an "elf32" record of the kernel's symbols as the kernel's file. Each
// input is handed to its CPU, read as a module file by a class, queried when it loads, and
// unloaded; the console's output is dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "sys/kern/link_elf.h"
#include "sys/sys/errno.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/linker.h"
#include "sys/sys/linker_if.h"
#include "sys/sys/module.h"
#include "sys/sys/vnode.h"
#include "tests/sys/vm/vm_test_util.h"

namespace elffuzz {

struct machine {
    std::mutex lock;
    std::condition_variable cv;
    const uint8_t *data = nullptr;
    size_t size = 0;
    bool pending = false;
    bool stop = false; // at the program's exit: the machine shuts down
    torva::kobj_class *cls = nullptr;
    std::thread cpu;
};

inline machine the_machine;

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

// Starts the machine once (it shuts down when the program exits, which then ends at once); runs
// each input on its CPU and waits for the end.
inline void run_input(torva::kobj_class *cls, const uint8_t *data, size_t size)
{
    machine &m = the_machine;
    static std::once_flag started;
    std::call_once(started, [] {
        the_machine.cpu = std::thread([] {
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
                machine &mm = the_machine;
                for (;;) {
                    std::unique_lock<std::mutex> hold(mm.lock);
                    mm.cv.wait(hold, [&] { return mm.pending || mm.stop; });
                    if (mm.stop) {
                        break;
                    }
                    run_one(mm.cls, mm.data, mm.size);
                    quiet.text.clear();
                    mm.pending = false;
                    mm.cv.notify_all();
                }
            });
        });
    });
    std::unique_lock<std::mutex> hold(m.lock);
    m.cls = cls;
    m.data = data;
    m.size = size;
    m.pending = true;
    m.cv.notify_all();
    m.cv.wait(hold, [&] { return !m.pending; });
    // After the first input the machine is up (its own exit-time clean-up registered): this
    // runs before that clean-up.
    static std::once_flag at_exit;
    std::call_once(at_exit, [] {
        std::atexit([] {
            {
                std::lock_guard<std::mutex> hold(the_machine.lock);
                the_machine.stop = true;
            }
            the_machine.cv.notify_all();
            the_machine.cpu.join();
            // The machine's CPU threads may still be winding down: end here, before the
            // machine model's own exit-time clean-up runs beside them. The fuzzer's findings
            // end the process earlier, with their own status.
            std::_Exit(0);
        });
    });
}

} // namespace elffuzz
