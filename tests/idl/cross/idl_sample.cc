// Freestanding on purpose: the MIPS build links no C or C++ library beyond memcpy and memset.
#include "idl_sample.h"

#include "idl/idl_records.h"
#include "idl/sockaddr/sockaddr_idl.h"

namespace {

using namespace torva::idl;

// A bump arena: the sample never frees, and starts afresh for every record.
alignas(16) uint8_t pool[1 << 17];
uint32_t pool_used;

void *pool_alloc(uint32_t size, void *)
{
    uint32_t at = (pool_used + 15) & ~15u;
    if (size > sizeof pool - at) {
        return nullptr;
    }
    pool_used = at + size;
    return pool + at;
}

struct text {
    char *out;
    uint32_t cap;
    uint32_t len;

    void put(char c)
    {
        if (len < cap) {
            out[len] = c;
        }
        len++;
    }
    void str(const char *s)
    {
        while (*s != 0) {
            put(*s++);
        }
    }
    void num(int64_t v)
    {
        if (v < 0) {
            put('-');
            v = -v;
        }
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0) {
            put(digits[--n]);
        }
    }
    void hex(const uint8_t *p, uint32_t n)
    {
        static const char digits[] = "0123456789abcdef";
        for (uint32_t i = 0; i < n; i++) {
            put(digits[p[i] >> 4]);
            put(digits[p[i] & 15]);
        }
    }
};

uint8_t wire[16384];
uint8_t again[16384];

// Encodes rec in both forms, decodes each encoding (and every prefix of it) and encodes what
// came back; every result and every byte goes to the text.
template <typename R, typename M>
void sample(text &t, const char *name, const R &rec,
            uint32_t (*tlv_enc)(const R *, const M *, uint8_t *, uint32_t),
            int32_t (*tlv_dec)(R *, M *, const uint8_t *, uint32_t, idl_alloc_fn, void *),
            uint32_t (*idr_enc)(const R *, uint8_t *, uint32_t),
            int32_t (*idr_dec)(R *, const uint8_t *, uint32_t, idl_alloc_fn, void *))
{
    static R back;
    static M mask;
    for (int form = 0; form < 2; form++) {
        t.str(name);
        t.str(form == 0 ? " tlv " : " packed ");
        uint32_t n = form == 0 ? tlv_enc(&rec, nullptr, wire, sizeof wire)
                               : idr_enc(&rec, wire, sizeof wire);
        t.hex(wire, n);
        t.str("\n  prefixes");
        for (uint32_t len = 0; len <= n; len++) {
            pool_used = 0;
            int32_t r = form == 0 ? tlv_dec(&back, &mask, wire, len, pool_alloc, nullptr)
                                  : idr_dec(&back, wire, len, pool_alloc, nullptr);
            t.put(' ');
            t.num(r);
        }
        t.str("\n  again ");
        uint32_t m = form == 0 ? tlv_enc(&back, &mask, again, sizeof again)
                               : idr_enc(&back, again, sizeof again);
        t.hex(again, m);
        t.put('\n');
    }
}

// The storage of the sample messages (zero-initialised; filled by build_messages).
namespace msgs {
iftlv_opcode codes[2];
rts_opaque_info opaque[2];
uint8_t opaque_data[2][3];
relay_member_info members[2][2];
relay_conn_info conns[2];
rts_msg_info infos[8];
rts_msg_info *info_list[8];
rts_commit_msg commit;
ksync_msg ks;
rts_marker_msg marker;
mesh_group_msg mesh;
uint8_t mesh_bytes[5];
mgr_msg mgr;
uint8_t mgr_bytes[2];
ntbl_msg ntbl;
uint8_t ntbl_name[5];
uint8_t ntbl_data[6];
pic_msg pic;
pktinject_msg inject;
uint8_t inject1[7];
uint8_t inject2[1];
analyzer_msg analyzer;
uint8_t analyzer_name[6];
ifl_idx analyzer_ifls[2];
uint16_t analyzer_list[3];
rts_base base;
rts_msg all[11];
} // namespace msgs

