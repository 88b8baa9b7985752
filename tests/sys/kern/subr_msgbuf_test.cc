// The message buffer ring: wrap-around, overrun, checksum, sequence numbers, peek readers,
// re-initialisation, copying and the kernel's own ring.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "hw/image.h"
#include "hw/machine_fixture.h"
#include "hw/memory.h"
#include "sys/sys/msgbuf.h"

namespace {

using torva::msgbuf;

constexpr int BIG = 32768;
alignas(8) char big_area[BIG];
alignas(8) char small_area[64];
alignas(8) char other_area[64];
alignas(8) char boot_area[512];
alignas(8) char boot_area2[512];

uint32_t area_sum(const char *area, int size)
{
    uint32_t sum = 0;
    for (int i = 0; i < size; i++) {
        sum += static_cast<unsigned char>(area[i]);
    }
    return sum;
}

std::string drain(msgbuf *mbp)
{
    std::string s;
    char buf[100];
    int n;
    while ((n = torva::msgbuf_getbytes(mbp, buf, sizeof(buf))) > 0) {
        s.append(buf, static_cast<size_t>(n));
    }
    return s;
}

void put(msgbuf *mbp, const std::string &s)
{
    for (char c : s) {
        torva::msgbuf_addchar(mbp, static_cast<unsigned char>(c));
    }
}

TEST(Msgbuf, HeaderLayoutAndInit)
{
    msgbuf mb{};
    torva::msgbuf_init(&mb, small_area, 48);
    EXPECT_EQ(mb.msg_magic.get(), 0x63062u);
    EXPECT_EQ(mb.msg_size.get(), 48u);
    EXPECT_EQ(mb.msg_seqmod.get(), 16u * 48);
    EXPECT_EQ(mb.msg_ptr.get(), hw::image_kva(small_area));
    EXPECT_EQ(mb.msg_wseq.get(), 0u);
    EXPECT_EQ(mb.msg_rseq.get(), 0u);
    // The header's words are big-endian in memory.
    const auto *raw = reinterpret_cast<const unsigned char *>(&mb);
    EXPECT_EQ(raw[4], 0x00);
    EXPECT_EQ(raw[5], 0x06);
    EXPECT_EQ(raw[6], 0x30);
    EXPECT_EQ(raw[7], 0x62);
}

TEST(Msgbuf, FortyThousandCharactersKeepTheNewest32768)
{
    msgbuf mb{};
    torva::msgbuf_init(&mb, big_area, BIG);
    std::string all;
    for (int i = 0; i < 40000; i++) {
        char c = static_cast<char>('a' + (i * 7 + i / 26) % 26);
        all += c;
        torva::msgbuf_addchar(&mb, c);
        ASSERT_LE(torva::msgbuf_getcount(&mb), BIG);
    }
    EXPECT_EQ(torva::msgbuf_getcount(&mb), BIG);
    std::string got = drain(&mb);
    EXPECT_EQ(got, all.substr(40000 - BIG));
    EXPECT_EQ(torva::msgbuf_getcount(&mb), 0);
    EXPECT_EQ(torva::msgbuf_getchar(&mb), -1);
    EXPECT_EQ(mb.msg_cksum.get(), area_sum(big_area, BIG));
}

TEST(Msgbuf, ChecksumIsTheSumOfTheAreaAfterRandomWrites)
{
    msgbuf mb{};
    torva::msgbuf_init(&mb, small_area, 37);
    std::mt19937 rng(12345);
    for (int round = 0; round < 2000; round++) {
        int n = static_cast<int>(rng() % 50);
        for (int i = 0; i < n; i++) {
            torva::msgbuf_addchar(&mb, static_cast<int>(rng() % 256));
        }
        if (rng() % 3 == 0) {
            char buf[16];
            torva::msgbuf_getbytes(&mb, buf, sizeof(buf));
        }
        ASSERT_EQ(mb.msg_cksum.get(), area_sum(small_area, 37)) << "round " << round;
        ASSERT_LE(torva::msgbuf_getcount(&mb), 37);
    }
    torva::msgbuf_clear(&mb);
    EXPECT_EQ(mb.msg_cksum.get(), 0u);
    EXPECT_EQ(area_sum(small_area, 37), 0u);
}

TEST(Msgbuf, ReadsNeverCrossTheEndOfTheArea)
{
    msgbuf mb{};
    torva::msgbuf_init(&mb, small_area, 10);
    put(&mb, "0123456");
    char buf[32];
    EXPECT_EQ(torva::msgbuf_getbytes(&mb, buf, 5), 5);
    put(&mb, "789AB"); // wraps: positions 7, 8, 9, 0, 1
    EXPECT_EQ(torva::msgbuf_getcount(&mb), 7);
    EXPECT_EQ(torva::msgbuf_getbytes(&mb, buf, sizeof(buf)), 5); // 5..9, up to the end
    EXPECT_EQ(std::string(buf, 5), "56789");
    EXPECT_EQ(torva::msgbuf_getbytes(&mb, buf, sizeof(buf)), 2);
    EXPECT_EQ(std::string(buf, 2), "AB");
    EXPECT_EQ(torva::msgbuf_getbytes(&mb, buf, sizeof(buf)), 0);
    EXPECT_EQ(torva::msgbuf_getbytes(&mb, buf, 0), 0);
}

TEST(Msgbuf, SequenceNumbersWrapAtTheModulus)
{
    // Size 5: sequence numbers run modulo 80, which does not divide 2^32; run the writer and a
    // lagging reader through many turns of the modulus.
    msgbuf mb{};
    torva::msgbuf_init(&mb, small_area, 5);
    uint64_t written = 0;
    uint64_t read = 0;
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; round++) {
        int n = static_cast<int>(rng() % 7);
        for (int i = 0; i < n; i++) {
            torva::msgbuf_addchar(&mb, static_cast<int>(written % 251));
            written++;
        }
        ASSERT_LT(mb.msg_wseq.get(), 80u);
        uint64_t held = written - read > 5 ? 5 : written - read;
        ASSERT_EQ(torva::msgbuf_getcount(&mb), static_cast<int>(held));
        if (written - read > 5) {
            read = written - 5; // the oldest unread characters are lost
        }
        int want = static_cast<int>(rng() % 3);
        for (int i = 0; i < want; i++) {
            int c = torva::msgbuf_getchar(&mb);
            if (read == written) {
                ASSERT_EQ(c, -1);
            } else {
                ASSERT_EQ(c, static_cast<int>(read % 251)) << "round " << round;
                read++;
            }
        }
    }
}

