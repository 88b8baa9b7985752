// The routing-socket envelope: markers, lengths, message types without a body record, body
// records not built yet, info records in the header, and truncated bodies.
#include "idl/idl_records.h"
#include "idl_test_util.h"

namespace
{

using namespace torva::idl;
using idl_test::arena;
using idl_test::bytes;
using idl_test::hex;

int32_t tlv_decode(rts_msg &m, rts_msg_mask *cell, const bytes &in, arena &a)
{
    return tlv_decode_rts_msg_0(&m, cell, in.data(), static_cast<uint32_t>(in.size()), arena::alloc,
                                &a);
}

int32_t idr_decode(rts_msg &m, const bytes &in, arena &a)
{
    return idr_decode_rts_msg_0(&m, in.data(), static_cast<uint32_t>(in.size()), arena::alloc, &a);
}

TEST(Envelope, HeadersAndLengths)
{
    arena a;
    rts_msg m{};
    struct {
        const char *in;
        int32_t tlv, idr;
    } cases[] = {
        {"11 50 00 00 00 00 00 00 03 00 00 00", 12, -3},                         // type 3: no body
        {"22 50 00 00 08 00 00 00 c8 00 00 00 01 02 03 04 05 06 07 08", -3, 20}, // type 200 skipped
        {"11 50 00 00 08 00 00 00 c8 00 00 00 01 02 03 04 05 06 07 08", 20, -3},
        {"11 50 00 00 f8 ff ff ff 00 00 00 00", -1, -3}, // 12 + length overflows
        {"22 50 00 00 f8 ff ff ff 00 00 00 00", -3, -1},
        {"11 50 00 00 04 00 00 00 03 00 00 00", 0, -3}, // 4 bytes missing
        {"11 50 00 00 00 00 00", 0, 0},                 // shorter than the header
        {"12 50 00 00 00 00 00 00 03 00 00 00", -3, -3},
        {"11 50 00 00 00 00 00 00 01 00 00 00", idl_not_built, -3}, // rtb_msg: not built yet
    };
    for (auto &c : cases) {
        bytes in = hex(c.in);
        rts_msg_mask cell{};
        EXPECT_EQ(tlv_decode(m, &cell, in, a), c.tlv) << c.in;
        EXPECT_EQ(m.body, nullptr);
        EXPECT_EQ(cell.ptr, nullptr);
        EXPECT_EQ(idr_decode(m, in, a), c.idr) << c.in;
        EXPECT_EQ(m.body, nullptr);
    }
    bytes type3 = hex("11 50 00 00 00 00 00 00 03 00 00 00");
    EXPECT_EQ(tlv_decode(m, nullptr, type3, a), 12);
    EXPECT_EQ(m.type, 3u);

    // A message type whose record is not built, with a null body: the header alone.
    rts_msg out{1, nullptr};
    EXPECT_EQ(idl_test::tlv(tlv_encode_rts_msg_0, out), hex("11 50 00 00 00 00 00 00 01 00 00 00"));
    EXPECT_EQ(idl_test::idr(idr_encode_rts_msg_0, out), hex("22 50 00 00 00 00 00 00 01 00 00 00"));
}

TEST(Envelope, InfoRecordsInTheHeader)
{
    rts_msg_info infos[2]{};
    infos[0].ri_type = 279;
    infos[0].ri_data.nh_idx_arm.nh_index = 5;
    uint8_t data[3] = {0xaa, 0xbb, 0xcc};
    infos[1].ri_type = 0x070000FF;
    infos[1].ri_data.iftlv_generic_arm = {data, 3, 1};
    rts_msg_info *list[2] = {&infos[0], &infos[1]};
    rts_base body{};
    body.hdr.rh_version = 98;
    body.hdr.rh_info = list;
    body.hdr.rh_info_count = 2;
    rts_msg msg{0, &body};

    bytes hdr_tlv = idl_test::tlv(tlv_encode_rts_hdr_0, body.hdr);
    // Ten integer elements, then one type-11 element per info record.
    ASSERT_EQ(hdr_tlv.size(), 120u + 8 + 24 + 8 + 36);
    EXPECT_EQ(bytes(hdr_tlv.begin() + 120, hdr_tlv.begin() + 128), hex("0b 00 00 00 18 00 00 00"));
    EXPECT_EQ(bytes(hdr_tlv.begin() + 152, hdr_tlv.begin() + 160), hex("0b 00 00 00 24 00 00 00"));

    for (bool is_tlv : {true, false}) {
        bytes wire = is_tlv ? idl_test::tlv(tlv_encode_rts_msg_0, msg)
                            : idl_test::idr(idr_encode_rts_msg_0, msg);
        idl_test::expect_bounded(
            [&](uint8_t *b, uint32_t l) {
                return is_tlv ? tlv_encode_rts_msg_0(&msg, nullptr, b, l)
                              : idr_encode_rts_msg_0(&msg, b, l);
            },
            static_cast<uint32_t>(wire.size()));
        arena a;
        rts_msg back{};
        rts_msg_mask cell{};
        int32_t r = is_tlv ? tlv_decode(back, &cell, wire, a) : idr_decode(back, wire, a);
        ASSERT_EQ(r, static_cast<int32_t>(wire.size()));
        auto *b = static_cast<rts_base *>(back.body);
        ASSERT_EQ(b->hdr.rh_info_count, 2u);
        EXPECT_EQ(b->hdr.rh_info[0]->ri_data.nh_idx_arm.nh_index, 5u);
        EXPECT_EQ(b->hdr.rh_info[1]->ri_data.iftlv_generic_arm.ig_flag, 1);
        EXPECT_EQ(b->hdr.rh_info[1]->ri_data.iftlv_generic_arm.ig_data[2], 0xcc);
        // Decode, encode, decode again: the same bytes.
        bytes again = is_tlv ? idl_test::tlv(tlv_encode_rts_msg_0, back)
                             : idl_test::idr(idr_encode_rts_msg_0, back);
        EXPECT_EQ(again, wire);
        if (is_tlv) {
            auto *mask = static_cast<rts_base_mask *>(cell.ptr);
            ASSERT_NE(mask->m_hdr.p_rh_info, nullptr);
            EXPECT_EQ(idl_test::tlv(tlv_encode_rts_msg_0, back, &cell), wire);
            tlv_release_rts_msg_0(&back, &cell, arena::release, &a);
        } else {
            idr_release_rts_msg_0(&back, arena::release, &a);
        }
        EXPECT_EQ(a.allocs, a.frees);
    }

    // Without a mask a second header after one that brought info records is malformed; with a
    // mask it is skipped.
    bytes base = idl_test::tlv(tlv_encode_rts_base_0, body);
    bytes twice = base;
    twice.insert(twice.end(), base.begin(), base.end());
    arena a;
    rts_base back{};
    EXPECT_EQ(tlv_decode_rts_base_0(&back, nullptr, twice.data(),
                                    static_cast<uint32_t>(twice.size()), arena::alloc, &a),
              -1);
    tlv_release_rts_base_0(&back, nullptr, arena::release, &a);
    rts_base_mask bm{};
    EXPECT_EQ(tlv_decode_rts_base_0(&back, &bm, twice.data(), static_cast<uint32_t>(twice.size()),
                                    arena::alloc, &a),
              static_cast<int32_t>(twice.size()));
    tlv_release_rts_base_0(&back, &bm, arena::release, &a);
}

TEST(Envelope, TruncatedBodyIsNotWhole)
{
    // The body's last element is cut: the body decoder stops before it, and the envelope
    // compares what was consumed with the body length.
    rts_base body{};
    body.hdr.rh_version = 98;
    rts_msg msg{0, &body};
    bytes wire = idl_test::tlv(tlv_encode_rts_msg_0, msg);
    // Cut the last element of the header (type 10) to 4 bytes of its 12 while keeping the
    // lengths of the envelope and of the rts_base element consistent with the cut.
    wire.resize(wire.size() - 8);
    for (auto [at, minus] : {std::pair{4u, 8u}, std::pair{16u, 8u}}) {
        uint32_t v = wire[at] | wire[at + 1] << 8;
        v -= minus;
        wire[at] = static_cast<uint8_t>(v);
        wire[at + 1] = static_cast<uint8_t>(v >> 8);
    }
    arena a;
    rts_msg back{};
    EXPECT_EQ(tlv_decode(back, nullptr, wire, a), -1);
    tlv_release_rts_msg_0(&back, nullptr, arena::release, &a);

    // Allocation failures at every step are -2, and what was had is released.
    bytes good = idl_test::tlv(tlv_encode_rts_msg_0, msg);
    for (int fail = 0; fail < 2; fail++) {
        arena b;
        b.fail_at = fail;
        rts_msg_mask cell{};
        EXPECT_EQ(tlv_decode(back, &cell, good, b), -2);
        tlv_release_rts_msg_0(&back, &cell, arena::release, &b);
    }
    EXPECT_EQ(tlv_decode_rts_msg_0(&back, nullptr, good.data(), static_cast<uint32_t>(good.size()),
                                   nullptr, nullptr),
              -2);
}

} // namespace
