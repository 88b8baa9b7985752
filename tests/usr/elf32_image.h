// A small reader of big-endian ELF32 files: the file header and the program headers, as the
// published ELF format lays them out. Enough to check what the cross toolchain produced.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace usrtest
{

struct elf32_program_header {
    uint32_t type;
    uint32_t offset;
    uint32_t vaddr;
    uint32_t paddr;
    uint32_t filesz;
    uint32_t memsz;
    uint32_t flags;
    uint32_t align;
};

struct elf32_image {
    std::vector<uint8_t> bytes; // the whole file
    uint8_t ident[16];
    uint16_t type;
    uint16_t machine;
    uint32_t version;
    uint32_t entry;
    uint32_t phoff;
    uint32_t shoff;
    uint32_t flags;
    uint16_t ehsize;
    uint16_t phentsize;
    uint16_t phnum;
    std::vector<elf32_program_header> programs;
};

// Reads the file; on failure returns false and says why in `error`. Only a file that claims
// 32-bit big-endian ELF is read further, and every header must lie inside the file.
bool read_elf32(const std::string &path, elf32_image &image, std::string &error);

// The bytes a program header describes in the file (empty when they lie outside it).
std::vector<uint8_t> segment_bytes(const elf32_image &image, const elf32_program_header &ph);

} // namespace usrtest
