// Arbitrary bytes into the info-union decoders (rts_msg_info), in both forms, with and without a
// mask. The first four bytes may be replaced by an info type of the catalogue, so that the fuzzer
// reaches the members at once. A decode that succeeds must re-encode stably; every block taken
// must come back.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_arena.h"
#include "idl/idl_records.h"

namespace {

using namespace torva::idl;
using idl_fuzz::arena;

std::vector<uint8_t> encode(const rts_msg_info &m, const rts_msg_info_mask *mask, bool tlv)
{
    return idl_fuzz::encode([&](uint8_t *buf, uint32_t len) {
        return tlv ? tlv_encode_rts_msg_info_0(&m, mask, buf, len)
                   : idr_encode_rts_msg_info_0(&m, buf, len);
    });
}

int32_t decode(rts_msg_info &m, rts_msg_info_mask *mask, const uint8_t *in, uint32_t len, bool tlv,
               arena &a)
{
    return tlv ? tlv_decode_rts_msg_info_0(&m, mask, in, len, arena::alloc, &a)
               : idr_decode_rts_msg_info_0(&m, in, len, arena::alloc, &a);
}

void release(rts_msg_info &m, rts_msg_info_mask *mask, bool tlv, arena &a)
{
    if (tlv) {
        tlv_release_rts_msg_info_0(&m, mask, arena::release, &a);
    } else {
        idr_release_rts_msg_info_0(&m, arena::release, &a);
    }
}

void round(const uint8_t *in, uint32_t len, bool tlv, bool with_mask)
{
    arena a;
    rts_msg_info m{};
    rts_msg_info_mask mm{};
    rts_msg_info_mask *mask = with_mask ? &mm : nullptr;
    int32_t r = decode(m, mask, in, len, tlv, a);
    if (r > 0 && static_cast<uint32_t>(r) > len) {
        abort();
    }
    if (r > 0) {
        std::vector<uint8_t> first = encode(m, mask, tlv);
        arena b;
        rts_msg_info m2{};
        rts_msg_info_mask mm2{};
        rts_msg_info_mask *mask2 = with_mask ? &mm2 : nullptr;
        int32_t r2 = decode(m2, mask2, first.data(), static_cast<uint32_t>(first.size()), tlv, b);
        if (r2 != static_cast<int32_t>(first.size()) || encode(m2, mask2, tlv) != first) {
            abort();
        }
        release(m2, mask2, tlv, b);
    }
    release(m, mask, tlv, a);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20)) {
        return 0;
    }
    std::vector<uint8_t> in(data, data + size);
    auto len = static_cast<uint32_t>(size);
    // The input's last byte picks a catalogue entry whose info type goes into word 2.
    std::vector<uint8_t> typed = in;
    if (size >= 13) {
        const idl_record &u = idl_desc_rts_msg_info;
        uint32_t disc = u.arms[in[size - 1] % u.narms].disc;
        for (int i = 0; i < 4; i++) {
            typed[8 + i] = static_cast<uint8_t>(disc >> (8 * i));
        }
    }
    for (bool tlv : {true, false}) {
        for (bool with_mask : {false, true}) {
            if (with_mask && !tlv) {
                continue;
            }
            round(in.data(), len, tlv, with_mask);
            round(typed.data(), len, tlv, with_mask);
        }
    }
    return 0;
}
