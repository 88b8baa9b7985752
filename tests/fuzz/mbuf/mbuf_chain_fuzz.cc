// Mbuf chain operations under libFuzzer: each input chooses the header sizes, a random chain and
// a sequence of operations (some of them at the zone limits), run by the byte-model harness of the
// unit tests on one booted machine. Any disagreement with the model aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/fuzz_machine.h"
#include "tests/sys/console_capture.h"
#include "tests/sys/kern/kern_sysctl_test.h"
#include "tests/sys/kern/mbuf/mbuf_chain_model.h"
#include "tests/sys/kern/mbuf/mbuf_test_util.h"

namespace {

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
// Boots the machine on its CPU thread and serves the inputs there.
void boot()
{
    sctest::run([] {
        ktest::console_capture quiet;
        mbtest::start(
            {"kern.ipc.nmbufs=400", "kern.ipc.nmbclusters=120", "kern.ipc.nmbjumbop=100"});
        fuzzmachine::serve([&](const uint8_t *data, size_t size) {
            run_one(data, size);
            quiet.text.clear();
        });
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzmachine::run_input(data, size, boot);
    return 0;
}
