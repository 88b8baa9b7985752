// The model's user-mode interpreter against qemu-mips: the same cross-built static programs (the
// Linux-stub variant) run under qemu-mips and under the interpreter, with a stand-in kernel that
// loads the image, refills the TLB from its page table and serves write and exit; both runs must
// print the same lines (each case's results and a closing register dump) and exit alike.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elf32_image.h"
#include "hw/machine_fixture.h"
#include "hw/user_space.h"
#include "interp_loader.h"
#include "subprocess.h"

using namespace usrtest;

namespace
{

struct interp_run {
    std::string out;
    bool exited = false;
    int status = -1;
    uint32_t code = 0;
};

interp_run run_interpreted(const std::string &path, const std::vector<std::string> &args)
{
    elf32_image image;
    std::string error;
    interp_run result;
    if (!read_elf32(path, image, error)) {
        ADD_FAILURE() << path << ": " << error;
        return result;
    }
    hwtest::run_on_machine(1, [&] {
        hwtest::user_space space;
        load_program(space, image, args);
        space.run();
        result.out = space.out;
        result.exited = space.exited;
        result.status = space.status;
        result.code = hwtest::exc_code(space.frame);
    });
    return result;
}

TEST(Interpreter, AgreesWithQemuOnTheIntegerCorpus)
{
    ASSERT_FALSE(std::string(TORVA_QEMU_MIPS).empty()) << "qemu-mips was not found";
    const std::string program = TORVA_USR_LINUX_DIR "/interp-corpus";
    run_result q = run({TORVA_QEMU_MIPS, program});
    ASSERT_TRUE(q.failure.empty()) << q.failure;
    ASSERT_TRUE(q.exited) << "qemu-mips: signal " << q.status;
    interp_run ours = run_interpreted(program, {"interp-corpus"});
    EXPECT_TRUE(ours.exited) << "ended by exception " << ours.code;
    EXPECT_EQ(ours.status, q.status);
    // Line by line, so that a disagreement names its case.
    std::vector<std::string> want, got;
    for (const std::string *s : {&q.out, &ours.out}) {
        std::vector<std::string> &v = s == &q.out ? want : got;
        size_t start = 0;
        for (size_t nl; (nl = s->find('\n', start)) != std::string::npos; start = nl + 1) {
            v.push_back(s->substr(start, nl - start));
        }
    }
    ASSERT_GT(want.size(), 100u);
    EXPECT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size() && i < got.size(); i++) {
        EXPECT_EQ(got[i], want[i]) << "line " << i;
    }
}

TEST(Interpreter, AgreesWithQemuOnTheLoopWithArguments)
{
    ASSERT_FALSE(std::string(TORVA_QEMU_MIPS).empty()) << "qemu-mips was not found";
    const std::string program = TORVA_USR_LINUX_DIR "/interp-loop";
    for (const char *rounds : {"0", "1", "100000"}) {
        SCOPED_TRACE(rounds);
        run_result q = run({TORVA_QEMU_MIPS, program, rounds});
        ASSERT_TRUE(q.failure.empty()) << q.failure;
        interp_run ours = run_interpreted(program, {"interp-loop", rounds});
        EXPECT_TRUE(ours.exited);
        EXPECT_EQ(ours.status, q.status);
        EXPECT_EQ(ours.out, q.out);
    }
}

} // namespace
