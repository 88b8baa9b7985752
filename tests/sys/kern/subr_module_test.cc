// The preloaded-file table: searches by name and type, the walk over names, information that
// stays within its file, type-0 records that carry data, deletion and relocation. The block is
// built here in the boot loader's byte order.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sys/kern/subr_module.h"

namespace torva {
namespace {

// Writes records as the boot loader lays them out: big-endian header, data padded to 4 bytes.
struct metadata_block {
    std::vector<uint8_t> bytes;

    void word(uint32_t v)
    {
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<uint8_t>(v >> shift));
        }
    }
    metadata_block &record(uint32_t type, const void *data, uint32_t len)
    {
        word(type);
        word(len);
        const auto *p = static_cast<const uint8_t *>(data);
        bytes.insert(bytes.end(), p, p + len);
        while (bytes.size() % 4 != 0) {
            bytes.push_back(0xcc);
        }
        return *this;
    }
    metadata_block &string(uint32_t type, const std::string &s)
    {
        return record(type, s.c_str(), static_cast<uint32_t>(s.size() + 1));
    }
    metadata_block &value(uint32_t type, uint32_t v)
    {
        uint8_t be[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                         static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        return record(type, be, 4);
    }
    metadata_block &end()
    {
        word(MODINFO_END);
        word(0);
        return *this;
    }
    void install() { preload_metadata = bytes.data(); }
};

uint32_t be_word(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

std::string name_of(uint8_t *file)
{
    return file == nullptr ? "<none>" : reinterpret_cast<const char *>(file + 8);
}

// The kernel with its address, size and symbol table; a module without a size whose records
// include a type-0 record with data; a data blob.
metadata_block sample()
{
    metadata_block b;
    uint8_t filler[6] = {1, 2, 3, 4, 5, 6};
    b.string(MODINFO_NAME, "/boot/kernel/kernel")
        .string(MODINFO_TYPE, "elf kernel")
        .value(MODINFO_ADDR, 0x80100000)
        .value(MODINFO_SIZE, 0x400000)
        .value(MODINFO_METADATA | MODINFOMD_SSYM, 0x80500000)
        .value(MODINFO_METADATA | MODINFOMD_ESYM, 0x80580000)
        .string(MODINFO_NAME, "/boot/modules/early_boot.ko")
        .string(MODINFO_TYPE, "elf module")
        .record(MODINFO_END, filler, sizeof(filler)) // type 0 with data: not the end
        .value(MODINFO_ADDR, 0x80600000)
        .string(MODINFO_NAME, "/boot/pci_vendors")
        .string(MODINFO_TYPE, "pci_vendor_data")
        .value(MODINFO_SIZE, 1234)
        .end();
    return b;
}

TEST(Preload, SearchesWithoutMetadataFindNothing)
{
    preload_metadata = nullptr;
    EXPECT_EQ(preload_search_by_name("/boot/kernel/kernel"), nullptr);
    EXPECT_EQ(preload_search_by_type("elf kernel"), nullptr);
    EXPECT_EQ(preload_search_next_name(nullptr), nullptr);
    preload_delete_name("/boot/kernel/kernel");
    preload_bootstrap_relocate(0x1000);
}

TEST(Preload, SearchesByNameAndType)
{
    metadata_block b = sample();
    b.install();
    uint8_t *kernel = preload_search_by_name("/boot/kernel/kernel");
    EXPECT_EQ(kernel, b.bytes.data());
    EXPECT_EQ(name_of(preload_search_by_name("/boot/modules/early_boot.ko")),
              "/boot/modules/early_boot.ko");
    EXPECT_EQ(preload_search_by_name("/boot/kernel"), nullptr); // whole names only
    EXPECT_EQ(preload_search_by_name("elf kernel"), nullptr);   // a type is no name

    EXPECT_EQ(preload_search_by_type("elf kernel"), kernel);
    EXPECT_EQ(name_of(preload_search_by_type("elf module")), "/boot/modules/early_boot.ko");
    EXPECT_EQ(name_of(preload_search_by_type("pci_vendor_data")), "/boot/pci_vendors");
    EXPECT_EQ(preload_search_by_type("elf"), nullptr);

    std::vector<std::string> names;
    for (uint8_t *f = preload_search_next_name(nullptr); f != nullptr;
         f = preload_search_next_name(f)) {
        names.push_back(name_of(f));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"/boot/kernel/kernel", "/boot/modules/early_boot.ko",
                                               "/boot/pci_vendors"}));
}

