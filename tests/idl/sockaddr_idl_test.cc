// Kernel socket addresses through the sockaddr_idl codecs: plain addresses as raw bytes, and
// link-level addresses taken apart by sdl2idl and put together again by idl2sdl.
#include "idl/sockaddr/sockaddr_idl.h"

#include <cstring>

#include "idl_test_util.h"

namespace {

using namespace torva::idl;
using idl_test::arena;
using idl_test::bytes;
using idl_test::hex;

// A kernel link-level address: header, data bytes, then the block of medium information.
bytes link_address(uint8_t kind, uint8_t type, uint8_t nlen, uint8_t alen, uint8_t slen,
                   const bytes &data, const bytes &block)
{
    bytes sa(sdl_header_len);
    sa[sdl_off_family] = af_link;
    sa[sdl_off_info_type] = kind;
    uint32_t index = 0x01020304;
    memcpy(&sa[sdl_off_index], &index, 4);
    sa[sdl_off_type] = type;
    sa[sdl_off_nlen] = nlen;
    sa[sdl_off_alen] = alen;
    sa[sdl_off_slen] = slen;
    sa.insert(sa.end(), data.begin(), data.end());
    sa.insert(sa.end(), block.begin(), block.end());
    sa[sdl_off_len] = static_cast<uint8_t>(sa.size());
    return sa;
}

// The in-memory form of the record of an sdl_info kind, as the kernel keeps it in an address:
// distinct field values, zero padding (what a packed decode of counting bytes gives).
bytes record_block(uint32_t kind, uint8_t seed)
{
    const idl_arm *arm = idl_find_arm(idl_desc_sdl_info, kind);
    EXPECT_TRUE(arm != nullptr && arm->rec != nullptr) << kind;
    bytes pattern(512);
    for (size_t i = 0; i < pattern.size(); i++) {
        pattern[i] = static_cast<uint8_t>(seed + i);
    }
    bytes rec(arm->rec->size);
    EXPECT_GT(idl_idr_decode(*arm->rec, rec.data(), pattern.data(), 512, nullptr, nullptr), 0);
    return rec;
}

struct travelled {
    int32_t result;
    uint32_t kind;  // the wire part's discriminator
    uint32_t nelem; // its sdl_info elements
    bytes wire;     // the encoding
    bytes back;     // the kernel address read back
};

travelled travel(const bytes &sa, bool tlv, bool with_mask)
{
    travelled t{};
    sockaddr_idl out{};
    out.sa = const_cast<uint8_t *>(sa.data());
    sockaddr_idl_mask all{};
    if (tlv) {
        t.wire = idl_test::tlv(tlv_encode_sockaddr_idl_0, out);
    } else {
        t.wire = idl_test::idr(idr_encode_sockaddr_idl_0, out);
    }
    arena a;
    sockaddr_idl in{};
    sockaddr_idl_mask m{};
    auto n = static_cast<uint32_t>(t.wire.size());
    t.result = tlv ? tlv_decode_sockaddr_idl_0(&in, with_mask ? &m : nullptr, t.wire.data(), n,
                                               arena::alloc, &a)
                   : idr_decode_sockaddr_idl_0(&in, t.wire.data(), n, arena::alloc, &a);
    t.kind = in.sa_int.sa_kind;
    if (t.kind == 1) {
        t.nelem = in.sa_int.sa_u.idl_sockaddr_dl_arm.sdl_info_count;
    }
    if (t.result > 0 && in.sa != nullptr) {
        t.back.assign(in.sa, in.sa + in.sa[0]);
        if (tlv && with_mask) {
            // The decoded mask re-encodes the same bytes.
            EXPECT_EQ(idl_test::tlv(tlv_encode_sockaddr_idl_0, in, &m), t.wire);
        }
    }
    (void)all;
    if (tlv) {
        tlv_release_sockaddr_idl_0(&in, with_mask ? &m : nullptr, arena::release, &a);
    } else {
        idr_release_sockaddr_idl_0(&in, arena::release, &a);
    }
    return t;
}

TEST(SockaddrIdl, PlainAddressTravelsAsBytes)
{
    bytes v4 = hex("10 02 00 50 c0 00 02 01 00 00 00 00 00 00 00 00");
    sockaddr_idl out{};
    out.sa = v4.data();
    bytes t = idl_test::tlv(tlv_encode_sockaddr_idl_0, out);
    EXPECT_EQ(t.size(), 36u);
    bytes p = idl_test::idr(idr_encode_sockaddr_idl_0, out);
    EXPECT_EQ(p.size(), 32u);
    EXPECT_EQ(bytes(p.begin(), p.begin() + 16),
              hex("00 00 00 00 14 00 00 00 00 00 00 00 10 00 00 00"));

    // Decoding points sa into the decoded member.
    arena a;
    sockaddr_idl in{};
    ASSERT_EQ(idr_decode_sockaddr_idl_0(&in, p.data(), 32, arena::alloc, &a), 32);
    EXPECT_EQ(in.sa, in.sa_int.sa_u.idl_sockaddr_gen_arm.sa_bytes);
    EXPECT_EQ(bytes(in.sa, in.sa + 16), v4);
    idr_release_sockaddr_idl_0(&in, arena::release, &a);
    for (bool tlv : {true, false}) {
        for (bool mask : {false, true}) {
            travelled r = travel(v4, tlv, mask);
            EXPECT_EQ(r.kind, 0u);
            EXPECT_EQ(r.back, v4);
        }
    }

    // Without a kernel address the record's own wire part is encoded as it stands.
    sockaddr_idl own{};
    own.sa_int.sa_kind = 7;
    EXPECT_EQ(idl_test::idr(idr_encode_sockaddr_idl_0, own),
              hex("00 00 00 00 00 00 00 00 07 00 00 00"));
}

TEST(SockaddrIdl, LinkLevelAddressesComeBackEqual)
{
    bytes name_mac = hex("65 74 68 30 2e 31 00 11 22 33 44 55"); // "eth0.1" and a MAC
    bytes vc_repl = record_block(11, 0x10);
    for (uint8_t k = 0; k < 3; k++) {
        bytes e = record_block(18, static_cast<uint8_t>(0x80 + k));
        vc_repl.insert(vc_repl.end(), e.begin(), e.begin() + 8);
    }
    struct {
        const char *what;
        bytes sa;
        uint32_t nelem;
    } cases[] = {
        {"no block", link_address(0, 6, 6, 6, 0, name_mac, {}), 0},
        {"kind 5: no block", link_address(5, 6, 6, 6, 0, name_mac, {}), 0},
        {"kind 19: no block", link_address(19, 6, 0, 6, 0, hex("01 02 03 04 05 06"), {}), 0},
        {"TCC Ethernet", link_address(2, 6, 6, 6, 0, name_mac, record_block(2, 1)), 1},
        {"PPP",
         link_address(3, 23, 6, 0, 0, bytes(name_mac.begin(), name_mac.begin() + 6),
                      record_block(3, 2)),
         1},
        {"keepalive", link_address(4, 23, 0, 0, 0, {}, record_block(4, 3)), 1},
        {"link options", link_address(8, 23, 6, 0, 0, name_mac, record_block(8, 4)), 1},
        {"bundle options", link_address(9, 23, 6, 0, 0, name_mac, record_block(9, 5)), 1},
        {"aggregate, no name", link_address(10, 6, 0, 0, 0, {}, record_block(10, 6)), 1},
        {"virtual circuit", link_address(11, 37, 6, 0, 0, name_mac, record_block(11, 7)), 1},
        {"circuit and replication", link_address(18, 37, 6, 0, 0, name_mac, vc_repl), 4},
    };
    for (auto &c : cases) {
        for (bool tlv : {true, false}) {
            for (bool mask : {false, true}) {
                if (!tlv && mask) {
                    continue;
                }
                travelled r = travel(c.sa, tlv, mask);
                EXPECT_EQ(r.result, static_cast<int32_t>(r.wire.size())) << c.what;
                EXPECT_EQ(r.kind, 1u) << c.what;
                EXPECT_EQ(r.nelem, c.nelem) << c.what;
                // A kind without block travels as no element at all: it comes back as kind 0.
                bytes expect = c.sa;
                if (c.nelem == 0) {
                    expect[sdl_off_info_type] = 0;
                }
                EXPECT_EQ(r.back, expect) << c.what << (tlv ? " tlv" : " packed");
            }
        }
    }

    // The aggregate address of 100 bytes: no data bytes, one element; sa is 100 bytes.
    bytes agg = link_address(10, 6, 0, 0, 0, {}, record_block(10, 6));
    ASSERT_EQ(agg.size(), 100u);
    alignas(16) uint8_t scratch[sdl2idl_scratch_size];
    idl_scratch s{scratch, scratch + sizeof scratch};
    idl_sockaddr_dl dl{};
    ASSERT_TRUE(sdl2idl(agg.data(), &dl, &s));
    EXPECT_EQ(dl.sdl_data_len, 0u);
    ASSERT_EQ(dl.sdl_info_count, 1u);
    EXPECT_EQ(dl.sdl_info[0].sdl_info_type, 10u);
    EXPECT_EQ(dl.sdl_index.index, 0x01020304u);
    EXPECT_EQ(idl2sdl(&dl, nullptr), 100u);

    // The circuit with replication entries: elements 11, 18, 18, 18.
    bytes vc = link_address(18, 37, 6, 0, 0, name_mac, vc_repl);
    s = {scratch, scratch + sizeof scratch};
    ASSERT_TRUE(sdl2idl(vc.data(), &dl, &s));
    ASSERT_EQ(dl.sdl_info_count, 4u);
    EXPECT_EQ(dl.sdl_info[0].sdl_info_type, 11u);
    EXPECT_EQ(dl.sdl_info[3].sdl_info_type, 18u);
    EXPECT_EQ(dl.sdl_info[3].sdl_u.atm_mpt_repl_info_arm.repl_h1,
              vc_repl[160 + 16] | vc_repl[161 + 16] << 8);
}

TEST(SockaddrIdl, AddressesWithoutARecordTravelAsBytes)
{
    // Medium information whose record is not built here, and addresses too short for their
    // block, travel as plain bytes and come back equal.
    bytes name = hex("6c 74 2d 30");
    bytes cases[] = {
        link_address(1, 131, 4, 0, 4, name, hex("0a 0b 0c 0d")),
        link_address(6, 6, 4, 16, 0, name, bytes(16, 0x61)),
        link_address(12, 6, 4, 0, 0, name, bytes(8, 0x62)),
        link_address(14, 6, 4, 0, 0, name, bytes(40, 0x63)),
        link_address(15, 6, 4, 0, 0, name, bytes(180, 0x64)),
        link_address(10, 6, 4, 0, 0, name, bytes(20, 0x65)), // 88-byte block cut short
    };
    for (const bytes &sa : cases) {
        for (bool tlv : {true, false}) {
            travelled r = travel(sa, tlv, false);
            EXPECT_EQ(r.kind, 0u) << unsigned(sa[sdl_off_info_type]);
            EXPECT_EQ(r.back, sa);
        }
    }
}

TEST(SockaddrIdl, KernelFormRules)
{
    // An address of type 135 without block comes back at least 60 bytes long.
    bytes short135 = link_address(0, 135, 4, 6, 0, bytes(20, 0x41), {});
    travelled r = travel(short135, false, false);
    ASSERT_EQ(r.back.size(), 60u);
    EXPECT_EQ(bytes(r.back.begin() + 1, r.back.begin() + 32),
              bytes(short135.begin() + 1, short135.end()));
    EXPECT_EQ(r.back[40], 0);

    // A decoded link-level member needs memory for the kernel address.
    bytes sa = link_address(0, 6, 6, 6, 0, hex("65 74 68 30 2e 31 00 11 22 33 44 55"), {});
    sockaddr_idl out{};
    out.sa = sa.data();
    bytes p = idl_test::idr(idr_encode_sockaddr_idl_0, out);
    sockaddr_idl in{};
    EXPECT_EQ(
        idr_decode_sockaddr_idl_0(&in, p.data(), static_cast<uint32_t>(p.size()), nullptr, nullptr),
        idl_no_memory);
    EXPECT_EQ(in.sa, nullptr);
    arena a;
    a.fail_at = 1; // the data bytes succeed, the kernel address fails
    EXPECT_EQ(
        idr_decode_sockaddr_idl_0(&in, p.data(), static_cast<uint32_t>(p.size()), arena::alloc, &a),
        idl_no_memory);
    idr_release_sockaddr_idl_0(&in, arena::release, &a);
}

TEST(SockaddrIdl, ForgedWirePartsAreRefused)
{
    arena a;
    // Element lists that no kernel address holds are refused: its kind would announce a block
    // that is not there. idl2sdl itself stays inside the length it reports.
    sdl_info storage[7][4]{};
    int used = 0;
    auto list = [&](std::initializer_list<uint32_t> kinds) {
        sdl_info *e = storage[used++];
        uint32_t n = 0;
        for (uint32_t k : kinds) {
            e[n] = {};
            e[n].sdl_info_type = k;
            n++;
        }
        sockaddr_idl_int w{};
        w.sa_kind = 1;
        w.sa_u.idl_sockaddr_dl_arm.sdl_family = af_link;
        w.sa_u.idl_sockaddr_dl_arm.sdl_info = e;
        w.sa_u.idl_sockaddr_dl_arm.sdl_info_count = n;
        return w;
    };
    struct {
        const char *what;
        sockaddr_idl_int w;
        bool refused;
        uint8_t kind;
    } lists[] = {
        {"replication without circuit", list({18, 18, 18, 18}), true, 0},
        {"replication alone", list({18}), true, 0},
        {"two blocks", list({2, 3}), true, 0},
        {"kind beyond a byte", list({0x112}), true, 0},
        {"kind without block", list({5}), false, 5},
        {"circuit alone", list({11}), false, 11},
    };
    for (auto &c : lists) {
        const idl_sockaddr_dl &dl = c.w.sa_u.idl_sockaddr_dl_arm;
        bytes direct(idl2sdl(&dl, nullptr));
        EXPECT_EQ(idl2sdl(&dl, direct.data()), direct.size());
        bytes p = idl_test::idr(idr_encode_sockaddr_idl_int_0, c.w);
        sockaddr_idl in{};
        int32_t r = idr_decode_sockaddr_idl_0(&in, p.data(), static_cast<uint32_t>(p.size()),
                                              arena::alloc, &a);
        if (c.refused) {
            EXPECT_EQ(r, idl_malformed) << c.what;
        } else {
            EXPECT_EQ(r, static_cast<int32_t>(p.size())) << c.what;
            EXPECT_EQ(in.sa[sdl_off_info_type], c.kind) << c.what;
            EXPECT_EQ(in.sa[0], direct.size()) << c.what;
        }
        idr_release_sockaddr_idl_0(&in, arena::release, &a);
    }
    sockaddr_idl_int w = list({});
    sockaddr_idl in{};
    bytes p;

    // More data bytes than a link-level address can count in its length byte.
    bytes big(250, 0x5a);
    w.sa_u.idl_sockaddr_dl_arm.sdl_info_count = 0;
    w.sa_u.idl_sockaddr_dl_arm.sdl_data = big.data();
    w.sa_u.idl_sockaddr_dl_arm.sdl_data_len = 250;
    p = idl_test::idr(idr_encode_sockaddr_idl_int_0, w);
    EXPECT_EQ(
        idr_decode_sockaddr_idl_0(&in, p.data(), static_cast<uint32_t>(p.size()), arena::alloc, &a),
        idl_malformed);
    idr_release_sockaddr_idl_0(&in, arena::release, &a);

    // A plain address whose length byte claims more than its bytes.
    bytes claim = hex("00 00 00 00 08 00 00 00 00 00 00 00 04 00 00 00 10 02 00 50");
    EXPECT_EQ(idr_decode_sockaddr_idl_0(&in, claim.data(), static_cast<uint32_t>(claim.size()),
                                        arena::alloc, &a),
              idl_malformed);
    idr_release_sockaddr_idl_0(&in, arena::release, &a);
}

} // namespace
