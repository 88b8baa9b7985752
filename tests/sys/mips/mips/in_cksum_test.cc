// The Internet checksum: the header, buffer and chain forms against a plain byte-wise sum of the
// big-endian words, over chains split at odd sizes and addresses, with offsets, short chains and
// seeds; then IPv4 headers and UDP and TCP segments summed over split chains, written to a pcap
// file and judged by tshark's own checksum validation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sys/mips/mips/in_cksum.h"
#include "sys/sys/mbuf.h"

namespace {

using namespace torva;
using bytes = std::vector<uint8_t>;

// The one's-complement sum of the big-endian words of b[from, to), folded; an odd last byte is
// the high byte of a word padded with zero.
uint32_t plain_sum(const bytes &b, size_t from, size_t to, uint32_t seed = 0)
{
    uint64_t s = seed;
    for (size_t i = from; i < to; i += 2) {
        s += static_cast<uint32_t>(b[i]) << 8;
        if (i + 1 < to) {
            s += b[i + 1];
        }
    }
    while (s >> 16) {
        s = (s & 0xffff) + (s >> 16);
    }
    return static_cast<uint32_t>(s);
}

uint16_t plain_cksum(const bytes &b, size_t from, size_t to, uint32_t seed = 0)
{
    return static_cast<uint16_t>(~plain_sum(b, from, to, seed));
}

uint32_t folded(uint32_t s)
{
    while (s >> 16) {
        s = (s & 0xffff) + (s >> 16);
    }
    return s;
}

bytes random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 g(seed);
    bytes b(n);
    for (auto &x : b) {
        x = static_cast<uint8_t>(g());
    }
    return b;
}

// A chain of mbuf records filled by hand over the given bytes, cut into pieces whose sizes cycle
// through the given list. Each piece lies in an allocation of its own that ends with its last
// byte (so the sanitizer sees any read past it), behind 0 to 3 filler bytes so that the pieces
// start at every address parity and word offset.
class chain {
public:
    chain(const bytes &data, const std::vector<int> &sizes)
    {
        size_t at = 0;
        for (size_t k = 0; at < data.size() || k == 0; k++) {
            const size_t want = static_cast<size_t>(sizes[k % sizes.size()]);
            const size_t n = std::min(want, data.size() - at);
            const size_t lead = k % 4;
            auto store = std::make_unique<uint8_t[]>(lead + n);
            for (size_t i = 0; i < lead; i++) {
                store[i] = 0xa5;
            }
            for (size_t i = 0; i < n; i++) {
                store[lead + i] = data[at + i];
            }
            auto m = std::make_unique<mbuf>();
            m->m_data = static_cast<decltype(m->m_data)>(static_cast<void *>(store.get() + lead));
            m->m_len = static_cast<int>(n);
            if (!mbufs_.empty()) {
                mbufs_.back()->m_next = m.get();
            }
            mbufs_.push_back(std::move(m));
            stores_.push_back(std::move(store));
            at += n;
        }
    }

    mbuf *head() { return mbufs_.front().get(); }
    size_t count() const { return mbufs_.size(); }

private:
    std::vector<std::unique_ptr<mbuf>> mbufs_;
    std::vector<std::unique_ptr<uint8_t[]>> stores_;
};

// ---- word arithmetic ----