TEST(Msgbuf, PeekReadersLeaveTheReadSequenceAlone)
{
    msgbuf mb{};
    torva::msgbuf_init(&mb, small_area, 8);
    put(&mb, "abc");
    uint32_t seq = 12345;
    EXPECT_EQ(torva::msgbuf_peekbytes(&mb, nullptr, 0, &seq), 0);
    // The oldest character still held is write - size: before the ring has wrapped, that is the
    // never-written (zero) part of the area.
    EXPECT_EQ(seq, 16u * 8 - 5);
    std::string peeked;
    char buf[16];
    int n;
    while ((n = torva::msgbuf_peekbytes(&mb, buf, sizeof(buf), &seq)) > 0) {
        peeked.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(peeked, std::string(5, '\0') + "abc");
    EXPECT_EQ(torva::msgbuf_getcount(&mb), 3);

    // Once wrapped, a new peek reader sees exactly the newest size characters.
    put(&mb, "defghijkl");
    torva::msgbuf_peekbytes(&mb, nullptr, 0, &seq);
    peeked.clear();
    while ((n = torva::msgbuf_peekbytes(&mb, buf, 3, &seq)) > 0) {
        peeked.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(peeked, "efghijkl");

    // A peek reader that falls behind by more than the size moves up to the oldest held.
    torva::msgbuf_peekbytes(&mb, nullptr, 0, &seq);
    put(&mb, "mnopqrstuv");
    peeked.clear();
    while ((n = torva::msgbuf_peekbytes(&mb, buf, sizeof(buf), &seq)) > 0) {
        peeked.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(peeked, "opqrstuv");
    EXPECT_EQ(drain(&mb), "opqrstuv");
}

TEST(Msgbuf, ReinitKeepsNothing)
{
    msgbuf mb{};
    torva::msgbuf_init(&mb, small_area, 16);
    put(&mb, "left over");
    // Same magic and size: the ring is kept but cleared, sequence numbers normalised.
    mb.msg_wseq = 16 * 16 + 9;
    torva::msgbuf_reinit(&mb, small_area, 16);
    EXPECT_EQ(mb.msg_magic.get(), torva::MSG_MAGIC);
    EXPECT_EQ(torva::msgbuf_getcount(&mb), 0);
    EXPECT_EQ(mb.msg_wseq.get(), 0u);
    EXPECT_EQ(mb.msg_cksum.get(), 0u);
    EXPECT_EQ(area_sum(small_area, 16), 0u);

    // Another place for the characters: the pointer follows.
    put(&mb, "x");
    torva::msgbuf_reinit(&mb, other_area, 16);
    EXPECT_EQ(mb.msg_ptr.get(), hw::image_kva(other_area));
    put(&mb, "yz");
    EXPECT_EQ(drain(&mb), "yz");
    EXPECT_EQ(other_area[0], 'y');

    // A different size, or no magic: initialised afresh.
    torva::msgbuf_reinit(&mb, small_area, 20);
    EXPECT_EQ(mb.msg_size.get(), 20u);
    EXPECT_EQ(mb.msg_seqmod.get(), 320u);
    mb.msg_magic = 0;
    mb.msg_wseq = 5;
    torva::msgbuf_reinit(&mb, small_area, 20);
    EXPECT_EQ(mb.msg_magic.get(), torva::MSG_MAGIC);
    EXPECT_EQ(torva::msgbuf_getcount(&mb), 0);
}

TEST(Msgbuf, CopyMovesTheUnreadCharacters)
{
    msgbuf src{};
    msgbuf dst{};
    torva::msgbuf_init(&src, small_area, 8);
    torva::msgbuf_init(&dst, other_area, 16);
    put(&src, "0123456789"); // 0 and 1 are lost
    put(&dst, "<");
    torva::msgbuf_copy(&src, &dst);
    EXPECT_EQ(torva::msgbuf_getcount(&src), 0);
    EXPECT_EQ(drain(&dst), "<23456789");
}

TEST(Msgbuf, KernelRingMovesToItsNewPlace)
{
    torva::msgbufp = nullptr;
    torva::msgbufmapped = 0;
    torva::msgbufinit(boot_area, sizeof(boot_area));
    ASSERT_EQ(torva::msgbufmapped, 1);
    EXPECT_EQ(reinterpret_cast<char *>(torva::msgbufp), boot_area + sizeof(boot_area) - 28);
    EXPECT_EQ(torva::msgbufp->msg_size.get(), sizeof(boot_area) - 28);
    EXPECT_EQ(torva::msgbufp->msg_ptr.get(), hw::image_kva(boot_area));
    put(torva::msgbufp, "early text");

    torva::msgbufinit(boot_area2, sizeof(boot_area2));
    EXPECT_EQ(reinterpret_cast<char *>(torva::msgbufp), boot_area2 + sizeof(boot_area2) - 28);
    EXPECT_EQ(drain(torva::msgbufp), "early text");

    // Set up again in the same place: the earlier contents are cleared even though the header
    // is found intact.
    put(torva::msgbufp, "gone");
    torva::msgbufinit(boot_area2, sizeof(boot_area2));
    EXPECT_EQ(torva::msgbufp->msg_magic.get(), torva::MSG_MAGIC);
    EXPECT_EQ(torva::msgbuf_getcount(torva::msgbufp), 0);

    torva::msgbufp = nullptr;
    torva::msgbufmapped = 0;
}

TEST(Msgbuf, BootRingInDramKeepsItsKernelAddress)
{
    hwtest::run_on_machine(1, [] {
        torva::msgbufp = nullptr;
        torva::msgbufmapped = 0;
        torva::msgbufinit(boot_area, sizeof(boot_area));
        put(torva::msgbufp, "before the move");

        // The machine start-up gives the ring 32 KiB of DRAM in the cached direct segment.
        constexpr uint32_t kva = 0x80400000;
        auto *area = static_cast<char *>(hw::kva_to_host(kva));
        torva::msgbufinit(area, BIG);
        EXPECT_EQ(torva::msgbufp->msg_ptr.get(), kva);
        EXPECT_EQ(torva::msgbufp->msg_size.get(), static_cast<uint32_t>(BIG - 28));
        put(torva::msgbufp, "!");
        EXPECT_EQ(drain(torva::msgbufp), "before the move!");
        // The same bytes through the uncached alias.
        EXPECT_EQ(std::string(static_cast<char *>(hw::kva_to_host(kva + 0x20000000)), 16),
                  "before the move!");
        torva::msgbufp = nullptr;
        torva::msgbufmapped = 0;
    });
}

} // namespace
