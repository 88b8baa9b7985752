// The machine part of the kernel linker: one relocation entry of a 32-bit big-endian MIPS module
// applied to the module's loaded image, and the per-file machine hooks.
#pragma once

#include <cstdint>

namespace torva {

struct linker_file;

// Relocation entry kinds.
inline constexpr int ELF_RELOC_REL = 1;  // without addend: the addend is the target word
inline constexpr int ELF_RELOC_RELA = 2; // with addend

// Relocation types.
inline constexpr uint32_t R_MIPS_NONE = 0;
inline constexpr uint32_t R_MIPS_16 = 1;
inline constexpr uint32_t R_MIPS_32 = 2;
inline constexpr uint32_t R_MIPS_REL32 = 3;
inline constexpr uint32_t R_MIPS_26 = 4;
inline constexpr uint32_t R_MIPS_HI16 = 5;
inline constexpr uint32_t R_MIPS_LO16 = 6;

// The address of symbol `symidx` of the file, or 0 when it cannot be resolved.
using elf_lookup_fn = uint32_t (*)(linker_file *lf, uint32_t symidx, int deps);

// Where an entry lives and where it may write. The entry's table ends at table_end (the search for
// the R_MIPS_LO16 that pairs with an R_MIPS_HI16 stops there); every word the entry reads or
// writes lies in [target_start, target_end), the section or image the table relocates.
struct elf_reloc_scope {
    const uint8_t *table_end;
    uint32_t target_start;
    uint32_t target_end;
};

// True when a 32-bit word at relocbase + r_offset lies inside the scope's target.
bool elf_reloc_in_target(const elf_reloc_scope &scope, uint32_t relocbase, uint32_t r_offset);

// Applies one entry (an Elf32_Rel for ELF_RELOC_REL, an Elf32_Rela for ELF_RELOC_RELA) at
// relocbase + r_offset; 0 on success, -1 on failure.
int elf_reloc(linker_file *lf, uint32_t relocbase, const void *data, int type, elf_lookup_fn lookup,
              const elf_reloc_scope &scope);
// The same for local relocations: the lookup routine decides what they may resolve.
int elf_reloc_local(linker_file *lf, uint32_t relocbase, const void *data, int type,
                    elf_lookup_fn lookup, const elf_reloc_scope &scope);

// Machine hooks when a file has been linked and before it is unloaded: nothing to do here.
int elf_cpu_load_file(linker_file *lf);
int elf_cpu_unload_file(linker_file *lf);

} // namespace torva
