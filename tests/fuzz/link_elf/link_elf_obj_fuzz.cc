// The class "elf32_obj" on any bytes: headers, section headers, symbol and string tables,
// relocation tables. A file is refused with one of the class's errors, or loads, answers its
// queries and unloads; nothing is read or written outside the file or the image.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "elf_fuzz_machine.h"

namespace {

// The image the class would place for the file, as far as the section headers can be read
// (0 when they cannot). Images of many megabytes are placed correctly but slowly (every page
// zeroed and mapped), so the target leaves them out.
uint64_t image_size(const std::vector<uint8_t> &file)
{
    if (file.size() < sizeof(torva::Elf32_Ehdr)) {
        return 0;
    }
    torva::Elf32_Ehdr hdr;
    std::memcpy(&hdr, file.data(), sizeof(hdr));
    uint64_t size = 0;
    for (uint32_t i = 0; i < hdr.e_shnum; i++) {
        uint64_t at = uint64_t{hdr.e_shoff} + i * sizeof(torva::Elf32_Shdr);
        if (at + sizeof(torva::Elf32_Shdr) > file.size()) {
            break;
        }
        const auto *sh = reinterpret_cast<const torva::Elf32_Shdr *>(file.data() + at);
        if (sh->sh_type == torva::SHT_PROGBITS || sh->sh_type == torva::SHT_NOBITS) {
            uint32_t align = sh->sh_addralign;
            size = (align <= 1 ? size : (size + align - 1) / align * align) + sh->sh_size;
        }
    }
    return size;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> file(data, data + size); // exactly the input: reads past it are caught
    if (image_size(file) > (16u << 20)) {
        return -1; // not added to the corpus
    }
    elffuzz::run_input(&torva::link_elf_obj_class, file.data(), file.size());
    return 0;
}
