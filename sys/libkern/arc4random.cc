// RC4 keystream generator for the kernel's non-blocking random bytes.
//
// A stir runs the key schedule over the current state and continues with the current y (the
// state is not reset and x is kept), keyed with 32 bytes from the random device repeated over
// the 256-byte key, then throws away the next 1024 bytes of keystream.
#include "sys/libkern/arc4random.h"

#include <atomic>

#include "sys/dev/random/randomdev.h"
#include "sys/sys/edge.h"
#include "sys/sys/kernel.h"
#include "sys/sys/mutex.h"
#include "sys/sys/time.h"

namespace torva {

namespace {

constexpr int ARC4_RESEED_BYTES = 65536;
constexpr int ARC4_RESEED_SECONDS = 300;
constexpr int ARC4_KEYBYTES = 32;
constexpr int ARC4_DISCARD = 1024;

constinit mtx arc4_mtx{};
constinit uint8_t arc4_sbox[256] = {};
constinit uint8_t arc4_i = 0; // x
constinit uint8_t arc4_j = 0; // y
constinit int32_t arc4_numruns = 0;
constinit int32_t arc4_t_reseed = 0;

uint8_t arc4_randbyte()
{
    arc4_i = static_cast<uint8_t>(arc4_i + 1);
    uint8_t si = arc4_sbox[arc4_i];
    arc4_j = static_cast<uint8_t>(arc4_j + si);
    uint8_t sj = arc4_sbox[arc4_j];
    arc4_sbox[arc4_i] = sj;
    arc4_sbox[arc4_j] = si;
    return arc4_sbox[static_cast<uint8_t>(si + sj)];
}

void arc4_stir()
{
    uint8_t key[256] = {};
    int n = read_random(key, ARC4_KEYBYTES);
    timeval tv;
    getmicrouptime(&tv);

    mtx_lock(&arc4_mtx);
    // Key only from the bytes the source delivered: with none, the state is not keyed.
    if (n > 0) {
        if (n > static_cast<int>(sizeof(key))) {
            n = sizeof(key);
        }
        for (int k = n; k < 256; k++) {
            key[k] = key[k % n];
        }
        for (int k = 0; k < 256; k++) {
            arc4_j = static_cast<uint8_t>(arc4_j + arc4_sbox[k] + key[k]);
            uint8_t t = arc4_sbox[k];
            arc4_sbox[k] = arc4_sbox[arc4_j];
            arc4_sbox[arc4_j] = t;
        }
    }
    arc4_t_reseed = tv.tv_sec + ARC4_RESEED_SECONDS;
    arc4_numruns = 0;
    for (int k = 0; k < ARC4_DISCARD; k++) {
        arc4_randbyte();
    }
    mtx_unlock(&arc4_mtx);
    for (uint8_t &b : key) {
        std::atomic_ref<uint8_t>(b).store(0, std::memory_order_relaxed);
    }
}

} // namespace

void arc4_init()
{
    mtx_init(&arc4_mtx, "arc4_mtx", nullptr, MTX_DEF);
    arc4_i = 0;
    arc4_j = 0;
    for (int k = 0; k < 256; k++) {
        arc4_sbox[k] = static_cast<uint8_t>(k);
    }
    arc4_t_reseed = 0;
    arc4_numruns = 0;
}
SYSINIT(arc4_init, SI_SUB_LOCK, SI_ORDER_ANY, arc4_init, nullptr);

void arc4rand(void *ptr, uint32_t len, int reseed)
{
    timeval tv;
    getmicrouptime(&tv);
    // Read without the mutex: two callers may both stir, one after the other.
    if (reseed != 0 || std::atomic_ref<int32_t>(arc4_numruns).load(std::memory_order_relaxed) >
                           ARC4_RESEED_BYTES ||
        tv.tv_sec > std::atomic_ref<int32_t>(arc4_t_reseed).load(std::memory_order_relaxed)) {
        arc4_stir();
    }
    mtx_lock(&arc4_mtx);
    arc4_numruns = static_cast<int32_t>(static_cast<uint32_t>(arc4_numruns) + len);
    auto *p = static_cast<uint8_t *>(ptr);
    while (len-- > 0) {
        *p++ = arc4_randbyte();
    }
    mtx_unlock(&arc4_mtx);
}

uint32_t arc4random()
{
    uint8_t b[4];
    arc4rand(b, sizeof(b), 0);
    return load_be32(b);
}

} // namespace torva
