// Helpers of the crash-dump tests: a temporary dump medium (a host file the machine's dump disk
// writes), a booted memory system with the dump disk installed, memory filled with a pattern
// whose words are known from their addresses, and the host tools that read an ELF core.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "hw/dump_disk.h"
#include "hw/memory.h"
#include "sys/dev/dumpdisk/dumpdisk.h"
#include "sys/mips/mips/memmap.h"
#include "sys/sys/kerneldump.h"
#include "tests/sys/vm/vm_test_util.h"

namespace dumptest {

// A host file of the given size that is the dump disk of the machines booted while it lives.
struct medium {
    std::string path;

    explicit medium(uint64_t bytes)
    {
        char name[] = "/tmp/torva-dump-XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        close(fd);
        path = name;
        EXPECT_TRUE(hw::dump_disk_attach(name, bytes));
    }
    ~medium()
    {
        hw::dump_disk_detach();
        unlink(path.c_str());
    }
    medium(const medium &) = delete;
    medium &operator=(const medium &) = delete;

    std::vector<uint8_t> bytes() const
    {
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        std::vector<uint8_t> b(static_cast<size_t>(in.tellg()));
        in.seekg(0);
        in.read(reinterpret_cast<char *>(b.data()), static_cast<std::streamsize>(b.size()));
        return b;
    }
};

// A temporary file holding the given bytes.
struct temp_file {
    std::string path;

    explicit temp_file(const uint8_t *p, size_t n)
    {
        char name[] = "/tmp/torva-core-XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, p, n), static_cast<ssize_t>(n));
        close(fd);
        path = name;
    }
    ~temp_file() { unlink(path.c_str()); }
    temp_file(const temp_file &) = delete;
    temp_file &operator=(const temp_file &) = delete;
};

// A chunk of dumpable memory [start, end).
using chunk = std::pair<uint64_t, uint64_t>;

inline void set_dump_avail(std::initializer_list<chunk> chunks)
{
    int i = 0;
    for (const chunk &c : chunks) {
        torva::dump_avail[i++] = c.first;
        torva::dump_avail[i++] = c.second;
    }
    torva::dump_avail[i] = 0;
    torva::dump_avail[i + 1] = 0;
}

// All the memory the VM manages made dumpable.
inline void dump_all_phys_avail()
{
    int n = 0;
    for (; torva::phys_avail[n + 1] != 0; n += 2) {
        torva::dump_avail[n] = torva::phys_avail[n];
        torva::dump_avail[n + 1] = torva::phys_avail[n + 1];
    }
    torva::dump_avail[n] = torva::dump_avail[n + 1] = 0;
}

// The pattern word of a physical address (the memory holds it big-endian, as the target does).
inline uint32_t pattern(uint64_t pa)
{
    return static_cast<uint32_t>(pa * 2654435761u) ^ static_cast<uint32_t>(pa >> 32) ^ 0x5a5a0000u;
}

inline uint32_t be32_at(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline uint64_t be64_at(const uint8_t *p)
{
    return (uint64_t{be32_at(p)} << 32) | be32_at(p + 4);
}

inline void fill(uint64_t pa, uint64_t bytes)
{
    auto *p = static_cast<uint8_t *>(hw::phys_to_host(pa));
    for (uint64_t off = 0; off < bytes; off += 4) {
        uint32_t w = pattern(pa + off);
        p[off] = static_cast<uint8_t>(w >> 24);
        p[off + 1] = static_cast<uint8_t>(w >> 16);
        p[off + 2] = static_cast<uint8_t>(w >> 8);
        p[off + 3] = static_cast<uint8_t>(w);
    }
}

// The first offset in [p, p + bytes) whose word is not the pattern of pa + offset, or -1.
inline int64_t pattern_mismatch(const uint8_t *p, uint64_t pa, uint64_t bytes)
{
    for (uint64_t off = 0; off < bytes; off += 4) {
        if (be32_at(p + off) != pattern(pa + off)) {
            return static_cast<int64_t>(off);
        }
    }
    return -1;
}

// Runs body on one CPU with memory booted, the dump chunks set and the dump disk installed.
inline void run_dumping(std::initializer_list<chunk> chunks, const std::function<void()> &body)
{
    vmtest::run_booted(1, [&] {
        set_dump_avail(chunks);
        ASSERT_EQ(torva::dumpdisk_attach(), 0);
        body();
        torva::set_dumper(nullptr);
    });
}

// Runs a host command and returns what it printed.
inline std::string command_output(const std::string &cmd)
{
    std::string out;
    FILE *f = popen((cmd + " 2>&1").c_str(), "r");
    if (f == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        out.append(buf, n);
    }
    pclose(f);
    return out;
}

// One load segment as readelf prints it.
struct load_segment {
    uint64_t offset, vaddr, paddr, filesz, memsz;
};

// readelf -h -l of a core: the program-header count of the ELF header and the load segments.
struct readelf_view {
    int phnum = -1;
    std::string type;
    std::vector<load_segment> loads;
    std::string text;
};

inline readelf_view readelf(const std::string &path)
{
    readelf_view v;
    v.text = command_output("readelf -h -l " + path);
    size_t at = v.text.find("Number of program headers:");
    if (at != std::string::npos) {
        v.phnum = std::atoi(v.text.c_str() + at + 26);
    }
    at = v.text.find("Type:");
    if (at != std::string::npos) {
        size_t end = v.text.find('\n', at);
        v.type = v.text.substr(at, end - at);
    }
    size_t pos = 0;
    while ((pos = v.text.find("  LOAD", pos)) != std::string::npos) {
        unsigned long long o, va, pa, fs, ms;
        if (std::sscanf(v.text.c_str() + pos, " LOAD %llx %llx %llx %llx %llx", &o, &va, &pa, &fs,
                        &ms) == 5) {
            v.loads.push_back(load_segment{o, va, pa, fs, ms});
        }
        pos += 6;
    }
    return v;
}

// Words of the core read by gdb at the given addresses (-1 where gdb printed none).
inline std::vector<int64_t> gdb_words(const std::string &core, const std::vector<uint32_t> &addrs)
{
    // A core of memory alone has no registers, so gdb's frame code reports an internal error
    // when the core is opened; gdb is told to go on (without a core file of its own), and the
    // memory reads that follow work.
    std::string cmd = "gdb-multiarch -nx -batch -ex 'maint set internal-error quit no'"
                      " -ex 'maint set internal-error corefile no'"
                      " -ex 'set architecture mips' -ex 'set endian big' -ex 'core-file " +
                      core + "'";
    for (uint32_t a : addrs) {
        char ex[64];
        std::snprintf(ex, sizeof(ex), " -ex 'x/1xw 0x%x'", a);
        cmd += ex;
    }
    std::string out = command_output(cmd);
    std::vector<int64_t> words;
    for (uint32_t a : addrs) {
        char key[32];
        std::snprintf(key, sizeof(key), "0x%x:", a);
        size_t at = out.find(key);
        unsigned long w = 0;
        if (at == std::string::npos ||
            std::sscanf(out.c_str() + at + std::string(key).size(), " %lx", &w) != 1) {
            ADD_FAILURE() << "gdb printed no word at 0x" << std::hex << a << ":\n" << out;
            words.push_back(-1);
            continue;
        }
        words.push_back(static_cast<int64_t>(w));
    }
    return words;
}

} // namespace dumptest