TEST(InCksum, AddwordAndPseudo)
{
    struct addword_case {
        uint16_t a, b, sum;
    };
    const addword_case addwords[] = {
        {0xffff, 0x0001, 0x0001}, {0x0000, 0x0000, 0x0000}, {0x1234, 0x4321, 0x5555},
        {0x8000, 0x8000, 0x0001}, {0xffff, 0xffff, 0xffff}, {0xfffe, 0x0001, 0xffff},
        {0xffff, 0x0000, 0xffff},
    };
    for (const auto &c : addwords) {
        EXPECT_EQ(in_addword(c.a, c.b), c.sum) << std::hex << c.a << " + " << c.b;
    }

    struct pseudo_case {
        uint32_t a, b, c;
        uint16_t sum;
    };
    const pseudo_case pseudos[] = {
        {0xffffffff, 0, 1, 0x0001},
        {0, 0, 0, 0x0000},
        {0xffffffff, 0xffffffff, 0xffffffff, 0xffff},
        // 192.0.2.1 to 198.51.100.7, UDP (17) with 13 bytes.
        {0xc0000201, 0xc6336407, 17 + 13, 0xec5a},
        {0x0001ffff, 0x0000ffff, 0x00000001, 0x0002},
    };
    for (const auto &c : pseudos) {
        EXPECT_EQ(in_pseudo(c.a, c.b, c.c), c.sum) << std::hex << c.a << " " << c.b << " " << c.c;
    }
}

// ---- buffers and headers ----

// Every start address within two words and every length up to 70, against the plain sum.
TEST(InCksum, BufferSumAtEveryAddressAndLength)
{
    const bytes data = random_bytes(80, 1);
    for (size_t lead = 0; lead < 8; lead++) {
        for (size_t len = 0; len <= 70; len++) {
            auto store = std::make_unique<uint8_t[]>(lead + len + 1);
            for (size_t i = 0; i < lead; i++) {
                store[i] = 0xff;
            }
            for (size_t i = 0; i < len; i++) {
                store[lead + i] = data[i];
            }
            store[lead + len] = 0xff;
            EXPECT_EQ(folded(in_cksumdata(store.get() + lead, static_cast<int>(len))),
                      plain_sum(data, 0, len))
                << "lead " << lead << " length " << len;
        }
    }
    // All ones: the sum is 0xffff, never a carry lost.
    const bytes ones(4099, 0xff);
    EXPECT_EQ(folded(in_cksumdata(ones.data(), 4098)), 0xffffu);
    EXPECT_EQ(folded(in_cksumdata(ones.data() + 1, 4096)), 0xffffu);
    // An odd last byte is a high byte: 0xff00.
    EXPECT_EQ(folded(in_cksumdata(ones.data() + 1, 4097)), 0xff00u);
    EXPECT_EQ(folded(in_cksumdata(ones.data(), 4097)), 0xff00u);
}

// The textbook header 45 00 00 73 00 00 40 00 40 11 [b8 61] c0 a8 00 01 c0 a8 00 c7.
TEST(InCksum, HeaderFormsAgreeAndVerify)
{
    bytes hdr = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                 0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    for (size_t lead = 0; lead < 4; lead++) {
        SCOPED_TRACE(lead);
        auto store = std::make_unique<uint8_t[]>(lead + 20);
        std::copy(hdr.begin(), hdr.end(), store.get() + lead);
        EXPECT_EQ(in_cksum_hdr(store.get() + lead), 0xb861);
    }
    alignas(4) uint8_t aligned[20];
    std::copy(hdr.begin(), hdr.end(), aligned);
    EXPECT_EQ(in_cksum_hdr(aligned), 0xb861);

    chain one(hdr, {20});
    EXPECT_EQ(in_checksum(one.head(), 20, 0, 0), 0xb861);
    EXPECT_EQ(in_cksum_skip(one.head(), 20, 0), 0xb861);

    hdr[10] = 0xb8;
    hdr[11] = 0x61;
    std::copy(hdr.begin(), hdr.end(), aligned);
    EXPECT_EQ(folded(in_cksumdata(aligned, 20)), 0xffffu);
    EXPECT_EQ(in_cksum_hdr(aligned), 0);
    chain filled(hdr, {20});
    EXPECT_EQ(in_checksum(filled.head(), 20, 0, 0), 0);
    EXPECT_EQ(in_cksum_skip(filled.head(), 20, 0), 0);

    // Many headers: the three forms give one answer.
    for (uint32_t seed = 1; seed <= 64; seed++) {
        bytes h = random_bytes(20, seed);
        std::copy(h.begin(), h.end(), aligned);
        chain c(h, {20});
        const uint16_t want = plain_cksum(h, 0, 20);
        EXPECT_EQ(in_cksum_hdr(aligned), want);
        EXPECT_EQ(in_checksum(c.head(), 20, 0, 0), want);
        EXPECT_EQ(in_cksum_skip(c.head(), 20, 0), want);
    }
}

