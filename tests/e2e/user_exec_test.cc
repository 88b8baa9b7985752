// Starting programs: images the ELF activator refuses before the old address space is gone (the
// exec fails with ENOEXEC and the caller goes on), and images that fail while segments are
// loaded, after it is gone (the process ends with status 6, as killed by signal 6).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "sys/kern/subr_param.h"
#include "sys/sys/errno.h"
#include "tests/sys/user_harness.h"

namespace {

using image = std::vector<uint8_t>;

image hello_image()
{
    std::ifstream f(usertest::usr_program("hello"), std::ios::binary);
    return image(std::istreambuf_iterator<char>(f), {});
}

uint32_t get32(const image &b, size_t at)
{
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

void put16(image &b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

void put32(image &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
}

constexpr size_t E_TYPE = 16, E_MACHINE = 18, E_PHOFF = 28, E_PHNUM = 44;
constexpr size_t P_FILESZ = 16, P_MEMSZ = 20;
constexpr uint32_t PT_LOAD = 1;

// The offset of the first loadable segment's program header.
size_t first_load(const image &b)
{
    uint32_t phoff = get32(b, E_PHOFF);
    unsigned phnum = uint32_t{b[E_PHNUM]} << 8 | b[E_PHNUM + 1];
    for (unsigned i = 0; i < phnum; i++) {
        size_t ph = phoff + 32 * i;
        if (get32(b, ph) == PT_LOAD) {
            return ph;
        }
    }
    ADD_FAILURE() << "no loadable segment";
    return phoff;
}

struct refused_case {
    const char *what;
    std::function<void(image &)> change;
};

const refused_case refused_cases[] = {
    {"not an ELF file", [](image &b) { b[0] = 0; }},
    {"little-endian", [](image &b) { b[5] = 1; }},
    {"64-bit", [](image &b) { b[4] = 2; }},
    {"another machine", [](image &b) { put16(b, E_MACHINE, 3); }},
    {"a shared object", [](image &b) { put16(b, E_TYPE, 3); }},
    {"a relocatable object", [](image &b) { put16(b, E_TYPE, 1); }},
    {"program headers past the first page", [](image &b) { put32(b, E_PHOFF, 4096); }},
    {"an empty file", [](image &b) { b.clear(); }},
    {"a file cut inside its header", [](image &b) { b.resize(40); }},
};

TEST(UserExec, ImagesRefusedBeforeTheAddressSpaceIsReplaced)
{
    for (const refused_case &c : refused_cases) {
        SCOPED_TRACE(c.what);
        usertest::program p{usertest::usr_program("hello")};
        p.image = hello_image();
        c.change(p.image);
        if (p.image.empty()) {
            // An empty image field means "read the file": hand over one byte that is not ELF.
            p.image.push_back(0);
        }
        usertest::outcome r = usertest::run(p);
        EXPECT_EQ(r.exec_error, torva::ENOEXEC);
        EXPECT_EQ(r.out, "");
    }
}

struct fatal_case {
    const char *what;
    std::function<void(image &)> change;
};

const fatal_case fatal_cases[] = {
    // A segment with more file bytes than memory.
    {"file size above memory size",
     [](image &b) {
         size_t ph = first_load(b);
         put32(b, ph + P_FILESZ, get32(b, ph + P_MEMSZ) + 1);
     }},
    // The file ends inside a segment's bytes.
    {"file shorter than its segment",
     [](image &b) {
         size_t ph = first_load(b);
         b.resize(get32(b, ph + 4) + get32(b, ph + P_FILESZ) - 1);
     }},
};

TEST(UserExec, LoadFailuresEndTheProcess)
{
    for (const fatal_case &c : fatal_cases) {
        SCOPED_TRACE(c.what);
        usertest::program p{usertest::usr_program("hello")};
        p.image = hello_image();
        c.change(p.image);
        usertest::outcome r = usertest::run(p);
        EXPECT_EQ(r.exec_error, 0);
        EXPECT_FALSE(r.exited);
        EXPECT_EQ(r.signal, 6);
        EXPECT_EQ(r.out, "");
    }
}

// Several programs at once, each bound to its own CPU or left to the scheduler, round after
// round (so that the memory of ended programs is used again): each output reaches its own
// program's result.
TEST(UserExec, ProgramsRunSideBySide)
{
    std::vector<usertest::program> programs;
    for (int i = 0; i < 6; i++) {
        usertest::program p{usertest::usr_program("hello"), {std::to_string(i), "100", "7"}};
        p.cpu = i < 4 ? i : -1;
        programs.push_back(p);
    }
    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE(round);
        std::vector<usertest::outcome> results = usertest::run(programs);
        ASSERT_EQ(results.size(), programs.size());
        for (size_t i = 0; i < results.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(results[i].exited);
            EXPECT_EQ(results[i].status, static_cast<int>(i));
            EXPECT_EQ(results[i].out, "hello, world\n100 / 7 = 14 rem 2, unsigned 14 rem 2\n");
        }
    }
}

// The new image's stack, from the top down: the process-strings record at 0x3fffeff0, the
// 16-byte signal trampoline below it, a free page, the strings as one block (its length rounded up to 4), then the argument vector, the
// environment vector and room for the auxiliary vector (32 words), with the argument count in
// the word below, where the stack pointer and a0 point.
TEST(UserExec, StackLayoutOfANewImage)
{
    std::vector<std::string> argv = {"execlayout", "a", "bc"};
    uint32_t strings_len = 0;
    for (const std::string &a : argv) {
        strings_len += static_cast<uint32_t>(a.size()) + 1;
    }
    const uint32_t ps_strings = 0x3fffeff0;
    const uint32_t szsigcode = 16;
    uint32_t destp = ps_strings - szsigcode - 4096 - ((strings_len + 3) & ~3u);
    auto argc = static_cast<uint32_t>(argv.size());
    uint32_t vectp = destp - 4 * (argc + 0 + 2 + 32);
    uint32_t envp = vectp + 4 * (argc + 1);
    int32_t maxdsiz = 0;
    usertest::in_kernel([&] { maxdsiz = torva::maxdsiz; });

    auto hex = [](uint32_t v) {
        char b[16];
        std::snprintf(b, sizeof(b), "0x%08x", v);
        return std::string(b);
    };
    std::string expected = "block " + hex(vectp - 4) + "\n" + "argc 3\n" + "argv " + hex(vectp) +
                           " envp " + hex(envp) + "\n";
    uint32_t at = destp;
    for (const std::string &a : argv) {
        expected += "string " + hex(at) + " " + std::to_string(a.size()) + "\n";
        at += static_cast<uint32_t>(a.size()) + 1;
    }
    expected += "ps_strings " + hex(vectp) + " 3 " + hex(envp) + " 0\n";
    // The program headers follow the file header in the first segment (at 0x400000); the
    // interpreter base lies the data limit above the page the data segment (the loadable segment
    // without the entry point) starts in.
    std::ifstream f(usertest::usr_program("execlayout"), std::ios::binary);
    image file(std::istreambuf_iterator<char>(f), {});
    ASSERT_GE(file.size(), 52u);
    unsigned phnum = uint32_t{file[E_PHNUM]} << 8 | file[E_PHNUM + 1];
    uint32_t entry = get32(file, 24);
    uint32_t data = 0;
    for (unsigned i = 0; i < phnum; i++) {
        size_t ph = get32(file, E_PHOFF) + 32 * i;
        uint32_t vaddr = get32(file, ph + 8);
        bool text = entry >= vaddr && entry - vaddr < get32(file, ph + P_MEMSZ);
        if (get32(file, ph) == PT_LOAD && !text) {
            data = vaddr & ~4095u;
        }
    }
    ASSERT_NE(data, 0u);
    uint32_t base = (data + static_cast<uint32_t>(maxdsiz) + 4095) & ~4095u;
    expected += "auxv 3=" + hex(0x400000 + get32(file, E_PHOFF)) + " 4=0x00000020 5=" + hex(phnum) +
                " 6=0x00001000 8=0x00000000 9=start 7=" + hex(base) + " 0=0x00000000\n";

    usertest::outcome r = usertest::run({usertest::usr_program("execlayout"), {"a", "bc"}});
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.out, expected);
}

} // namespace
