// The allocator of the IDL fuzz targets: bounded, so that a forged count cannot exhaust the
// fuzzer, and strict, so that a block freed twice or never freed stops the run.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace idl_fuzz {

struct arena {
    std::set<void *> live;
    size_t total = 0;

    static void *alloc(uint32_t size, void *arg)
    {
        auto *a = static_cast<arena *>(arg);
        if (size > (1u << 20) || a->total > (16u << 20)) {
            return nullptr;
        }
        a->total += size;
        void *p = malloc(size == 0 ? 1 : size);
        memset(p, 0xEE, size); // decoders must clear what they use
        a->live.insert(p);
        return p;
    }
    static int release(void *p, void *arg)
    {
        auto *a = static_cast<arena *>(arg);
        if (a->live.erase(p) != 1) {
            abort(); // freed twice, or never allocated
        }
        free(p);
        return 0;
    }
    ~arena()
    {
        if (!live.empty()) {
            abort(); // a release function missed a block
        }
    }
};

// Runs an encoder the way callers do: size first, then encode into exactly that size.
template <typename Encode> std::vector<uint8_t> encode(Encode &&enc)
{
    uint32_t n = enc(nullptr, 0);
    std::vector<uint8_t> out(n);
    if (enc(out.data(), n) != n) {
        abort();
    }
    return out;
}

} // namespace idl_fuzz