// ---- chains ----

const std::vector<std::vector<int>> splits = {
    {1}, {3}, {7}, {1, 3, 7}, {7, 3, 1, 2}, {2, 1}, {40, 1, 33}, {2048},
};
const size_t lengths[] = {1, 2, 3, 19, 20, 21, 64, 255, 1025, 4097};

TEST(InCksum, ChainsSplitAtOddSizesMatchOneBuffer)
{
    for (size_t len : lengths) {
        const bytes data = random_bytes(len, static_cast<uint32_t>(len));
        const uint16_t want = plain_cksum(data, 0, len);
        chain whole(data, {static_cast<int>(len)});
        EXPECT_EQ(in_checksum(whole.head(), static_cast<int>(len), 0, 0), want) << len;
        for (const auto &split : splits) {
            SCOPED_TRACE(testing::Message() << "length " << len << " first piece " << split[0]
                                            << " pieces " << split.size());
            chain c(data, split);
            EXPECT_EQ(in_checksum(c.head(), static_cast<int>(len), 0, 0), want);
            EXPECT_EQ(in_cksum_skip(c.head(), static_cast<int>(len), 0), want);
            // With a seed, and a length short of the chain's end.
            const uint32_t seed = 0x1234ffffu + static_cast<uint32_t>(len);
            EXPECT_EQ(in_checksum(c.head(), static_cast<int>(len), 0, seed),
                      plain_cksum(data, 0, len, seed));
            EXPECT_EQ(in_checksum(c.head(), static_cast<int>(len) - 1, 0, 0),
                      plain_cksum(data, 0, len - 1));
        }
    }
}

// Offsets and skips into the chain: inside the first mbuf, on a boundary, inside the second and
// across several; odd and even, so the data starts in either lane.
TEST(InCksum, OffsetsAndSkipsStartInLaterMbufs)
{
    const bytes data = random_bytes(301, 7);
    const std::vector<std::vector<int>> chains = {{10, 13, 20, 258}, {1, 3, 7}, {64, 237}};
    for (const auto &split : chains) {
        chain c(data, split);
        for (size_t off : {0u, 1u, 5u, 10u, 11u, 15u, 22u, 23u, 24u, 44u, 100u, 300u}) {
            SCOPED_TRACE(testing::Message() << "offset " << off << " first piece " << split[0]);
            const int len = static_cast<int>(data.size() - off);
            EXPECT_EQ(in_checksum(c.head(), len, static_cast<int>(off), 0),
                      plain_cksum(data, off, data.size()));
            EXPECT_EQ(in_checksum(c.head(), len / 2, static_cast<int>(off), 0x10001),
                      plain_cksum(data, off, off + static_cast<size_t>(len / 2), 0x10001));
            EXPECT_EQ(in_cksum_skip(c.head(), static_cast<int>(data.size()), static_cast<int>(off)),
                      plain_cksum(data, off, data.size()));
        }
    }
}

struct hook_call {
    int calls = 0;
    mbuf *chain = nullptr;
    int length = 0;
    int shortfall = 0;
};
hook_call seen;

void record_hook(mbuf *m, int length, int shortfall)
{
    seen.calls++;
    seen.chain = m;
    seen.length = length;
    seen.shortfall = shortfall;
}

