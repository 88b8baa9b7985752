// Relocation of one entry of a MIPS module, and the per-file machine hooks.
//
// The image holds the target's big-endian words; addresses are 32-bit kernel addresses. An entry
// whose words would lie outside the section or image it relocates is refused before anything is
// written, and R_MIPS_26, R_MIPS_HI16 and R_MIPS_LO16 against a symbol that cannot be resolved fail
// like R_MIPS_32 instead of linking address 0.
#include "sys/mips/mips/elf_machdep.h"

#include "hw/image.h"
#include "sys/sys/elf32.h"
#include "sys/sys/systm.h"

namespace torva {

namespace {

uint32_t *word_at(uint32_t addr)
{
    return static_cast<uint32_t *>(hw::kernel_ptr(addr));
}

uint32_t sext16(uint32_t v)
{
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v & 0xffff)));
}

size_t entry_size(int type)
{
    return type == ELF_RELOC_REL ? sizeof(Elf32_Rel) : sizeof(Elf32_Rela);
}

// The low 16 bits of the addend of the R_MIPS_LO16 entry that pairs with the R_MIPS_HI16 entry
// at `hi`, sign-extended; false when the table has none.
bool find_pair_low(const uint8_t *hi, int type, uint32_t relocbase, const elf_reloc_scope &scope,
                   uint32_t *low)
{
    size_t size = entry_size(type);
    for (const uint8_t *p = hi + size; p + size <= scope.table_end; p += size) {
        const auto *rel = reinterpret_cast<const Elf32_Rel *>(p);
        uint32_t rtype = ELF_R_TYPE(rel->r_info);
        if (rtype == R_MIPS_HI16) {
            continue;
        }
        if (rtype != R_MIPS_LO16) {
            return false;
        }
        if (type == ELF_RELOC_REL) {
            if (!elf_reloc_in_target(scope, relocbase, rel->r_offset)) {
                return false;
            }
            *low = sext16(elf_get_word(word_at(relocbase + rel->r_offset)));
        } else {
            *low = sext16(reinterpret_cast<const Elf32_Rela *>(p)->r_addend);
        }
        return true;
    }
    return false;
}

int elf_reloc_internal(linker_file *lf, uint32_t relocbase, const void *data, int type,
                       elf_lookup_fn lookup, const elf_reloc_scope &scope)
{
    const auto *rel = static_cast<const Elf32_Rel *>(data);
    uint32_t r_offset = rel->r_offset;
    uint32_t rtype = ELF_R_TYPE(rel->r_info);
    uint32_t symidx = ELF_R_SYM(rel->r_info);
    if (type != ELF_RELOC_REL && type != ELF_RELOC_RELA) {
        panic("unknown reloc type %d\n", type);
    }

    switch (rtype) {
    case R_MIPS_NONE:
    case 7: case 8: case 9: case 10: case 11: case 12:
    case 21: case 22: case 30: case 31:
        return 0;
    case R_MIPS_16:
        printf("kldload: unexpected R_MIPS_16 relocation\n");
        return -1;
    case R_MIPS_REL32:
        printf("kldload: unexpected R_MIPS_REL32 relocation\n");
        return -1;
    case R_MIPS_32:
    case R_MIPS_26:
    case R_MIPS_HI16:
    case R_MIPS_LO16:
        break;
    default:
        printf("kldload: unexpected relocation type %d\n", static_cast<int>(rtype));
        return -1;
    }

    if (!elf_reloc_in_target(scope, relocbase, r_offset)) {
        return -1;
    }
    uint32_t *where = word_at(relocbase + r_offset);
    uint32_t word = elf_get_word(where);
    uint32_t addend = type == ELF_RELOC_REL ? word
                                            : static_cast<uint32_t>(
                                                  static_cast<const Elf32_Rela *>(data)->r_addend);
    uint32_t addr = lookup(lf, symidx, 1);
    if (addr == 0) {
        return -1;
    }

    switch (rtype) {
    case R_MIPS_32: {
        uint32_t value = addr + addend;
        if (word != value) {
            elf_put_word(where, value);
        }
        break;
    }
    case R_MIPS_26: {
        uint32_t field = (word & 0x3ffffff) << 2;
        if (field & 0x08000000) {
            field |= 0xf0000000;
        }
        elf_put_word(where, (word & 0xfc000000) | (((field + addr) >> 2) & 0x3ffffff));
        break;
    }
    case R_MIPS_HI16: {
        uint32_t low;
        if (!find_pair_low(static_cast<const uint8_t *>(data), type, relocbase, scope, &low)) {
            printf("Cannot find R_MIPS_LO16 after R_MIPS_HI16\n");
            return -1;
        }
        uint32_t value = ((addend & 0xffff) << 16) + addr + low;
        elf_put_word(where, (word & 0xffff0000) | (((value - sext16(value)) >> 16) & 0xffff));
        break;
    }
    case R_MIPS_LO16:
        elf_put_word(where, (word & 0xffff0000) | ((addend + addr) & 0xffff));
        break;
    }
    return 0;
}

} // namespace

bool elf_reloc_in_target(const elf_reloc_scope &scope, uint32_t relocbase, uint32_t r_offset)
{
    uint64_t at = static_cast<uint64_t>(relocbase) + r_offset;
    return at >= scope.target_start && at + 4 <= scope.target_end;
}

int elf_reloc(linker_file *lf, uint32_t relocbase, const void *data, int type, elf_lookup_fn lookup,
              const elf_reloc_scope &scope)
{
    return elf_reloc_internal(lf, relocbase, data, type, lookup, scope);
}

int elf_reloc_local(linker_file *lf, uint32_t relocbase, const void *data, int type,
                    elf_lookup_fn lookup, const elf_reloc_scope &scope)
{
    return elf_reloc_internal(lf, relocbase, data, type, lookup, scope);
}

int elf_cpu_load_file(linker_file *)
{
    return 0;
}

int elf_cpu_unload_file(linker_file *)
{
    return 0;
}

} // namespace torva
