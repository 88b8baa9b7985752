// Kernel socket addresses in IDL messages.
//
// A message body that carries a socket address embeds a sockaddr_idl: the wire part
// (sockaddr_idl_int, generated from idl/records/sockaddr.idl) and a pointer to the kernel's own
// socket address. The six codec functions below take and give the kernel address: the encoders
// turn it into the wire part (an address of any family but the link-level one as its raw bytes,
// a link-level address taken apart by sdl2idl), the decoders build the kernel address back
// (idl2sdl for a link-level one). Both wire forms and the TLV mask are those of sockaddr_idl_int.
#pragma once

#include <cstdint>

#include "idl/idl_records.h"

namespace torva::idl {

struct sockaddr_idl {
    sockaddr_idl_int sa_int;
    // The kernel socket address (its first byte is its length, the second its family), or null.
    // After a decode it points into sa_int for a plain address and to an allocated link-level
    // address otherwise.
    uint8_t *sa;
};
using sockaddr_idl_mask = sockaddr_idl_int_mask;

// The kernel link-level socket address (family 18): byte offsets of its header fields. The
// interface index is a host-order u32; the name, address and selector bytes and the block of
// medium information follow the header.
inline constexpr uint8_t af_link = 18;
inline constexpr uint32_t sdl_off_len = 0;
inline constexpr uint32_t sdl_off_family = 1;
inline constexpr uint32_t sdl_off_info_type = 2;
inline constexpr uint32_t sdl_off_index = 4;
inline constexpr uint32_t sdl_off_type = 8;
inline constexpr uint32_t sdl_off_nlen = 9;
inline constexpr uint32_t sdl_off_alen = 10;
inline constexpr uint32_t sdl_off_slen = 11;
inline constexpr uint32_t sdl_header_len = 12;
inline constexpr uint32_t sdl_max_len = 255; // sdl_len is one byte

// Where sdl2idl carves the name bytes and the sdl_info elements; pos advances, end bounds it.
struct idl_scratch {
    uint8_t *pos;
    uint8_t *end;
};

// The scratch area the encoders give sdl2idl: room for the largest kernel link-level address.
inline constexpr uint32_t sdl2idl_scratch_size = 1024;

// Fills dl from the kernel link-level address sdl. False, with dl cleared, when the address is
// shorter than its header and block, when its medium information has no record built in this
// system, or when the scratch area is too small; such an address travels as plain bytes.
bool sdl2idl(const uint8_t *sdl, idl_sockaddr_dl *dl, idl_scratch *scratch);

// The length of the kernel link-level address that dl describes; when sdl is not null, that
// address is also written there (the length's low 8 bits go to sdl_len).
uint32_t idl2sdl(const idl_sockaddr_dl *dl, uint8_t *sdl);

uint32_t tlv_encode_sockaddr_idl_0(const sockaddr_idl *rec, const sockaddr_idl_mask *mask,
                                   uint8_t *buf, uint32_t len);
int32_t tlv_decode_sockaddr_idl_0(sockaddr_idl *rec, sockaddr_idl_mask *mask, const uint8_t *buf,
                                  uint32_t len, idl_alloc_fn alloc, void *arg);
void tlv_release_sockaddr_idl_0(sockaddr_idl *rec, sockaddr_idl_mask *mask, idl_free_fn release,
                                void *arg);
uint32_t idr_encode_sockaddr_idl_0(const sockaddr_idl *rec, uint8_t *buf, uint32_t len);
int32_t idr_decode_sockaddr_idl_0(sockaddr_idl *rec, const uint8_t *buf, uint32_t len,
                                  idl_alloc_fn alloc, void *arg);
void idr_release_sockaddr_idl_0(sockaddr_idl *rec, idl_free_fn release, void *arg);

inline constexpr uint32_t tlv_rtti_sizeof_sockaddr_idl_0 = sizeof(sockaddr_idl);
inline constexpr uint32_t tlv_rtti_sizeof_map_sockaddr_idl_0 = sizeof(sockaddr_idl_mask);
inline constexpr uint32_t idr_rtti_sizeof_sockaddr_idl_0 = sizeof(sockaddr_idl);

} // namespace torva::idl
