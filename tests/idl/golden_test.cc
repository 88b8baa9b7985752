// The byte-for-byte examples of the shared records, the socket-address records, the info union,
// the system messages and the envelope, in both wire forms.
#include "idl/idl_records.h"
#include "idl_test_util.h"

namespace {

using namespace torva::idl;
using idl_test::arena;
using idl_test::bytes;
using idl_test::hex;

TEST(Golden, Timeval)
{
    torva::idl::timeval tv{1, 2};
    EXPECT_EQ(idl_test::tlv(tlv_encode_timeval_0, tv),
              hex("01 00 00 00 04 00 00 00 01 00 00 00 02 00 00 00 04 00 00 00 02 00 00 00"));
    EXPECT_EQ(idl_test::idr(idr_encode_timeval_0, tv), hex("01 00 00 00 02 00 00 00"));
}

TEST(Golden, ScalarRecords)
{
    mesh_gidx_idl mesh{0xabcd};
    EXPECT_EQ(idl_test::tlv(tlv_encode_mesh_gidx_idl_0, mesh),
              hex("01 00 00 00 02 00 00 00 cd ab 00 00"));
    EXPECT_EQ(idl_test::idr(idr_encode_mesh_gidx_idl_0, mesh), hex("cd ab 00 00"));
    mesh.mesh_group_index = 7;
    EXPECT_EQ(idl_test::tlv(tlv_encode_mesh_gidx_idl_0, mesh),
              hex("01 00 00 00 02 00 00 00 07 00 00 00"));
    EXPECT_EQ(idl_test::idr(idr_encode_mesh_gidx_idl_0, mesh), hex("07 00 00 00"));

    // 192.0.2.1 held as the network-order word travels as 01 02 00 c0.
    in_addr_idl addr{0xc0000201};
    EXPECT_EQ(idl_test::tlv(tlv_encode_in_addr_idl_0, addr),
              hex("01 00 00 00 04 00 00 00 01 02 00 c0"));

    ifl_idx ifl{260};
    EXPECT_EQ(idl_test::tlv(tlv_encode_ifl_idx_0, ifl), hex("01 00 00 00 04 00 00 00 04 01 00 00"));
    EXPECT_EQ(idl_test::idr(idr_encode_ifl_idx_0, ifl), hex("04 01 00 00"));

    uint8_t prefix_bytes[] = {0xc6, 0x33, 0x64};
    prefix p{24, prefix_bytes, 3};
    EXPECT_EQ(idl_test::tlv(tlv_encode_prefix_0, p),
              hex("01 00 00 00 02 00 00 00 18 00 00 00 | 02 00 00 00 03 00 00 00 c6 33 64 00"));
    EXPECT_EQ(idl_test::idr(idr_encode_prefix_0, p), hex("18 00 00 00 03 00 00 00 c6 33 64 00"));

    uint8_t data[] = {0xaa, 0xbb, 0xcc};
    iftlv_generic gen{data, 3, 1};
    EXPECT_EQ(idl_test::idr(idr_encode_iftlv_generic_0, gen), hex("03 00 00 00 aa bb cc 01"));
    EXPECT_EQ(idl_test::tlv(tlv_encode_iftlv_generic_0, gen),
              hex("01 00 00 00 03 00 00 00 aa bb cc 00 02 00 00 00 01 00 00 00 01 00 00 00"));
    iftlv_generic empty{};
    EXPECT_EQ(idl_test::idr(idr_encode_iftlv_generic_0, empty), hex("00 00 00 00 00 00 00 00"));

    if_opcode none{};
    EXPECT_EQ(idl_test::tlv(tlv_encode_if_opcode_0, none), bytes{});
    EXPECT_EQ(idl_test::idr(idr_encode_if_opcode_0, none), hex("00 00 00 00"));
    iftlv_type_id_idx_seq seq{};
    EXPECT_EQ(idl_test::tlv(tlv_encode_iftlv_type_id_idx_seq_0, seq), bytes{});
    EXPECT_EQ(idl_test::idr(idr_encode_iftlv_type_id_idx_seq_0, seq), hex("00 00 00 00"));
}

TEST(Golden, ScalarDecodes)
{
    // A u16 element cut after its value decodes to the value's end; the encoder writes the
    // element without its padding into 10 bytes and still reports 12.
    mesh_gidx_idl mesh{7};
    bytes buf(10, 0xA5);
    EXPECT_EQ(tlv_encode_mesh_gidx_idl_0(&mesh, nullptr, buf.data(), 10), 12u);
    EXPECT_EQ(buf, hex("01 00 00 00 02 00 00 00 07 00"));
    mesh_gidx_idl back{};
    EXPECT_EQ(tlv_decode_mesh_gidx_idl_0(&back, nullptr, buf.data(), 10, nullptr, nullptr), 10);
    EXPECT_EQ(back.mesh_group_index, 7);
    bytes short_value = hex("01 00 00 00 01 00 00 00 07 00 00 00");
    EXPECT_EQ(tlv_decode_mesh_gidx_idl_0(&back, nullptr, short_value.data(), 12, nullptr, nullptr),
              -1);

    // An index record given 10 bytes writes nothing.
    nh_idx nh{5};
    bytes ten(10, 0xA5);
    EXPECT_EQ(tlv_encode_nh_idx_0(&nh, nullptr, ten.data(), 10), 12u);
    EXPECT_EQ(ten, bytes(10, 0xA5));

    // A 16-byte array from a 10-byte element: 10 bytes, then zeros.
    bytes cga = hex("01 00 00 00 0a 00 00 00 01 02 03 04 05 06 07 08 09 0a 00 00");
    ifatlv_cga_modifier mod{};
    EXPECT_EQ(tlv_decode_ifatlv_cga_modifier_0(&mod, nullptr, cga.data(), 20, nullptr, nullptr),
              20);
    EXPECT_EQ(bytes(mod.cga_modifier, mod.cga_modifier + 16),
              hex("01 02 03 04 05 06 07 08 09 0a 00 00 00 00 00 00"));

    // A packed prefix of 6 bytes: the count does not fit.
    bytes six = hex("18 00 00 00 03 00");
    arena a;
    prefix p{};
    EXPECT_EQ(idr_decode_prefix_0(&p, six.data(), 6, arena::alloc, &a), -1);
    idr_release_prefix_0(&p, arena::release, &a);
    EXPECT_EQ(a.allocs, 0);

    // An empty packed if_opcode needs no allocator.
    if_opcode ops{};
    bytes zero4(4, 0);
    EXPECT_EQ(idr_decode_if_opcode_0(&ops, zero4.data(), 4, nullptr, nullptr), 4);
    EXPECT_EQ(ops.ops_count, 0u);
}

idl_sockaddr_dl link_address(uint8_t *mac)
{
    idl_sockaddr_dl dl{};
    dl.sdl_family = 18;
    dl.sdl_index.index = 5;
    dl.sdl_type = 6;
    dl.sdl_alen = 6;
    dl.sdl_data = mac;
    dl.sdl_data_len = 6;
    return dl;
}

TEST(Golden, LinkLevelAddress)
{
    uint8_t mac[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    idl_sockaddr_dl dl = link_address(mac);
    bytes full = hex("01 00 00 00 01 00 00 00 12 00 00 00"
                     "02 00 00 00 0c 00 00 00"
                     "01 00 00 00 04 00 00 00 05 00 00 00"
                     "03 00 00 00 01 00 00 00 06 00 00 00"
                     "04 00 00 00 01 00 00 00 00 00 00 00"
                     "05 00 00 00 01 00 00 00 06 00 00 00"
                     "06 00 00 00 01 00 00 00 00 00 00 00"
                     "07 00 00 00 06 00 00 00 00 11 22 33 44 55 00 00");
    ASSERT_EQ(full.size(), 96u);
    EXPECT_EQ(idl_test::tlv(tlv_encode_idl_sockaddr_dl_0, dl), full);

    idl_sockaddr_dl_mask mask{};
    mask.w0 = 0x80000000;
    mask.w2 = 0x08000000;
    bytes masked(full.begin(), full.begin() + 12);
    masked.insert(masked.end(), full.begin() + 80, full.end());
    EXPECT_EQ(idl_test::tlv(tlv_encode_idl_sockaddr_dl_0, dl, &mask), masked);
    EXPECT_EQ(masked.size(), 28u);

    bytes packed = hex("12 00 00 00 05 00 00 00 06 00 06 00 06 00 00 00"
                       "00 11 22 33 44 55 00 00 00 00 00 00");
    EXPECT_EQ(idl_test::idr(idr_encode_idl_sockaddr_dl_0, dl), packed);

    // Both forms read back to the same record; the mask tells which fields came.
    arena a;
    idl_sockaddr_dl back{};
    idl_sockaddr_dl_mask found{};
    EXPECT_EQ(tlv_decode_idl_sockaddr_dl_0(&back, &found, full.data(), 96, arena::alloc, &a), 96);
    EXPECT_EQ(found.w0, 0xC0000000u);
    EXPECT_EQ(found.m_sdl_index.w0, 0x80000000u);
    EXPECT_EQ(found.w2, 0xF8000000u); // fields 3 to 7; no sdl_info element
    EXPECT_EQ(back.sdl_index.index, 5u);
    EXPECT_EQ(bytes(back.sdl_data, back.sdl_data + back.sdl_data_len), bytes(mac, mac + 6));
    tlv_release_idl_sockaddr_dl_0(&back, &found, arena::release, &a);
    EXPECT_EQ(idr_decode_idl_sockaddr_dl_0(&back, packed.data(), 28, arena::alloc, &a), 28);
    EXPECT_EQ(back.sdl_type, 6);
    EXPECT_EQ(back.sdl_alen, 6);
    idr_release_idl_sockaddr_dl_0(&back, arena::release, &a);

    // A present nested record with no bits of its own: an empty element, read back as a cleared
    // record with its bit set.
    idl_sockaddr_dl_mask only_index{};
    only_index.w0 = 0x40000000;
    bytes empty_index = idl_test::tlv(tlv_encode_idl_sockaddr_dl_0, dl, &only_index);
    EXPECT_EQ(empty_index, hex("02 00 00 00 00 00 00 00"));
    EXPECT_EQ(tlv_decode_idl_sockaddr_dl_0(&back, &found, empty_index.data(), 8, nullptr, nullptr),
              8);
    EXPECT_EQ(found.w0, 0x40000000u);
    EXPECT_EQ(found.m_sdl_index.w0, 0u);
    EXPECT_EQ(back.sdl_index.index, 0u);

    // Without the index element the index reads 0 and its bit stays clear.
    bytes no_index(full.begin(), full.begin() + 12);
    no_index.insert(no_index.end(), full.begin() + 32, full.end());
    EXPECT_EQ(tlv_decode_idl_sockaddr_dl_0(&back, &found, no_index.data(),
                                           static_cast<uint32_t>(no_index.size()), arena::alloc,
                                           &a),
              static_cast<int32_t>(no_index.size()));
    EXPECT_EQ(back.sdl_index.index, 0u);
    EXPECT_EQ(found.w0, 0x80000000u);
    tlv_release_idl_sockaddr_dl_0(&back, &found, arena::release, &a);
}

TEST(Golden, SocketAddressUnion)
{
    // An IPv4 socket address travels as its raw 16 bytes under discriminator 0.
    uint8_t sa[16] = {16, 2};
    sockaddr_idl_int s{};
    s.sa_kind = 0;
    s.sa_u.idl_sockaddr_gen_arm.sa_bytes = sa;
    s.sa_u.idl_sockaddr_gen_arm.sa_bytes_len = 16;
    bytes t = idl_test::tlv(tlv_encode_sockaddr_idl_int_0, s);
    EXPECT_EQ(t.size(), 36u);
    EXPECT_EQ(bytes(t.begin(), t.begin() + 20),
              hex("00 00 00 00 18 00 00 00 00 00 00 00 01 00 00 00 10 00 00 00"));
    bytes p = idl_test::idr(idr_encode_sockaddr_idl_int_0, s);
    EXPECT_EQ(p.size(), 32u);
    EXPECT_EQ(bytes(p.begin(), p.begin() + 16),
              hex("00 00 00 00 14 00 00 00 00 00 00 00 10 00 00 00"));

    // A medium-information kind without a record: the header alone.
    sdl_info info{};
    info.sdl_info_type = 5;
    EXPECT_EQ(idl_test::tlv(tlv_encode_sdl_info_0, info),
              hex("00 00 00 00 00 00 00 00 05 00 00 00"));
}

TEST(Golden, InfoRecords)
{
    rts_msg_info info{};
    info.ri_type = 279;
    info.ri_data.nh_idx_arm.nh_index = 5;
    EXPECT_EQ(idl_test::tlv(tlv_encode_rts_msg_info_0, info),
              hex("00 00 00 00 0c 00 00 00 17 01 00 00 01 00 00 00 04 00 00 00 05 00 00 00"));
    bytes packed = hex("00 00 00 00 04 00 00 00 17 01 00 00 05 00 00 00");
    EXPECT_EQ(idl_test::idr(idr_encode_rts_msg_info_0, info), packed);
    info.ri_type = 0x02000007;
    EXPECT_EQ(idl_test::idr(idr_encode_rts_msg_info_0, info),
              hex("00 00 00 00 04 00 00 00 07 00 00 02 05 00 00 00"));

    // Group 3 has no info types: header alone, and 8 member bytes are skipped on decode.
    info.ri_type = 0x03000001;
    EXPECT_EQ(idl_test::tlv(tlv_encode_rts_msg_info_0, info),
              hex("00 00 00 00 00 00 00 00 01 00 00 03"));
    bytes skipped = hex("00 00 00 00 08 00 00 00 01 00 00 03 aa aa aa aa bb bb bb bb");
    rts_msg_info back{};
    back.ri_data.nh_idx_arm.nh_index = 77;
    EXPECT_EQ(tlv_decode_rts_msg_info_0(&back, nullptr, skipped.data(), 20, nullptr, nullptr), 20);
    EXPECT_EQ(back.ri_type, 0x03000001u);
    EXPECT_EQ(back.ri_data.nh_idx_arm.nh_index, 77u);

    // Lengths that overflow or overrun.
    bytes overflow = hex("00 00 00 00 f4 ff ff ff 17 01 00 00");
    EXPECT_EQ(tlv_decode_rts_msg_info_0(&back, nullptr, overflow.data(), 12, nullptr, nullptr), -1);
    bytes overrun = hex("00 00 00 00 10 00 00 00 17 01 00 00 01 00 00 00 04 00 00 00 05 00 00 00");
    EXPECT_EQ(tlv_decode_rts_msg_info_0(&back, nullptr, overrun.data(), 24, nullptr, nullptr), 0);
    EXPECT_EQ(back.ri_type, 0xFFFFFFFFu);

    // A packed member that does not fill its announced length.
    bytes long_arm = hex("00 00 00 00 08 00 00 00 17 01 00 00 05 00 00 00 00 00 00 00");
    EXPECT_EQ(idr_decode_rts_msg_info_0(&back, long_arm.data(), 20, nullptr, nullptr), -1);
    EXPECT_EQ(idr_decode_rts_msg_info_0(&back, packed.data(), 16, nullptr, nullptr), 16);
    EXPECT_EQ(back.ri_data.nh_idx_arm.nh_index, 5u);

    // An info type whose record this system does not build yet (atm_options, held by pointer)
    // encodes as the header alone and decodes to a defined error.
    info.ri_type = 21;
    info.ri_data.ptr = nullptr;
    bytes atm = idl_test::tlv(tlv_encode_rts_msg_info_0, info);
    EXPECT_EQ(atm, hex("00 00 00 00 00 00 00 00 15 00 00 00"));
    arena a;
    EXPECT_EQ(tlv_decode_rts_msg_info_0(&back, nullptr, atm.data(), 12, arena::alloc, &a),
              idl_not_built);
    EXPECT_EQ(a.allocs, 0);
}

rts_hdr base_header()
{
    rts_hdr h{};
    h.rh_version = 0x62;
    h.rh_type = 0;
    h.rh_op = 4;
    h.rh_length = 40;
    return h;
}

TEST(Golden, EnvelopeOfTypeZero)
{
    rts_base body{base_header()};
    rts_msg msg{0, &body};
    bytes packed = hex("22 50 00 00 1c 00 00 00 00 00 00 00"
                       "00 00 00 00 62 00 04 00 28 00 00 00 00 00 00 00 00 00 00 00"
                       "00 00 00 00 00 00 00 00");
    EXPECT_EQ(idl_test::idr(idr_encode_rts_msg_0, msg), packed);
    EXPECT_EQ(packed.size(), 40u);

    bytes tlv = hex("11 50 00 00 80 00 00 00 00 00 00 00"
                    "01 00 00 00 78 00 00 00"
                    "01 00 00 00 04 00 00 00 00 00 00 00"
                    "02 00 00 00 01 00 00 00 62 00 00 00"
                    "03 00 00 00 01 00 00 00 00 00 00 00"
                    "04 00 00 00 01 00 00 00 04 00 00 00"
                    "05 00 00 00 01 00 00 00 00 00 00 00"
                    "06 00 00 00 04 00 00 00 28 00 00 00"
                    "07 00 00 00 04 00 00 00 00 00 00 00"
                    "08 00 00 00 04 00 00 00 00 00 00 00"
                    "09 00 00 00 02 00 00 00 00 00 00 00"
                    "0a 00 00 00 01 00 00 00 00 00 00 00");
    EXPECT_EQ(tlv.size(), 140u);
    EXPECT_EQ(idl_test::tlv(tlv_encode_rts_msg_0, msg), tlv);

    // Both read back into the same body.
    for (bool is_tlv : {true, false}) {
        arena a;
        rts_msg back{};
        rts_msg_mask cell{};
        const bytes &in = is_tlv ? tlv : packed;
        int32_t r = is_tlv
                        ? tlv_decode_rts_msg_0(&back, &cell, in.data(),
                                               static_cast<uint32_t>(in.size()), arena::alloc, &a)
                        : idr_decode_rts_msg_0(&back, in.data(), static_cast<uint32_t>(in.size()),
                                               arena::alloc, &a);
        EXPECT_EQ(r, static_cast<int32_t>(in.size()));
        ASSERT_NE(back.body, nullptr);
        auto *b = static_cast<rts_base *>(back.body);
        EXPECT_EQ(b->hdr.rh_version, 0x62);
        EXPECT_EQ(b->hdr.rh_op, 4);
        EXPECT_EQ(b->hdr.rh_length, 40u);
        if (is_tlv) {
            auto *m = static_cast<rts_base_mask *>(cell.ptr);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->w0, 0x80000000u);
            EXPECT_EQ(m->m_hdr.w0, 0xFFC00000u);
            tlv_release_rts_msg_0(&back, &cell, arena::release, &a);
        } else {
            idr_release_rts_msg_0(&back, arena::release, &a);
        }
    }
}

TEST(Golden, SystemStatistics)
{
    sysstats_msg s{};
    EXPECT_EQ(tlv_encode_sysstats_msg_0(&s, nullptr, nullptr, 0), 644u);
    EXPECT_EQ(idr_encode_sysstats_msg_0(&s, nullptr, 0), 268u);
    s.ss_family = 1;
    s.ss_spare_short = 0x0302;
    s.ss_request_id = 9;
    bytes p = idl_test::idr(idr_encode_sysstats_msg_0, s);
    EXPECT_EQ(bytes(p.begin() + 28, p.begin() + 36), hex("09 00 00 00 01 00 02 03"));

    // A counter element of length 4 fails the whole decode.
    bytes t = idl_test::tlv(tlv_encode_sysstats_msg_0, s);
    bytes bad = t;
    size_t counter5 = 128 + 36; // after the header element and types 2 to 4
    ASSERT_EQ(bad[counter5], 5);
    bad[counter5 + 4] = 4;
    arena a;
    sysstats_msg back{};
    EXPECT_EQ(tlv_decode_sysstats_msg_0(&back, nullptr, bad.data(),
                                        static_cast<uint32_t>(bad.size()), arena::alloc, &a),
              -1);
    tlv_release_sysstats_msg_0(&back, nullptr, arena::release, &a);
}

TEST(Golden, SystemConfiguration)
{
    rts_sysconf_msg c{};
    c.sc_redirect_control = 1;
    rts_sysconf_msg_mask m{};
    m.w0 = 0x80000000;
    m.m_sc_hdr.w0 = 0xFFE00000;
    m.w5 = 0x80000000;
    bytes t = idl_test::tlv(tlv_encode_rts_sysconf_msg_0, c, &m);
    ASSERT_EQ(t.size(), 128u + 12u);
    EXPECT_EQ(bytes(t.end() - 12, t.end()), hex("05 00 00 00 04 00 00 00 01 00 00 00"));
    EXPECT_EQ(idl_mask_words_rts_sysconf_msg, 8u);

    // Type 13 stands between 10 and 11; the ttp map packs as 6 bytes and 2 zero bytes.
    uint32_t tokens[] = {1, 2, 3, 4};
    c.sc_ttp_map.ttp_map[0] = 0xaa;
    c.sc_fib_loc_tokens = tokens;
    c.sc_fib_loc_tokens_count = 4;
    c.sc_10g_ae_lb_knob = 0x13;
    c.sc_ifstate_id = 0x0807060504030201;
    bytes p = idl_test::idr(idr_encode_rts_sysconf_msg_0, c);
    // The 64-bit field right after the 28-byte header lies at 28: aligned to 4, not 8.
    EXPECT_EQ(bytes(p.begin() + 28, p.begin() + 36), hex("01 02 03 04 05 06 07 08"));
    size_t after_hdr = 28;
    EXPECT_EQ(p.size(), after_hdr + 8 + 4 + 8 + 16 + 8 + 4 + 4 + 4 + 4 + 16 + 4);
    EXPECT_EQ(bytes(p.begin() + 64, p.begin() + 72), hex("aa 00 00 00 00 00 00 00"));
    EXPECT_EQ(bytes(p.begin() + 76, p.begin() + 84), hex("13 00 00 00 00 00 00 00"));
}

TEST(Golden, MaskShapes)
{
    EXPECT_EQ(idl_mask_words_rts_hdr, 2u);
    EXPECT_EQ(idl_mask_words_rts_base, 3u);
    EXPECT_EQ(idl_mask_words_idl_sockaddr_dl, 4u);
    EXPECT_EQ(idl_mask_words_sysstats_msg, 6u);
    EXPECT_EQ(idl_mask_words_if_opcode, 2u);
    EXPECT_EQ(idl_target_sizeof_rts_hdr, 32u);
    // The element-mask word is pointer-sized here; the words after it keep their numbering.
    EXPECT_EQ(offsetof(rts_hdr_mask, p_rh_info) % alignof(void *), 0u);
    EXPECT_EQ(sizeof(rts_hdr_mask::p_rh_info), sizeof(void *));
}

} // namespace
