// One relocation entry applied to an image: each relocation type against a table of words, the
// HI16/LO16 pairing (a low half of 0x8000 or more, two HI16 sharing one LO16, no pair), the types
// accepted without effect and those refused, unresolved symbols that leave the word alone, and
// entries that would write outside their target.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hw/image.h"
#include "sys/mips/mips/elf_machdep.h"
#include "sys/sys/elf32.h"
#include "tests/sys/console_capture.h"

namespace {

using namespace torva;

// The image the entries relocate: kernel data, so it has a 32-bit kernel address.
alignas(4) uint8_t image[64];

uint32_t image_base()
{
    return hw::image_kva(image);
}

void put(unsigned index, uint32_t v)
{
    elf_put_word(image + 4 * index, v);
}
uint32_t get(unsigned index)
{
    return elf_get_word(image + 4 * index);
}

// Symbol 1 resolves to sym1, symbol 2 to sym2; every other symbol is undefined.
constexpr uint32_t sym1 = 0x80010000;
constexpr uint32_t sym2 = 0xc0123458;
uint32_t lookup(linker_file *, uint32_t symidx, int deps)
{
    EXPECT_EQ(deps, 1);
    return symidx == 1 ? sym1 : symidx == 2 ? sym2 : 0;
}

struct entry {
    uint32_t word_index; // r_offset / 4
    uint32_t type;
    uint32_t sym;
    int32_t addend; // kind 2 only
};

// Applies every entry of the table in order (as a linker class walks it); the results in order.
std::vector<int> apply(const std::vector<entry> &table, int kind)
{
    std::vector<uint8_t> bytes;
    size_t size = kind == ELF_RELOC_REL ? sizeof(Elf32_Rel) : sizeof(Elf32_Rela);
    bytes.resize(table.size() * size);
    for (size_t i = 0; i < table.size(); i++) {
        auto *r = reinterpret_cast<Elf32_Rela *>(bytes.data() + i * size);
        r->r_offset = table[i].word_index * 4;
        r->r_info = ELF_R_INFO(table[i].sym, table[i].type);
        if (kind == ELF_RELOC_RELA) {
            r->r_addend = static_cast<uint32_t>(table[i].addend);
        }
    }
    elf_reloc_scope scope{bytes.data() + bytes.size(), image_base(),
                          image_base() + static_cast<uint32_t>(sizeof(image))};
    std::vector<int> results;
    for (size_t i = 0; i < table.size(); i++) {
        results.push_back(
            elf_reloc(nullptr, image_base(), bytes.data() + i * size, kind, lookup, scope));
    }
    return results;
}

struct word_case {
    const char *what;
    int kind;
    std::vector<uint32_t> before; // words 0.. of the image
    std::vector<entry> table;
    std::vector<int> results;
    std::vector<uint32_t> after;
    std::string message;
};

TEST(ElfReloc, WordsAsEachTypeComputesThem)
{
    const std::vector<word_case> cases = {
        {"R_MIPS_32 adds the word", ELF_RELOC_REL, {0x10}, {{0, R_MIPS_32, 1, 0}}, {0},
         {sym1 + 0x10}, ""},
        {"R_MIPS_32 adds r_addend, not the word", ELF_RELOC_RELA, {0xdead}, {{0, R_MIPS_32, 2, -8}},
         {0}, {sym2 - 8}, ""},
        {"R_MIPS_32 against a missing symbol leaves the word", ELF_RELOC_REL, {0x1234},
         {{0, R_MIPS_32, 3, 0}}, {-1}, {0x1234}, ""},
        {"R_MIPS_26 keeps the opcode and adds the target field", ELF_RELOC_REL, {0x0c000004},
         {{0, R_MIPS_26, 1, 0}}, {0}, {0x0c000000 | ((sym1 + 0x10) >> 2 & 0x3ffffff)}, ""},
        {"R_MIPS_26 sign-extends a field with bit 27", ELF_RELOC_REL, {0x0a000000},
         {{0, R_MIPS_26, 2, 0}}, {0}, {0x08000000 | ((sym2 + 0xf8000000u) >> 2 & 0x3ffffff)}, ""},
        {"HI16/LO16 with a low half below 0x8000", ELF_RELOC_REL, {0x3c010000, 0x24211234},
         {{0, R_MIPS_HI16, 2, 0}, {1, R_MIPS_LO16, 2, 0}}, {0, 0},
         {0x3c01c012, 0x2421468c}, ""},
        {"a low half of 0x8000 or more adds one to the high half", ELF_RELOC_REL,
         {0x3c010000, 0x24218000}, {{0, R_MIPS_HI16, 1, 0}, {1, R_MIPS_LO16, 1, 0}}, {0, 0},
         {0x3c018001, 0x24218000}, ""},
        {"the high addend carries into the address", ELF_RELOC_REL, {0x3c010001, 0x8c220004},
         {{0, R_MIPS_HI16, 1, 0}, {1, R_MIPS_LO16, 1, 0}}, {0, 0},
         {0x3c018002, 0x8c220004}, ""},
        {"with addend, the pair's addend comes from r_addend", ELF_RELOC_RELA,
         {0x3c01ffff, 0x2421ffff}, {{0, R_MIPS_HI16, 1, 0}, {1, R_MIPS_LO16, 1, 0x9000}}, {0, 0},
         {0x3c018001, 0x24219000}, ""},
        {"two HI16 share the LO16 that follows them", ELF_RELOC_REL,
         {0x3c010000, 0x3c020000, 0x8c23fffc},
         {{0, R_MIPS_HI16, 2, 0}, {1, R_MIPS_HI16, 2, 0}, {2, R_MIPS_LO16, 2, 0}}, {0, 0, 0},
         {0x3c01c012, 0x3c02c012, 0x8c233454}, ""},
        {"HI16 at the end of its table has no pair", ELF_RELOC_REL, {0x3c010000},
         {{0, R_MIPS_HI16, 1, 0}}, {-1}, {0x3c010000},
         "Cannot find R_MIPS_LO16 after R_MIPS_HI16\n"},
        {"HI16 followed by another type has no pair", ELF_RELOC_REL, {0x3c010000, 0},
         {{0, R_MIPS_HI16, 1, 0}, {1, R_MIPS_32, 1, 0}}, {-1, 0}, {0x3c010000, sym1},
         "Cannot find R_MIPS_LO16 after R_MIPS_HI16\n"},
        {"type 7 is accepted and changes nothing", ELF_RELOC_REL, {0x55}, {{0, 7, 1, 0}}, {0},
         {0x55}, ""},
        {"R_MIPS_NONE and the other ignored types", ELF_RELOC_REL, {0x55},
         {{0, 0, 1, 0}, {0, 12, 1, 0}, {0, 22, 1, 0}, {0, 31, 1, 0}}, {0, 0, 0, 0}, {0x55}, ""},
        {"type 13 is refused", ELF_RELOC_REL, {0x55}, {{0, 13, 1, 0}}, {-1}, {0x55},
         "kldload: unexpected relocation type 13\n"},
        {"types 32 and above are refused", ELF_RELOC_RELA, {0x55}, {{0, 40, 1, 0}}, {-1}, {0x55},
         "kldload: unexpected relocation type 40\n"},
        {"R_MIPS_16 is refused", ELF_RELOC_REL, {0x55}, {{0, R_MIPS_16, 1, 0}}, {-1}, {0x55},
         "kldload: unexpected R_MIPS_16 relocation\n"},
        {"R_MIPS_REL32 is refused", ELF_RELOC_REL, {0x55}, {{0, R_MIPS_REL32, 1, 0}}, {-1}, {0x55},
         "kldload: unexpected R_MIPS_REL32 relocation\n"},
        {"R_MIPS_26 against a missing symbol fails", ELF_RELOC_REL, {0x0c000004},
         {{0, R_MIPS_26, 3, 0}}, {-1}, {0x0c000004}, ""},
        {"HI16 and LO16 against a missing symbol fail", ELF_RELOC_REL, {0x3c010000, 0x24210010},
         {{0, R_MIPS_HI16, 0, 0}, {1, R_MIPS_LO16, 0, 0}}, {-1, -1}, {0x3c010000, 0x24210010}, ""},
        {"an entry past the end of its target writes nothing", ELF_RELOC_REL, {},
         {{16, R_MIPS_32, 1, 0}, {0x3fffffff, R_MIPS_32, 1, 0}}, {-1, -1}, {}, ""},
        {"a pair whose LO16 lies outside the target fails", ELF_RELOC_REL, {0x3c010000},
         {{0, R_MIPS_HI16, 1, 0}, {16, R_MIPS_LO16, 1, 0}}, {-1, -1}, {0x3c010000},
         "Cannot find R_MIPS_LO16 after R_MIPS_HI16\n"},
    };
    for (const word_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(image, 0xa5, sizeof(image));
        for (size_t i = 0; i < c.before.size(); i++) {
            put(static_cast<unsigned>(i), c.before[i]);
        }
        ktest::console_capture con;
        EXPECT_EQ(apply(c.table, c.kind), c.results);
        for (size_t i = 0; i < c.after.size(); i++) {
            EXPECT_EQ(get(static_cast<unsigned>(i)), c.after[i]) << "word " << i;
        }
        for (size_t i = c.after.size(); i < sizeof(image) / 4; i++) {
            EXPECT_EQ(get(static_cast<unsigned>(i)), 0xa5a5a5a5u) << "word " << i;
        }
        EXPECT_EQ(con.text, c.message);
    }
}

TEST(ElfReloc, MachineHooksDoNothing)
{
    EXPECT_EQ(elf_cpu_load_file(nullptr), 0);
    EXPECT_EQ(elf_cpu_unload_file(nullptr), 0);
}

} // namespace