// A chain shorter than asked: the hook hears of the missing bytes and the sum of what was there
// is returned; without a hook the same sum. Nothing is called when the chain suffices.
TEST(InCksum, ShortChainCallsTheHook)
{
    const bytes data = random_bytes(45, 3);
    chain c(data, {7, 3, 1});
    struct short_case {
        int length, offset, shortfall;
        size_t from;
    };
    const short_case cases[] = {
        {50, 0, 5, 0},   // the whole chain, 5 short
        {45, 0, 0, 0},   // exactly the chain
        {40, 10, 5, 10}, // from inside the third mbuf, 5 short
        {9, 45, 9, 45},  // the offset is the chain's end: nothing there
        {9, 60, 9, 45},  // the offset is past the end
        {1, 44, 0, 44},  // the last byte alone
    };
    torva_cksum_debug_hook = record_hook;
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << "length " << k.length << " offset " << k.offset);
        seen = {};
        const uint16_t want = plain_cksum(
            data, k.from, std::min(data.size(), k.from + static_cast<size_t>(k.length)), 0x0102);
        EXPECT_EQ(in_checksum(c.head(), k.length, k.offset, 0x0102), want);
        if (k.shortfall == 0) {
            EXPECT_EQ(seen.calls, 0);
        } else {
            EXPECT_EQ(seen.calls, 1);
            EXPECT_EQ(seen.chain, c.head());
            EXPECT_EQ(seen.length, k.length);
            EXPECT_EQ(seen.shortfall, k.shortfall);
        }
    }
    torva_cksum_debug_hook = nullptr;
    EXPECT_EQ(in_checksum(c.head(), 50, 0, 0), plain_cksum(data, 0, data.size()));
    // in_cksum_skip stops at the chain's end too.
    EXPECT_EQ(in_cksum_skip(c.head(), 60, 3), plain_cksum(data, 3, data.size()));
}

// A null chain or nothing to sum gives the complement of the folded seed; empty mbufs inside a
// chain add nothing.
TEST(InCksum, EmptyInputsGiveTheSeed)
{
    torva_cksum_debug_hook = record_hook;
    seen = {};
    EXPECT_EQ(in_checksum(nullptr, 20, 0, 0), 0xffff);
    EXPECT_EQ(in_checksum(nullptr, 20, 0, 0x0001fffe), 0x0000);
    const bytes data = random_bytes(9, 4);
    chain c(data, {9});
    EXPECT_EQ(in_checksum(c.head(), 0, 0, 0x12345678),
              static_cast<uint16_t>(~folded(0x1234 + 0x5678)));
    EXPECT_EQ(in_cksum_skip(c.head(), 4, 4), 0xffff);
    EXPECT_EQ(seen.calls, 0);
    torva_cksum_debug_hook = nullptr;

    // Empty mbufs at the front, between pieces, and after the offset.
    mbuf a{}, b{}, d{}, e{};
    uint8_t x[3] = {0x12, 0x34, 0x56};
    uint8_t y[2] = {0x78, 0x9a};
    a.m_next = &b;
    b.m_data = static_cast<decltype(b.m_data)>(static_cast<void *>(x));
    b.m_len = 3;
    b.m_next = &d;
    d.m_next = &e;
    e.m_data = static_cast<decltype(e.m_data)>(static_cast<void *>(y));
    e.m_len = 2;
    const bytes all = {0x12, 0x34, 0x56, 0x78, 0x9a};
    EXPECT_EQ(in_checksum(&a, 5, 0, 0), plain_cksum(all, 0, 5));
    EXPECT_EQ(in_checksum(&a, 2, 3, 0), plain_cksum(all, 3, 5));
    EXPECT_EQ(in_cksum_skip(&a, 5, 1), plain_cksum(all, 1, 5));
}

// ---- tshark ----

