// Module declarations: a named unit of kernel code with an event handler.
//
// DECLARE_MODULE adds the module's metadata record to the module metadata set (which the kernel
// linker reads from every file) and a start-up record that runs its load event.
#pragma once

#include <cstdint>

#include "sys/sys/kernel.h"

namespace torva {

struct module;
using module_t = module *;

enum modeventtype : int {
    MOD_LOAD = 0,
    MOD_UNLOAD = 1,
    MOD_SHUTDOWN = 2,
    MOD_QUIESCE = 3,
};

using modeventhand_t = int (*)(module_t, int, void *);

// What the module's author supplies.
struct moduledata {
    const char *name;
    modeventhand_t evhand;
    void *priv;
};
using moduledata_t = moduledata;

// Metadata record types.
enum : int32_t {
    MDT_DEPEND = 1,  // data: mod_depend
    MDT_MODULE = 2,  // data: moduledata
    MDT_VERSION = 3, // data: mod_version
};

inline constexpr int32_t MDT_STRUCT_VERSION = 1;

struct mod_depend {
    int32_t md_ver_minimum;
    int32_t md_ver_preferred;
    int32_t md_ver_maximum;
};

struct mod_version {
    int32_t mv_version;
};

struct mod_metadata {
    int32_t md_version;  // MDT_STRUCT_VERSION
    int32_t md_type;     // MDT_*
    const void *md_data; // type-specific
    const char *md_cval; // the module's or the dependency's name
};

void module_register_init(const moduledata *data);

} // namespace torva

#define MODULE_METADATA(uniq, type, data, cval)                                                    \
    static constinit ::torva::mod_metadata _mod_metadata##uniq = {                                 \
        ::torva::MDT_STRUCT_VERSION, type, data, cval};                                            \
    DATA_SET(modmetadata_set, _mod_metadata##uniq)

#define DECLARE_MODULE(name, data, sub, order)                                                     \
    MODULE_METADATA(_md_##name, ::torva::MDT_MODULE, &data, #name);                                \
    SYSINIT(name##module, sub, order, ::torva::module_register_init, &data)

#define MODULE_VERSION(module, version)                                                            \
    static constinit ::torva::mod_version _##module##_version = {version};                         \
    MODULE_METADATA(_##module##_version, ::torva::MDT_VERSION, &_##module##_version, #module)

#define MODULE_DEPEND(module, mdepend, vmin, vpref, vmax)                                          \
    static constinit ::torva::mod_depend _##module##_depend_on_##mdepend = {vmin, vpref, vmax};    \
    MODULE_METADATA(_md_##module##_on_##mdepend, ::torva::MDT_DEPEND,                              \
                    &_##module##_depend_on_##mdepend, #mdepend)
