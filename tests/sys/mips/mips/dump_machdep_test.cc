// Full crash dumps: the ELF core a panic writes, checked by the host's readelf and gdb against
// the machine's memory; the partial-dump limit; live dumps sizing their file; an undersized
// medium; the kernel dump header.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>

#include "sys/mips/mips/dump_machdep.h"
#include "sys/sys/errno.h"
#include "sys/sys/kerneldump.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "tests/sys/kern/kern_sysctl_test.h"
#include "tests/sys/mips/mips/dump_test_util.h"

namespace {

using namespace torva;
using namespace dumptest;

constexpr uint64_t MB = 1ull << 20;

// Three chunks outside the memory the tests' VM uses, of different sizes.
const std::initializer_list<chunk> small_chunks = {
    {0x01000000, 0x01100000},
    {0x06000000, 0x06080000},
    {0x10000000, 0x10010000},
};

TEST(DumpTest, PanicWritesAnElfCoreThatHostToolsRead)
{
    uint64_t data = 0;
    for (const chunk &c : small_chunks) {
        data += c.second - c.first;
    }
    const uint64_t core_bytes = 512 + data; // the ELF and program headers fill one sector
    medium disk(4 * MB);
    EXPECT_DEATH(run_dumping(small_chunks,
                             [&] {
                                 for (const chunk &c : small_chunks) {
                                     fill(c.first, c.second - c.first);
                                 }
                                 panic("dump test %d", 1);
                             }),
                 "dump test 1");

    // The core ends the medium; everything before it is untouched.
    std::vector<uint8_t> file = disk.bytes();
    ASSERT_EQ(file.size(), 4 * MB);
    const uint8_t *core = file.data() + file.size() - core_bytes;
    for (size_t i = 0; i < file.size() - core_bytes; i++) {
        ASSERT_EQ(file[i], 0) << "written before the core at " << i;
    }
    temp_file core_file(core, core_bytes);

    readelf_view v = readelf(core_file.path);
    EXPECT_NE(v.type.find("CORE"), std::string::npos) << v.text;
    EXPECT_NE(v.text.find("MIPS"), std::string::npos) << v.text;
    EXPECT_NE(v.text.find("big endian"), std::string::npos) << v.text;
    EXPECT_EQ(v.phnum, static_cast<int>(small_chunks.size())) << v.text;
    ASSERT_EQ(v.loads.size(), small_chunks.size()) << v.text;
    uint64_t offset = 512;
    size_t i = 0;
    for (const chunk &c : small_chunks) {
        SCOPED_TRACE(i);
        const load_segment &s = v.loads[i++];
        EXPECT_EQ(s.vaddr, c.first);
        EXPECT_EQ(s.paddr, c.first);
        EXPECT_EQ(s.filesz, c.second - c.first);
        EXPECT_EQ(s.memsz, c.second - c.first);
        EXPECT_EQ(s.offset, offset);
        ASSERT_LE(s.offset + s.filesz, core_bytes);
        EXPECT_EQ(pattern_mismatch(core + s.offset, c.first, s.filesz), -1);
        offset += s.filesz;
    }

    // gdb reads the memory at physical addresses: first, inner and last words of each chunk.
    std::vector<uint32_t> addrs;
    for (const chunk &c : small_chunks) {
        addrs.push_back(static_cast<uint32_t>(c.first));
        addrs.push_back(static_cast<uint32_t>(c.first + 0x1234 * 4 % (c.second - c.first)));
        addrs.push_back(static_cast<uint32_t>(c.second - 4));
    }
    std::vector<int64_t> words = gdb_words(core_file.path, addrs);
    for (size_t k = 0; k < addrs.size(); k++) {
        EXPECT_EQ(words[k], pattern(addrs[k])) << "at 0x" << std::hex << addrs[k];
    }
}

// A live dump with the partial limit at 64 MB on a board of two 256 MB chunks: one program header
// of 64 MB, 16384 data pages, and a file sized by the dump to the dump plus the medium's room.
TEST(DumpTest, LivePartialDumpOfSixtyFourMegabytes)
{
    const std::initializer_list<chunk> board = {{0x08000000, 0x18000000},
                                                {0x410000000ull, 0x420000000ull}};
    medium disk(MB);
    ktest::console_capture out;
    run_dumping(board, [&] {
        const uint64_t last = 0x08000000 + 64 * MB - 4096;
        fill(0x08000000, 4096);
        fill(last, 2 * 4096); // the last page dumped and the first one left out
        ASSERT_EQ(partial_dump_size_func(64), 0);
        dumpsys(get_dumper(), 1);
        EXPECT_EQ(live_dump_in_progress, 0);
        ASSERT_EQ(partial_dump_size_func(0), 0);
    });
    EXPECT_NE(out.text.find("chunk 0: 64MB (16384 pages)"), std::string::npos) << out.text;
    EXPECT_NE(out.text.find("chunk 1: not dumped."), std::string::npos) << out.text;
    EXPECT_NE(out.text.find("Dump complete"), std::string::npos) << out.text;

    std::vector<uint8_t> file = disk.bytes();
    const uint64_t core_bytes = 512 + 64 * MB;
    ASSERT_EQ(file.size(), core_bytes + 0x10000); // the live dump sized its file
    temp_file core_file(file.data(), core_bytes);
    readelf_view v = readelf(core_file.path);
    EXPECT_EQ(v.phnum, 1) << v.text;
    ASSERT_EQ(v.loads.size(), 1u) << v.text;
    EXPECT_EQ(v.loads[0].vaddr, 0x08000000u);
    EXPECT_EQ(v.loads[0].filesz, 64 * MB);
    EXPECT_EQ(v.loads[0].filesz / 4096, 16384u);
    const uint8_t *pages = file.data() + v.loads[0].offset;
    EXPECT_EQ(pattern_mismatch(pages, 0x08000000, 4096), -1);
    EXPECT_EQ(pattern_mismatch(pages + 64 * MB - 4096, 0x08000000 + 64 * MB - 4096, 4096), -1);
    for (size_t i = core_bytes; i < file.size(); i++) {
        ASSERT_EQ(file[i], 0) << "the page after the limit was written at " << i;
    }
}

// A medium one block short of what a dump needs is refused before anything is written, for full
// dumps (0) and minidumps (1) alike.
class MediumTooSmall : public ::testing::TestWithParam<int> {};

TEST_P(MediumTooSmall, RefusedBeforeWriting)
{
    const int minidump = GetParam();
    medium disk(MB);
    std::vector<uint8_t> before;
    ktest::console_capture out;
    run_dumping(small_chunks, [&] {
        set_minidump(minidump);
        // A live dump sizes the medium to exactly what the dump needs.
        dumpsys(get_dumper(), 1);
        ASSERT_NE(out.text.find("Dump complete"), std::string::npos) << out.text;
        uint64_t needed = get_dumper()->mediasize;
        before = disk.bytes();
        ASSERT_EQ(before.size(), needed);
        out.text.clear();

        get_dumper()->mediasize = needed - 512;
        dumpsys(get_dumper(), 0);
        set_minidump(0);
    });
    EXPECT_NE(out.text.find("\nDump failed. Partition too small.\n"), std::string::npos)
        << out.text;
    EXPECT_EQ(out.text.find("Dump complete"), std::string::npos) << out.text;
    EXPECT_TRUE(disk.bytes() == before) << "the refused dump wrote";
}

INSTANTIATE_TEST_SUITE_P(DumpTest, MediumTooSmall, ::testing::Values(0, 1));

// The limit holds for every dump, not only the first after it was set.
TEST(DumpTest, EveryDumpStartsFromTheWholeLimit)
{
    medium disk(MB);
    std::vector<uint8_t> cores[2];
    run_dumping(small_chunks, [&] {
        fill(0x01000000, MB);
        ASSERT_EQ(partial_dump_size_func(1), 0);
        for (auto &core : cores) {
            dumpsys(get_dumper(), 1);
            core = disk.bytes();
        }
        ASSERT_EQ(partial_dump_size_func(0), 0);
    });
    for (auto &core : cores) {
        ASSERT_EQ(core.size(), 512 + MB + 0x10000);
        temp_file f(core.data(), 512 + MB);
        readelf_view v = readelf(f.path);
        ASSERT_EQ(v.loads.size(), 1u) << v.text;
        EXPECT_EQ(v.loads[0].vaddr, 0x01000000u);
        EXPECT_EQ(v.loads[0].filesz, MB);
        EXPECT_EQ(pattern_mismatch(core.data() + 512, 0x01000000, MB), -1);
    }
}

// The node reads and writes megabytes; a size above memory is refused and the old value kept.
TEST(DumpTest, PartialDumpSizeNode)
{
    sctest::run([] {
        set_dump_avail(small_chunks); // 1.5625 MB: a limit of 1 MB fits, 2 MB does not
        auto get = [] {
            int32_t v = -1;
            size_t len = sizeof(v);
            EXPECT_EQ(kernel_sysctlbyname(curthread, "kern.partial_dump_size_mb", &v, &len,
                                          nullptr, 0, nullptr, 0),
                      0);
            return v;
        };
        auto set = [](int32_t v) {
            return kernel_sysctlbyname(curthread, "kern.partial_dump_size_mb", nullptr, nullptr,
                                       &v, sizeof(v), nullptr, 0);
        };
        EXPECT_EQ(get(), 0);
        EXPECT_EQ(set(1), 0);
        EXPECT_EQ(get(), 1);
        EXPECT_EQ(partial_dump_size, MB);
        for (int32_t bad : {2, 4096, -1}) {
            SCOPED_TRACE(bad);
            EXPECT_EQ(set(bad), EINVAL);
            EXPECT_EQ(get(), 1);
        }
        EXPECT_EQ(set(0), 0);
        EXPECT_EQ(partial_dump_size, 0u);
    });
}

// The header's texts, its choice of panic text and its parity.
TEST(DumpTest, KernelDumpHeader)
{
    struct {
        const char *magic;
        int live;
        const char *panic;
        const char *want_magic;
        const char *want_panic;
    } cases[] = {
        {"Nimbrel Kernel Dump", 0, nullptr, "Nimbrel Kernel Dump", "Torva Normal Shutdown"},
        {"Nimbrel Kernel Dump", 1, nullptr, "Nimbrel Kernel Dump", "Torva Live Dump"},
        {"a magic text that is far too long", 1, "the panic", "a magic text that i", "the panic"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want_panic);
        kerneldumpheader kdh;
        std::memset(&kdh, 0xee, sizeof(kdh));
        const char *saved = panicstr;
        panicstr = c.panic;
        mkdumpheader(&kdh, 1, 0x123456789ull, 512, c.magic, c.live);
        panicstr = saved;
        const auto *b = reinterpret_cast<const uint8_t *>(&kdh);
        EXPECT_STREQ(kdh.magic, c.want_magic);
        EXPECT_STREQ(kdh.architecture, "mips");
        EXPECT_STREQ(kdh.panicstring, c.want_panic);
        EXPECT_EQ(be32_at(b + 32), 1u);
        EXPECT_EQ(be32_at(b + 36), 1u);
        EXPECT_EQ(be64_at(b + 40), 0x123456789ull);
        EXPECT_EQ(be32_at(b + 56), 512u);
        uint32_t x = 0;
        for (size_t i = 0; i < 512; i += 4) {
            x ^= be32_at(b + i);
        }
        EXPECT_EQ(x, 0u);
        // Bytes after each text are zero.
        EXPECT_EQ(b[20 + 4], 0);
        EXPECT_EQ(b[316 + std::strlen(c.want_panic) + 1], 0);
    }
}

TEST(DumpTest, OneDumpDeviceAtATime)
{
    dumperinfo a{};
    a.dumper = [](void *, void *, uint64_t, uint64_t, uint64_t) { return 0; };
    a.mediasize = 1;
    EXPECT_EQ(set_dumper(&a), 0);
    dumperinfo b = a;
    b.mediasize = 2;
    EXPECT_EQ(set_dumper(&b), EBUSY);
    EXPECT_EQ(get_dumper()->mediasize, 1u);
    EXPECT_EQ(set_dumper(nullptr), 0);
    EXPECT_EQ(pre_dump_checks(), 0);
    EXPECT_EQ(set_dumper(&b), 0);
    EXPECT_EQ(get_dumper()->mediasize, 2u);
    EXPECT_EQ(set_dumper(nullptr), 0);
}

// No CPU leaves a round of the barrier before every CPU has reached it, round after round (the
// sense flips each time, so a barrier record is reused without a reset).
TEST(DumpTest, BarrierHoldsEveryRound)
{
    constexpr uint32_t ncpus = 4;
    constexpr int rounds = 50;
    static barrier_t b;
    static std::atomic<int> arrived[rounds];
    static std::atomic<int> early{0};
    static std::atomic<int> finished{0};
    barrier_init(&b);
    auto body = [] {
        for (int r = 0; r < rounds; r++) {
            arrived[r].fetch_add(1);
            barrier(&b, ncpus);
            if (arrived[r].load() != static_cast<int>(ncpus)) {
                early.fetch_add(1);
            }
        }
        finished.fetch_add(1);
    };
    vmtest::run(ncpus, [&] {
        std::function<void()> others = body;
        for (unsigned cpu = 1; cpu < ncpus; cpu++) {
            ASSERT_TRUE(vmtest::start_on(cpu, &others));
        }
        body();
        vmtest::wait_for(finished, static_cast<int>(ncpus));
    });
    EXPECT_EQ(early.load(), 0);
    EXPECT_EQ(b.count, 0u);
}

} // namespace
