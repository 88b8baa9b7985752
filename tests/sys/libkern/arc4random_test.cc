// arc4random against the known answers of arc4random_kat.py (written from the generator's
// description: a key schedule that continues over the current state, 1024 discarded bytes):
// what triggers a stir (the first call, 65536 bytes, 300 seconds, a forced reseed), the byte
// order of arc4random, and keys the entropy source delivered only in part or not at all.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sys/dev/random/randomdev.h"
#include "sys/libkern/arc4random.h"
#include "tests/sys/kern/clock/clock_test_util.h"

namespace {

using namespace torva;
using namespace clocktest;

// The fixed entropy source: each read delivers the bytes of the next key, and counts itself.
std::vector<uint8_t> key;
int reads = 0;
int fixed_source(void *buf, int len)
{
    reads++;
    int n = static_cast<int>(key.size()) < len ? static_cast<int>(key.size()) : len;
    std::memcpy(buf, key.data(), static_cast<size_t>(n));
    return n;
}

std::string hex(const std::vector<uint8_t> &v)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::vector<uint8_t> key_of(int first, int n)
{
    std::vector<uint8_t> k;
    for (int i = 0; i < n; i++) {
        k.push_back(static_cast<uint8_t>(first + i));
    }
    return k;
}

// The kernel's side: n bytes, and the operations the script replays.
struct session {
    std::string ops;
    std::vector<std::string> got;

    void out(uint32_t n)
    {
        std::vector<uint8_t> buf(n);
        arc4rand(buf.data(), n, 0);
        ops += " out:" + std::to_string(n);
        got.push_back(hex(buf));
    }
    // Expects a stir with the current key before the next output.
    void stir_expected() { ops += " stir:" + hex(key); }
};

std::vector<std::string> run_script(const std::string &ops)
{
    std::string cmd = std::string("python3 ") + ARC4_KAT_SCRIPT + ops;
    FILE *f = popen(cmd.c_str(), "r");
    std::vector<std::string> lines;
    if (f == nullptr) {
        return lines;
    }
    std::string cur;
    int c;
    while ((c = fgetc(f)) != EOF) {
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(c);
        }
    }
    pclose(f);
    return lines;
}

void advance_seconds(int s)
{
    for (int i = 0; i < s; i++) {
        fake_count += 1000000;
        tc_windup();
    }
}

void run(const std::function<void()> &body)
{
    sctest::run([&] {
        static struct timecounter ctr = make_counter("usec", 1000000, 0xFFFFFFFF, 1000);
        tc_init(&ctr);
        fake_count = 0;
        tc_windup();
        read_random_source = fixed_source;
        reads = 0;
        arc4_init();
        body();
        read_random_source = nullptr;
    });
}

TEST(Arc4random, StirTriggersAgainstKnownAnswers)
{
    run([] {
        session s;
        // The first call stirs: the reseed time starts at 0.
        key = key_of(1, 32);
        s.stir_expected();
        s.out(16);
        EXPECT_EQ(reads, 1);
        // Nothing asked, nothing changes.
        uint8_t none[1] = {0xAA};
        arc4rand(none, 0, 0);
        EXPECT_EQ(none[0], 0xAA);
        EXPECT_EQ(reads, 1);
        // 65536 bytes since the stir do not trigger one; one byte more does.
        s.out(65536 - 16);
        s.out(4);
        EXPECT_EQ(reads, 1);
        key = key_of(0x40, 32);
        s.stir_expected();
        s.out(8);
        EXPECT_EQ(reads, 2);
        // 300 seconds after the stir: not yet; a second later: stir.
        advance_seconds(300);
        s.out(4);
        EXPECT_EQ(reads, 2);
        advance_seconds(1);
        key = key_of(0x80, 32);
        s.stir_expected();
        s.out(4);
        EXPECT_EQ(reads, 3);
        // A forced stir with no output.
        key = key_of(0xC0, 32);
        arc4rand(nullptr, 0, 1);
        EXPECT_EQ(reads, 4);
        s.stir_expected();
        s.out(5);
        // arc4random: the next four bytes, the first most significant.
        uint32_t r = torva::arc4random();
        s.ops += " out:4";

        std::vector<std::string> want = run_script(s.ops);
        ASSERT_EQ(want.size(), s.got.size() + 1) << s.ops;
        for (size_t i = 0; i < s.got.size(); i++) {
            EXPECT_EQ(s.got[i], want[i]) << "output " << i;
        }
        EXPECT_EQ(r, std::stoul(want.back(), nullptr, 16));
    });
}

TEST(Arc4random, PartialAndMissingKeysAndEqualStreams)
{
    run([] {
        // A source that delivers 5 bytes: the key repeats them.
        session s;
        key = key_of(0x11, 5);
        s.stir_expected();
        s.out(32);
        // A source that delivers nothing: the state is not keyed, the discard still runs.
        key.clear();
        arc4rand(nullptr, 0, 1);
        s.stir_expected();
        s.out(32);
        std::vector<std::string> want = run_script(s.ops);
        ASSERT_EQ(want.size(), 2u) << s.ops;
        EXPECT_EQ(s.got[0], want[0]);
        EXPECT_EQ(s.got[1], want[1]);

        // Two generators from the identity state with the same key give the same stream.
        key = key_of(7, 32);
        arc4_init();
        std::vector<uint8_t> a(64), b(64);
        arc4rand(a.data(), 64, 1);
        arc4_init();
        arc4rand(b.data(), 64, 1);
        EXPECT_EQ(a, b);
        // A different key, a different stream.
        key = key_of(8, 32);
        arc4_init();
        arc4rand(b.data(), 64, 1);
        EXPECT_NE(a, b);
    });
}

} // namespace
