// The host side of host-native kernel modules and handed-over files (hw/host_module.h): opening
// a module and listing a file happen on host threads, the boot loader's or a test's.
#pragma once

#include <string>

namespace hw {

// Opens the host shared object at host_path as the module the kernel knows by kernel_path (its
// symbols resolved against the kernel image at once). A module that does not open stops the
// program with a message. Opening the same kernel path again keeps the first.
void host_module_open(const std::string &kernel_path, const std::string &host_path);

// Reads the host file at host_path now and lets the kernel open it later as kernel_path, as a
// file the loader hands over on request; a host module is opened as well when is_module.
void list_file(const std::string &kernel_path, const std::string &host_path, bool is_module);

} // namespace hw
