// The IDL codec engine: one walker for every record of the IDL messages, in both wire forms.
//
// Each record is described by a table (generated from idl/records/*.idl by tools/idlgen); the
// generated functions tlv_encode_X_0 ... idr_release_X_0 call the walkers below with the table of
// X. The rules the walkers follow are written down in idl/README.md.
//
// The codecs keep no state and allocate nothing of their own: decoders obtain memory for the
// variable parts of a record only through the caller's allocate callback, and the release
// functions give it back through the matching free callback.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torva::idl
{

// Allocate callback: at least size bytes, or null.
using idl_alloc_fn = void *(*)(uint32_t size, void *arg);
// Free callback: gives back one block obtained from the allocate callback.
using idl_free_fn = int (*)(void *p, void *arg);

// Decoder results below 0.
inline constexpr int32_t idl_malformed = -1;  // malformed input, or packed input too short
inline constexpr int32_t idl_no_memory = -2;  // no allocate callback, or it returned null
inline constexpr int32_t idl_bad_marker = -3; // envelope marker of the other form, or none
inline constexpr int32_t idl_not_built = -5;  // a union arm whose record this system lacks

// Union header: marker, length of the arm's encoding, discriminator.
inline constexpr uint32_t idl_union_header = 12;
inline constexpr uint32_t idl_no_disc = 0xFFFFFFFFu;

enum class idl_kind : uint8_t {
    integer,      // u8, u16, u32, u64
    flex,         // integer read back from 1, 2, 4 or 8 bytes
    bits,         // bit field in a shared 32-bit storage word, carried as a u8, u16 or u32
    opt_u8,       // pointer to one byte; absent when null
    fixed_bytes,  // N bytes inline
    string,       // pointer to bytes, u32 byte count
    int_array,    // pointer to integers of one width, u32 count
    record,       // nested record (or union) inline
    record_array, // N nested records inline
    list,         // pointer to records (or to pointers to records), u32 count
    pad,          // declared pad: written as zeros in the packed form, never in the TLV form
};

struct idl_record;

struct idl_field {
    uint32_t type; // TLV element type
    idl_kind kind;
    uint8_t width;         // integer width; element width of an int_array; carrier of a bit field
    uint8_t shift;         // bit field: position of its lowest bit in the storage word
    uint8_t nbits;         // bit field: number of bits
    bool by_ptr;           // list: the array holds pointers to the members
    uint32_t off;          // offset of the field (its pointer; the storage word of a bit field)
    uint32_t count_off;    // offset of the u32 count of a string, int_array or list
    uint32_t n;            // fixed_bytes: N; record_array: N
    uint32_t word_off;     // offset in the mask of the word holding the presence bit
    uint32_t bit;          // the presence bit
    uint32_t part_off;     // offset in the mask of the nested mask, or of a list's mask pointer
    const idl_record *sub; // nested record, array element or list member
};

struct idl_arm {
    uint32_t disc;
    const idl_record *rec; // null: a record this system does not build yet
    bool by_ptr;
};

struct idl_record {
    const char *name;
    uint32_t size;      // in-memory size
    uint32_t mask_size; // presence-mask size
    const idl_field *fields;
    uint32_t nfields;
    bool big_endian;  // the record's integers travel big-endian
    bool owns_memory; // a decode may attach allocated memory to it
    bool is_union;
    uint32_t disc_off; // union: offset of the discriminator
    uint32_t data_off; // union: offset of the arm storage (or of the arm pointer)
    const idl_arm *arms;
    uint32_t narms;
    uint32_t tlv_marker; // envelope: marker word of the TLV form (0: a plain union)
    uint32_t idr_marker; // envelope: marker word of the packed form
};

uint32_t idl_tlv_encode(const idl_record &d, const void *rec, const void *mask, uint8_t *buf,
                        uint32_t len);
int32_t idl_tlv_decode(const idl_record &d, void *rec, void *mask, const uint8_t *buf, uint32_t len,
                       idl_alloc_fn alloc, void *arg);
void idl_tlv_release(const idl_record &d, void *rec, void *mask, idl_free_fn release, void *arg);
uint32_t idl_idr_encode(const idl_record &d, const void *rec, uint8_t *buf, uint32_t len);
int32_t idl_idr_decode(const idl_record &d, void *rec, const uint8_t *buf, uint32_t len,
                       idl_alloc_fn alloc, void *arg);
void idl_idr_release(const idl_record &d, void *rec, idl_free_fn release, void *arg);

// A free callback for a dry run of a release function: sets the int flag that arg points to
// and frees nothing. Decoders use it to learn whether a nested record already holds memory.
int tlv_mark_token(void *p, void *arg);

// The arm that a union's discriminator selects, or null.
const idl_arm *idl_find_arm(const idl_record &d, uint32_t disc);

} // namespace torva::idl
