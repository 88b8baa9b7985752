// Arbitrary bytes into the envelope decoders, in both forms, with and without a mask. A decode
// that succeeds must re-encode to bytes that decode and encode again to the same bytes, and
// every block the decoders take must come back through the release functions.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "idl/idl_records.h"

namespace
{

using namespace torva::idl;

struct arena {
    std::set<void *> live;
    size_t total = 0;

    static void *alloc(uint32_t size, void *arg)
    {
        auto *a = static_cast<arena *>(arg);
        if (size > (1u << 20) || a->total > (16u << 20)) {
            return nullptr; // a forged count must not exhaust the fuzzer
        }
        a->total += size;
        void *p = malloc(size == 0 ? 1 : size);
        memset(p, 0xEE, size);
        a->live.insert(p);
        return p;
    }
    static int release(void *p, void *arg)
    {
        auto *a = static_cast<arena *>(arg);
        if (a->live.erase(p) != 1) {
            abort(); // freed twice, or never allocated
        }
        free(p);
        return 0;
    }
    ~arena()
    {
        if (!live.empty()) {
            abort(); // a release function missed a block
        }
    }
};

std::vector<uint8_t> encode(const rts_msg &m, const rts_msg_mask *mask, bool tlv)
{
    uint32_t n =
        tlv ? tlv_encode_rts_msg_0(&m, mask, nullptr, 0) : idr_encode_rts_msg_0(&m, nullptr, 0);
    std::vector<uint8_t> out(n);
    uint32_t again = tlv ? tlv_encode_rts_msg_0(&m, mask, out.data(), n)
                         : idr_encode_rts_msg_0(&m, out.data(), n);
    if (again != n) {
        abort();
    }
    return out;
}

// Decodes in, and when that succeeds, checks decode-encode-decode-encode stability.
void round(const uint8_t *in, uint32_t len, bool tlv, bool with_mask)
{
    arena a;
    rts_msg m{};
    rts_msg_mask cell{};
    rts_msg_mask *mask = with_mask ? &cell : nullptr;
    int32_t r = tlv ? tlv_decode_rts_msg_0(&m, mask, in, len, arena::alloc, &a)
                    : idr_decode_rts_msg_0(&m, in, len, arena::alloc, &a);
    if (r > static_cast<int32_t>(len) && r > 0) {
        abort(); // consumed more than it was given
    }
    if (r > 0) {
        std::vector<uint8_t> first = encode(m, mask, tlv);
        arena b;
        rts_msg m2{};
        rts_msg_mask cell2{};
        rts_msg_mask *mask2 = with_mask ? &cell2 : nullptr;
        int32_t r2 =
            tlv ? tlv_decode_rts_msg_0(&m2, mask2, first.data(),
                                       static_cast<uint32_t>(first.size()), arena::alloc, &b)
                : idr_decode_rts_msg_0(&m2, first.data(), static_cast<uint32_t>(first.size()),
                                       arena::alloc, &b);
        if (r2 != static_cast<int32_t>(first.size()) || encode(m2, mask2, tlv) != first) {
            abort();
        }
        if (tlv) {
            tlv_release_rts_msg_0(&m2, mask2, arena::release, &b);
        } else {
            idr_release_rts_msg_0(&m2, arena::release, &b);
        }
    }
    if (tlv) {
        tlv_release_rts_msg_0(&m, mask, arena::release, &a);
    } else {
        idr_release_rts_msg_0(&m, arena::release, &a);
    }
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
