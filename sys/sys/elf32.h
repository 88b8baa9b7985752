// The published ELF32 format as the image activator and the kernel linker read it, for 32-bit
// big-endian MIPS files: the file, program and section headers, symbols, relocation entries and
// dynamic-section entries, with the constants they use. The records keep the file's layout. The
// file and program headers are read into aligned buffers; the fields of the others are unaligned,
// so that a record may be read wherever a table places it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/sys/edge.h"

namespace torva {

// Identification.
inline constexpr size_t EI_NIDENT = 16;
inline constexpr int EI_CLASS = 4;
inline constexpr int EI_DATA = 5;
inline constexpr int EI_VERSION = 6;
inline constexpr int EI_OSABI = 7;
inline constexpr int EI_BRAND = 8;
inline constexpr uint8_t ELFCLASS32 = 1;
inline constexpr uint8_t ELFDATA2MSB = 2;
inline constexpr uint8_t EV_CURRENT = 1;

// File types and the machine.
inline constexpr uint16_t ET_REL = 1;
inline constexpr uint16_t ET_EXEC = 2;
inline constexpr uint16_t ET_DYN = 3;
inline constexpr uint16_t ET_CORE = 4;
inline constexpr uint16_t EM_MIPS = 8;

// Program-header types.
inline constexpr uint32_t PT_LOAD = 1;
inline constexpr uint32_t PT_DYNAMIC = 2;
inline constexpr uint32_t PT_INTERP = 3;
inline constexpr uint32_t PT_PHDR = 6;
inline constexpr uint32_t PF_X = 1, PF_W = 2, PF_R = 4;

// Auxiliary-vector entries.
inline constexpr uint32_t AT_NULL = 0, AT_EXECFD = 2, AT_PHDR = 3, AT_PHENT = 4, AT_PHNUM = 5,
                          AT_PAGESZ = 6, AT_BASE = 7, AT_FLAGS = 8, AT_ENTRY = 9, AT_DEBUG = 11;

// Section-header types and special section indices.
inline constexpr uint32_t SHT_PROGBITS = 1;
inline constexpr uint32_t SHT_SYMTAB = 2;
inline constexpr uint32_t SHT_STRTAB = 3;
inline constexpr uint32_t SHT_RELA = 4;
inline constexpr uint32_t SHT_NOBITS = 8;
inline constexpr uint32_t SHT_REL = 9;
inline constexpr uint16_t SHN_UNDEF = 0;

// Symbol binding (high 4 bits of the info byte) and type (low 4 bits).
inline constexpr uint8_t STB_LOCAL = 0;
inline constexpr uint8_t STB_GLOBAL = 1;
inline constexpr uint8_t STB_WEAK = 2;
inline constexpr uint8_t STT_FUNC = 2;
inline constexpr uint8_t ELF_ST_BIND(uint8_t info) { return info >> 4; }
inline constexpr uint8_t ELF_ST_TYPE(uint8_t info) { return info & 0xf; }

// Relocation info word: symbol index in the high 24 bits, type in the low 8.
inline constexpr uint32_t ELF_R_SYM(uint32_t info) { return info >> 8; }
inline constexpr uint32_t ELF_R_TYPE(uint32_t info) { return info & 0xff; }
inline constexpr uint32_t ELF_R_INFO(uint32_t sym, uint32_t type) { return (sym << 8) | (type & 0xff); }

// Dynamic-section tags.
inline constexpr int32_t DT_NULL = 0;
inline constexpr int32_t DT_PLTRELSZ = 2;
inline constexpr int32_t DT_PLTGOT = 3;
inline constexpr int32_t DT_HASH = 4;
inline constexpr int32_t DT_STRTAB = 5;
inline constexpr int32_t DT_SYMTAB = 6;
inline constexpr int32_t DT_RELA = 7;
inline constexpr int32_t DT_RELASZ = 8;
inline constexpr int32_t DT_RELAENT = 9;
inline constexpr int32_t DT_STRSZ = 10;
inline constexpr int32_t DT_SYMENT = 11;
inline constexpr int32_t DT_REL = 17;
inline constexpr int32_t DT_RELSZ = 18;
inline constexpr int32_t DT_RELENT = 19;
inline constexpr int32_t DT_PLTREL = 20;
inline constexpr int32_t DT_DEBUG = 21;
inline constexpr int32_t DT_JMPREL = 23;

struct Elf32_Ehdr {
    uint8_t e_ident[EI_NIDENT];
    be16 e_type;
    be16 e_machine;
    be32 e_version;
    be32 e_entry;
    be32 e_phoff;
    be32 e_shoff;
    be32 e_flags;
    be16 e_ehsize;
    be16 e_phentsize;
    be16 e_phnum;
    be16 e_shentsize;
    be16 e_shnum;
    be16 e_shstrndx;
};
EDGE_RECORD(Elf32_Ehdr, 52);
EDGE_OFFSET(Elf32_Ehdr, e_entry, 24);
EDGE_OFFSET(Elf32_Ehdr, e_phoff, 28);
EDGE_OFFSET(Elf32_Ehdr, e_phnum, 44);
EDGE_OFFSET(Elf32_Ehdr, e_shstrndx, 50);

struct Elf32_Phdr {
    be32 p_type;
    be32 p_offset;
    be32 p_vaddr;
    be32 p_paddr;
    be32 p_filesz;
    be32 p_memsz;
    be32 p_flags;
    be32 p_align;
};
EDGE_RECORD(Elf32_Phdr, 32);

struct Elf32_Shdr {
    ube32 sh_name;
    ube32 sh_type;
    ube32 sh_flags;
    ube32 sh_addr;
    ube32 sh_offset;
    ube32 sh_size;
    ube32 sh_link;
    ube32 sh_info;
    ube32 sh_addralign;
    ube32 sh_entsize;
};
EDGE_RECORD(Elf32_Shdr, 40);

struct Elf32_Sym {
    ube32 st_name;
    ube32 st_value;
    ube32 st_size;
    uint8_t st_info;
    uint8_t st_other;
    ube16 st_shndx;
};
EDGE_RECORD(Elf32_Sym, 16);
EDGE_OFFSET(Elf32_Sym, st_info, 12);

struct Elf32_Rel {
    ube32 r_offset;
    ube32 r_info;
};
EDGE_RECORD(Elf32_Rel, 8);

struct Elf32_Rela {
    ube32 r_offset;
    ube32 r_info;
    ube32 r_addend; // signed
};
EDGE_RECORD(Elf32_Rela, 12);

struct Elf32_Dyn {
    ube32 d_tag; // signed
    ube32 d_val; // a value or an address
};
EDGE_RECORD(Elf32_Dyn, 8);

// A word of a loaded image, in the target's byte order.
inline uint32_t elf_get_word(const void *p)
{
    return reinterpret_cast<const ube32 *>(p)->get();
}
inline void elf_put_word(void *p, uint32_t v)
{
    reinterpret_cast<ube32 *>(p)->set(v);
}

} // namespace torva