rts_hdr header(uint8_t type, rts_msg_info **info, uint32_t ninfo)
{
    rts_hdr h{};
    h.rh_version = 1;
    h.rh_type = type;
    h.rh_op = 2;
    h.rh_length = 0x100u + type;
    h.rh_reply_tag = 0xa0b0c0d0;
    h.rh_sender_id = 0x33;
    h.rh_info = info;
    h.rh_info_count = ninfo;
    return h;
}

void build_messages()
{
    using namespace msgs;
    codes[0] = {1, 0x8002};
    codes[1] = {0xfffe, 4};
    for (uint8_t i = 0; i < 3; i++) {
        opaque_data[0][i] = static_cast<uint8_t>(0x10 + i);
        opaque_data[1][i] = static_cast<uint8_t>(0x20 + i);
    }
    opaque[0] = {1, 0x0101, opaque_data[0], 3};
    opaque[1] = {2, 0x0202, opaque_data[1], 3};
    for (uint32_t c = 0; c < 2; c++) {
        for (uint32_t k = 0; k < 2; k++) {
            members[c][k] = {c, k, 0x01000000u + c * 16 + k, static_cast<uint16_t>(0xf000 + k)};
        }
        conns[c] = {100 + c, members[c], 2};
    }
    infos[0].ri_type = 0x0000012e;
    infos[0].ri_data.clksync_info_tlv_arm.clksync_info = 0x7f;
    infos[1].ri_type = 0x01000003;
    infos[1].ri_data.pictlv_msp_options_arm = {1, 2, 0x0303, 0x1111, 4, 5, 6, 9, 7, 8, 10, 12, 13};
    infos[2].ri_type = 0x07000001;
    infos[2].ri_data.opaquetlv_block_arm = {opaque, 2};
    infos[3].ri_type = 0x0a000001;
    infos[3].ri_data.rts_commit_relay_conn_tlv_arm = {conns, 2, 0xaaaa, 0xbbbb};
    infos[4].ri_type = 0x00000072;
    infos[4].ri_data.ltif_peer_ifl_subunit_struct_arm.peer_ifl_subunit = 0x8000;
    infos[5].ri_type = 0x00000167;
    infos[5].ri_data.ml_cc_mode_arm.cc_mode = 2;
    infos[6].ri_type = 0x0000013a;
    infos[6].ri_data.dcbx_info_tlv_arm.dcbx_info = 0xdcb0dcb0;
    infos[7].ri_type = 1;
    infos[7].ri_data.if_opcode_arm = {codes, 2};
    for (uint32_t i = 0; i < 8; i++) {
        info_list[i] = &infos[i];
    }

    commit = rts_commit_msg{};
    commit.cm_hdr = header(49, &info_list[3], 1);
    commit.cm_word64 = 0x0102030405060708;
    commit.cm_peer_type = 3;
    commit.cm_peer_index = 0x40;
    commit.cm_peer_addr = 0x0a000001;
    commit.cm_peer_af = 2;
    commit.cm_peer_rcv_info.rcv_word64 = 0xfedcba9876543210;
    commit.cm_peer_rcv_info.rcv_word = 49;
    for (uint32_t k = 0; k < 49; k++) {
        commit.cm_peer_rcv_info.rcv_stypes[k].stype_bytes[k] = static_cast<uint8_t>(k + 1);
    }
    commit.cm_peer_rcv_info.rcv_bytes[270] = 0x5a;
    commit.cm_seqno = 77;
    commit.cm_change_flags = 0x81;
    commit.cm_vks_id = 5;
    commit.cm_peer_attr16 = 0xbeef;

    ks = ksync_msg{};
    ks.km_hdr = header(69, nullptr, 0);
    ks.km_flags = 0x0102;
    ks.km_seqno = 0x03040506;
    ks.km_cookie = 0x1122334455667788;
    ks.km_word7 = 0x8877665544332211;
    ks.km_byte8 = 0xee;
    ks.km_ksync = {0x0a0b, 0x0c0d0e0f, 0x1234, 0xffffffffffffffff, 1};

    marker = rts_marker_msg{};
    marker.mk_hdr = header(102, nullptr, 0);
    marker.mk_cookie = 0xc0c0c0c0c0c0c0c0;
    marker.mk_seqno = 1;
    marker.mk_seqno2 = 2;
    marker.mk_flags = 3;

    for (uint8_t i = 0; i < 5; i++) {
        mesh_bytes[i] = static_cast<uint8_t>(0xe0 + i);
    }
    mesh = mesh_group_msg{};
    mesh.mg_hdr = header(87, &info_list[4], 2);
    mesh.mg_word = 0xdeadbeef;
    mesh.mg_index.mesh_group_index = 7;
    mesh.mg_bytes = mesh_bytes;
    mesh.mg_bytes_len = 5;
    mesh.mg_byte = 0x99;
    mesh.mg_half = 0x8888;
    mesh.mg_word7 = 0x77777777;
    mesh.mg_word64 = 0x6666666666666666;

    mgr_bytes[0] = 0xb1;
    mgr_bytes[1] = 0xb2;
    mgr = mgr_msg{};
    mgr.mm_hdr = header(13, nullptr, 0);
    mgr.mm_byte2 = 1;
    mgr.mm_byte3 = 2;
    mgr.mm_half4 = 0x0403;
    mgr.mm_word5.mgr_word = 0x08070605;
    mgr.mm_half6 = 0x0a09;
    mgr.mm_bytes = mgr_bytes;
    mgr.mm_bytes_len = 2;

    const char name[] = "eth0";
    for (uint8_t i = 0; i < 5; i++) {
        ntbl_name[i] = static_cast<uint8_t>(name[i]);
    }
    for (uint8_t i = 0; i < 6; i++) {
        ntbl_data[i] = static_cast<uint8_t>(0xd0 + i);
    }
    ntbl = ntbl_msg{};
    ntbl.nt_hdr = header(28, nullptr, 0);
    ntbl.nt_word64 = 5;
    ntbl.nt_index = 0x1234;
    ntbl.nt_table_id = 3;
    ntbl.nt_name = ntbl_name;
    ntbl.nt_name_len = 5;
    ntbl.nt_data = ntbl_data;
    ntbl.nt_data_len = 6;
    ntbl.nt_byte = 0x42;

    pic = pic_msg{};
    pic.pm_hdr = header(68, &info_list[0], 2);
    pic.pm_half2 = 2;
    pic.pm_half7 = 7;
    pic.pm_word64 = 0x0808080808080808;
    pic.pm_word9 = 9;
    pic.pm_word10 = 0x1010101010101010;
    pic.pm_byte11 = 11;
    pic.pm_byte13 = 13;
    pic.pm_word15 = 15;

    for (uint8_t i = 0; i < 7; i++) {
        inject1[i] = static_cast<uint8_t>(0x70 + i);
    }
    inject2[0] = 0xff;
    inject = pktinject_msg{};
    inject.pj_hdr = header(96, &info_list[6], 2);
    inject.pj_byte = 0x11;
    inject.pj_block1 = inject1;
    inject.pj_block1_len = 7;
    inject.pj_block2 = inject2;
    inject.pj_block2_len = 1;

    const char span[] = "span1";
    for (uint8_t i = 0; i < 6; i++) {
        analyzer_name[i] = static_cast<uint8_t>(span[i]);
    }
    analyzer_ifls[0].ifl_index = 0x101;
    analyzer_ifls[1].ifl_index = 0x102;
    analyzer_list[0] = 1;
    analyzer_list[1] = 0x8000;
    analyzer_list[2] = 0xffff;
    analyzer = analyzer_msg{};
    analyzer.an_hdr = header(88, &info_list[2], 1);
    analyzer.an_word64 = 0x0123456789abcdef;
    analyzer.an_index = 4;
    analyzer.an_word4 = 0x44;
    analyzer.an_half6 = 0x66;
    analyzer.an_byte7 = 0x77;
    analyzer.an_name = analyzer_name;
    analyzer.an_name_len = 6;
    analyzer.an_in_ingress_ifls = analyzer_ifls;
    analyzer.an_in_ingress_ifls_count = 2;
    analyzer.an_out_nh.nh_index = 0x200;
    analyzer.an_vlan_index = 100;
    analyzer.an_list1 = analyzer_list;
    analyzer.an_list1_count = 3;
    analyzer.an_in_egress_nh.nh_index = 0x300;
    analyzer.an_in_egress_value = 0x12;
    analyzer.an_word20 = 0x20;

    base = rts_base{};
    base.hdr = header(0, info_list, 8);

    all[0] = {0, &base};
    all[1] = {49, &commit};
    all[2] = {69, &ks};
    all[3] = {102, &marker};
    all[4] = {87, &mesh};
    all[5] = {13, &mgr};
    all[6] = {28, &ntbl};
    all[7] = {68, &pic};
    all[8] = {96, &inject};
    all[9] = {88, &analyzer};
    all[10] = {3, nullptr};
}

