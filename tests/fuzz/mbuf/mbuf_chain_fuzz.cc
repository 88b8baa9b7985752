// Mbuf chain operations under libFuzzer: each input chooses the header sizes, a random chain and
// a sequence of operations (some of them at the zone limits), run by the byte-model harness of the
// unit tests on one booted machine. Any disagreement with the model aborts.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "tests/sys/console_capture.h"
#include "tests/sys/kern/kern_sysctl_test.h"
#include "tests/sys/kern/mbuf/mbuf_chain_model.h"
#include "tests/sys/kern/mbuf/mbuf_test_util.h"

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

// Operations of one input at most (a longer input only chooses more of each).
constexpr int OPS_PER_INPUT = 24;

void run_one(const uint8_t *data, size_t size)
{
    mbmodel::source src(data, size);
    torva::max_linkhdr = src.below(40);
    torva::max_protohdr = src.below(100);
    mbmodel::harness h(src);
    h.run(OPS_PER_INPUT);
    if (h.failed()) {
        std::fprintf(stderr, "mbuf chain fuzz: %s\n", h.failure.c_str());
        std::abort();
    }
    if (mbtest::mbufs_in_use() != 0 || mbtest::clusters_in_use() != 0) {
        std::fprintf(stderr, "mbuf chain fuzz: mbufs or clusters left in use\n");
        std::abort();
    }
}

// Starts the machine on first use; runs each input on its CPU and waits for the end.
void run_input(const uint8_t *data, size_t size)
{
    machine &m = the_machine;
    static std::once_flag started;
    std::call_once(started, [] {
        the_machine.cpu = std::thread([] {
            sctest::run([] {
                ktest::console_capture quiet;
                mbtest::start(
                    {"kern.ipc.nmbufs=400", "kern.ipc.nmbclusters=120", "kern.ipc.nmbjumbop=100"});
                machine &mm = the_machine;
                for (;;) {
                    std::unique_lock<std::mutex> hold(mm.lock);
                    mm.cv.wait(hold, [&] { return mm.pending || mm.stop; });
                    if (mm.stop) {
                        break;
                    }
                    run_one(mm.data, mm.size);
                    quiet.text.clear();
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
            // End here, before the machine model's own exit-time clean-up runs beside CPU
            // threads that may still be winding down.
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