// A pcap file of raw IPv4 packets (link type 101), each stamped one second after the last.
class pcap_file {
public:
    pcap_file()
    {
        char name[] = "/tmp/torva-cksum-XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        close(fd);
        path_ = name;
        out_ = fopen(name, "wb");
        const uint32_t magic = 0xa1b2c3d4, snaplen = 65535, linktype = 101, zone = 0, sigfigs = 0;
        const uint16_t major = 2, minor = 4;
        fwrite(&magic, 4, 1, out_);
        fwrite(&major, 2, 1, out_);
        fwrite(&minor, 2, 1, out_);
        fwrite(&zone, 4, 1, out_);
        fwrite(&sigfigs, 4, 1, out_);
        fwrite(&snaplen, 4, 1, out_);
        fwrite(&linktype, 4, 1, out_);
    }
    ~pcap_file()
    {
        if (out_ != nullptr) {
            fclose(out_);
        }
        unlink(path_.c_str());
    }
    pcap_file(const pcap_file &) = delete;
    pcap_file &operator=(const pcap_file &) = delete;

    void add(const bytes &packet)
    {
        const uint32_t rec[4] = {++seconds_, 0, static_cast<uint32_t>(packet.size()),
                                 static_cast<uint32_t>(packet.size())};
        fwrite(rec, 4, 4, out_);
        fwrite(packet.data(), 1, packet.size(), out_);
    }
    const std::string &close_and_path()
    {
        fclose(out_);
        out_ = nullptr;
        return path_;
    }

private:
    std::string path_;
    FILE *out_ = nullptr;
    uint32_t seconds_ = 0;
};

std::string run(const std::string &cmd, int *status)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, k);
    }
    *status = pclose(p);
    return out;
}

