// The class "elf32" on any bytes: file and program headers, the dynamic section and the hash,
// symbol, string and relocation tables it names, section headers. A file is refused with one of
// the class's errors, or loads, answers its queries and unloads; nothing is read or written
// outside the file or the image.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "elf_fuzz_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> file(data, data + size); // exactly the input: reads past it are caught
    elffuzz::run_input(&torva::link_elf_class, file.data(), file.size());
    return 0;
}