#define SAMPLE(t, X, rec)                                                                          \
    sample<X, X##_mask>(t, #X, rec, tlv_encode_##X##_0, tlv_decode_##X##_0, idr_encode_##X##_0,    \
                        idr_decode_##X##_0)

} // namespace

uint32_t idl_sample_dump(char *out, uint32_t cap)
{
    text t{out, cap, 0};

    SAMPLE(t, timeval, (timeval{0x01020304, 0xfffffffe}));
    uint8_t addr[] = {0x20, 0x01, 0x0d, 0xb8, 0x7f};
    SAMPLE(t, prefix, (prefix{37, addr, 5}));
    SAMPLE(t, in6_addr_idl, (in6_addr_idl{0x20010db8, 0, 0xff00, 1}));

    iftlv_opcode codes[2] = {{1, 0x8002}, {0xfffe, 4}};
    SAMPLE(t, if_opcode, (if_opcode{codes, 2}));
    iftlv_type_id_idx_idl triples[2] = {{1, 2, 3}, {0xaabbccdd, 0, 7}};
    SAMPLE(t, iftlv_type_id_idx_seq, (iftlv_type_id_idx_seq{triples, 2}));

    uint8_t mac[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    sdl_info infos[2]{};
    infos[0].sdl_info_type = 5;
    infos[1].sdl_info_type = 0x7777;
    idl_sockaddr_dl dl{};
    dl.sdl_family = 18;
    dl.sdl_index.index = 0x01020304;
    dl.sdl_type = 6;
    dl.sdl_nlen = 1;
    dl.sdl_alen = 6;
    dl.sdl_data = mac;
    dl.sdl_data_len = 7;
    dl.sdl_info = infos;
    dl.sdl_info_count = 2;
    SAMPLE(t, idl_sockaddr_dl, dl);

    uint8_t generic[] = {1, 2, 3, 4, 5, 6};
    rts_msg_info info[3]{};
    info[0].ri_type = 279;
    info[0].ri_data.nh_idx_arm.nh_index = 0x0a0b0c0d;
    info[1].ri_type = 0x070000FF;
    info[1].ri_data.iftlv_generic_arm = {generic, 6, 0x5a};
    info[2].ri_type = 1;
    info[2].ri_data.if_opcode_arm = {codes, 2};
    rts_msg_info *list[3] = {&info[0], &info[1], &info[2]};
    rts_base base{};
    base.hdr = {0x11223344, 98, 0, 4, 0x25, 40, 0xdeadbeef, 7, 0x1234, 0x56, 0, list, 3};
    SAMPLE(t, rts_msg, (rts_msg{0, &base}));

    uint32_t pfes[3] = {1, 0x80000000, 3};
    rts_sysconf_msg conf{};
    conf.sc_hdr = {0, 99, 48, 2, 0, 112, 0, 0, 0, 0, 0, nullptr, 0};
    conf.sc_ifstate_id = 0x0102030405060708;
    conf.sc_sysconf.sysconf_value = 0xffffffffffffffff;
    conf.sc_redirect_control = 1;
    conf.sc_ttp_map = {{1, 2, 3, 4, 5, 6}};
    conf.sc_10g_ae_lb_knob = 0x13;
    conf.sc_protected_pfe_list = pfes;
    conf.sc_protected_pfe_list_count = 3;
    SAMPLE(t, rts_msg, (rts_msg{48, &conf}));

    sysstats_msg stats{};
    stats.ss_hdr = {0, 98, 101, 4, 0, 268, 9, 0, 0, 0, 0, nullptr, 0};
    stats.ss_request_id = 9;
    stats.ss_family = 1;
    stats.ss_counter5 = 0x1122334455667788;
    stats.ss_counter31 = 1;
    stats.ss_uptime = {100, 200};
    stats.ss_extra_count = 0x8000000000000000;
    SAMPLE(t, rts_msg, (rts_msg{101, &stats}));
    SAMPLE(t, rts_msg, (rts_msg{200, nullptr}));

    const rts_msg *msgs;
    uint32_t n = idl_sample_messages(&msgs);
    for (uint32_t i = 0; i < n; i++) {
        SAMPLE(t, rts_msg, msgs[i]);
    }

    tcc_ether_info tcc{{7}, {8}, {1, 2, 3, 4, 5, 6}};
    SAMPLE(t, tcc_ether_info, tcc);
    vpci_info vc{};
    vc.vpci_w1 = 0x01020304;
    vc.vpci_h7 = 0x0707;
    vc.vpci_shape = {1, 2, 3, 4, 5, 6, 7};
    vc.vpci_keepalive = {0x1010, 1, 2};
    vc.vpci_cos_entries[7] = {1, 2, 0x0303, 0x04040404, 0x05050505};
    vc.vpci_vci_range = {32, 65535};
    SAMPLE(t, vpci_info, vc);
    uint8_t opt2 = 0x22;
    SAMPLE(t, rts_pktinject_tx_params, (rts_pktinject_tx_params{1, &opt2, 3, nullptr, 5}));
    SAMPLE(t, igmp_data, (igmp_data{0x0102, {1, 2, 3, 4, 5, 6}, {0x0a000001}, 9}));

    // A link-level address with a circuit and replication entries through sockaddr_idl: the
    // conversion reads the index and the blocks in the host's order.
    uint8_t sa[12 + 4 + 184] = {};
    sa[0] = sizeof sa;
    sa[1] = af_link;
    sa[2] = 18;
    uint32_t index = 0x01020304;
    __builtin_memcpy(sa + 4, &index, 4);
    sa[8] = 37;
    sa[9] = 4;
    for (uint32_t i = 12; i < 16; i++) {
        sa[i] = static_cast<uint8_t>('a' + i); // the name; the blocks hold host-order records
    }
    vpci_info block{};
    block.vpci_w1 = 0x11223344;
    block.vpci_cos_entries[0].cos_w4 = 0x55667788;
    __builtin_memcpy(sa + 16, &block, sizeof block);
    for (uint16_t k = 0; k < 3; k++) {
        atm_mpt_repl_info repl{static_cast<uint16_t>(0x0102 + k), 0x0304, 0x05060708};
        __builtin_memcpy(sa + 16 + 160 + 8 * k, &repl, sizeof repl);
    }
    sockaddr_idl link{};
    link.sa = sa;
    SAMPLE(t, sockaddr_idl, link);
    return t.len;
}

uint32_t idl_sample_messages(const rts_msg **out)
{
    build_messages();
    *out = msgs::all;
    return sizeof msgs::all / sizeof msgs::all[0];
}
