// Module declarations: a named unit of kernel code with an event handler.
//
// DECLARE_MODULE adds the module's metadata record to the module metadata set (which the kernel
// linker reads from every file) and a start-up record that runs its load event.
#pragma once

#include <cstdint>

#include "sys/sys/edge.h"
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

struct linker_file;
struct thread;

// Module-specific data: for system-call modules, the system-call number.
union modspecific_t {
    int32_t intval;
    uint32_t uintval;
};

// A registered module. Lives while its reference count is positive.
struct module {
    module *link_next; // all modules, in registration order
    module *link_prev;
    module *flink_next; // the modules of its file
    module *flink_prev;
    linker_file *file; // null for none
    int refs;
    int id;
    char *name; // stored behind the record
    modeventhand_t handler;
    void *arg;
    modspecific_t data;
};

// Start-up, linker phase: the lock, the list and the shutdown handler.
void module_init();
int module_register(const moduledata *data, linker_file *file);
// Start-up routine of each module: its load event.
void module_register_init(const moduledata *data);
// Quiesce and unload events; flags 1 forces the unload past a refusing quiesce.
int module_unload(module_t mod, int flags);
// Caller holds modules_sx exclusive.
void module_release(module_t mod);
void module_reference(module_t mod);
// Caller holds modules_sx.
module_t module_lookupbyname(const char *name);
module_t module_lookupbyid(int modid);
int module_getid(module_t mod);
module_t module_getfnext(module_t mod);
void module_setspecific(module_t mod, const modspecific_t *datap);
int modevent_nop(module_t mod, int what, void *arg);
// The shutdown broadcast, on "shutdown_final": nothing when howto holds RB_NOSYNC.
void module_shutdown(void *arg, int howto);

inline constexpr int MODULE_FORCE = 1;
inline constexpr int RB_NOSYNC = 0x4;
inline constexpr int MAXMODNAME = 32;

struct sx;
extern sx modules_sx;
extern module *modules_first;
extern int nextid;

// The status record of modstat, in the target's byte order: 44 bytes without the data word.
struct module_stat {
    be32 version; // 44 or 48: the size the caller gives
    char name[MAXMODNAME];
    be32 refs;
    be32 id;
    be32 data; // only in the 48-byte form
};
EDGE_RECORD(module_stat, 48);
EDGE_OFFSET(module_stat, refs, 36);
EDGE_OFFSET(module_stat, id, 40);
EDGE_OFFSET(module_stat, data, 44);

// The module system calls; user addresses as the caller passes them.
struct modnext_args {
    int32_t modid;
};
struct modfnext_args {
    int32_t modid;
};
struct modstat_args {
    int32_t modid;
    module_stat *stat;
};
struct modfind_args {
    const char *name;
};
int modnext(thread *td, const modnext_args *uap, int32_t *retval);
int modfnext(thread *td, const modfnext_args *uap, int32_t *retval);
int modstat(thread *td, const modstat_args *uap, int32_t *retval);
int modfind(thread *td, const modfind_args *uap, int32_t *retval);

} // namespace torva

#define MODULE_METADATA(uniq, type, data, cval)                                                    \
    static constinit ::torva::mod_metadata _mod_metadata##uniq = {::torva::MDT_STRUCT_VERSION,     \
                                                                  type, data, cval};               \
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
