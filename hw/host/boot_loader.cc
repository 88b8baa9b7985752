// The boot loader: the hand-over in DRAM and the kernel's entry on every CPU.
#include "hw/host/boot_loader.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "hw/console.h"
#include "hw/host/host_module.h"
#include "hw/image.h"
#include "hw/memory.h"

namespace hw {

namespace {

// Record types of the preloaded-file block.
constexpr uint32_t MODINFO_END = 0x0000;
constexpr uint32_t MODINFO_NAME = 0x0001;
constexpr uint32_t MODINFO_TYPE = 0x0002;
constexpr uint32_t MODINFO_ADDR = 0x0003;
constexpr uint32_t MODINFO_SIZE = 0x0004;
constexpr uint32_t MODINFOMD_SSYM = 0x8003;
constexpr uint32_t MODINFOMD_ESYM = 0x8004;
constexpr uint32_t MODINFOMD_ENVP = 0x9001;
constexpr uint32_t MODINFOMD_HOWTO = 0x9002;
constexpr uint32_t MODINFOMD_BOOTINFO = 0x9004;

// The boot-information record.
constexpr size_t BOOTINFO_BYTES = 108;
constexpr size_t BI_MEMSIZE_VALID = 52;
constexpr size_t BI_MEMSIZE_KB = 56;
constexpr size_t BI_LOADER_END = 72;
constexpr size_t BI_PEXT = 84;

constexpr uint32_t KSEG0 = 0x80000000u;

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Writes into DRAM from a physical address on.
class dram_writer {
public:
    explicit dram_writer(uint32_t pa) : pa_(pa) {}
    uint32_t pa() const { return pa_; }
    void bytes(const void *data, size_t n)
    {
        if (n != 0) {
            std::memcpy(phys_to_host(pa_), data, n);
            pa_ += static_cast<uint32_t>(n);
        }
    }
    void align(uint32_t to)
    {
        while (pa_ % to != 0) {
            uint8_t zero = 0;
            bytes(&zero, 1);
        }
    }
    void record(uint32_t type, const void *data, size_t n)
    {
        uint8_t header[8];
        put_be32(header, type);
        put_be32(header + 4, static_cast<uint32_t>(n));
        bytes(header, 8);
        bytes(data, n);
        align(4);
    }
    void word(uint32_t type, uint32_t v)
    {
        uint8_t b[4];
        put_be32(b, v);
        record(type, b, 4);
    }
    void string(uint32_t type, const std::string &s) { record(type, s.c_str(), s.size() + 1); }

private:
    uint32_t pa_;
};

std::vector<char> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::string text = "boot loader: cannot read " + path;
        machine_panic(text.c_str());
    }
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct boot_state {
    const board_profile *profile;
    kernel_entry entry;
    std::vector<std::vector<char>> contents;
};

boot_state *booting = nullptr;

// Builds the hand-over from the kernel's end on; returns the metadata's kernel address.
uint32_t build_handover(const boot_state &bs)
{
    const board_profile &b = *bs.profile;
    dram_writer w(IMAGE_END_KVA & ~KSEG0);
    uint32_t env_pa = w.pa();
    for (const std::string &s : b.env) {
        w.bytes(s.c_str(), s.size() + 1);
    }
    w.bytes("", 1);
    std::vector<uint32_t> file_pa;
    for (const std::vector<char> &c : bs.contents) {
        w.align(PAGE_BYTES);
        file_pa.push_back(w.pa());
        w.bytes(c.data(), c.size());
    }
    w.align(8);
    uint32_t metadata_pa = w.pa();
    w.string(MODINFO_NAME, "/kernel");
    w.string(MODINFO_TYPE, "elf kernel");
    w.word(MODINFO_ADDR, IMAGE_ENTRY_KVA & ~(PAGE_BYTES - 1));
    w.word(MODINFO_SIZE, IMAGE_END_KVA - (IMAGE_ENTRY_KVA & ~(PAGE_BYTES - 1)));
    w.word(MODINFOMD_HOWTO, b.boothowto);
    uint8_t bi[BOOTINFO_BYTES] = {};
    bi[BI_MEMSIZE_VALID] = 1;
    put_be32(bi + BI_MEMSIZE_KB, static_cast<uint32_t>(b.machine.dram_bytes >> 10));
    put_be32(bi + BI_PEXT, b.i2c_id);
    put_be32(bi + BI_PEXT + 4, b.pext_flags);
    uint32_t bootinfo_pa = w.pa() + 8;
    w.record(MODINFOMD_BOOTINFO, bi, sizeof(bi));
    // The symbols of the host image, at its kernel addresses.
    w.word(MODINFOMD_SSYM, IMAGE_KVA_BASE);
    w.word(MODINFOMD_ESYM, image_kva_end());
    w.word(MODINFOMD_ENVP, KSEG0 | env_pa);
    for (size_t i = 0; i < b.files.size(); i++) {
        w.string(MODINFO_NAME, b.files[i].name.empty() ? b.files[i].path : b.files[i].name);
        w.string(MODINFO_TYPE, b.files[i].type);
        w.word(MODINFO_ADDR, KSEG0 | file_pa[i]);
        w.word(MODINFO_SIZE, static_cast<uint32_t>(bs.contents[i].size()));
    }
    w.record(MODINFO_END, nullptr, 0);
    w.align(PAGE_BYTES);
    if (w.pa() > DIRECT_SEGMENT_BYTES / 2) {
        machine_panic("boot loader: the preloaded files do not fit below 256 MB");
    }
    put_be32(static_cast<uint8_t *>(phys_to_host(bootinfo_pa + BI_LOADER_END)), w.pa());
    return KSEG0 | metadata_pa;
}

void secondary_start(void *arg)
{
    auto cpu = static_cast<int>(reinterpret_cast<uintptr_t>(arg));
    booting->entry.secondary(cpu);
}

void boot_start(void *)
{
    const board_profile &b = *booting->profile;
    uint32_t a0, a1, a2;
    if (b.legacy) {
        a0 = 0;
        a1 = b.i2c_id;
        a2 = static_cast<uint32_t>(b.machine.dram_bytes);
    } else {
        a0 = LOADER_METADATA_MAGIC;
        a1 = build_handover(*booting);
        a2 = 0;
    }
    for (unsigned cpu = 1; cpu < b.machine.ncpus; cpu++) {
        cpu_start(cpu, secondary_start, reinterpret_cast<void *>(static_cast<uintptr_t>(cpu)));
    }
    booting->entry.boot(a0, a1, a2);
}

} // namespace

board_profile default_board()
{
    board_profile b;
    b.machine.ncpus = 4;
    b.machine.dram_bytes = 512ull << 20;
    b.machine.mode = time_mode::real;
    return b;
}

void preload_root_image(board_profile &b, const std::string &path)
{
    b.files.push_back({path, ROOT_IMAGE_TYPE, ROOT_IMAGE_NAME});
    b.env.push_back(std::string("vfs.root.mountfrom=") + ROOT_IMAGE_MOUNTFROM);
}

void boot_board(const board_profile &profile, const kernel_entry &entry)
{
    boot_state bs{&profile, entry, {}};
    for (const preload_file &f : profile.files) {
        bs.contents.push_back(read_file(f.path));
        // A host-native module is opened here, on the loader's host thread; the kernel finds it
        // by its preloaded name.
        if (f.type == HOST_MODULE_TYPE || f.type == HOST_MODULE_FILE_TYPE) {
            host_module_open(f.path, f.path);
        }
    }
    booting = &bs;
    machine_run(profile.machine, boot_start, nullptr);
    booting = nullptr;
}

} // namespace hw