void put16(bytes &b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

void put32(bytes &b, size_t at, uint32_t v)
{
    put16(b, at, static_cast<uint16_t>(v >> 16));
    put16(b, at + 2, static_cast<uint16_t>(v));
}

enum class header_form { hdr, chain, skip };

struct packet_case {
    uint8_t proto;   // 17 UDP, 6 TCP
    size_t payload;  // bytes after the transport header
    size_t ip_words; // IPv4 header length in words
    std::vector<int> split;
    header_form form;
    int spoil; // 0 none; 1 the IPv4 header checksum; 2 the transport checksum
};

// One IPv4 packet of the case, its checksums computed here over a chain of the split's pieces.
bytes build_packet(const packet_case &k, uint32_t seed)
{
    const uint32_t src = 0xc0000201 + seed, dst = 0xc6336407;
    const size_t ihl = k.ip_words * 4;
    const size_t l4hdr = k.proto == 17 ? 8 : 20 + 12 * (seed & 1);
    const size_t l4len = l4hdr + k.payload;
    bytes p = random_bytes(ihl + l4len, seed);
    p[0] = static_cast<uint8_t>(0x40 | k.ip_words);
    p[1] = 0;
    put16(p, 2, static_cast<uint16_t>(ihl + l4len));
    put16(p, 4, static_cast<uint16_t>(seed));
    put16(p, 6, 0x4000); // don't fragment
    p[8] = 64;
    p[9] = k.proto;
    put16(p, 10, 0);
    put32(p, 12, src);
    put32(p, 16, dst);
    for (size_t i = 20; i < ihl; i++) {
        p[i] = 1; // no-operation options
    }
    const size_t t = ihl;
    put16(p, t, static_cast<uint16_t>(1024 + seed));
    put16(p, t + 2, k.proto == 17 ? 53 : 179);
    if (k.proto == 17) {
        put16(p, t + 4, static_cast<uint16_t>(l4len));
        put16(p, t + 6, 0);
    } else {
        p[t + 12] = static_cast<uint8_t>((l4hdr / 4) << 4);
        p[t + 13] = 0x18; // PSH, ACK
        put16(p, t + 16, 0);
        put16(p, t + 18, 0);
        for (size_t i = t + 20; i < t + l4hdr; i++) {
            p[i] = 1; // no-operation options
        }
    }

    chain c(p, k.split);
    uint16_t ip_sum = 0;
    switch (k.form) {
    case header_form::hdr: {
        auto h = std::make_unique<uint8_t[]>(ihl);
        std::copy(p.begin(), p.begin() + static_cast<long>(ihl), h.get());
        ip_sum = in_cksum_hdr(h.get());
        break;
    }
    case header_form::chain:
        ip_sum = in_checksum(c.head(), static_cast<int>(ihl), 0, 0);
        break;
    case header_form::skip:
        ip_sum = in_cksum_skip(c.head(), static_cast<int>(ihl), 0);
        break;
    }
    const uint16_t pseudo = in_pseudo(src, dst, k.proto + static_cast<uint32_t>(l4len));
    uint16_t l4_sum = in_checksum(c.head(), static_cast<int>(l4len), static_cast<int>(ihl), pseudo);
    if (k.proto == 17 && l4_sum == 0) {
        l4_sum = 0xffff; // a computed 0 goes out as all ones: 0 means "no checksum"
    }
    if (k.spoil == 1) {
        ip_sum ^= 0x0100;
    } else if (k.spoil == 2) {
        l4_sum = in_addword(l4_sum, 1);
    }
    put16(p, 10, ip_sum);
    put16(p, t + (k.proto == 17 ? 6 : 16), l4_sum);
    return p;
}

TEST(InCksum, TsharkFindsEveryChecksumGood)
{
    int status = 0;
    run("tshark -v >/dev/null 2>&1", &status);
    if (status != 0) {
        if (getenv("CI") != nullptr) {
            FAIL() << "tshark is missing: tools/bootstrap.sh installs it";
        }
        GTEST_SKIP() << "tshark is missing: tools/bootstrap.sh installs it";
    }

    std::vector<packet_case> cases;
    const std::vector<std::vector<int>> chain_splits = {{1}, {3}, {7}, {7, 3, 1}, {33, 1, 1500}};
    const header_form forms[] = {header_form::hdr, header_form::chain, header_form::skip};
    const size_t udp_payloads[] = {1, 13, 255, 1471};
    const size_t tcp_payloads[] = {1, 7, 99, 1427};
    size_t n = 0;
    for (const auto &split : chain_splits) {
        for (size_t i = 0; i < 4; i++, n++) {
            // 20-byte headers take the three forms in turn; every fourth packet has options.
            const size_t words = n % 4 == 3 ? 6 : 5;
            const header_form form = words == 5 ? forms[n % 3] : header_form::chain;
            cases.push_back({17, udp_payloads[i], words, split, form, 0});
            cases.push_back({6, tcp_payloads[i], words, split, form, 0});
        }
    }
    // The controls: a wrong header checksum, a wrong UDP and a wrong TCP checksum.
    cases.push_back({17, 13, 5, {3}, header_form::hdr, 1});
    cases.push_back({17, 13, 5, {7}, header_form::chain, 2});
    cases.push_back({6, 99, 5, {1}, header_form::skip, 2});

    pcap_file pcap;
    for (size_t i = 0; i < cases.size(); i++) {
        pcap.add(build_packet(cases[i], static_cast<uint32_t>(i + 1)));
    }
    const std::string cmd = "tshark -n -r " + pcap.close_and_path() +
                            " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE"
                            " -o tcp.check_checksum:TRUE -T fields -E separator=,"
                            " -e ip.checksum.status -e udp.checksum.status"
                            " -e tcp.checksum.status 2>/dev/null";
    const std::string out = run(cmd, &status);
    ASSERT_EQ(status, 0) << out;

    // One line per packet: the IPv4, UDP and TCP status, 1 for good and 0 for bad.
    std::string expect;
    for (const auto &k : cases) {
        const char *ip = k.spoil == 1 ? "0" : "1";
        const char *l4 = k.spoil == 2 ? "0" : "1";
        expect += std::string(ip) + "," + (k.proto == 17 ? l4 : "") + "," +
                  (k.proto == 6 ? l4 : "") + "\n";
    }
    EXPECT_EQ(out, expect);
}

} // namespace
