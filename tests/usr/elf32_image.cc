#include "elf32_image.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace usrtest
{

namespace
{

constexpr size_t file_header_size = 52;
constexpr size_t program_header_size = 32;

uint16_t be16_at(const std::vector<uint8_t> &b, size_t at)
{
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

uint32_t be32_at(const std::vector<uint8_t> &b, size_t at)
{
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 |
           uint32_t{b[at + 3]};
}

} // namespace

bool read_elf32(const std::string &path, elf32_image &image, std::string &error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot be opened";
        return false;
    }
    image.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const std::vector<uint8_t> &b = image.bytes;

    static const uint8_t magic[4] = {0x7f, 'E', 'L', 'F'};
    if (b.size() < file_header_size || std::memcmp(b.data(), magic, sizeof(magic)) != 0) {
        error = path + ": not an ELF file";
        return false;
    }
    std::memcpy(image.ident, b.data(), sizeof(image.ident));
    if (image.ident[4] != 1 || image.ident[5] != 2) {
        error = path + ": not 32-bit big-endian ELF";
        return false;
    }
    image.type = be16_at(b, 16);
    image.machine = be16_at(b, 18);
    image.version = be32_at(b, 20);
    image.entry = be32_at(b, 24);
    image.phoff = be32_at(b, 28);
    image.shoff = be32_at(b, 32);
    image.flags = be32_at(b, 36);
    image.ehsize = be16_at(b, 40);
    image.phentsize = be16_at(b, 42);
    image.phnum = be16_at(b, 44);

    image.programs.clear();
    if (image.phnum == 0)
        return true;
    if (image.phentsize != program_header_size) {
        error = path + ": program-header entry size is not 32";
        return false;
    }
    if (uint64_t{image.phoff} + uint64_t{image.phnum} * program_header_size > b.size()) {
        error = path + ": program headers lie outside the file";
        return false;
    }
    for (size_t i = 0; i < image.phnum; ++i) {
        size_t at = image.phoff + i * program_header_size;
        image.programs.push_back({be32_at(b, at), be32_at(b, at + 4), be32_at(b, at + 8),
                                  be32_at(b, at + 12), be32_at(b, at + 16), be32_at(b, at + 20),
                                  be32_at(b, at + 24), be32_at(b, at + 28)});
    }
    return true;
}

std::vector<uint8_t> segment_bytes(const elf32_image &image, const elf32_program_header &ph)
{
    if (uint64_t{ph.offset} + ph.filesz > image.bytes.size())
        return {};
    auto first = image.bytes.begin() + ph.offset;
    return {first, first + ph.filesz};
}

} // namespace usrtest
