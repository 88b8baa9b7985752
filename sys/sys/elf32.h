// The published ELF32 format, as far as the image activator reads it: the file header and the
// program headers, in the file's (big-endian) byte order.
#pragma once

#include <cstdint>

#include "sys/sys/edge.h"

namespace torva {

struct Elf32_Ehdr {
    uint8_t e_ident[16];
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
EDGE_OFFSET(Elf32_Ehdr, e_phnum, 44);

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

inline constexpr int EI_CLASS = 4, EI_DATA = 5, EI_VERSION = 6, EI_OSABI = 7, EI_BRAND = 8;
inline constexpr uint8_t ELFCLASS32 = 1, ELFDATA2MSB = 2, EV_CURRENT = 1;
inline constexpr uint16_t ET_EXEC = 2, ET_DYN = 3;
inline constexpr uint16_t EM_MIPS = 8;
inline constexpr uint32_t PT_LOAD = 1, PT_INTERP = 3, PT_PHDR = 6;
inline constexpr uint32_t PF_X = 1, PF_W = 2, PF_R = 4;
inline constexpr uint32_t AT_NULL = 0, AT_EXECFD = 2, AT_PHDR = 3, AT_PHENT = 4, AT_PHNUM = 5,
                          AT_PAGESZ = 6, AT_BASE = 7, AT_FLAGS = 8, AT_ENTRY = 9, AT_DEBUG = 11;

} // namespace torva