TEST(Preload, InformationStaysWithinItsFile)
{
    metadata_block b = sample();
    b.install();
    uint8_t *kernel = preload_search_by_name("/boot/kernel/kernel");
    uint8_t *module = preload_search_by_name("/boot/modules/early_boot.ko");
    uint8_t *blob = preload_search_by_name("/boot/pci_vendors");

    ASSERT_NE(preload_search_info(kernel, MODINFO_SIZE), nullptr);
    EXPECT_EQ(be_word(preload_search_info(kernel, MODINFO_SIZE)), 0x400000u);
    // The module has no size: the search stops at the next file's name record rather than
    // finding the blob's.
    EXPECT_EQ(preload_search_info(module, MODINFO_SIZE), nullptr);
    // The type-0 record with data is passed over; the address after it is found.
    ASSERT_NE(preload_search_info(module, MODINFO_ADDR), nullptr);
    EXPECT_EQ(be_word(preload_search_info(module, MODINFO_ADDR)), 0x80600000u);
    EXPECT_EQ(be_word(preload_search_info(blob, MODINFO_SIZE)), 1234u);
    EXPECT_EQ(preload_search_info(blob, MODINFO_ADDR), nullptr); // stops at the end
    EXPECT_STREQ(reinterpret_cast<char *>(preload_search_info(blob, MODINFO_TYPE)),
                 "pci_vendor_data");
    EXPECT_EQ(preload_search_info(nullptr, MODINFO_SIZE), nullptr);
}

TEST(Preload, DeleteMarksEveryRecordOfTheFile)
{
    metadata_block b = sample();
    b.install();
    preload_delete_name("/boot/modules/early_boot.ko");
    EXPECT_EQ(preload_search_by_name("/boot/modules/early_boot.ko"), nullptr);
    EXPECT_EQ(preload_search_by_type("elf module"), nullptr);
    // The kernel's records, and the blob's, are untouched.
    uint8_t *kernel = preload_search_by_name("/boot/kernel/kernel");
    EXPECT_EQ(be_word(preload_search_info(kernel, MODINFO_SIZE)), 0x400000u);
    EXPECT_EQ(name_of(preload_search_by_type("pci_vendor_data")), "/boot/pci_vendors");
    std::vector<std::string> names;
    for (uint8_t *f = preload_search_next_name(nullptr); f != nullptr;
         f = preload_search_next_name(f)) {
        names.push_back(name_of(f));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"/boot/kernel/kernel", "/boot/pci_vendors"}));
    // Every record of the module became a deleted record, its type-0 one included.
    size_t at = 0;
    int deleted = 0;
    while (!(be_word(&b.bytes[at]) == MODINFO_END && be_word(&b.bytes[at + 4]) == 0)) {
        deleted += be_word(&b.bytes[at]) == MODINFO_EMPTY ? 1 : 0;
        at += 8 + ((be_word(&b.bytes[at + 4]) + 3) & ~3u);
    }
    EXPECT_EQ(deleted, 4);
}

TEST(Preload, RelocationMovesAddressesAndSymbolTables)
{
    metadata_block b = sample();
    b.install();
    preload_bootstrap_relocate(0x20000000);
    uint8_t *kernel = preload_search_by_name("/boot/kernel/kernel");
    EXPECT_EQ(be_word(preload_search_info(kernel, MODINFO_ADDR)), 0xa0100000u);
    EXPECT_EQ(be_word(preload_search_info(kernel, MODINFO_METADATA | MODINFOMD_SSYM)), 0xa0500000u);
    EXPECT_EQ(be_word(preload_search_info(kernel, MODINFO_METADATA | MODINFOMD_ESYM)), 0xa0580000u);
    EXPECT_EQ(be_word(preload_search_info(kernel, MODINFO_SIZE)), 0x400000u);
    uint8_t *module = preload_search_by_name("/boot/modules/early_boot.ko");
    EXPECT_EQ(be_word(preload_search_info(module, MODINFO_ADDR)), 0xa0600000u);
    // The offset wraps as a 32-bit address does.
    preload_bootstrap_relocate(0x60000000);
    EXPECT_EQ(be_word(preload_search_info(kernel, MODINFO_ADDR)), 0x00100000u);
}

} // namespace
} // namespace torva
