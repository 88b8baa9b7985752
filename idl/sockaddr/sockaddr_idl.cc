// The sockaddr_idl codecs and the conversion of kernel link-level addresses to and from
// idl_sockaddr_dl.
#include "idl/sockaddr/sockaddr_idl.h"

namespace torva::idl {

namespace {

// The medium-information kinds whose block follows the name and address bytes, with the block's
// size. Kind 18 is a virtual-circuit description followed by three replication entries; kind 6
// (a structured VLAN tag map) has no record here yet.
struct info_kind {
    uint8_t kind;
    uint32_t block;
};
constexpr info_kind info_kinds[] = {
    {1, 4},   {2, 16},   {3, 6},  {4, 4},   {8, 40},   {9, 95},
    {10, 88}, {11, 160}, {12, 8}, {14, 40}, {15, 180}, {18, 184},
};
constexpr uint8_t kind_vc = 11;
constexpr uint8_t kind_vc_repl = 18;
constexpr uint32_t vc_block = 160;
constexpr uint32_t repl_block = 8;
constexpr uint32_t repl_entries = 3;
constexpr uint8_t kind_tunnel = 1;
constexpr uint8_t kind_vlan_map = 6;
constexpr uint8_t tunnel_slen = 4;
constexpr uint8_t type_min60 = 135;
constexpr uint32_t min60 = 60;

static_assert(vc_block + repl_entries * repl_block == 184);

uint32_t block_size(uint32_t kind)
{
    for (const info_kind &k : info_kinds) {
        if (k.kind == kind) {
            return k.block;
        }
    }
    return 0;
}

// Whether an sdl_info element of this kind can carry a block of the given size: its record is
// built and its in-memory form holds the whole block.
bool element_holds(uint32_t kind, uint32_t block)
{
    const idl_arm *a = idl_find_arm(idl_desc_sdl_info, kind);
    return a != nullptr && a->rec != nullptr && !a->by_ptr && block <= a->rec->size &&
           block <= sizeof(sdl_info::sdl_u);
}

uint32_t rd_host32(const uint8_t *p)
{
    uint32_t v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

void wr_host32(uint8_t *p, uint32_t v)
{
    __builtin_memcpy(p, &v, sizeof v);
}

// Takes n bytes aligned to a from the scratch area, or null.
uint8_t *carve(idl_scratch *s, uint64_t n, uintptr_t a)
{
    auto at = (reinterpret_cast<uintptr_t>(s->pos) + a - 1) & ~(a - 1);
    auto end = reinterpret_cast<uintptr_t>(s->end);
    if (at > end || n > end - at) {
        return nullptr;
    }
    s->pos = reinterpret_cast<uint8_t *>(at + n);
    return reinterpret_cast<uint8_t *>(at);
}

} // namespace

bool sdl2idl(const uint8_t *sdl, idl_sockaddr_dl *dl, idl_scratch *scratch)
{
    __builtin_memset(dl, 0, sizeof *dl);
    uint32_t len = sdl[sdl_off_len];
    if (len < sdl_header_len) {
        return false;
    }
    uint32_t kind = sdl[sdl_off_info_type];
    uint32_t block = block_size(kind);
    if (len < sdl_header_len + block) {
        return false;
    }
    uint32_t nelem = 0;
    if (kind == kind_vc_repl) {
        if (!element_holds(kind_vc, vc_block) || !element_holds(kind_vc_repl, repl_block)) {
            return false;
        }
        nelem = 1 + repl_entries;
    } else if (block != 0) {
        if (!element_holds(kind, block)) {
            return false;
        }
        nelem = 1;
    } else if (kind == kind_vlan_map) {
        return false; // the VLAN tag map has no record in this system yet
    }
    const uint8_t *data = sdl + sdl_header_len;
    uint32_t count = len - sdl_header_len - block;
    uint8_t *bytes = nullptr;
    if (count != 0) {
        bytes = carve(scratch, (count + 3) & ~3u, 1);
        if (bytes == nullptr) {
            return false;
        }
        __builtin_memcpy(bytes, data, count);
    }
    sdl_info *infos = nullptr;
    if (nelem != 0) {
        infos = reinterpret_cast<sdl_info *>(
            carve(scratch, nelem * sizeof(sdl_info), alignof(sdl_info)));
        if (infos == nullptr) {
            return false;
        }
        __builtin_memset(infos, 0, nelem * sizeof(sdl_info));
        const uint8_t *blk = data + count;
        if (kind == kind_vc_repl) {
            infos[0].sdl_info_type = kind_vc;
            __builtin_memcpy(&infos[0].sdl_u, blk, vc_block);
            for (uint32_t i = 1; i < nelem; i++) {
                infos[i].sdl_info_type = kind_vc_repl;
                __builtin_memcpy(&infos[i].sdl_u, blk + vc_block + (i - 1) * repl_block,
                                 repl_block);
            }
        } else {
            infos[0].sdl_info_type = kind;
            __builtin_memcpy(&infos[0].sdl_u, blk, block);
        }
    }
    dl->sdl_family = sdl[sdl_off_family];
    dl->sdl_index.index = rd_host32(sdl + sdl_off_index);
    dl->sdl_type = sdl[sdl_off_type];
    dl->sdl_nlen = sdl[sdl_off_nlen];
    dl->sdl_alen = sdl[sdl_off_alen];
    dl->sdl_slen = sdl[sdl_off_slen];
    if (kind == kind_tunnel) {
        // The tunnel block counts in the selector length only in the kernel form.
        dl->sdl_slen = static_cast<uint8_t>(dl->sdl_slen - tunnel_slen);
    }
    dl->sdl_data = bytes;
    dl->sdl_data_len = count;
    dl->sdl_info = infos;
    dl->sdl_info_count = nelem;
    return true;
}

uint32_t idl2sdl(const idl_sockaddr_dl *dl, uint8_t *sdl)
{
    uint64_t count = dl->sdl_data_len;
    uint64_t len = sdl_header_len + count;
    const sdl_info *infos = dl->sdl_info_count != 0 ? dl->sdl_info : nullptr;
    uint32_t nelem = infos != nullptr ? dl->sdl_info_count : 0;
    for (uint32_t i = 0; i < nelem; i++) {
        uint32_t kind = infos[i].sdl_info_type;
        if (kind == kind_vc_repl) {
            len += repl_block;
        } else if (uint32_t block = block_size(kind); block != 0 && element_holds(kind, block)) {
            len += block;
        }
    }
    if (nelem == 0 && dl->sdl_family == af_link && dl->sdl_type == type_min60 && len < min60) {
        len = min60;
    }
    if (len > 0xFFFFFFFFu) {
        len = 0xFFFFFFFFu;
    }
    if (sdl == nullptr) {
        return static_cast<uint32_t>(len);
    }
    // The whole address is cleared first: a block that an element announces but does not fill
    // stays zero.
    __builtin_memset(sdl, 0, len);
    sdl[sdl_off_len] = static_cast<uint8_t>(len);
    sdl[sdl_off_family] = dl->sdl_family;
    wr_host32(sdl + sdl_off_index, dl->sdl_index.index);
    sdl[sdl_off_type] = dl->sdl_type;
    sdl[sdl_off_nlen] = dl->sdl_nlen;
    sdl[sdl_off_alen] = dl->sdl_alen;
    sdl[sdl_off_slen] = dl->sdl_slen;
    uint8_t *data = sdl + sdl_header_len;
    if (count != 0 && dl->sdl_data != nullptr) {
        __builtin_memcpy(data, dl->sdl_data, count);
    }
    uint8_t *blk = data + count;
    for (uint32_t i = 0; i < nelem; i++) {
        uint32_t kind = infos[i].sdl_info_type;
        sdl[sdl_off_info_type] = static_cast<uint8_t>(kind);
        if (kind == kind_vc_repl) {
            // The second to fourth elements fill the replication entries after the circuit;
            // an entry that would lie past the address's end is not written.
            uint64_t at = vc_block + (uint64_t{i} - 1) * repl_block;
            if (i >= 1 && i <= repl_entries && sdl_header_len + count + at + repl_block <= len) {
                __builtin_memcpy(blk + at, &infos[i].sdl_u, repl_block);
            }
        } else if (uint32_t block = block_size(kind); block != 0 && element_holds(kind, block)) {
            __builtin_memcpy(blk, &infos[i].sdl_u, block);
            if (kind == kind_tunnel) {
                sdl[sdl_off_slen] = static_cast<uint8_t>(sdl[sdl_off_slen] + tunnel_slen);
            }
        }
    }
    return static_cast<uint32_t>(len);
}

namespace {

// The wire part that encodes rec: its own, or one built from its kernel address.
template <typename Encode> uint32_t encode(const sockaddr_idl *rec, Encode &&enc)
{
    if (rec->sa == nullptr) {
        return enc(&rec->sa_int);
    }
    alignas(16) uint8_t scratch[sdl2idl_scratch_size];
    idl_scratch s{scratch, scratch + sizeof scratch};
    sockaddr_idl_int tmp;
    __builtin_memset(&tmp, 0, sizeof tmp);
    if (rec->sa[sdl_off_len] > sdl_off_family && rec->sa[sdl_off_family] == af_link &&
        sdl2idl(rec->sa, &tmp.sa_u.idl_sockaddr_dl_arm, &s)) {
        tmp.sa_kind = 1;
    } else {
        tmp.sa_kind = 0;
        tmp.sa_u.idl_sockaddr_gen_arm.sa_bytes = rec->sa;
        tmp.sa_u.idl_sockaddr_gen_arm.sa_bytes_len = rec->sa[sdl_off_len];
    }
    return enc(&tmp);
}

// Whether a kernel link-level address can hold what dl describes: its length fits the length
// byte, and its elements are those sdl2idl makes (none; one whose block is built, or one without
// a block, which only names the kind; or a circuit and three replication entries). Any other
// list would give an address whose kind announces a block that is not there.
bool kernel_form_holds(const idl_sockaddr_dl &dl)
{
    uint32_t n = dl.sdl_info_count;
    const sdl_info *e = dl.sdl_info;
    if (n == 0) {
        return true;
    }
    if (n == 1) {
        uint32_t kind = e[0].sdl_info_type;
        uint32_t block = block_size(kind);
        return kind <= 0xFF && (block == 0 ? kind != kind_vlan_map : element_holds(kind, block));
    }
    if (n != 1 + repl_entries || e[0].sdl_info_type != kind_vc) {
        return false;
    }
    for (uint32_t i = 1; i < n; i++) {
        if (e[i].sdl_info_type != kind_vc_repl) {
            return false;
        }
    }
    return true;
}

// Points sa at the kernel address that the decoded wire part describes.
int32_t attach(sockaddr_idl *rec, int32_t r, idl_alloc_fn alloc, void *arg)
{
    if (r < 0) {
        return r;
    }
    if (rec->sa_int.sa_kind == 0) {
        const idl_sockaddr_gen &gen = rec->sa_int.sa_u.idl_sockaddr_gen_arm;
        // The kernel reads an address by its own length byte: it must lie within the bytes.
        if (gen.sa_bytes_len != 0 && gen.sa_bytes[sdl_off_len] > gen.sa_bytes_len) {
            return idl_malformed;
        }
        rec->sa = gen.sa_bytes;
    } else if (rec->sa_int.sa_kind == 1) {
        const idl_sockaddr_dl &dl = rec->sa_int.sa_u.idl_sockaddr_dl_arm;
        uint32_t n = idl2sdl(&dl, nullptr);
        if (n > sdl_max_len || !kernel_form_holds(dl)) {
            return idl_malformed;
        }
        if (alloc == nullptr) {
            return idl_no_memory;
        }
        auto *p = static_cast<uint8_t *>(alloc(n, arg));
        if (p == nullptr) {
            return idl_no_memory;
        }
        idl2sdl(&dl, p);
        rec->sa = p;
    }
    return r;
}

void detach(sockaddr_idl *rec, idl_free_fn release, void *arg)
{
    if (rec->sa_int.sa_kind == 1 && rec->sa != nullptr) {
        release(rec->sa, arg);
    }
}

} // namespace

uint32_t tlv_encode_sockaddr_idl_0(const sockaddr_idl *rec, const sockaddr_idl_mask *mask,
                                   uint8_t *buf, uint32_t len)
{
    return encode(rec, [&](const sockaddr_idl_int *w) {
        return tlv_encode_sockaddr_idl_int_0(w, mask, buf, len);
    });
}

int32_t tlv_decode_sockaddr_idl_0(sockaddr_idl *rec, sockaddr_idl_mask *mask, const uint8_t *buf,
                                  uint32_t len, idl_alloc_fn alloc, void *arg)
{
    __builtin_memset(rec, 0, sizeof *rec);
    return attach(rec, tlv_decode_sockaddr_idl_int_0(&rec->sa_int, mask, buf, len, alloc, arg),
                  alloc, arg);
}

void tlv_release_sockaddr_idl_0(sockaddr_idl *rec, sockaddr_idl_mask *mask, idl_free_fn release,
                                void *arg)
{
    detach(rec, release, arg);
    tlv_release_sockaddr_idl_int_0(&rec->sa_int, mask, release, arg);
}

uint32_t idr_encode_sockaddr_idl_0(const sockaddr_idl *rec, uint8_t *buf, uint32_t len)
{
    return encode(
        rec, [&](const sockaddr_idl_int *w) { return idr_encode_sockaddr_idl_int_0(w, buf, len); });
}

int32_t idr_decode_sockaddr_idl_0(sockaddr_idl *rec, const uint8_t *buf, uint32_t len,
                                  idl_alloc_fn alloc, void *arg)
{
    __builtin_memset(rec, 0, sizeof *rec);
    return attach(rec, idr_decode_sockaddr_idl_int_0(&rec->sa_int, buf, len, alloc, arg), alloc,
                  arg);
}

void idr_release_sockaddr_idl_0(sockaddr_idl *rec, idl_free_fn release, void *arg)
{
    detach(rec, release, arg);
    idr_release_sockaddr_idl_int_0(&rec->sa_int, release, arg);
}

} // namespace torva::idl
