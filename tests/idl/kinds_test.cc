// Every field kind through generated tables (test_records.idl): element rules, repeats with and
// without a mask, unknown types, flexible integers, bit fields, arrays, lists, unions, the
// packed form's alignment and the encoders' bounds.
#include <functional>
#include <vector>

#include "idl/test_records.h"
#include "idl_test_util.h"

namespace
{

using namespace torva::idl;
using idl_test::arena;
using idl_test::bytes;
using idl_test::hex;

bytes element(uint32_t type, const bytes &value, bool pad = true)
{
    bytes out(8);
    for (int i = 0; i < 4; i++) {
        out[i] = static_cast<uint8_t>(type >> (8 * i));
        out[4 + i] = static_cast<uint8_t>(value.size() >> (8 * i));
    }
    out.insert(out.end(), value.begin(), value.end());
    while (pad && out.size() % 4 != 0) {
        out.push_back(0);
    }
    return out;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

int32_t decode(t_kinds &k, t_kinds_mask *m, const bytes &in, arena &a)
{
    return tlv_decode_t_kinds_0(&k, m, in.data(), static_cast<uint32_t>(in.size()), arena::alloc,
                                &a);
}

// A record with every kind filled in, its storage kept alive by the fixture.
struct filled {
    uint8_t opt = 0x77;
    uint8_t blob[5] = {1, 2, 3, 4, 5};
    uint16_t a16s[2] = {0x1122, 0x3344};
    uint64_t a64s[1] = {0x0102030405060708};
    uint8_t item_bytes[2] = {9, 8};
    t_blob items[2]{{item_bytes, 2}, {nullptr, 0}};
    t_blob ref{blob, 3};
    t_blob *refs[2] = {&ref, &ref};
    t_kinds k{};

    filled()
    {
        k.a8 = 0x81;
        k.a16 = 0x8281;
        k.a32 = 0x84838281;
        k.a64 = 0x8887868584838281;
        k.f16 = 0x1234;
        k.f32 = 0x12345678;
        k.f64 = 0x123456789abcdef0;
        k.bits0 = 0xAu << 28 | 0x5Au << 20 | 0xFFFFF; // 4, 8 and 20 bits from the top
        k.opt = &opt;
        memcpy(k.mac, "\x01\x02\x03\x04\x05\x06", 6);
        k.blob = blob;
        k.blob_len = 5;
        k.a16s = a16s;
        k.a16s_count = 2;
        k.a64s = a64s;
        k.a64s_count = 1;
        k.idx.value = 42;
        k.slots[0].value = 1;
        k.slots[1].value = 2;
        k.slots[2].value = 3;
        k.items = items;
        k.items_count = 2;
        k.refs = refs;
        k.refs_count = 2;
        k.owner = {blob, 2};
        k.tail = 0xee;
    }
};

TEST(Kinds, RoundTripsAreStable)
{
    filled f;
    for (bool is_tlv : {true, false}) {
        arena a;
        bytes first = is_tlv ? idl_test::tlv(tlv_encode_t_kinds_0, f.k)
                             : idl_test::idr(idr_encode_t_kinds_0, f.k);
        t_kinds back{};
        t_kinds_mask mask{};
        uint32_t n = static_cast<uint32_t>(first.size());
        int32_t r = is_tlv ? tlv_decode_t_kinds_0(&back, &mask, first.data(), n, arena::alloc, &a)
                           : idr_decode_t_kinds_0(&back, first.data(), n, arena::alloc, &a);
        ASSERT_EQ(r, static_cast<int32_t>(n)) << (is_tlv ? "tlv" : "packed");
        EXPECT_EQ(back.a64, f.k.a64);
        EXPECT_EQ(back.f64, f.k.f64);
        EXPECT_EQ(back.bits0, f.k.bits0);
        EXPECT_EQ(*back.opt, 0x77);
        EXPECT_EQ(back.a16s[1], 0x3344);
        EXPECT_EQ(back.a64s[0], 0x0102030405060708u);
        EXPECT_EQ(back.slots[2].value, 3u);
        EXPECT_EQ(back.items_count, 2u);
        EXPECT_EQ(back.refs[1]->data_len, 3u);
        EXPECT_EQ(back.tail, 0xee);
        bytes second = is_tlv ? idl_test::tlv(tlv_encode_t_kinds_0, back)
                              : idl_test::idr(idr_encode_t_kinds_0, back);
        EXPECT_EQ(second, first);
        if (is_tlv) {
            EXPECT_EQ(idl_test::tlv(tlv_encode_t_kinds_0, back, &mask), first);
            tlv_release_t_kinds_0(&back, &mask, arena::release, &a);
        } else {
            idr_release_t_kinds_0(&back, arena::release, &a);
        }
        EXPECT_EQ(a.allocs, a.frees);
    }
}

TEST(Kinds, EncodersStayInsideTheBuffer)
{
    filled f;
    uint32_t tlv_full = tlv_encode_t_kinds_0(&f.k, nullptr, nullptr, 0);
    idl_test::expect_bounded(
        [&](uint8_t *b, uint32_t l) { return tlv_encode_t_kinds_0(&f.k, nullptr, b, l); },
        tlv_full);
    uint32_t idr_full = idr_encode_t_kinds_0(&f.k, nullptr, 0);
    idl_test::expect_bounded(
        [&](uint8_t *b, uint32_t l) { return idr_encode_t_kinds_0(&f.k, b, l); }, idr_full);

    t_holder h{};
    uint8_t blob[3] = {1, 2, 3};
    t_choice choices[2]{};
    choices[0].which = 2;
    choices[0].arm.t_blob_arm = {blob, 3};
    choices[1].which = 3;
    choices[1].arm.ptr = &f.k;
    h.choice.which = 1;
    h.choice.arm.t_idx_arm.value = 7;
    h.choices = choices;
    h.choices_count = 2;
    idl_test::expect_bounded(
        [&](uint8_t *b, uint32_t l) { return tlv_encode_t_holder_0(&h, nullptr, b, l); },
        tlv_encode_t_holder_0(&h, nullptr, nullptr, 0));
    idl_test::expect_bounded(
        [&](uint8_t *b, uint32_t l) { return idr_encode_t_holder_0(&h, b, l); },
        idr_encode_t_holder_0(&h, nullptr, 0));
}

TEST(Kinds, IntegerLengths)
{
    arena a;
    t_kinds k{};
    struct {
        uint32_t type;
        bytes value;
        int32_t result;
    } cases[] = {
        {1, hex("01 02"), -1},                  // u32 from 2 bytes
        {1, hex("01 02 03 04 05 06 07 08"), 0}, // u32 from 8: the first 4
        {0, hex(""), -1},                       // u8 from nothing
        {7, hex("01 02 03 04"), -1},            // u64 from 4
        {2, hex("01"), -1},                     // u16 from 1
    };
    for (auto &c : cases) {
        bytes in = element(c.type, c.value);
        int32_t r = decode(k, nullptr, in, a);
        EXPECT_EQ(r, c.result < 0 ? c.result : static_cast<int32_t>(in.size()))
            << "type " << c.type;
        tlv_release_t_kinds_0(&k, nullptr, arena::release, &a);
    }
    bytes in = element(1, hex("01 02 03 04 05 06 07 08"));
    decode(k, nullptr, in, a);
    EXPECT_EQ(k.a32, 0x04030201u);
}

TEST(Kinds, FlexibleIntegers)
{
    arena a;
    struct {
        uint32_t type;
        bytes value;
        uint64_t expect;
    } cases[] = {
        {6, hex("80"), 0x80},
        {6, hex("81 80"), 0x8081},
        {6, hex("01 02 03"), 0},
        {6, hex("01 02 03 04"), 0x04030201},
        {6, hex("01 02 03 04 05 06 07 08"), 0x0807060504030201},
        {5, hex("01 02 03 04 05 06 07 08"), 0x04030201}, // the low 32 bits
        {4, hex("01 02 03 04"), 0x0201},
        {5, hex(""), 0},
    };
    for (auto &c : cases) {
        t_kinds k{};
        t_kinds_mask m{};
        bytes in = element(c.type, c.value);
        EXPECT_EQ(decode(k, &m, in, a), static_cast<int32_t>(in.size()));
        uint64_t got = c.type == 6 ? k.f64 : c.type == 5 ? k.f32 : k.f16;
        EXPECT_EQ(got, c.expect) << "type " << c.type << " length " << c.value.size();
        uint32_t bit = c.type == 6 ? 1u << 25 : c.type == 5 ? 1u << 26 : 1u << 27;
        EXPECT_EQ(m.w0 & bit, bit) << "a flexible integer of any length counts as found";
    }
}

TEST(Kinds, BitFieldsKeepTheirNeighbours)
{
    arena a;
    t_kinds k{};
    // 20-bit field: upper 12 bits of a 32-bit value are dropped, neighbours kept.
    bytes in = cat({element(8, hex("ff")), element(10, hex("11 22 33 44")), element(9, hex("0f"))});
    EXPECT_EQ(decode(k, nullptr, in, a), static_cast<int32_t>(in.size()));
    EXPECT_EQ(k.bits0, 0xF0F32211u);
    t_kinds out{};
    out.bits0 = 0xFFFFF; // field b_lo = 0xFFFFF
    t_kinds_mask m{};
    m.w0 = 1u << 22; // b_lo
    EXPECT_EQ(idl_test::tlv(tlv_encode_t_kinds_0, out, &m), element(10, hex("ff ff 0f 00")));
}

TEST(Kinds, RepeatsFirstWinsWithMaskLastWithout)
{
    arena a;
    t_kinds k{};
    t_kinds_mask m{};
    bytes two = cat({element(1, hex("01 00 00 00")), element(1, hex("02 00 00 00"))});
    EXPECT_EQ(decode(k, &m, two, a), 24);
    EXPECT_EQ(k.a32, 1u);
    EXPECT_EQ(decode(k, nullptr, two, a), 24);
    EXPECT_EQ(k.a32, 2u);

    // A second byte string: skipped with a mask, malformed without; an empty one needs no memory.
    bytes strings = cat({element(13, hex("aa bb")), element(13, hex("cc"))});
    EXPECT_EQ(decode(k, &m, strings, a), 24);
    EXPECT_EQ(k.blob_len, 2u);
    tlv_release_t_kinds_0(&k, &m, arena::release, &a);
    EXPECT_EQ(decode(k, nullptr, strings, a), -1);
    tlv_release_t_kinds_0(&k, nullptr, arena::release, &a);
    bytes empty = element(13, {});
    EXPECT_EQ(tlv_decode_t_kinds_0(&k, &m, empty.data(), 8, nullptr, nullptr), 8);
    EXPECT_EQ(k.blob, nullptr);
    EXPECT_NE(m.w0 & (1u << 19), 0u);
    EXPECT_EQ(tlv_decode_t_kinds_0(&k, nullptr, strings.data(), 12, nullptr, nullptr), -2);

    // A nested record that holds memory may not come twice without a mask.
    bytes owners = cat({element(20, element(1, hex("01"))), element(20, element(1, hex("02")))});
    EXPECT_EQ(decode(k, nullptr, owners, a), -1);
    tlv_release_t_kinds_0(&k, nullptr, arena::release, &a);
    EXPECT_EQ(decode(k, &m, owners, a), static_cast<int32_t>(owners.size()));
    EXPECT_EQ(k.owner.data[0], 1);
    tlv_release_t_kinds_0(&k, &m, arena::release, &a);

    // Optional byte: empty is malformed, a second one is malformed without a mask.
    bytes opt = cat({element(11, hex("05")), element(11, hex("06"))});
    EXPECT_EQ(decode(k, nullptr, opt, a), -1);
    tlv_release_t_kinds_0(&k, nullptr, arena::release, &a);
    EXPECT_EQ(decode(k, &m, opt, a), 24);
    EXPECT_EQ(*k.opt, 5);
    tlv_release_t_kinds_0(&k, &m, arena::release, &a);
    bytes no_byte = element(11, {});
    EXPECT_EQ(decode(k, nullptr, no_byte, a), -1);
}

TEST(Kinds, UnknownTypesAreSkipped)
{
    arena a;
    t_kinds k{};
    bytes in = cat({element(99, hex("01 02 03")),
                    element(16, cat({element(7, hex("ff")), element(1, hex("09 00 00 00"))})),
                    element(3, hex(""))});
    EXPECT_EQ(decode(k, nullptr, in, a), static_cast<int32_t>(in.size()));
    EXPECT_EQ(k.idx.value, 9u);
}

TEST(Kinds, FixedBytes)
{
    arena a;
    t_kinds k{};
    bytes three = element(12, hex("01 02 03"));
    EXPECT_EQ(decode(k, nullptr, three, a), 12);
    EXPECT_EQ(bytes(k.mac, k.mac + 6), hex("01 02 03 00 00 00"));
    bytes eight = element(12, hex("01 02 03 04 05 06 07 08"));
    EXPECT_EQ(decode(k, nullptr, eight, a), 16);
    EXPECT_EQ(bytes(k.mac, k.mac + 6), hex("01 02 03 04 05 06"));
}

TEST(Kinds, IntegerArrays)
{
    arena a;
    t_kinds k{};
    bytes nine = element(15, hex("01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 ff"));
    EXPECT_EQ(decode(k, nullptr, nine, a), static_cast<int32_t>(nine.size()));
    EXPECT_EQ(k.a64s_count, 2u);
    EXPECT_EQ(k.a64s[1], 2u);
    tlv_release_t_kinds_0(&k, nullptr, arena::release, &a);
    // An empty array is still an element.
    t_kinds_mask m{};
    m.w0 = 1u << 18; // a16s
    t_kinds empty{};
    EXPECT_EQ(idl_test::tlv(tlv_encode_t_kinds_0, empty, &m), element(14, {}));
}

TEST(Kinds, NestedStreamMustBeConsumed)
{
    arena a;
    t_kinds k{};
    bytes junk = element(16, cat({element(1, hex("01 00 00 00")), hex("de ad be ef")}));
    EXPECT_EQ(decode(k, nullptr, junk, a), -1);
    // A truncated inner element is the same fault: the nested decode stops short.
    bytes cut = element(16, hex("01 00 00 00 04 00 00 00 01 00"));
    EXPECT_EQ(decode(k, nullptr, cut, a), -1);
}

TEST(Kinds, FixedArrayOfRecords)
{
    arena a;
    t_kinds k{};
    t_kinds_mask m{};
    auto slot = [](uint8_t v) { return element(17, element(1, bytes{v, 0, 0, 0})); };
    bytes run = cat({slot(1), slot(2), slot(3), slot(4), element(1, hex("00 00 00 00")), slot(9)});
    EXPECT_EQ(decode(k, &m, run, a), static_cast<int32_t>(run.size()));
    EXPECT_EQ(k.slots[0].value, 1u);
    EXPECT_EQ(k.slots[2].value, 3u); // the fourth is dropped, the later run skipped
    EXPECT_EQ(decode(k, nullptr, run, a), static_cast<int32_t>(run.size()));
    EXPECT_EQ(k.slots[0].value, 9u); // without a mask the later run starts again at slot 0
    EXPECT_EQ(k.slots[1].value, 2u);

    // Encoding always writes all slots, each with its own mask.
    t_kinds z{};
    t_kinds_mask zm{};
    zm.w2 = 0x80000000; // slots
    zm.m_slots[1].w0 = 0x80000000;
    EXPECT_EQ(idl_test::tlv(tlv_encode_t_kinds_0, z, &zm),
              cat({element(17, {}), element(17, element(1, hex("00 00 00 00"))), element(17, {})}));
}

TEST(Kinds, Lists)
{
    arena a;
    t_kinds k{};
    t_kinds_mask m{};
    auto item = [](uint8_t v) { return element(18, element(1, bytes{v})); };
    bytes two_runs = cat({item(1), item(2), element(1, hex("00 00 00 00")), item(3)});
    EXPECT_EQ(decode(k, &m, two_runs, a), static_cast<int32_t>(two_runs.size()));
    EXPECT_EQ(k.items_count, 2u);
    ASSERT_NE(m.p_items, nullptr);
    EXPECT_EQ(m.p_items[1].w0, 0x80000000u);
    tlv_release_t_kinds_0(&k, &m, arena::release, &a);
    EXPECT_EQ(decode(k, nullptr, two_runs, a), -1);
    tlv_release_t_kinds_0(&k, nullptr, arena::release, &a);

    // A last member cut short by the end of the input is malformed, unlike a plain element.
    bytes cut = cat({item(1), item(2)});
    cut.resize(cut.size() - 2);
    EXPECT_EQ(decode(k, nullptr, cut, a), -1);
    tlv_release_t_kinds_0(&k, nullptr, arena::release, &a);

    // Members held by pointer are each allocated; an empty slot is left out of both forms.
    bytes refs = cat({element(19, element(1, hex("aa"))), element(19, {})});
    EXPECT_EQ(decode(k, nullptr, refs, a), static_cast<int32_t>(refs.size()));
    ASSERT_EQ(k.refs_count, 2u);
    EXPECT_EQ(k.refs[0]->data[0], 0xaa);
    EXPECT_EQ(k.refs[1]->data, nullptr);
    tlv_release_t_kinds_0(&k, nullptr, arena::release, &a);
    t_blob one{};
    t_blob *slots[2] = {nullptr, &one};
    t_kinds holes{};
    holes.refs = slots;
    holes.refs_count = 2;
    t_kinds_mask hm{};
    hm.w8 = 0x80000000; // refs
    EXPECT_EQ(idl_test::tlv(tlv_encode_t_kinds_0, holes, &hm), cat({element(19, element(1, {}))}));

    // No allocator: -2.
    EXPECT_EQ(tlv_decode_t_kinds_0(&k, nullptr, refs.data(), static_cast<uint32_t>(refs.size()),
                                   nullptr, nullptr),
              -2);
    // An allocation failing part way leaves what was had for the release.
    for (int fail = 0; fail < 4; fail++) {
        arena b;
        b.fail_at = fail;
        t_kinds_mask bm{};
        EXPECT_EQ(tlv_decode_t_kinds_0(&k, &bm, refs.data(), static_cast<uint32_t>(refs.size()),
                                       arena::alloc, &b),
                  -2);
        tlv_release_t_kinds_0(&k, &bm, arena::release, &b);
    }
}

TEST(Kinds, TruncationStopsBeforeTheElement)
{
    filled f;
    bytes full = idl_test::tlv(tlv_encode_t_kinds_0, f.k);
    // Every prefix decodes to an element boundary (or a list cut inside its run: -1).
    for (uint32_t len = 0; len < full.size(); len++) {
        arena a;
        t_kinds k{};
        int32_t r = tlv_decode_t_kinds_0(&k, nullptr, full.data(), len, arena::alloc, &a);
        EXPECT_TRUE(r == -1 || (r >= 0 && static_cast<uint32_t>(r) <= len)) << len << " gave " << r;
        EXPECT_LT(r, static_cast<int32_t>(full.size()));
        tlv_release_t_kinds_0(&k, nullptr, arena::release, &a);
    }
    t_kinds k{};
    EXPECT_EQ(tlv_decode_t_kinds_0(&k, nullptr, full.data(), 7, nullptr, nullptr), 0);
}

TEST(Kinds, BigEndianRecord)
{
    uint32_t vals[] = {0x01020304};
    t_big b{0x0102, 0x03040506, vals, 1};
    EXPECT_EQ(idl_test::tlv(tlv_encode_t_big_0, b),
              cat({element(1, hex("01 02")), element(2, hex("03 04 05 06")),
                   element(3, hex("01 02 03 04"))}));
    EXPECT_EQ(idl_test::idr(idr_encode_t_big_0, b),
              hex("01 02 00 00 03 04 05 06 01 00 00 00 01 02 03 04"));
}

TEST(Kinds, PackedAlignment)
{
    // Two bytes of u16 need all four bytes; the padding may hold anything.
    t_u16 v{};
    bytes two = hex("34 12");
    EXPECT_EQ(idr_decode_t_u16_0(&v, two.data(), 2, nullptr, nullptr), -1);
    bytes four = hex("34 12 ff ff");
    EXPECT_EQ(idr_decode_t_u16_0(&v, four.data(), 4, nullptr, nullptr), 4);
    EXPECT_EQ(v.v, 0x1234);

    // A byte string is not padded of its own: a u8 after it follows directly.
    uint8_t five[5] = {1, 2, 3, 4, 5};
    t_kinds k{};
    k.blob = five;
    k.blob_len = 5;
    bytes p = idl_test::idr(idr_encode_t_kinds_0, k);
    // a8 1, pad 1, a16 2, a32 4, a64 8, f16 2, pad 2, f32 4, f64 8, the bit fields as u8, u8,
    // pad 2, u32, opt 1, mac 6: the string's count at 48, its bytes right after.
    EXPECT_EQ(bytes(p.begin() + 47, p.begin() + 58), hex("00 05 00 00 00 01 02 03 04 05 00"));
    // A count that does not fit in the input allocates nothing.
    arena a;
    t_blob blob{};
    bytes big = hex("05 00 00 00 01 02 03 04");
    EXPECT_EQ(idr_decode_t_blob_0(&blob, big.data(), 8, arena::alloc, &a), -1);
    EXPECT_EQ(a.allocs, 0);
    bytes missing_fill = hex("05 00 00 00 01 02 03 04 05");
    EXPECT_EQ(idr_decode_t_blob_0(&blob, missing_fill.data(), 9, arena::alloc, &a), -1);
    idr_release_t_blob_0(&blob, arena::release, &a);
}

// A packed encoding cut at every length holds exactly its whole fields: each unit (an integer, a
// count word, a fixed array, a byte string's count with its bytes) is written only when it ends
// inside the buffer; alignment zeros are written where they lie inside it; nothing else.
struct unit {
    uint32_t start, end;
};

void expect_whole_fields(const std::function<uint32_t(uint8_t *, uint32_t)> &encode,
                         const std::vector<unit> &units)
{
    bytes full(encode(nullptr, 0));
    ASSERT_EQ(encode(full.data(), static_cast<uint32_t>(full.size())), full.size());
    std::vector<int> owner(full.size(), -1); // the unit of each byte; -1: alignment zero
    for (size_t u = 0; u < units.size(); u++) {
        for (uint32_t i = units[u].start; i < units[u].end; i++) {
            ASSERT_LT(i, full.size());
            owner[i] = static_cast<int>(u);
        }
    }
    for (size_t i = 0; i < full.size(); i++) {
        if (owner[i] < 0) {
            ASSERT_EQ(full[i], 0) << "byte " << i << " belongs to no field";
        }
    }
    for (uint32_t len = 0; len <= full.size(); len++) {
        for (uint8_t sentinel : {0xA5, 0x5A}) {
            bytes buf(full.size(), sentinel);
            EXPECT_EQ(encode(len == 0 ? nullptr : buf.data(), len), full.size());
            for (uint32_t i = 0; i < full.size(); i++) {
                bool whole = i < len && (owner[i] < 0 || units[owner[i]].end <= len);
                ASSERT_EQ(buf[i], whole ? full[i] : sentinel)
                    << "byte " << i << " with length " << len;
            }
        }
    }
}

TEST(Kinds, TruncatedPackedEncodingsHoldWholeFields)
{
    uint8_t five[5] = {1, 2, 3, 4, 5};
    t_blob blob{five, 5};
    expect_whole_fields([&](uint8_t *b, uint32_t l) { return idr_encode_t_blob_0(&blob, b, l); },
                        {{0, 9}});
    t_blob empty{nullptr, 0};
    expect_whole_fields([&](uint8_t *b, uint32_t l) { return idr_encode_t_blob_0(&empty, b, l); },
                        {{0, 4}});

    uint32_t vals[] = {0x01020304, 0x05060708};
    t_big big{0x0102, 0x03040506, vals, 2};
    expect_whole_fields([&](uint8_t *b, uint32_t l) { return idr_encode_t_big_0(&big, b, l); },
                        {{0, 2}, {4, 8}, {8, 12}, {12, 16}, {16, 20}});

    uint16_t a16s[1] = {0x1122};
    uint8_t two[2] = {7, 8};
    t_kinds k{};
    k.a8 = 0x81;
    k.a16 = 0x8281;
    k.a32 = 0x84838281;
    k.a64 = 0x8887868584838281;
    k.f16 = 0x1234;
    k.f32 = 0x12345678;
    k.f64 = 0x123456789abcdef0;
    k.bits0 = 0xAu << 28 | 0x5Au << 20 | 0xFFFFF;
    memcpy(k.mac, "\x01\x02\x03\x04\x05\x06", 6);
    k.blob = five;
    k.blob_len = 5;
    k.a16s = a16s;
    k.a16s_count = 1;
    k.idx.value = 42;
    k.slots[1].value = 2;
    k.owner = {two, 2};
    k.tail = 0xee;
    // a8, a16, a32, a64, f16, f32, f64, the bit fields (u8, u8, u32), opt, mac, blob's count
    // with its bytes, a16s's count and member, a64s's count, idx, slots, the two list counts,
    // owner's count with its bytes, tail.
    expect_whole_fields([&](uint8_t *b, uint32_t l) { return idr_encode_t_kinds_0(&k, b, l); },
                        {{0, 1},   {2, 4},   {4, 8},   {8, 16},  {16, 18},  {20, 24},
                         {24, 32}, {32, 33}, {33, 34}, {36, 40}, {40, 41},  {41, 47},
                         {48, 57}, {60, 64}, {64, 66}, {68, 72}, {72, 76},  {76, 80},
                         {80, 84}, {84, 88}, {88, 92}, {92, 96}, {96, 102}, {104, 105}});
}

TEST(Kinds, Unions)
{
    arena a;
    // An arm-less discriminator: header alone, read back with the discriminator.
    t_choice c{};
    c.which = 7;
    bytes t = idl_test::tlv(tlv_encode_t_choice_0, c);
    EXPECT_EQ(t, hex("00 00 00 00 00 00 00 00 07 00 00 00"));
    t_choice back{};
    EXPECT_EQ(tlv_decode_t_choice_0(&back, nullptr, t.data(), 12, nullptr, nullptr), 12);
    EXPECT_EQ(back.which, 7u);
    // A pending arm is a defined error in both forms.
    bytes pending = hex("00 00 00 00 00 00 00 00 04 00 00 00");
    EXPECT_EQ(tlv_decode_t_choice_0(&back, nullptr, pending.data(), 12, nullptr, nullptr),
              idl_not_built);
    EXPECT_EQ(idr_decode_t_choice_0(&back, pending.data(), 12, nullptr, nullptr), idl_not_built);

    // An arm held by pointer: allocated with its mask, released with both.
    filled f;
    c.which = 3;
    c.arm.ptr = &f.k;
    bytes arm = idl_test::tlv(tlv_encode_t_choice_0, c);
    t_choice_mask m{};
    EXPECT_EQ(tlv_decode_t_choice_0(&back, &m, arm.data(), static_cast<uint32_t>(arm.size()),
                                    arena::alloc, &a),
              static_cast<int32_t>(arm.size()));
    ASSERT_NE(m.ptr, nullptr);
    EXPECT_EQ(static_cast<t_kinds *>(back.arm.ptr)->a64, f.k.a64);
    tlv_release_t_choice_0(&back, &m, arena::release, &a);
    EXPECT_EQ(tlv_decode_t_choice_0(&back, &m, arm.data(), static_cast<uint32_t>(arm.size()),
                                    nullptr, nullptr),
              -2);
    EXPECT_EQ(back.arm.ptr, nullptr);

    // An empty union element reads as no discriminator; a short one is malformed.
    t_holder h{};
    bytes empty = element(2, {});
    EXPECT_EQ(tlv_decode_t_holder_0(&h, nullptr, empty.data(), 8, nullptr, nullptr), 8);
    EXPECT_EQ(h.choice.which, 0xFFFFFFFFu);
    bytes short_union = element(2, hex("00 00 00 00 00 00 00 00"));
    EXPECT_EQ(tlv_decode_t_holder_0(&h, nullptr, short_union.data(), 16, nullptr, nullptr), -1);
}

TEST(Kinds, PackedUnionPastTheEndIsMalformed)
{
    // The union inside the record announces an arm longer than what is left: the whole record
    // is malformed, where a union decoded on its own reports 0 (too short).
    bytes in = hex(
        "01 00 00 00 | 00 00 00 00 08 00 00 00 01 00 00 00 05 00 00 00 | 00 00 00 00 00 00 00 00");
    t_holder h{};
    EXPECT_EQ(
        idr_decode_t_holder_0(&h, in.data(), static_cast<uint32_t>(in.size()), nullptr, nullptr),
        -1);
    t_choice c{};
    EXPECT_EQ(idr_decode_t_choice_0(&c, in.data() + 4, 16, nullptr, nullptr), 0);
    // The same record with the arm's true length decodes whole.
    in[8] = 4;
    EXPECT_EQ(
        idr_decode_t_holder_0(&h, in.data(), static_cast<uint32_t>(in.size()), nullptr, nullptr),
        static_cast<int32_t>(in.size()));
    EXPECT_EQ(h.choice.arm.t_idx_arm.value, 5u);
}

TEST(Kinds, TypeNumbersAndTlvOnly)
{
    // Elements are written in declaration order, whatever their numbers (a8 is type 0).
    t_kinds k{};
    t_kinds_mask m{};
    m.w0 = 0xE0000000; // a8, a16, a32
    EXPECT_EQ(
        idl_test::tlv(tlv_encode_t_kinds_0, k, &m),
        cat({element(0, hex("00")), element(2, hex("00 00")), element(1, hex("00 00 00 00"))}));
    t_tlv v{3};
    EXPECT_EQ(idl_test::tlv(tlv_encode_t_tlv_0, v), element(1, hex("03 00 00 00")));
}

} // namespace
