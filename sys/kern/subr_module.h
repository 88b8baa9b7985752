// The boot loader's table of preloaded files (the kernel, modules, memory-disk images, data
// blobs): one block of typed records, each file's records starting with its name record.
//
// A record is a big-endian header {type, length} followed by length bytes of data padded to a
// multiple of 4; a record of type 0 and length 0 ends the block.
#pragma once

#include <cstdint>

#include "sys/sys/edge.h"

namespace torva {

struct preload_record {
    be32 type;
    be32 length; // of the data, without the padding
};
EDGE_RECORD(preload_record, 8);
EDGE_OFFSET(preload_record, length, 4);

// Record types.
inline constexpr uint32_t MODINFO_END = 0x0000;      // with length 0: the end of the block
inline constexpr uint32_t MODINFO_NAME = 0x0001;     // the file's name, NUL-terminated
inline constexpr uint32_t MODINFO_TYPE = 0x0002;     // its type ("elf module", ...), NUL-terminated
inline constexpr uint32_t MODINFO_ADDR = 0x0003;     // load address (32 bits)
inline constexpr uint32_t MODINFO_SIZE = 0x0004;     // size in bytes (32 bits)
inline constexpr uint32_t MODINFO_EMPTY = 0x0005;    // a deleted record
inline constexpr uint32_t MODINFO_METADATA = 0x8000; // plus a subtype: machine or format data
inline constexpr uint32_t MODINFOMD_ELFHDR = 0x0002;
inline constexpr uint32_t MODINFOMD_SSYM = 0x0003; // start of the symbol table (32 bits)
inline constexpr uint32_t MODINFOMD_ESYM = 0x0004; // end of the symbol table (32 bits)
inline constexpr uint32_t MODINFOMD_DYNAMIC = 0x0005;

// The first record of the block, set by the machine start-up (null: no preloaded files).
extern uint8_t *preload_metadata;

// A file is known by its name record: these return the start of one, or null.
// The first file called name, the first whose type record holds type.
uint8_t *preload_search_by_name(const char *name);
uint8_t *preload_search_by_type(const char *type);
// The name record after the record base, or the first one with base null.
uint8_t *preload_search_next_name(uint8_t *base);
// The data of file's first record of type, looking no further than the file's own records.
uint8_t *preload_search_info(uint8_t *file, uint32_t type);
// Marks every record of each file called name as deleted.
void preload_delete_name(const char *name);
// Adds offset to the address word of every load-address and symbol-table record.
void preload_bootstrap_relocate(uint32_t offset);

} // namespace torva
