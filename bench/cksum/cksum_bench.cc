// The Internet checksum over packets of 64 bytes to 9 KB: in_checksum over one mbuf, over a chain
// of 2048-byte clusters, and over a chain of odd 231-byte pieces that puts every other piece in the
// swapped byte lane, beside the plain byte-wise RFC 1071 sum of the same bytes that a user would
// write instead.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "sys/mips/mips/in_cksum.h"
#include "sys/sys/mbuf.h"

namespace {

using namespace torva;

std::vector<uint8_t> packet(size_t n)
{
    std::mt19937 g(static_cast<uint32_t>(n));
    std::vector<uint8_t> b(n);
    for (auto &x : b) {
        x = static_cast<uint8_t>(g());
    }
    return b;
}

// The bytes of one packet in mbuf records of the given piece size.
struct chain {
    std::vector<std::unique_ptr<mbuf>> mbufs;

    chain(std::vector<uint8_t> &data, size_t piece)
    {
        for (size_t at = 0; at < data.size(); at += piece) {
            auto m = std::make_unique<mbuf>();
            m->m_data = static_cast<decltype(m->m_data)>(static_cast<void *>(data.data() + at));
            m->m_len = static_cast<int>(std::min(piece, data.size() - at));
            if (!mbufs.empty()) {
                mbufs.back()->m_next = m.get();
            }
            mbufs.push_back(std::move(m));
        }
    }
};

uint16_t rfc1071_bytewise(const uint8_t *p, size_t n)
{
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < n; i += 2) {
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    }
    if (i < n) {
        sum += static_cast<uint32_t>(p[i] << 8);
    }
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

void run_chain(benchmark::State &state, size_t piece)
{
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> data = packet(n);
    chain c(data, piece == 0 ? n : piece);
    for (auto _ : state) {
        benchmark::DoNotOptimize(in_checksum(c.mbufs.front().get(), static_cast<int>(n), 0, 0));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void BM_in_checksum_one_mbuf(benchmark::State &state)
{
    run_chain(state, 0);
}

void BM_in_checksum_clusters(benchmark::State &state)
{
    run_chain(state, 2048);
}

void BM_in_checksum_odd_pieces(benchmark::State &state)
{
    run_chain(state, 231);
}

void BM_rfc1071_bytewise(benchmark::State &state)
{
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> data = packet(n);
    for (auto _ : state) {
        benchmark::DoNotOptimize(data.data());
        benchmark::DoNotOptimize(rfc1071_bytewise(data.data(), n));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

#define SIZES Arg(64)->Arg(576)->Arg(1500)->Arg(4096)->Arg(9216)
BENCHMARK(BM_rfc1071_bytewise)->SIZES;
BENCHMARK(BM_in_checksum_one_mbuf)->SIZES;
BENCHMARK(BM_in_checksum_clusters)->SIZES;
BENCHMARK(BM_in_checksum_odd_pieces)->SIZES;

} // namespace
