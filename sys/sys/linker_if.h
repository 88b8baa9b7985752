// The linker interface: what every linker class implements, in the kobj interface format. The
// descriptors and their defaults live in sys/kern/linker_if.cc.
//
//   lookup_symbol(file, name, &sym)         0 and the class's handle, or ENOENT
//   symbol_values(file, sym, &values)       {name, value, size} of a handle
//   search_symbol(file, address, &sym, &offset)   the symbol nearest at or below address
//   each_function_name(file, callback, arg)       callback(name, arg) per function symbol
//   each_function_nameval(file, callback, arg)    callback(file, index, &values, arg)
//   lookup_set(file, name, &start, &stop, &count) the bounds of the linker set "set_<name>"
//   unload(file)                            frees the class's part of the file
//   ctf_get(file, &ctf)                     the file's type information
//   load_file(class, path, &file)           (class-level) reads a file: 0, ENOENT when the
//                                           class does not know it, another error when it does
//   link_preload(class, name, &file)        (class-level) takes a file the loader preloaded
//   link_preload_finish(file)               completes a preloaded file after dependencies
// Methods without a default answer ENXIO.
#pragma once

#include "sys/sys/linker.h"

namespace torva {

KOBJ_INTERFACE_METHOD(LINKER_LOOKUP_SYMBOL, int,
                      (linker_file_t file, const char *name, c_linker_sym_t *sym), file,
                      (file, name, sym))
KOBJ_INTERFACE_METHOD(LINKER_SYMBOL_VALUES, int,
                      (linker_file_t file, c_linker_sym_t sym, linker_symval_t *values), file,
                      (file, sym, values))
KOBJ_INTERFACE_METHOD(LINKER_SEARCH_SYMBOL, int,
                      (linker_file_t file, char *value, c_linker_sym_t *sym, long *diffp), file,
                      (file, value, sym, diffp))
KOBJ_INTERFACE_METHOD(LINKER_EACH_FUNCTION_NAME, int,
                      (linker_file_t file, linker_function_name_callback_t callback, void *opaque),
                      file, (file, callback, opaque))
KOBJ_INTERFACE_METHOD(LINKER_EACH_FUNCTION_NAMEVAL, int,
                      (linker_file_t file, linker_function_nameval_callback_t callback,
                       void *opaque),
                      file, (file, callback, opaque))
KOBJ_INTERFACE_METHOD(LINKER_LOOKUP_SET, int,
                      (linker_file_t file, const char *name, void ***start, void ***stop,
                       int *count),
                      file, (file, name, start, stop, count))
KOBJ_INTERFACE_METHOD(LINKER_UNLOAD, void, (linker_file_t file), file, (file))
KOBJ_INTERFACE_METHOD(LINKER_CTF_GET, int, (linker_file_t file, linker_ctf_t *lc), file, (file, lc))
KOBJ_INTERFACE_STATIC_METHOD(LINKER_LOAD_FILE, int,
                             (linker_class_t cls, const char *filename, linker_file_t *result), cls,
                             (cls, filename, result))
KOBJ_INTERFACE_STATIC_METHOD(LINKER_LINK_PRELOAD, int,
                             (linker_class_t cls, const char *filename, linker_file_t *result), cls,
                             (cls, filename, result))
KOBJ_INTERFACE_METHOD(LINKER_LINK_PRELOAD_FINISH, int, (linker_file_t file), file, (file))

} // namespace torva
