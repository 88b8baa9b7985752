// Walks over the boot loader's table of preloaded files. Every walk starts at preload_metadata
// (or after a given record) and steps over each record's header and padded data; a record of
// type 0 with data is passed over like any other, only type 0 with length 0 ends the block.
#include "sys/kern/subr_module.h"

namespace torva {

constinit uint8_t *preload_metadata = nullptr;

namespace {

constexpr uint32_t HEADER = sizeof(preload_record);

preload_record *rec(uint8_t *p)
{
    return reinterpret_cast<preload_record *>(p);
}

uint8_t *data_of(uint8_t *p)
{
    return p + HEADER;
}

bool at_end(uint8_t *p)
{
    return rec(p)->type == MODINFO_END && rec(p)->length == 0;
}

uint8_t *next_record(uint8_t *p)
{
    uint32_t len = rec(p)->length;
    return p + HEADER + ((len + 3) & ~3u);
}

// Whether the record's data is exactly the string s with its NUL (within the record).
bool holds_string(uint8_t *p, const char *s)
{
    uint32_t len = rec(p)->length;
    size_t n = __builtin_strlen(s);
    return len >= n + 1 && __builtin_memcmp(data_of(p), s, n + 1) == 0;
}

} // namespace

uint8_t *preload_search_by_name(const char *name)
{
    if (preload_metadata == nullptr) {
        return nullptr;
    }
    for (uint8_t *p = preload_metadata; !at_end(p); p = next_record(p)) {
        if (rec(p)->type == MODINFO_NAME && holds_string(p, name)) {
            return p;
        }
    }
    return nullptr;
}

uint8_t *preload_search_by_type(const char *type)
{
    if (preload_metadata == nullptr) {
        return nullptr;
    }
    uint8_t *lname = nullptr;
    for (uint8_t *p = preload_metadata; !at_end(p); p = next_record(p)) {
        if (rec(p)->type == MODINFO_NAME) {
            lname = p;
        }
        if (rec(p)->type == MODINFO_TYPE && holds_string(p, type)) {
            return lname;
        }
    }
    return nullptr;
}

uint8_t *preload_search_next_name(uint8_t *base)
{
    if (preload_metadata == nullptr) {
        return nullptr;
    }
    uint8_t *p = base;
    if (p == nullptr) {
        p = preload_metadata;
    } else if (!at_end(p)) {
        p = next_record(p);
    }
    for (; !at_end(p); p = next_record(p)) {
        if (rec(p)->type == MODINFO_NAME) {
            return p;
        }
    }
    return nullptr;
}

uint8_t *preload_search_info(uint8_t *file, uint32_t type)
{
    if (file == nullptr) {
        return nullptr;
    }
    for (uint8_t *p = file; !at_end(p);) {
        if (rec(p)->type == type) {
            return data_of(p);
        }
        p = next_record(p);
        if (rec(p)->type == MODINFO_NAME) {
            break;
        }
    }
    return nullptr;
}

void preload_delete_name(const char *name)
{
    if (preload_metadata == nullptr) {
        return;
    }
    bool clearing = false;
    for (uint8_t *p = preload_metadata; !at_end(p); p = next_record(p)) {
        if (rec(p)->type == MODINFO_NAME) {
            clearing = holds_string(p, name);
        }
        if (clearing) {
            rec(p)->type = MODINFO_EMPTY;
        }
    }
}

void preload_bootstrap_relocate(uint32_t offset)
{
    if (preload_metadata == nullptr) {
        return;
    }
    for (uint8_t *p = preload_metadata; !at_end(p); p = next_record(p)) {
        uint32_t type = rec(p)->type;
        if (type == MODINFO_ADDR || type == (MODINFO_METADATA | MODINFOMD_SSYM) ||
            type == (MODINFO_METADATA | MODINFOMD_ESYM)) {
            auto *word = reinterpret_cast<be32 *>(data_of(p));
            *word = static_cast<uint32_t>(*word + offset);
        }
    }
}

} // namespace torva
