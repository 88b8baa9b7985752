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
#include "subprocess.h"

using namespace usrtest;

namespace
{

constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t STACK_TOP = 0x7fff0000;

// Loads the program into the space and sets the frame as Linux starts a program: sp at the
// argument block (argc, argv[], null, an empty environment and auxiliary vector).
void load(hwtest::user_space &space, const elf32_image &image, const std::vector<std::string> &args)
{
    for (const elf32_program_header &ph : image.programs) {
        if (ph.type != PT_LOAD) {
            continue;
        }
        for (uint32_t a = ph.vaddr & ~0xfffu; a < ph.vaddr + ph.memsz; a += 4096) {
            space.map(a);
        }
        std::vector<uint8_t> bytes = segment_bytes(image, ph);
        space.poke(ph.vaddr, bytes.data(), bytes.size());
    }
    // Strings first, then the block below them.
    uint32_t strings = STACK_TOP - 1024;
    std::vector<uint32_t> argv;
    uint32_t at = strings;
    for (const std::string &a : args) {
        space.poke(at, a.c_str(), a.size() + 1);
        argv.push_back(at);
        at += static_cast<uint32_t>(a.size()) + 1;
    }
    std::vector<uint32_t> block;
    block.push_back(static_cast<uint32_t>(argv.size()));
    block.insert(block.end(), argv.begin(), argv.end());
    block.push_back(0); // end of argv
    block.push_back(0); // end of the environment
    block.push_back(0); // AT_NULL
    block.push_back(0);
    uint32_t sp = strings - 256;
    space.poke_words(sp, block);
    space.frame[29] = sp;
    space.frame[hw::UF_EPC] = static_cast<int32_t>(image.entry);
    space.frame[hw::UF_SR] = hw::SR_KSU_USER | hw::SR_EXL;
}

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
        load(space, image, args);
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
