// The envelope's and the info union's tables as a whole: every built arm reads back what was
// written in both forms and refuses framing that does not match; a header with the kernel's
// maximum of info records round-trips; and no prefix of a sample message is taken as whole.
#include "cross/idl_sample.h"
#include "idl/idl_records.h"
#include "idl_test_util.h"

namespace {

using namespace torva::idl;
using idl_test::arena;
using idl_test::bytes;
using idl_test::hex;

void put32(bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Decodes in as an info record in one form; releases what it took.
int32_t decode_info(const bytes &in, bool tlv, bool with_mask, arena &a, uint32_t *type = nullptr)
{
    rts_msg_info back{};
    rts_msg_info_mask m{};
    auto n = static_cast<uint32_t>(in.size());
    int32_t r = tlv ? tlv_decode_rts_msg_info_0(&back, with_mask ? &m : nullptr, in.data(), n,
                                                arena::alloc, &a)
                    : idr_decode_rts_msg_info_0(&back, in.data(), n, arena::alloc, &a);
    if (type != nullptr) {
        *type = back.ri_type;
    }
    if (tlv) {
        tlv_release_rts_msg_info_0(&back, with_mask ? &m : nullptr, arena::release, &a);
    } else {
        idr_release_rts_msg_info_0(&back, arena::release, &a);
    }
    return r;
}

TEST(Catalogue, EveryBuiltInfoArmFramesExactly)
{
    const idl_record &u = idl_desc_rts_msg_info;
    int built = 0;
    for (uint32_t i = 0; i < u.narms; i++) {
        const idl_arm &arm = u.arms[i];
        if (arm.rec == nullptr) {
            continue;
        }
        built++;
        rts_msg_info info{};
        info.ri_type = arm.disc;
        for (bool tlv : {true, false}) {
            bytes good = tlv ? idl_test::tlv(tlv_encode_rts_msg_info_0, info)
                             : idl_test::idr(idr_encode_rts_msg_info_0, info);
            arena a;
            uint32_t type = 0;
            EXPECT_EQ(decode_info(good, tlv, tlv, a, &type), static_cast<int32_t>(good.size()))
                << arm.rec->name;
            EXPECT_EQ(type, arm.disc);

            struct {
                const char *what;
                bytes in;
                int32_t result;
            } cases[] = {
                // The header announces 4 bytes more than the member consumes.
                {"longer than the member", good, idl_malformed},
                // The header's length overflows 32 bits with the header.
                {"overflowing length", bytes(good.begin(), good.begin() + 12), idl_malformed},
                // The header announces more than the input holds.
                {"past the input", good, 0},
                // A header alone.
                {"cut header", bytes(good.begin(), good.begin() + 11), 0},
            };
            cases[0].in.insert(cases[0].in.end(), 4, 0);
            put32(cases[0].in, 4, static_cast<uint32_t>(good.size() - 12 + 4));
            put32(cases[1].in, 4, 0xFFFFFFF8u);
            put32(cases[2].in, 4, static_cast<uint32_t>(good.size() - 12 + 4));
            for (auto &c : cases) {
                for (bool with_mask : {false, true}) {
                    EXPECT_EQ(decode_info(c.in, tlv, with_mask && tlv, a), c.result)
                        << arm.rec->name << ": " << c.what << (tlv ? " tlv" : " packed");
                }
            }
        }
    }
    EXPECT_GT(built, 0);
}

TEST(Catalogue, HeaderWithTheMaximumOfInfoRecords)
{
    // 128 info records, cycling through every built arm of the catalogue.
    const idl_record &u = idl_desc_rts_msg_info;
    std::vector<uint32_t> types;
    for (uint32_t i = 0; i < u.narms; i++) {
        if (u.arms[i].rec != nullptr) {
            types.push_back(u.arms[i].disc);
        }
    }
    constexpr uint32_t max_info = 128;
    std::vector<rts_msg_info> infos(max_info);
    std::vector<rts_msg_info *> list(max_info);
    std::vector<uint32_t> tokens(max_info);
    for (uint32_t k = 0; k < max_info; k++) {
        infos[k] = {};
        infos[k].ri_type = types[k % types.size()];
        list[k] = &infos[k];
    }
    // Some members carry values, so that a member read into the wrong slot shows.
    for (uint32_t k = 0; k < max_info; k++) {
        if (infos[k].ri_type == 279) {
            infos[k].ri_data.nh_idx_arm.nh_index = 1000 + k;
        }
        if (infos[k].ri_type == 0x72) {
            infos[k].ri_data.ltif_peer_ifl_subunit_struct_arm.peer_ifl_subunit = 2000 + k;
        }
    }
    rts_base body{};
    body.hdr.rh_version = 1;
    body.hdr.rh_info = list.data();
    body.hdr.rh_info_count = max_info;
    rts_msg msg{0, &body};
    for (bool tlv : {true, false}) {
        bytes wire = tlv ? idl_test::tlv(tlv_encode_rts_msg_0, msg)
                         : idl_test::idr(idr_encode_rts_msg_0, msg);
        arena a;
        rts_msg back{};
        rts_msg_mask cell{};
        auto n = static_cast<uint32_t>(wire.size());
        int32_t r = tlv ? tlv_decode_rts_msg_0(&back, &cell, wire.data(), n, arena::alloc, &a)
                        : idr_decode_rts_msg_0(&back, wire.data(), n, arena::alloc, &a);
        ASSERT_EQ(r, static_cast<int32_t>(n));
        auto *b = static_cast<rts_base *>(back.body);
        ASSERT_EQ(b->hdr.rh_info_count, max_info);
        for (uint32_t k = 0; k < max_info; k++) {
            ASSERT_EQ(b->hdr.rh_info[k]->ri_type, infos[k].ri_type) << k;
            if (infos[k].ri_type == 279) {
                EXPECT_EQ(b->hdr.rh_info[k]->ri_data.nh_idx_arm.nh_index, 1000 + k);
            }
            if (infos[k].ri_type == 0x72) {
                EXPECT_EQ(
                    b->hdr.rh_info[k]->ri_data.ltif_peer_ifl_subunit_struct_arm.peer_ifl_subunit,
                    2000 + k);
            }
        }
        bytes again = tlv ? idl_test::tlv(tlv_encode_rts_msg_0, back, &cell)
                          : idl_test::idr(idr_encode_rts_msg_0, back);
        EXPECT_EQ(again, wire);
        if (tlv) {
            tlv_release_rts_msg_0(&back, &cell, arena::release, &a);
        } else {
            idr_release_rts_msg_0(&back, arena::release, &a);
        }
    }
}

TEST(Catalogue, SampleMessagesRoundTripAndNoPrefixIsWhole)
{
    const rts_msg *msgs;
    uint32_t n = idl_sample_messages(&msgs);
    std::set<uint32_t> seen;
    for (uint32_t i = 0; i < n; i++) {
        const rts_msg &m = msgs[i];
        seen.insert(m.type);
        for (bool tlv : {true, false}) {
            bytes wire = tlv ? idl_test::tlv(tlv_encode_rts_msg_0, m)
                             : idl_test::idr(idr_encode_rts_msg_0, m);
            idl_test::expect_bounded(
                [&](uint8_t *buf, uint32_t len) {
                    return tlv ? tlv_encode_rts_msg_0(&m, nullptr, buf, len)
                               : idr_encode_rts_msg_0(&m, buf, len);
                },
                static_cast<uint32_t>(wire.size()));
            // Every prefix is too short (0), never a whole message; each decode is released.
            for (uint32_t len = 0; len <= wire.size(); len++) {
                bytes in(wire.begin(), wire.begin() + len); // exact size: over-reads show
                arena a;
                rts_msg back{};
                rts_msg_mask cell{};
                int32_t r =
                    tlv ? tlv_decode_rts_msg_0(&back, &cell, in.data(), len, arena::alloc, &a)
                        : idr_decode_rts_msg_0(&back, in.data(), len, arena::alloc, &a);
                if (len < wire.size()) {
                    ASSERT_EQ(r, 0) << "type " << m.type << " prefix " << len;
                } else {
                    ASSERT_EQ(r, static_cast<int32_t>(len)) << "type " << m.type;
                    EXPECT_EQ(tlv ? idl_test::tlv(tlv_encode_rts_msg_0, back, &cell)
                                  : idl_test::idr(idr_encode_rts_msg_0, back),
                              wire)
                        << "type " << m.type;
                }
                if (tlv) {
                    tlv_release_rts_msg_0(&back, &cell, arena::release, &a);
                } else {
                    idr_release_rts_msg_0(&back, arena::release, &a);
                }
            }
            // A body cut short inside a correctly framed envelope is malformed, never whole.
            if (wire.size() > 16 && m.body != nullptr) {
                bytes cut(wire.begin(), wire.end() - 4);
                put32(cut, 4, static_cast<uint32_t>(cut.size() - 12));
                arena a;
                rts_msg back{};
                int32_t r =
                    tlv ? tlv_decode_rts_msg_0(&back, nullptr, cut.data(),
                                               static_cast<uint32_t>(cut.size()), arena::alloc, &a)
                        : idr_decode_rts_msg_0(&back, cut.data(), static_cast<uint32_t>(cut.size()),
                                               arena::alloc, &a);
                EXPECT_LT(r, 0) << "type " << m.type << (tlv ? " tlv" : " packed");
                if (tlv) {
                    tlv_release_rts_msg_0(&back, nullptr, arena::release, &a);
                } else {
                    idr_release_rts_msg_0(&back, arena::release, &a);
                }
            }
        }
    }
    // Every body type of the envelope whose record is built has a sample.
    const idl_record &env = idl_desc_rts_msg;
    for (uint32_t i = 0; i < env.narms; i++) {
        if (env.arms[i].rec != nullptr && env.arms[i].disc != 48 && env.arms[i].disc != 101) {
            EXPECT_EQ(seen.count(env.arms[i].disc), 1u) << env.arms[i].rec->name;
        }
    }
}

} // namespace
