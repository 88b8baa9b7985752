// The user programs as the cross toolchain built them: static, non-PIC, soft-float MIPS32r2
// big-endian executables that the kernel's loader can map, checked by our own ELF reader and
// again by the cross binutils' readelf.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elf32_image.h"
#include "subprocess.h"

using namespace usrtest;

namespace
{

struct program {
    const char *name;
    const char *path;
};

// The program for this system, and its variant linked for Linux user mode (the one run under
// qemu-mips): both must have the same shape.
const program programs[] = {
    {"hello", TORVA_USR_HELLO},
    {"linux_hello", TORVA_USR_LINUX_HELLO},
};

constexpr uint32_t pt_dynamic = 2;
constexpr uint32_t pt_interp = 3;
constexpr uint32_t pt_load = 1;
constexpr uint32_t pt_mips_abiflags = 0x70000003;
constexpr uint32_t pf_x = 1;

constexpr uint32_t ef_mips_pic = 0x2;
constexpr uint32_t ef_mips_cpic = 0x4;
constexpr uint32_t ef_mips_abi2 = 0x20;
constexpr uint32_t ef_mips_abi_mask = 0x0000f000;
constexpr uint32_t ef_mips_abi_o32 = 0x00001000;
constexpr uint32_t ef_mips_arch_mask = 0xf0000000;
constexpr uint32_t ef_mips_arch_32r2 = 0x70000000;

void check_image(const char *path)
{
    elf32_image image;
    std::string error;
    ASSERT_TRUE(read_elf32(path, image, error)) << error;

    EXPECT_EQ(image.ident[4], 1) << "ELF class (32-bit)";
    EXPECT_EQ(image.ident[5], 2) << "data encoding (big-endian)";
    EXPECT_EQ(image.ident[6], 1) << "identification version";
    EXPECT_EQ(image.type, 2) << "type (executable)";
    EXPECT_EQ(image.machine, 8) << "machine (MIPS)";
    EXPECT_EQ(image.version, 1u);
    EXPECT_EQ(image.ehsize, 52);

    EXPECT_EQ(image.flags & ef_mips_arch_mask, ef_mips_arch_32r2) << std::hex << image.flags;
    EXPECT_EQ(image.flags & (ef_mips_pic | ef_mips_cpic), 0u) << std::hex << image.flags;
    EXPECT_EQ(image.flags & ef_mips_abi_mask, ef_mips_abi_o32) << std::hex << image.flags;
    EXPECT_EQ(image.flags & ef_mips_abi2, 0u) << std::hex << image.flags;

    // The loader reads the program headers from the file's first page.
    EXPECT_LE(image.phoff + image.phnum * 32u, 4096u);

    bool entry_in_text = false;
    int loads = 0;
    int abiflags = 0;
    for (const elf32_program_header &ph : image.programs) {
        EXPECT_NE(ph.type, pt_interp) << "a program interpreter is requested";
        EXPECT_NE(ph.type, pt_dynamic) << "the program is dynamically linked";
        if (ph.type == pt_load) {
            ++loads;
            // Mappable page by page: file offset and address agree within a 4 KB page.
            EXPECT_EQ(ph.offset % 4096, ph.vaddr % 4096) << "segment at " << std::hex << ph.vaddr;
            EXPECT_LE(ph.filesz, ph.memsz);
            if ((ph.flags & pf_x) && image.entry >= ph.vaddr && image.entry < ph.vaddr + ph.memsz)
                entry_in_text = true;
        }
        if (ph.type == pt_mips_abiflags) {
            ++abiflags;
            // version (2 bytes), ISA level, ISA revision, GPR size, FPR size, COP2 size, FP ABI.
            std::vector<uint8_t> f = segment_bytes(image, ph);
            ASSERT_GE(f.size(), 8u);
            EXPECT_EQ(f[2], 32) << "ISA level";
            EXPECT_EQ(f[3], 2) << "ISA revision";
            EXPECT_EQ(f[4], 1) << "general registers of 32 bits";
            EXPECT_EQ(f[5], 0) << "no floating-point registers used";
            EXPECT_EQ(f[7], 3) << "floating-point ABI (soft-float)";
        }
    }
    EXPECT_GE(loads, 1);
    EXPECT_TRUE(entry_in_text) << "entry " << std::hex << image.entry
                               << " is not in an executable segment";
    EXPECT_EQ(abiflags, 1);
}

void check_with_readelf(const std::string &readelf, const char *path)
{
    elf32_image image;
    std::string error;
    ASSERT_TRUE(read_elf32(path, image, error)) << error;

    run_result r = run({readelf, "-h", "-l", "-d", "-s", "-W", path});
    ASSERT_TRUE(r.failure.empty()) << r.failure;
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;

    const std::string &text = r.out;
    for (const char *want : {"ELF32", "big endian", "EXEC (Executable file)", "MIPS R3000",
                             "mips32r2", "o32", "There is no dynamic section"})
        EXPECT_NE(text.find(want), std::string::npos) << "no \"" << want << "\" in\n" << text;
    const std::string headers = text.substr(0, text.find("Symbol table"));
    for (const char *unwanted : {"INTERP", "program interpreter", ", pic", ", cpic", "DYNAMIC"})
        EXPECT_EQ(headers.find(unwanted), std::string::npos) << "\"" << unwanted << "\" in\n"
                                                             << headers;

    size_t at = text.find("Entry point address:");
    ASSERT_NE(at, std::string::npos) << text;
    unsigned long entry = 0;
    ASSERT_EQ(std::sscanf(text.c_str() + at, "Entry point address: %lx", &entry), 1) << text;
    EXPECT_EQ(entry, image.entry);

    // The entry is our start-up code: the symbol table's _start.
    at = text.find(" _start\n");
    ASSERT_NE(at, std::string::npos) << "no _start symbol";
    size_t line = text.rfind(':', at);
    ASSERT_NE(line, std::string::npos);
    unsigned long start = 0;
    ASSERT_EQ(std::sscanf(text.c_str() + line + 1, "%lx", &start), 1);
    EXPECT_EQ(start, image.entry);
}

TEST(ProgramImage, IsStaticMips32r2BigEndianExecutable)
{
    for (const program &p : programs) {
        SCOPED_TRACE(p.name);
        check_image(p.path);
    }
}

// A second opinion from the cross binutils: their readelf sees the same.
TEST(ProgramImage, CrossReadelfAgrees)
{
    const std::string readelf = TORVA_MIPS_READELF;
    ASSERT_FALSE(readelf.empty()) << "mips-linux-gnu-readelf was not found when the build was "
                                     "configured: install binutils-mips-linux-gnu "
                                     "(tools/bootstrap.sh) and configure again";
    for (const program &p : programs) {
        SCOPED_TRACE(p.name);
        check_with_readelf(readelf, p.path);
    }
}

} // namespace
