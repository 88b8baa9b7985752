// Helpers of the IDL codec tests: a counting allocator, hex byte strings, and encoders run the
// way callers run them (size first, then encode).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "idl/engine/idl_engine.h"

namespace idl_test
{

using bytes = std::vector<uint8_t>;

// Parses "01 00 0a ..." (spaces and '|' ignored).
inline bytes hex(const std::string &text)
{
    bytes out;
    std::string digits;
    for (char c : text) {
        if (isxdigit(static_cast<unsigned char>(c))) {
            digits += c;
            if (digits.size() == 2) {
                out.push_back(static_cast<uint8_t>(std::stoul(digits, nullptr, 16)));
                digits.clear();
            }
        }
    }
    EXPECT_TRUE(digits.empty()) << "odd number of hex digits in " << text;
    return out;
}

// Every block it hands out must come back exactly once; fail_at makes the n-th allocation fail.
struct arena {
    std::set<void *> live;
    int allocs = 0;
    int frees = 0;
    int fail_at = -1;

    static void *alloc(uint32_t size, void *arg)
    {
        auto *a = static_cast<arena *>(arg);
        if (a->fail_at == a->allocs++) {
            return nullptr;
        }
        void *p = malloc(size == 0 ? 1 : size);
        memset(p, 0xEE, size); // decoders must clear what they use
        a->live.insert(p);
        return p;
    }
    static int release(void *p, void *arg)
    {
        auto *a = static_cast<arena *>(arg);
        EXPECT_EQ(a->live.count(p), 1u) << "freed a block the arena does not hold";
        a->live.erase(p);
        a->frees++;
        free(p);
        return 0;
    }
    ~arena()
    {
        EXPECT_TRUE(live.empty()) << live.size() << " blocks never released";
        for (void *p : live) {
            free(p);
        }
    }
};

template <typename R, typename M>
bytes tlv(uint32_t (*fn)(const R *, const M *, uint8_t *, uint32_t), const R &rec,
          const M *mask = nullptr)
{
    uint32_t n = fn(&rec, mask, nullptr, 0);
    bytes out(n);
    EXPECT_EQ(fn(&rec, mask, out.data(), n), n);
    return out;
}

template <typename R> bytes idr(uint32_t (*fn)(const R *, uint8_t *, uint32_t), const R &rec)
{
    uint32_t n = fn(&rec, nullptr, 0);
    bytes out(n);
    EXPECT_EQ(fn(&rec, out.data(), n), n);
    return out;
}

// Encodes into every buffer length from 0 to the full size, with guard bytes after the buffer:
// the result is always the full size and nothing is written at or past the length.
template <typename Encode> void expect_bounded(Encode &&encode, uint32_t full)
{
    constexpr size_t guard = 32;
    for (uint32_t len = 0; len <= full; len++) {
        bytes buf(len + guard, 0xA5);
        EXPECT_EQ(encode(len == 0 ? nullptr : buf.data(), len), full) << "length " << len;
        for (size_t i = len; i < buf.size(); i++) {
            ASSERT_EQ(buf[i], 0xA5) << "wrote byte " << i << " with length " << len;
        }
    }
}

} // namespace idl_test
