// Host-native kernel modules and handed-over files, as the kernel sees them.
//
// Kernel code runs natively, so a module the project builds for the host is a host shared object.
// The boot loader (or a test, on a host thread) opens it before the kernel asks for it; the kernel
// then only looks at what was opened: its bounds, its symbols and its linker sets. Nothing here
// touches a host file on a CPU thread.
//
// A module shows at a made-up 32-bit kernel address after the kernel image's own range (see
// hw/image.h), given when it is opened and never reused. Symbols carry the names the kernel's
// sources give them: a name of the kernel's namespace without its qualification and parameter
// types ("kldstat"), other names as they stand.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hw {

struct host_module;

struct host_symbol {
    const char *name;
    char *value;
    size_t size;
    bool function;
};

// The module opened under the kernel path, or null.
host_module *host_module_find(const char *path);
// The kernel image itself (its exported symbols; no linker sets of its own here).
host_module *host_module_kernel();

char *host_module_base(const host_module *m);
size_t host_module_size(const host_module *m);
uint32_t host_module_kva(const host_module *m);

// By name; null when the module defines no such symbol.
const host_symbol *host_module_lookup(const host_module *m, const char *name);
// The symbol nearest at or below address inside the module, or null.
const host_symbol *host_module_search(const host_module *m, const void *address);
// True when sym is one of the module's own symbols.
bool host_module_owns(const host_module *m, const host_symbol *sym);
// The module's symbols in address order.
size_t host_module_count(const host_module *m);
const host_symbol *host_module_symbol(const host_module *m, size_t index);
// The bounds of the module's linker set "set_<name>"; false when it has none.
bool host_module_set(const host_module *m, const char *name, void ***start, void ***stop);

// A file handed over after boot (see hw/host/host_module.h): its bytes, or false.
bool listed_file_find(const char *path, const uint8_t **data, uint32_t *size);

} // namespace hw
