// The worked byte examples of the commit, link-information, kernel-sync, marker, mesh-group,
// manager, name-table, PIC, packet-injection, analyzer and small info records, and the layout
// facts (packed offsets, target sizes, mask shapes) that peers rely on.
#include <bit>
#include <cstring>
#include <memory>

#include "idl/idl_records.h"
#include "idl_test_util.h"

namespace {

using namespace torva::idl;
using idl_test::arena;
using idl_test::bytes;
using idl_test::hex;

template <typename R, typename M>
int32_t tlv_dec(int32_t (*fn)(R *, M *, const uint8_t *, uint32_t, idl_alloc_fn, void *), R &rec,
                M *mask, const bytes &in, arena *a)
{
    return fn(&rec, mask, in.data(), static_cast<uint32_t>(in.size()), a ? arena::alloc : nullptr,
              a);
}

template <typename R>
int32_t idr_dec(int32_t (*fn)(R *, const uint8_t *, uint32_t, idl_alloc_fn, void *), R &rec,
                const bytes &in, arena *a)
{
    return fn(&rec, in.data(), static_cast<uint32_t>(in.size()), a ? arena::alloc : nullptr, a);
}

bytes slice(const bytes &b, size_t from, size_t n)
{
    return bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

// The element types of a TLV stream, in order (no nesting).
std::vector<uint32_t> element_types(const bytes &s)
{
    std::vector<uint32_t> out;
    for (size_t off = 0; off + 8 <= s.size();) {
        uint32_t len = s[off + 4] | s[off + 5] << 8 | s[off + 6] << 16 | uint32_t{s[off + 7]} << 24;
        out.push_back(s[off] | s[off + 1] << 8 | s[off + 2] << 16 | uint32_t{s[off + 3]} << 24);
        off += 8 + ((len + 3) & ~3u);
    }
    return out;
}

TEST(Records, TargetSizesAndMaskShapes)
{
    struct {
        const char *name;
        uint32_t target_size, mask_words;
    } cases[] = {
        {"rts_commit_msg", idl_target_sizeof_rts_commit_msg, idl_mask_words_rts_commit_msg},
        {"pfe_peer_rcv_info", idl_target_sizeof_pfe_peer_rcv_info,
         idl_mask_words_pfe_peer_rcv_info},
        {"ksync_msg", idl_target_sizeof_ksync_msg, idl_mask_words_ksync_msg},
        {"rts_marker_msg", idl_target_sizeof_rts_marker_msg, idl_mask_words_rts_marker_msg},
        {"pic_msg", idl_target_sizeof_pic_msg, idl_mask_words_pic_msg},
        {"vpci_info", idl_target_sizeof_vpci_info, idl_mask_words_vpci_info},
        {"analyzer_msg", 0, idl_mask_words_analyzer_msg},
        {"mesh_group_msg", 0, idl_mask_words_mesh_group_msg},
        {"mgr_msg", 0, idl_mask_words_mgr_msg},
        {"tcc_ether_info", idl_target_sizeof_tcc_ether_info, idl_mask_words_tcc_ether_info},
        {"igmp_data", 0, idl_mask_words_igmp_data},
        {"arp_data", 0, idl_mask_words_arp_data},
        {"ppp_ifl_sdl_info", idl_target_sizeof_ppp_ifl_sdl_info, idl_mask_words_ppp_ifl_sdl_info},
        {"rts_commit_relay_conn_tlv", 0, idl_mask_words_rts_commit_relay_conn_tlv},
        {"agg_opt", idl_target_sizeof_agg_opt, idl_mask_words_agg_opt},
        {"mlopt", idl_target_sizeof_mlopt, idl_mask_words_mlopt},
        {"ml_ifl_opt", idl_target_sizeof_ml_ifl_opt, idl_mask_words_ml_ifl_opt},
    };
    struct {
        uint32_t size, words;
    } expect[] = {{4208, 56}, {4112, 51}, {112, 5}, {56, 4}, {80, 4}, {160, 18},
                  {0, 14},    {0, 6},     {0, 6},   {16, 5}, {0, 3},  {0, 5},
                  {6, 2},     {0, 3},     {88, 1},  {95, 1}, {40, 1}};
    static_assert(std::size(cases) == std::size(expect));
    for (size_t i = 0; i < std::size(cases); i++) {
        if (expect[i].size != 0) {
            EXPECT_EQ(cases[i].target_size, expect[i].size) << cases[i].name;
        }
        EXPECT_EQ(cases[i].mask_words, expect[i].words) << cases[i].name;
    }
    // The medium records lie in a kernel link-level address in their in-memory form: the host's
    // layout must be the target's.
    EXPECT_EQ(sizeof(agg_opt), 88u);
    EXPECT_EQ(sizeof(mlopt), 95u);
    EXPECT_EQ(sizeof(ml_ifl_opt), 40u);
    EXPECT_EQ(sizeof(vpci_info), 160u);
    EXPECT_EQ(sizeof(tcc_ether_info), 16u);
    EXPECT_EQ(sizeof(ppp_ifl_sdl_info), 6u);
    EXPECT_EQ(sizeof(atm_mpt_repl_info), 8u);
    EXPECT_EQ(sizeof(ifka_conf), 4u);
}

TEST(Records, CommitPeerLists)
{
    // An empty peer list: no elements, a zero count packed.
    rts_commit_relay_tlv none{};
    EXPECT_EQ(idl_test::tlv(tlv_encode_rts_commit_relay_tlv_0, none), bytes{});
    EXPECT_EQ(idl_test::idr(idr_encode_rts_commit_relay_tlv_0, none), hex("00 00 00 00"));

    peer_info peer{1, 2, 3};
    peer_conn_info conn{5, &peer, 1};
    bytes tlv = hex("01 00 00 00 02 00 00 00 05 00 00 00 | 02 00 00 00 24 00 00 00"
                    "01 00 00 00 04 00 00 00 01 00 00 00 02 00 00 00 04 00 00 00 02 00 00 00"
                    "03 00 00 00 04 00 00 00 03 00 00 00");
    bytes packed = hex("05 00 00 00 01 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00");
    EXPECT_EQ(idl_test::tlv(tlv_encode_peer_conn_info_0, conn), tlv);
    EXPECT_EQ(idl_test::idr(idr_encode_peer_conn_info_0, conn), packed);

    arena a;
    peer_conn_info back{};
    peer_conn_info_mask m{};
    ASSERT_EQ(tlv_dec(tlv_decode_peer_conn_info_0, back, &m, tlv, &a), 56);
    ASSERT_EQ(back.pc_peers_count, 1u);
    EXPECT_EQ(back.pc_peers[0].pi_word3, 3u);
    EXPECT_EQ(m.p_pc_peers[0].w0, 0xE0000000u);
    tlv_release_peer_conn_info_0(&back, &m, arena::release, &a);
    ASSERT_EQ(idr_dec(idr_decode_peer_conn_info_0, back, packed, &a), 20);
    EXPECT_EQ(back.pc_conn_id, 5);
    EXPECT_EQ(back.pc_peers[0].pi_word2, 2u);
    idr_release_peer_conn_info_0(&back, arena::release, &a);
    EXPECT_EQ(a.frees, 3);
}

TEST(Records, RelayConnectionsAllocatePerLevel)
{
    relay_member_info members[2][3] = {{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}},
                                       {{13, 14, 15, 16}, {17, 18, 19, 20}, {21, 22, 23, 24}}};
    relay_conn_info conns[2] = {{100, members[0], 3}, {200, members[1], 3}};
    rts_commit_relay_conn_tlv relay{conns, 2, 0xaaaa, 0xbbbb};
    bytes tlv = idl_test::tlv(tlv_encode_rts_commit_relay_conn_tlv_0, relay);

    arena a;
    rts_commit_relay_conn_tlv back{};
    rts_commit_relay_conn_tlv_mask m{};
    ASSERT_EQ(tlv_dec(tlv_decode_rts_commit_relay_conn_tlv_0, back, &m, tlv, &a),
              static_cast<int32_t>(tlv.size()));
    // The connection array and its two masks, and per connection the members and their masks.
    EXPECT_EQ(a.allocs, 6);
    EXPECT_EQ(m.w0, 0x80000000u);
    EXPECT_EQ(m.w2, 0xC0000000u);
    ASSERT_EQ(back.rct_conns_count, 2u);
    for (uint32_t c = 0; c < 2; c++) {
        EXPECT_EQ(m.p_rct_conns[c].w0, 0xC0000000u);
        ASSERT_EQ(back.rct_conns[c].rc_members_count, 3u);
        for (uint32_t k = 0; k < 3; k++) {
            EXPECT_EQ(m.p_rct_conns[c].p_rc_members[k].w0, 0xF0000000u);
            EXPECT_EQ(back.rct_conns[c].rc_members[k].rm_half, members[c][k].rm_half);
        }
    }
    EXPECT_EQ(back.rct_word2, 0xbbbbu);
    tlv_release_rts_commit_relay_conn_tlv_0(&back, &m, arena::release, &a);
    EXPECT_EQ(a.frees, 6);

    // Packed: count, the members (each a count and 16-byte members), then the two words.
    bytes packed = idl_test::idr(idr_encode_rts_commit_relay_conn_tlv_0, relay);
    ASSERT_EQ(packed.size(), 4u + 2 * (8 + 3 * 16) + 8);
    EXPECT_EQ(slice(packed, 0, 12), hex("02 00 00 00 64 00 00 00 03 00 00 00"));
    EXPECT_EQ(slice(packed, packed.size() - 8, 8), hex("aa aa 00 00 bb bb 00 00"));
}

TEST(Records, CommitMessagePackedLayout)
{
    auto msg = std::make_unique<rts_commit_msg>();
    msg->cm_word64 = 0x0102030405060708;
    msg->cm_peer_type = 0x11;
    msg->cm_peer_af = 0x19;
    msg->cm_peer_rcv_info.rcv_word64 = 0x2122232425262728;
    msg->cm_peer_rcv_info.rcv_word = 0x31;
    msg->cm_peer_rcv_info.rcv_stypes[0].stype_bytes[0] = 0x41;
    msg->cm_peer_rcv_info.rcv_stypes[48].stype_bytes[77] = 0x42;
    msg->cm_peer_rcv_info.rcv_bytes[0] = 0x51;
    msg->cm_peer_rcv_info.rcv_bytes[270] = 0x52;
    msg->cm_seqno = 0x61;
    msg->cm_change_flags = 0x62;
    msg->cm_word = 0x63;
    msg->cm_vks_id = 0x64;
    msg->cm_peer_attr16 = 0x6566;
    bytes p = idl_test::idr(idr_encode_rts_commit_msg_0, *msg);
    ASSERT_EQ(p.size(), 28u + 4260);
    const size_t h = 28; // the header with an empty info list
    EXPECT_EQ(slice(p, h + 0, 8), hex("08 07 06 05 04 03 02 01"));
    EXPECT_EQ(slice(p, h + 8, 4), hex("11 00 00 00"));
    EXPECT_EQ(slice(p, h + 32, 4), hex("19 00 00 00"));
    EXPECT_EQ(slice(p, h + 36, 12), hex("28 27 26 25 24 23 22 21 31 00 00 00"));
    EXPECT_EQ(slice(p, h + 48, 1), hex("41"));
    EXPECT_EQ(slice(p, h + 48 + 48 * 80 + 77, 3), hex("42 00 00")); // 78 bytes, 2 zero bytes
    EXPECT_EQ(slice(p, h + 3968, 1), hex("51"));
    EXPECT_EQ(slice(p, h + 3968 + 270, 2), hex("52 00"));
    EXPECT_EQ(slice(p, h + 4240, 20),
              hex("61 00 00 00 62 00 00 00 63 00 00 00 64 00 00 00 66 65 00 00"));

    // The receive table: one element per slot in the TLV form, read back into the same slots.
    bytes t = idl_test::tlv(tlv_encode_rts_commit_msg_0, *msg);
    arena a;
    auto back = std::make_unique<rts_commit_msg>();
    auto m = std::make_unique<rts_commit_msg_mask>();
    ASSERT_EQ(tlv_dec(tlv_decode_rts_commit_msg_0, *back, m.get(), t, &a),
              static_cast<int32_t>(t.size()));
    EXPECT_EQ(back->cm_peer_rcv_info.rcv_stypes[48].stype_bytes[77], 0x42);
    EXPECT_EQ(back->cm_peer_attr16, 0x6566);
    EXPECT_EQ(m->w3, 0xFF800000u);
    EXPECT_EQ(m->m_cm_peer_rcv_info.w0, 0xE0000000u);
    EXPECT_EQ(m->m_cm_peer_rcv_info.m_rcv_stypes[48].w0, 0x80000000u);
    EXPECT_EQ(m->w55, 0xF8000000u);
    EXPECT_EQ(idl_test::tlv(tlv_encode_rts_commit_msg_0, *back, m.get()), t);
    tlv_release_rts_commit_msg_0(back.get(), m.get(), arena::release, &a);
}

TEST(Records, OneByteAndOneWordRecords)
{
    clksync_info_tlv clk{0x7f};
    EXPECT_EQ(idl_test::tlv(tlv_encode_clksync_info_tlv_0, clk),
              hex("01 00 00 00 01 00 00 00 7f 00 00 00"));
    bytes packed = hex("7f 00 00 00");
    EXPECT_EQ(idl_test::idr(idr_encode_clksync_info_tlv_0, clk), packed);
    for (uint32_t len = 1; len < 4; len++) {
        EXPECT_EQ(idr_decode_clksync_info_tlv_0(&clk, packed.data(), len, nullptr, nullptr), -1);
    }
    pictlv_presence presence{1};
    EXPECT_EQ(idl_test::tlv(tlv_encode_pictlv_presence_0, presence),
              hex("01 00 00 00 01 00 00 00 01 00 00 00"));
    EXPECT_EQ(idl_test::idr(idr_encode_pictlv_presence_0, presence), hex("01 00 00 00"));
    dcbx_info_tlv dcbx{0x01020304};
    EXPECT_EQ(idl_test::idr(idr_encode_dcbx_info_tlv_0, dcbx), hex("04 03 02 01"));
    // A u8 element of length 0 is refused.
    bytes empty = hex("01 00 00 00 00 00 00 00");
    EXPECT_EQ(tlv_dec(tlv_decode_clksync_info_tlv_0, clk, (clksync_info_tlv_mask *)nullptr, empty,
                      nullptr),
              -1);
}

TEST(Records, TccEthernetInformation)
{
    tcc_ether_info tcc{{7}, {8}, {1, 2, 3, 4, 5, 6}};
    bytes t = idl_test::tlv(tlv_encode_tcc_ether_info_0, tcc);
    ASSERT_EQ(t.size(), 56u);
    EXPECT_EQ(slice(t, 40, 16), hex("03 00 00 00 06 00 00 00 01 02 03 04 05 06 00 00"));
    EXPECT_EQ(slice(t, 0, 20), hex("01 00 00 00 0c 00 00 00 01 00 00 00 04 00 00 00 07 00 00 00"));
    EXPECT_EQ(idl_test::idr(idr_encode_tcc_ether_info_0, tcc),
              hex("07 00 00 00 08 00 00 00 01 02 03 04 05 06 00 00"));

    // An empty first address: address 0, its bit set, its own mask empty.
    bytes empty_first = hex("01 00 00 00 00 00 00 00");
    empty_first.insert(empty_first.end(), t.begin() + 20, t.end());
    tcc_ether_info back{};
    tcc_ether_info_mask m{};
    EXPECT_EQ(tlv_dec(tlv_decode_tcc_ether_info_0, back, &m, empty_first, nullptr),
              static_cast<int32_t>(empty_first.size()));
    EXPECT_EQ(back.tcc_addr1.s_addr, 0u);
    EXPECT_EQ(m.w0, 0x80000000u);
    EXPECT_EQ(m.m_tcc_addr1.w0, 0u);
    EXPECT_EQ(back.tcc_addr2.s_addr, 8u);
    EXPECT_EQ(m.w4, 0x80000000u);
}

TEST(Records, KernelSyncAndMarker)
{
    // A cookie of 4 bytes is zero-extended; one of 16 bytes reads 0, keeps its bit and the decode
    // goes on.
    bytes four = hex("03 00 00 00 04 00 00 00 78 56 34 12 | 02 00 00 00 04 00 00 00 09 00 00 00");
    bytes sixteen = hex("03 00 00 00 10 00 00 00 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01"
                        "02 00 00 00 04 00 00 00 09 00 00 00");
    ksync ks{};
    ksync_mask km{};
    EXPECT_EQ(tlv_dec(tlv_decode_ksync_0, ks, &km, four, nullptr), 24);
    EXPECT_EQ(ks.ks_cookie, 0x12345678u);
    EXPECT_EQ(tlv_dec(tlv_decode_ksync_0, ks, &km, sixteen, nullptr), 36);
    EXPECT_EQ(ks.ks_cookie, 0u);
    EXPECT_EQ(ks.ks_seqno, 9u);
    EXPECT_EQ(km.w0, 0x60000000u);

    // Field 7 of the kernel-sync message is a plain u64: 4 bytes are refused.
    arena a;
    ksync_msg msg{};
    bytes short7 = hex("07 00 00 00 04 00 00 00 01 00 00 00");
    EXPECT_EQ(tlv_dec(tlv_decode_ksync_msg_0, msg, (ksync_msg_mask *)nullptr, short7, &a), -1);
    msg.km_word7 = 0x0807060504030201;
    msg.km_byte8 = 0x99;
    msg.km_ksync.ks_flags = 0x0a0b;
    bytes p = idl_test::idr(idr_encode_ksync_msg_0, msg);
    ASSERT_EQ(p.size(), 28u + 72);
    EXPECT_EQ(slice(p, 28 + 28, 12), hex("01 02 03 04 05 06 07 08 99 00 00 00"));
    EXPECT_EQ(slice(p, 28 + 40, 4), hex("0b 0a 00 00"));

    rts_marker_msg mk{};
    mk.mk_cookie = 0x1122334455667788;
    mk.mk_seqno = 1;
    mk.mk_seqno2 = 2;
    mk.mk_flags = 0x3;
    bytes mp = idl_test::idr(idr_encode_rts_marker_msg_0, mk);
    ASSERT_EQ(mp.size(), 48u);
    EXPECT_EQ(slice(mp, 28, 20),
              hex("88 77 66 55 44 33 22 11 01 00 00 00 02 00 00 00 03 00 00 00"));
}

TEST(Records, MultilinkOptions)
{
    ml_ifl_opt ml{};
    ml.mlo_w9 = 0x01020304;
    ml.mlo_b21 = 0x21;
    EXPECT_EQ(idl_test::tlv(tlv_encode_ml_ifl_opt_0, ml).size(), 252u);
    ml_ifl_opt_mask only21{0x00000800};
    EXPECT_EQ(idl_test::tlv(tlv_encode_ml_ifl_opt_0, ml, &only21),
              hex("15 00 00 00 01 00 00 00 21 00 00 00"));
    bytes p = idl_test::idr(idr_encode_ml_ifl_opt_0, ml);
    ASSERT_EQ(p.size(), 40u);
    EXPECT_EQ(slice(p, 12, 4), hex("04 03 02 01"));
    EXPECT_EQ(slice(p, 36, 4), hex("21 00 00 00"));

    // A 40-byte array element fills the 30 bytes and is consumed whole.
    bytes forty = hex("01 00 00 00 28 00 00 00");
    for (uint8_t i = 1; i <= 40; i++) {
        forty.push_back(i);
    }
    forty.insert(forty.end(), {2, 0, 0, 0, 1, 0, 0, 0, 0x77, 0, 0, 0});
    mlopt mo{};
    EXPECT_EQ(tlv_dec(tlv_decode_mlopt_0, mo, (mlopt_mask *)nullptr, forty, nullptr),
              static_cast<int32_t>(forty.size()));
    EXPECT_EQ(mo.mlopt_bytes1[29], 30);
    EXPECT_EQ(mo.mlopt_b2, 0x77);
    EXPECT_EQ(idl_test::idr(idr_encode_mlopt_0, mo).size(), 96u);

    ml_cc_mode cc{3};
    EXPECT_EQ(idl_test::idr(idr_encode_ml_cc_mode_0, cc), hex("03 00 00 00"));
}

TEST(Records, MessagesWithByteStrings)
{
    // Mesh group with an empty byte string: an element of length 0, its bit set on decode.
    mesh_group_msg mg{};
    mg.mg_index.mesh_group_index = 7;
    mesh_group_msg_mask mm{};
    mm.w3 = 0x40000000;
    mm.m_mg_index.w0 = 0x80000000;
    mm.w5 = 0x80000000;
    bytes t = idl_test::tlv(tlv_encode_mesh_group_msg_0, mg, &mm);
    EXPECT_EQ(t, hex("03 00 00 00 0c 00 00 00 01 00 00 00 02 00 00 00 07 00 00 00"
                     "04 00 00 00 00 00 00 00"));
    mesh_group_msg back{};
    mesh_group_msg_mask found{};
    EXPECT_EQ(tlv_dec(tlv_decode_mesh_group_msg_0, back, &found, t, nullptr), 28);
    EXPECT_EQ(found.w5, 0x80000000u);
    EXPECT_EQ(back.mg_bytes, nullptr);

    // A four-character name travels with its NUL: length 5 and 3 bytes of padding.
    uint8_t name[] = "eth0";
    ntbl_msg nt{};
    nt.nt_name = name;
    nt.nt_name_len = 5;
    ntbl_msg_mask only_name{};
    only_name.w3 = 0x10000000;
    EXPECT_EQ(idl_test::tlv(tlv_encode_ntbl_msg_0, nt, &only_name),
              hex("05 00 00 00 05 00 00 00 65 74 68 30 00 00 00 00"));
    ntbl_msg empty{};
    EXPECT_EQ(idl_test::idr(idr_encode_ntbl_msg_0, empty).size(), 28u + 24);
    // Without a name element the name stays null with count 0.
    arena a;
    bytes index_only = hex("03 00 00 00 02 00 00 00 05 00 00 00");
    ntbl_msg nb{};
    EXPECT_EQ(tlv_dec(tlv_decode_ntbl_msg_0, nb, (ntbl_msg_mask *)nullptr, index_only, &a), 12);
    EXPECT_EQ(nb.nt_name, nullptr);
    EXPECT_EQ(nb.nt_name_len, 0u);
    EXPECT_EQ(nb.nt_index, 5);

    // Manager message: bytes after the header at 0, 1, 2, the nested word at 4, the u16 at 8.
    mgr_msg mgr{};
    mgr.mm_byte2 = 1;
    mgr.mm_byte3 = 2;
    mgr.mm_half4 = 0x0403;
    mgr.mm_word5.mgr_word = 0x08070605;
    mgr.mm_half6 = 0x0a09;
    uint8_t blob[] = {0xb1, 0xb2};
    mgr.mm_bytes = blob;
    mgr.mm_bytes_len = 2;
    bytes p = idl_test::idr(idr_encode_mgr_msg_0, mgr);
    EXPECT_EQ(slice(p, 28, p.size() - 28),
              hex("01 02 03 04 05 06 07 08 09 0a 00 00 02 00 00 00 b1 b2 00 00"));
}

TEST(Records, OpaqueAndCapabilityRecords)
{
    uint8_t d1[] = {1, 2, 3}, d2[] = {4, 5, 6};
    rts_opaque_info entries[2] = {{1, 0x10, d1, 3}, {2, 0x20, d2, 3}};
    opaquetlv_block block{entries, 2};
    bytes t = idl_test::tlv(tlv_encode_opaquetlv_block_0, block);
    ASSERT_EQ(t.size(), 2u * (8 + 36));
    EXPECT_EQ(slice(t, 0, 8), hex("01 00 00 00 24 00 00 00"));
    EXPECT_EQ(slice(t, 32, 12), hex("03 00 00 00 03 00 00 00 01 02 03 00"));
    bytes p = idl_test::idr(idr_encode_opaquetlv_block_0, block);
    EXPECT_EQ(p, hex("02 00 00 00 01 00 10 00 03 00 00 00 01 02 03 00"
                     "02 00 20 00 03 00 00 00 04 05 06 00"));

    // Type 3 is unknown to the capability record and skipped.
    bytes caps = hex("01 00 00 00 01 00 00 00 0a 00 00 00 | 03 00 00 00 04 00 00 00 ff ff ff ff"
                     "04 00 00 00 04 00 00 00 0b 00 00 00");
    pfe_capab_data pc{};
    pfe_capab_data_mask pm{};
    EXPECT_EQ(tlv_dec(tlv_decode_pfe_capab_data_0, pc, &pm, caps, nullptr), 36);
    EXPECT_EQ(pc.pfe_capab_b1, 0x0a);
    EXPECT_EQ(pc.pfe_capab_w4, 0x0bu);
    EXPECT_EQ(pm.w0, 0xA0000000u);
    EXPECT_EQ(idl_test::idr(idr_encode_pfe_capab_data_0, pc),
              hex("0a 00 00 00 0b 00 00 00 00 00 00 00"));
}

TEST(Records, PicMessageAndOptions)
{
    // The options are written in declaration order, whose type numbers are out of order.
    pictlv_msp_options msp{};
    EXPECT_EQ(element_types(idl_test::tlv(tlv_encode_pictlv_msp_options_0, msp)),
              (std::vector<uint32_t>{1, 2, 3, 11, 4, 5, 6, 9, 7, 8, 10, 12, 13}));
    msp.msp_h11 = 0x1111;
    pictlv_msp_options_mask only11{0x10000000};
    EXPECT_EQ(idl_test::tlv(tlv_encode_pictlv_msp_options_0, msp, &only11),
              hex("0b 00 00 00 02 00 00 00 11 11 00 00"));
    bytes p = idl_test::idr(idr_encode_pictlv_msp_options_0, msp);
    ASSERT_EQ(p.size(), 20u);
    EXPECT_EQ(slice(p, 4, 2), hex("11 11"));

    // An element of type 14 is unknown to the PIC message.
    bytes t = hex("02 00 00 00 02 00 00 00 01 00 00 00 | 0e 00 00 00 04 00 00 00 ff ff ff ff"
                  "0f 00 00 00 04 00 00 00 05 00 00 00");
    pic_msg pm{};
    pic_msg_mask mm{};
    EXPECT_EQ(tlv_dec(tlv_decode_pic_msg_0, pm, &mm, t, nullptr), 36);
    EXPECT_EQ(pm.pm_half2, 1);
    EXPECT_EQ(pm.pm_word15, 5u);
    EXPECT_EQ(mm.w3, 0x80080000u);
    pm.pm_word64 = 0x0102030405060708;
    pm.pm_word10 = 0x1112131415161718;
    pm.pm_byte13 = 0x13;
    bytes pp = idl_test::idr(idr_encode_pic_msg_0, pm);
    ASSERT_EQ(pp.size(), 28u + 40);
    EXPECT_EQ(slice(pp, 28 + 12, 28),
              hex("08 07 06 05 04 03 02 01 00 00 00 00 18 17 16 15 14 13 12 11"
                  "00 00 13 00 05 00 00 00"));
}

TEST(Records, PacketInjectionIgmpArpAndPpp)
{
    rts_pktinject_tx_params tx{1, nullptr, 3, nullptr, 5};
    bytes t = idl_test::tlv(tlv_encode_rts_pktinject_tx_params_0, tx);
    EXPECT_EQ(t.size(), 36u);
    EXPECT_EQ(element_types(t), (std::vector<uint32_t>{1, 3, 5}));
    // The packed form carries both optional bytes, and the decoder allocates both.
    bytes p = idl_test::idr(idr_encode_rts_pktinject_tx_params_0, tx);
    EXPECT_EQ(p, hex("01 00 00 00 03 00 00 00 00 00 00 00 05 00 00 00"));
    arena a;
    rts_pktinject_tx_params back{};
    EXPECT_EQ(idr_dec(idr_decode_rts_pktinject_tx_params_0, back, p, &a), 16);
    ASSERT_NE(back.tx_opt2, nullptr);
    ASSERT_NE(back.tx_opt4, nullptr);
    EXPECT_EQ(a.allocs, 2);
    idr_release_rts_pktinject_tx_params_0(&back, arena::release, &a);
    EXPECT_EQ(idr_dec(idr_decode_rts_pktinject_tx_params_0, back, p, nullptr), idl_no_memory);
    // An optional value of length 0 is refused.
    bytes empty_opt = hex("02 00 00 00 00 00 00 00");
    EXPECT_EQ(tlv_dec(tlv_decode_rts_pktinject_tx_params_0, back,
                      (rts_pktinject_tx_params_mask *)nullptr, empty_opt, &a),
              -1);

    ppp_ifl_sdl_info ppp{0x0102, {3, 4, 5}};
    EXPECT_EQ(idl_test::idr(idr_encode_ppp_ifl_sdl_info_0, ppp), hex("02 01 00 00 03 00 04 05"));
    arp_data arp{{1}, {2}, 3};
    EXPECT_EQ(idl_test::idr(idr_encode_arp_data_0, arp),
              hex("01 00 00 00 02 00 00 00 03 00 00 00"));
    EXPECT_EQ(idl_test::tlv(tlv_encode_arp_data_0, arp).size(), 52u);
    igmp_data igmp{0x0102, {1, 2, 3, 4, 5, 6}, {0x0a000001}, 9};
    EXPECT_EQ(idl_test::idr(idr_encode_igmp_data_0, igmp),
              hex("02 01 01 02 03 04 05 06 01 00 00 0a 09 00 00 00"));
}

TEST(Records, Analyzer)
{
    // A u16 list takes length / 2 values: 6 bytes give 3, 5 give 2, 0 gives none and no memory.
    struct {
        const char *in;
        uint32_t count;
        int allocs;
    } lists[] = {
        {"0d 00 00 00 06 00 00 00 01 00 02 00 03 00 00 00", 3, 1},
        {"0d 00 00 00 05 00 00 00 01 00 02 00 03 00 00 00", 2, 1},
        {"0d 00 00 00 00 00 00 00", 0, 0},
    };
    for (auto &c : lists) {
        arena a;
        analyzer_msg an{};
        analyzer_msg_mask m{};
        bytes in = hex(c.in);
        EXPECT_EQ(tlv_dec(tlv_decode_analyzer_msg_0, an, &m, in, &a),
                  static_cast<int32_t>(in.size()));
        EXPECT_EQ(an.an_list1_count, c.count) << c.in;
        EXPECT_EQ(m.w9, 0x40000000u);
        EXPECT_EQ(a.allocs, c.allocs);
        if (c.count >= 2) {
            EXPECT_EQ(an.an_list1[1], 2);
        }
        tlv_release_analyzer_msg_0(&an, &m, arena::release, &a);
    }

    // Two consecutive interface elements: a two-member array with two one-word masks.
    bytes ifls = hex("09 00 00 00 0c 00 00 00 01 00 00 00 04 00 00 00 0a 00 00 00"
                     "09 00 00 00 0c 00 00 00 01 00 00 00 04 00 00 00 0b 00 00 00");
    arena a;
    analyzer_msg an{};
    analyzer_msg_mask m{};
    ASSERT_EQ(tlv_dec(tlv_decode_analyzer_msg_0, an, &m, ifls, &a), 40);
    ASSERT_EQ(an.an_in_ingress_ifls_count, 2u);
    EXPECT_EQ(an.an_in_ingress_ifls[1].ifl_index, 11u);
    EXPECT_EQ(m.p_an_in_ingress_ifls[0].w0, 0x80000000u);
    EXPECT_EQ(m.p_an_in_ingress_ifls[1].w0, 0x80000000u);
    tlv_release_analyzer_msg_0(&an, &m, arena::release, &a);

    // Field 2 is a plain u64.
    bytes short2 = hex("02 00 00 00 04 00 00 00 01 00 00 00");
    EXPECT_EQ(tlv_dec(tlv_decode_analyzer_msg_0, an, &m, short2, &a), -1);
    tlv_release_analyzer_msg_0(&an, &m, arena::release, &a);

    // A mask without bit 3.25 leaves the name out.
    uint8_t name[] = "span1";
    analyzer_msg out{};
    out.an_name = name;
    out.an_name_len = 6;
    out.an_index = 4;
    analyzer_msg_mask sel{};
    sel.w3 = 0x40000000;
    EXPECT_EQ(idl_test::tlv(tlv_encode_analyzer_msg_0, out, &sel),
              hex("03 00 00 00 02 00 00 00 04 00 00 00"));
    sel.w3 |= 0x02000000;
    EXPECT_EQ(idl_test::tlv(tlv_encode_analyzer_msg_0, out, &sel).size(), 12u + 8 + 8);
}

TEST(Records, AggregateAtmAndVirtualCircuit)
{
    // A byte array takes what it is given, up to its size.
    bytes three = hex("01 00 00 00 03 00 00 00 aa bb cc 00");
    bytes twenty = hex("01 00 00 00 14 00 00 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10"
                       "11 12 13 14");
    agg_opt agg{};
    memset(&agg, 0x55, sizeof agg);
    EXPECT_EQ(tlv_dec(tlv_decode_agg_opt_0, agg, (agg_opt_mask *)nullptr, three, nullptr), 12);
    EXPECT_EQ(bytes(agg.agg_bytes1, agg.agg_bytes1 + 18),
              hex("aa bb cc 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
    EXPECT_EQ(tlv_dec(tlv_decode_agg_opt_0, agg, (agg_opt_mask *)nullptr, twenty, nullptr), 28);
    EXPECT_EQ(agg.agg_bytes1[17], 0x12);
    EXPECT_EQ(agg.agg_b2, 0);
    agg.agg_h6 = 0x8685;
    bytes ap = idl_test::idr(idr_encode_agg_opt_0, agg);
    ASSERT_EQ(ap.size(), 88u);
    EXPECT_EQ(slice(ap, 86, 2), hex("85 86"));
    // The packed form equals the in-memory form on a little-endian host.
    if constexpr (std::endian::native == std::endian::little) {
        EXPECT_EQ(ap,
                  bytes(reinterpret_cast<uint8_t *>(&agg), reinterpret_cast<uint8_t *>(&agg) + 88));
    }

    atm_mpt_repl_info repl{1, 2, 3};
    EXPECT_EQ(idl_test::idr(idr_encode_atm_mpt_repl_info_0, repl), hex("01 00 02 00 03 00 00 00"));

    // Only field 14: eight elements; a slot whose own mask is empty gives an empty element.
    vpci_info v;
    memset(&v, 0, sizeof v); // the padding too: the packed form is compared with the memory
    for (uint8_t k = 0; k < 8; k++) {
        v.vpci_cos_entries[k].cos_b1 = k;
    }
    vpci_info_mask m{};
    m.w6 = 0x80000000;
    for (auto &slot : m.m_vpci_cos_entries) {
        slot.w0 = 0x80000000;
    }
    m.m_vpci_cos_entries[3].w0 = 0;
    bytes t = idl_test::tlv(tlv_encode_vpci_info_0, v, &m);
    EXPECT_EQ(element_types(t), std::vector<uint32_t>(8, 14));
    EXPECT_EQ(t.size(), 7u * 20 + 8);
    EXPECT_EQ(slice(t, 60, 8), hex("0e 00 00 00 00 00 00 00"));
    v.vpci_vci_range = {0x0102, 0x0304};
    v.vpci_w16 = 0x0a0b0c0d;
    v.vpci_shape.shape_b6 = 0x66;
    v.vpci_shape.shape_w7 = 0x77;
    bytes p = idl_test::idr(idr_encode_vpci_info_0, v);
    ASSERT_EQ(p.size(), 160u);
    EXPECT_EQ(slice(p, 24 + 16, 8), hex("00 66 00 00 77 00 00 00"));
    EXPECT_EQ(slice(p, 56 + 12, 1), hex("01"));
    EXPECT_EQ(slice(p, 152, 8), hex("02 01 04 03 0d 0c 0b 0a"));
    if constexpr (std::endian::native == std::endian::little) {
        EXPECT_EQ(p, bytes(reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 160));
    }
}

} // namespace
