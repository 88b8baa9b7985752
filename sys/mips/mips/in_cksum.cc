// The Internet checksum over buffers, IPv4 headers and mbuf chains.
//
// The data are summed in the host's own words, laid by address: a 32-bit word load puts each
// byte in the low or high lane of its 16-bit half by the parity of its address. One's-complement
// addition does not care which lane is high, so the folded sum of the host's words is the sum of
// the big-endian words with the lanes swapped where they differ (RFC 1071, byte-order
// independence). Each piece of data is therefore summed word-wise from its own start, folded, and
// turned into the lanes of the checksummed data: its first byte is a high byte when it starts at an
// even position of the data, a low byte when it starts at an odd one.
#include "sys/mips/mips/in_cksum.h"

#include <bit>
#include <cstddef>
#include <cstdint>

#include "sys/sys/mbuf.h"
#include "sys/sys/systm.h"

namespace torva {

constinit cksum_debug_hook_t torva_cksum_debug_hook = nullptr;

namespace {

// Folds a partial sum to 16 bits: the high part added to the low 16 bits until no carry is left.
constexpr uint32_t fold(uint64_t sum)
{
    while ((sum >> 16) != 0) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint32_t>(sum);
}

constexpr uint32_t swap16(uint32_t v)
{
    return ((v & 0xff) << 8) | (v >> 8);
}

// The lane of a byte in the host's words: 0 for the low byte, 8 for the high byte.
inline unsigned lane(const uint8_t *p)
{
    const unsigned odd = static_cast<unsigned>(reinterpret_cast<uintptr_t>(p) & 1);
    return std::endian::native == std::endian::little ? odd * 8 : (odd ^ 1) * 8;
}

inline uint64_t word(const uint8_t *p)
{
    uint32_t w;
    __builtin_memcpy(&w, p, sizeof w);
    return w;
}

// The sum of n bytes at p in the host's lanes. Leading bytes up to a word boundary and trailing
// bytes after the last whole word are added one by one in their lanes (nothing outside the
// buffer is read); the words between are added 8 at a time, then 4, then singly. The 64-bit
// accumulator keeps every carry of the 32-bit additions in its high half.
uint64_t sum_host_lanes(const uint8_t *p, size_t n)
{
    uint64_t sum = 0;
    while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 3) != 0) {
        sum += static_cast<uint64_t>(*p) << lane(p);
        p++;
        n--;
    }
    while (n >= 32) {
        sum += word(p) + word(p + 4) + word(p + 8) + word(p + 12) + word(p + 16) + word(p + 20) +
               word(p + 24) + word(p + 28);
        p += 32;
        n -= 32;
    }
    if (n >= 16) {
        sum += word(p) + word(p + 4) + word(p + 8) + word(p + 12);
        p += 16;
        n -= 16;
    }
    while (n >= 4) {
        sum += word(p);
        p += 4;
        n -= 4;
    }
    while (n > 0) {
        sum += static_cast<uint64_t>(*p) << lane(p);
        p++;
        n--;
    }
    return sum;
}

// The folded sum of the big-endian words of a piece that starts at data position pos.
uint32_t piece_sum(const uint8_t *p, size_t n, size_t pos)
{
    uint32_t s = fold(sum_host_lanes(p, n));
    // The lane the first byte took, against the lane it has in the data.
    const bool first_high_here = lane(p) == 8;
    const bool first_high_in_data = (pos & 1) == 0;
    return first_high_here == first_high_in_data ? s : swap16(s);
}

const uint8_t *mbuf_bytes(const mbuf *m)
{
    return static_cast<const uint8_t *>(static_cast<const void *>(m->m_data));
}

// Adds to sum the big-endian words of length bytes of the chain from offset; returns how many
// bytes were there to sum.
int sum_chain(const mbuf *m, int length, int offset, uint64_t &sum)
{
    while (m != nullptr && offset >= m->m_len) {
        offset -= m->m_len;
        m = m->m_next;
    }
    int done = 0;
    for (; m != nullptr && done < length; m = m->m_next, offset = 0) {
        const int avail = m->m_len - offset;
        if (avail <= 0) {
            continue;
        }
        const int n = avail < length - done ? avail : length - done;
        sum += piece_sum(mbuf_bytes(m) + offset, static_cast<size_t>(n), static_cast<size_t>(done));
        done += n;
    }
    return done;
}

} // namespace

uint32_t in_cksumdata(const void *buffer, int length)
{
    const auto *p = static_cast<const uint8_t *>(buffer);
    if (length <= 0) {
        return 0;
    }
    if (length == 20 && (reinterpret_cast<uintptr_t>(p) & 3) == 0) {
        // An IPv4 header: five words.
        const uint64_t s = word(p) + word(p + 4) + word(p + 8) + word(p + 12) + word(p + 16);
        return std::endian::native == std::endian::little ? swap16(fold(s)) : fold(s);
    }
    return piece_sum(p, static_cast<size_t>(length), 0);
}

uint16_t in_checksum(mbuf *chain, int length, int offset, uint32_t seed)
{
    KASSERT(offset >= 0);
    uint64_t sum = seed;
    if (chain == nullptr || length <= 0) {
        return static_cast<uint16_t>(~fold(sum));
    }
    const int done = sum_chain(chain, length, offset, sum);
    if (done < length && torva_cksum_debug_hook != nullptr) {
        torva_cksum_debug_hook(chain, length, length - done);
    }
    return static_cast<uint16_t>(~fold(sum));
}

uint16_t in_cksum_skip(mbuf *chain, int length, int skip)
{
    KASSERT(skip >= 0);
    uint64_t sum = 0;
    if (length > skip) {
        sum_chain(chain, length - skip, skip, sum);
    }
    return static_cast<uint16_t>(~fold(sum));
}

uint16_t in_cksum_hdr(const void *header)
{
    return static_cast<uint16_t>(~fold(in_cksumdata(header, 20)));
}

uint16_t in_pseudo(uint32_t a, uint32_t b, uint32_t c)
{
    return static_cast<uint16_t>(fold(static_cast<uint64_t>(a) + b + c));
}

uint16_t in_addword(uint16_t a, uint16_t b)
{
    uint32_t sum = static_cast<uint32_t>(a) + b;
    if (sum > 0xffff) {
        sum -= 0xffff;
    }
    return static_cast<uint16_t>(sum);
}

} // namespace torva
