// The sockaddr_idl codecs from both sides. Arbitrary bytes go into the decoders (both forms, with
// and without a mask): a decode that succeeds gives a kernel address as long as its length byte
// says, whose re-encoding decodes again to the same address. The same bytes, taken as a kernel
// socket address, go into the encoders: what they write must decode, to the same bytes for an
// address that travels as plain bytes and to the same header and names for a link-level one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_arena.h"
#include "idl/sockaddr/sockaddr_idl.h"

namespace {

using namespace torva::idl;
using idl_fuzz::arena;

std::vector<uint8_t> encode(const sockaddr_idl &s, const sockaddr_idl_mask *mask, bool tlv)
{
    return idl_fuzz::encode([&](uint8_t *buf, uint32_t len) {
        return tlv ? tlv_encode_sockaddr_idl_0(&s, mask, buf, len)
                   : idr_encode_sockaddr_idl_0(&s, buf, len);
    });
}

int32_t decode(sockaddr_idl &s, sockaddr_idl_mask *mask, const std::vector<uint8_t> &in, bool tlv,
               arena &a)
{
    auto len = static_cast<uint32_t>(in.size());
    return tlv ? tlv_decode_sockaddr_idl_0(&s, mask, in.data(), len, arena::alloc, &a)
               : idr_decode_sockaddr_idl_0(&s, in.data(), len, arena::alloc, &a);
}

void release(sockaddr_idl &s, sockaddr_idl_mask *mask, bool tlv, arena &a)
{
    if (tlv) {
        tlv_release_sockaddr_idl_0(&s, mask, arena::release, &a);
    } else {
        idr_release_sockaddr_idl_0(&s, arena::release, &a);
    }
}

// The kernel address a decoded record holds, as bytes (its length byte long).
std::vector<uint8_t> kernel_bytes(const sockaddr_idl &s)
{
    if (s.sa == nullptr) {
        return {};
    }
    return std::vector<uint8_t>(s.sa, s.sa + s.sa[0]);
}

void from_wire(const std::vector<uint8_t> &in, bool tlv, bool with_mask)
{
    arena a;
    sockaddr_idl s{};
    sockaddr_idl_mask m{};
    sockaddr_idl_mask *mask = with_mask ? &m : nullptr;
    int32_t r = decode(s, mask, in, tlv, a);
    if (r > 0 && static_cast<size_t>(r) > in.size()) {
        abort();
    }
    if (r > 0 && s.sa != nullptr && s.sa[0] >= 2) {
        std::vector<uint8_t> sa = kernel_bytes(s);
        // Encoded from the kernel address again, it decodes to the same kernel address.
        sockaddr_idl out{};
        out.sa = sa.data();
        std::vector<uint8_t> wire = encode(out, nullptr, tlv);
        arena b;
        sockaddr_idl back{};
        if (decode(back, nullptr, wire, tlv, b) != static_cast<int32_t>(wire.size())) {
            abort();
        }
        // The address comes back equal when it travelled as plain bytes, when it has no block
        // (it then loses any kind without a block: such a kind travels as no element), and when
        // its block is one decoded record's own bytes. Other blocks travel as records, whose
        // padding does not travel, and several elements overlay their blocks.
        std::vector<uint8_t> again = kernel_bytes(back);
        const idl_sockaddr_dl &dl = s.sa_int.sa_u.idl_sockaddr_dl_arm;
        const idl_sockaddr_dl &dl2 = back.sa_int.sa_u.idl_sockaddr_dl_arm;
        bool exact = back.sa_int.sa_kind == 0;
        if (back.sa_int.sa_kind == 1 && sa.size() > 3 && again.size() > 3) {
            sa[3] = 0; // the header's zero byte is not carried
        }
        if (back.sa_int.sa_kind == 1 && dl2.sdl_info_count == 0) {
            exact = true;
            if (sa.size() > 2 && again.size() > 2) {
                sa[sdl_off_info_type] = 0;
                again[sdl_off_info_type] = 0;
            }
        }
        if (back.sa_int.sa_kind == 1 && s.sa_int.sa_kind == 1 && dl.sdl_info_count == 1 &&
            dl.sdl_info[0].sdl_info_type != 18) {
            exact = true;
        }
        // A short address of type 135 without elements comes back 60 bytes long.
        if (back.sa_int.sa_kind == 1 && dl2.sdl_info_count == 0 && again.size() != sa.size() &&
            sa.size() > sdl_off_type && sa[sdl_off_type] == 135) {
            exact = false;
        }
        if (exact && again != sa) {
            abort();
        }
        if (back.sa_int.sa_kind == 1 &&
            (again.size() < sdl_header_len + dl2.sdl_data_len ||
             memcmp(again.data() + 1, sa.data() + 1, sdl_header_len - 1) != 0 ||
             memcmp(again.data() + sdl_header_len, sa.data() + sdl_header_len, dl2.sdl_data_len) !=
                 0)) {
            abort();
        }
        release(back, nullptr, tlv, b);
    }
    release(s, mask, tlv, a);
}

void from_kernel(const std::vector<uint8_t> &sa, bool tlv)
{
    if (sa.size() < 2 || sa[0] < 2 || sa[0] > sa.size()) {
        return; // not a kernel socket address
    }
    sockaddr_idl out{};
    out.sa = const_cast<uint8_t *>(sa.data());
    std::vector<uint8_t> wire = encode(out, nullptr, tlv);
    arena a;
    sockaddr_idl back{};
    int32_t r = decode(back, nullptr, wire, tlv, a);
    if (r != static_cast<int32_t>(wire.size())) {
        abort();
    }
    if (back.sa_int.sa_kind == 0) {
        if (kernel_bytes(back) != std::vector<uint8_t>(sa.begin(), sa.begin() + sa[0])) {
            abort();
        }
    } else if (back.sa_int.sa_kind == 1) {
        // Header and names come back; blocks travel as records, whose padding does not travel.
        const uint8_t *k = back.sa;
        if (memcmp(k + sdl_off_family, sa.data() + sdl_off_family, 1) != 0 ||
            memcmp(k + sdl_off_index, sa.data() + sdl_off_index, 8) != 0 ||
            memcmp(k + sdl_header_len, sa.data() + sdl_header_len,
                   back.sa_int.sa_u.idl_sockaddr_dl_arm.sdl_data_len) != 0) {
            abort();
        }
    } else {
        abort();
    }
    release(back, nullptr, tlv, a);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 16)) {
        return 0;
    }
    std::vector<uint8_t> in(data, data + size);
    for (bool tlv : {true, false}) {
        from_wire(in, tlv, false);
        if (tlv) {
            from_wire(in, tlv, true);
        }
        from_kernel(in, tlv);
    }
    return 0;
}
