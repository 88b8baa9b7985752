// The kernel linker's file record. Stand-in: only the list of the file's modules, which the
// module registry keeps; the kernel linker replaces it with the whole record.
#pragma once

namespace torva {

struct module;

struct linker_file {
    module *modules_first;
    module *modules_last;
};

} // namespace torva
