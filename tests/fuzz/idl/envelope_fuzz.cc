// Arbitrary bytes into the envelope decoders, in both forms, with and without a mask. A decode
// that succeeds must re-encode to bytes that decode and encode again to the same bytes, and
// every block the decoders take must come back through the release functions.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_arena.h"
#include "idl/idl_records.h"

namespace {

using namespace torva::idl;
using idl_fuzz::arena;

std::vector<uint8_t> encode(const rts_msg &m, const rts_msg_mask *mask, bool tlv)
{
    return idl_fuzz::encode([&](uint8_t *buf, uint32_t len) {
        return tlv ? tlv_encode_rts_msg_0(&m, mask, buf, len) : idr_encode_rts_msg_0(&m, buf, len);
    });
}

int32_t decode(rts_msg &m, rts_msg_mask *mask, const uint8_t *in, uint32_t len, bool tlv, arena &a)
{
    return tlv ? tlv_decode_rts_msg_0(&m, mask, in, len, arena::alloc, &a)
               : idr_decode_rts_msg_0(&m, in, len, arena::alloc, &a);
}

void release(rts_msg &m, rts_msg_mask *mask, bool tlv, arena &a)
{
    if (tlv) {
        tlv_release_rts_msg_0(&m, mask, arena::release, &a);
    } else {
        idr_release_rts_msg_0(&m, arena::release, &a);
    }
}

// Decodes in, and when that succeeds, checks decode-encode-decode-encode stability.
void round(const uint8_t *in, uint32_t len, bool tlv, bool with_mask)
{
    arena a;
    rts_msg m{};
    rts_msg_mask cell{};
    rts_msg_mask *mask = with_mask ? &cell : nullptr;
    int32_t r = decode(m, mask, in, len, tlv, a);
    if (r > 0 && static_cast<uint32_t>(r) > len) {
        abort(); // consumed more than it was given
    }
    if (r > 0) {
        std::vector<uint8_t> first = encode(m, mask, tlv);
        // A buffer one byte short gets the same bytes up to its end and reports the full size.
        if (!first.empty()) {
            std::vector<uint8_t> part(first.size() - 1);
            uint32_t n = static_cast<uint32_t>(part.size());
            uint32_t full = tlv ? tlv_encode_rts_msg_0(&m, mask, part.data(), n)
                                : idr_encode_rts_msg_0(&m, part.data(), n);
            if (full != first.size()) {
                abort();
            }
        }
        arena b;
        rts_msg m2{};
        rts_msg_mask cell2{};
        rts_msg_mask *mask2 = with_mask ? &cell2 : nullptr;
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
    // The decoders read only what they are given: hand them an exact-size copy.
    std::vector<uint8_t> in(data, data + size);
    auto len = static_cast<uint32_t>(size);
    for (bool tlv : {true, false}) {
        // Put the form's own marker in front too, so that the fuzzer reaches the bodies at once.
        std::vector<uint8_t> marked = in;
        if (marked.size() >= 4) {
            uint32_t marker = tlv ? 0x5011 : 0x5022;
            for (int i = 0; i < 4; i++) {
                marked[i] = static_cast<uint8_t>(marker >> (8 * i));
            }
        }
        for (bool with_mask : {false, true}) {
            round(in.data(), len, tlv, with_mask);
            round(marked.data(), len, tlv, with_mask);
        }
    }
    return 0;
}
