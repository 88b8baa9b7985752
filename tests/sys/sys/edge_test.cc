// Explicit-layout records: byte order, alignment, and bounds of the readers and writers.
#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "sys/sys/edge.h"

using namespace torva;

namespace {

template <typename F> std::vector<uint8_t> bytes_of(typename F::value_type v)
{
    F f;
    f.set(v);
    std::vector<uint8_t> out(sizeof(F));
    std::memcpy(out.data(), &f, sizeof(F));
    return out;
}

// A record as the target lays it out: natural alignment, big-endian, explicit padding.
struct sample_record {
    be32 magic;
    be16 kind;
    uint8_t flags;
    uint8_t pad;
    be64 length;
    le32 wire_word;
    be32 last;
};
EDGE_RECORD(sample_record, 24);
EDGE_OFFSET(sample_record, kind, 4);
EDGE_OFFSET(sample_record, length, 8);
EDGE_OFFSET(sample_record, wire_word, 16);

// A packed record: fields at any offset.
struct packed_record {
    uint8_t type;
    ube32 value;
    ule16 port;
};
EDGE_RECORD(packed_record, 7);
EDGE_OFFSET(packed_record, value, 1);
EDGE_OFFSET(packed_record, port, 5);

} // namespace

TEST(EdgeFields, ByteOrderOfEachWidth)
{
    EXPECT_EQ(bytes_of<be16>(0x1234), (std::vector<uint8_t>{0x12, 0x34}));
    EXPECT_EQ(bytes_of<le16>(0x1234), (std::vector<uint8_t>{0x34, 0x12}));
    EXPECT_EQ(bytes_of<be32>(0x01020304), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(bytes_of<le32>(0x01020304), (std::vector<uint8_t>{4, 3, 2, 1}));
    EXPECT_EQ(bytes_of<be64>(0x0102030405060708), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(bytes_of<le64>(0x0102030405060708), (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(bytes_of<ube32>(0xdeadbeef), (std::vector<uint8_t>{0xde, 0xad, 0xbe, 0xef}));
    EXPECT_EQ(bytes_of<ule64>(0x0102030405060708), (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST(EdgeFields, RecordReadFromTargetBytes)
{
    const uint8_t wire[24] = {0x00, 0x06, 0x30, 0x62, 0x00, 0x07, 0x80, 0x00,
                              0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,
                              0x78, 0x56, 0x34, 0x12, 0xff, 0xff, 0xff, 0xfe};
    sample_record r;
    std::memcpy(&r, wire, sizeof(r));
    EXPECT_EQ(r.magic, 0x63062u);
    EXPECT_EQ(r.kind, 7u);
    EXPECT_EQ(r.flags, 0x80u);
    EXPECT_EQ(r.length, 0x100000002ull);
    EXPECT_EQ(r.wire_word, 0x12345678u);
    EXPECT_EQ(r.last, 0xfffffffeu);

    sample_record w{};
    w.magic = 0x63062;
    w.kind = 7;
    w.flags = 0x80;
    w.length = 0x100000002ull;
    w.wire_word = 0x12345678;
    w.last = 0xfffffffe;
    EXPECT_EQ(std::memcmp(&w, wire, sizeof(wire)), 0);

    const uint8_t packed[7] = {9, 0xca, 0xfe, 0xba, 0xbe, 0x50, 0x00};
    packed_record p;
    std::memcpy(&p, packed, sizeof(p));
    EXPECT_EQ(p.type, 9);
    EXPECT_EQ(p.value, 0xcafebabeu);
    EXPECT_EQ(p.port, 0x50u);
}

TEST(EdgeReader, ReadsInOrderAndStopsAtTheEnd)
{
    const uint8_t buf[] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x01};
    edge_reader r(buf, sizeof(buf));
    EXPECT_EQ(r.be16(), 0x1234u);
    EXPECT_EQ(r.le16(), 0x7856u);
    EXPECT_EQ(r.be32(), 0x9abcdef0u);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.remaining(), 1u);

    // A read that does not fit returns 0, consumes nothing and marks the reader.
    EXPECT_EQ(r.be16(), 0u);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);
    // Once overrun, every later read fails, even one that would have fitted.
    EXPECT_EQ(r.u8(), 0u);
    EXPECT_EQ(r.offset(), 8u);
}

TEST(EdgeReader, LengthsNearTheLimitDoNotWrap)
{
    uint8_t buf[8] = {};
    uint8_t out[8];
    edge_reader r(buf, sizeof(buf));
    EXPECT_TRUE(r.skip(4));
    EXPECT_FALSE(r.bytes(out, SIZE_MAX - 2)); // would wrap a naive offset + n check
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.view(1), nullptr);

    edge_reader exact(buf, sizeof(buf));
    EXPECT_NE(exact.view(8), nullptr);
    EXPECT_TRUE(exact.ok());
    EXPECT_EQ(exact.view(0), buf + 8);
}

TEST(EdgeWriter, NeverWritesPastTheBuffer)
{
    std::array<uint8_t, 12> mem;
    mem.fill(0xaa);
    // The writer gets the first 7 bytes; the rest are guards.
    edge_writer w(mem.data(), 7);
    EXPECT_TRUE(w.be32(0x01020304));
    EXPECT_TRUE(w.le16(0x0506));
    EXPECT_FALSE(w.be16(0x0708)); // 2 bytes into 1 left
    EXPECT_FALSE(w.ok());
    EXPECT_FALSE(w.u8(9)); // no write after an overrun
    EXPECT_EQ(w.offset(), 6u);
    const std::array<uint8_t, 12> want = {1, 2, 3, 4, 6, 5, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
    EXPECT_EQ(mem, want);

    edge_writer z(mem.data(), 4);
    EXPECT_FALSE(z.zeros(SIZE_MAX));
    EXPECT_EQ(mem[0], 1);
}

TEST(EdgeWriter, RoundTripsThroughTheReader)
{
    uint8_t buf[32];
    edge_writer w(buf, sizeof(buf));
    w.u8(0xfe);
    w.be64(0x8877665544332211ull);
    w.le64(0x8877665544332211ull);
    w.le32(0xa1b2c3d4);
    w.bytes("xyz", 3);
    ASSERT_TRUE(w.ok());

    edge_reader r(buf, w.offset());
    EXPECT_EQ(r.u8(), 0xfe);
    EXPECT_EQ(r.be64(), 0x8877665544332211ull);
    EXPECT_EQ(buf[9], 0x11); // little-endian low byte first
    EXPECT_EQ(r.le64(), 0x8877665544332211ull);
    EXPECT_EQ(r.le32(), 0xa1b2c3d4u);
    char s[3];
    EXPECT_TRUE(r.bytes(s, 3));
    EXPECT_EQ(std::memcmp(s, "xyz", 3), 0);
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_TRUE(r.ok());
}
