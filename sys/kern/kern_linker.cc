// Stands in for the kernel linker's start-up: the modules that the kernel file itself declares
// (its module metadata set) are registered in the linker phase, with no file record, so that
// their start-up records find them. Preloaded files, dependencies and versions are not looked at.
#include "sys/sys/kernel.h"
#include "sys/sys/linker_set.h"
#include "sys/sys/module.h"

SET_DECLARE(modmetadata_set, torva::mod_metadata);

namespace torva {

void linker_preload()
{
    mod_metadata **mdp;
    SET_FOREACH(mdp, modmetadata_set)
    {
        if ((*mdp)->md_type == MDT_MODULE) {
            module_register(static_cast<const moduledata *>((*mdp)->md_data), nullptr);
        }
    }
}

SYSINIT(preload, SI_SUB_KLD, SI_ORDER_MIDDLE, linker_preload, nullptr);

} // namespace torva
