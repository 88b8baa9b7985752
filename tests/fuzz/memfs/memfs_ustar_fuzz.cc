// Archives for the in-memory file system's reader: every input is either refused with EFTYPE or
// builds a tree that holds together (memfs_check.h); the tree is then freed. One booted machine
// serves the whole run.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "sys/fs/memfs/memfs.h"
#include "sys/sys/errno.h"
#include "tests/sys/fs/memfs/memfs_check.h"
#include "tests/sys/vm/vm_test_util.h"

namespace {

struct machine {
    std::mutex lock;
    std::condition_variable cv;
    const uint8_t *data = nullptr;
    size_t size = 0;
    bool pending = false;
    bool stop = false;
    std::thread cpu;
};

machine the_machine;

void fail(const std::string &what)
{
    std::fprintf(stderr, "memfs fuzz: %s\n", what.c_str());
    std::abort();
}

void run_one(const uint8_t *data, size_t size)
{
    torva::memfs_mount *mm = torva::memfs_tree_new();
    int error = torva::memfs_ustar_load(mm, data, size);
    if (error == 0) {
        std::string fault = memfstest::check_tree(mm);
        if (!fault.empty()) {
            fail(fault);
        }
    } else if (error != torva::EFTYPE) {
        fail("unexpected error " + std::to_string(error));
    }
    torva::memfs_tree_free(mm);
}

void run_input(const uint8_t *data, size_t size)
{
    machine &m = the_machine;
    static std::once_flag started;
    std::call_once(started, [] {
        the_machine.cpu = std::thread([] {
            vmtest::run_booted(1, [] {
                torva::malloc_init(torva::M_MEMFS);
                machine &mm = the_machine;
                for (;;) {
                    std::unique_lock<std::mutex> hold(mm.lock);
                    mm.cv.wait(hold, [&] { return mm.pending || mm.stop; });
                    if (mm.stop) {
                        break;
                    }
                    run_one(mm.data, mm.size);
                    mm.pending = false;
                    mm.cv.notify_all();
                }
            });
        });
    });
    std::unique_lock<std::mutex> hold(m.lock);
    m.data = data;
    m.size = size;
    m.pending = true;
    m.cv.notify_all();
    m.cv.wait(hold, [&] { return !m.pending; });
    static std::once_flag at_exit;
    std::call_once(at_exit, [] {
        std::atexit([] {
            {
                std::lock_guard<std::mutex> hold(the_machine.lock);
                the_machine.stop = true;
            }
            the_machine.cv.notify_all();
            the_machine.cpu.join();
            std::_Exit(0);
        });
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    run_input(data, size);
    return 0;
}
