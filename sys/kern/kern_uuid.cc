// Version-1 UUIDs for user programs, with a random multicast node, and the UUID conversions.
#include "sys/sys/uuid.h"

#include "sys/libkern/arc4random.h"
#include "sys/sys/errno.h"
#include "sys/sys/mutex.h"
#include "sys/sys/sbuf.h"
#include "sys/sys/systm.h"
#include "sys/sys/timetc.h"

namespace torva {

namespace {

constexpr uint64_t TIME_MASK = (uint64_t{1} << 60) - 1;
// 100-nanosecond intervals from 15 October 1582 to 1 January 1970.
constexpr uint64_t UUID_EPOCH = 0x01B21DD213814000ull;
constexpr int32_t UUIDGEN_MAX = 2048;

// The last UUID handed out: its time is the last timestamp used.
struct uuid_private {
    uint64_t time; // 60 bits
    uint16_t seq;  // 14 bits
    uint8_t node[6];
};

constinit uuid_private uuid_last = {};

uint64_t uuid_time()
{
    struct bintime bt;
    bintime(&bt);
    uint64_t t = static_cast<uint64_t>(static_cast<int64_t>(bt.sec)) * 10000000u;
    t += (static_cast<uint64_t>(static_cast<uint32_t>(bt.frac >> 32)) * 10000000u) >> 32;
    t += UUID_EPOCH;
    return t & TIME_MASK;
}

void put16(uint8_t *p, uint16_t v, bool big)
{
    p[big ? 0 : 1] = static_cast<uint8_t>(v >> 8);
    p[big ? 1 : 0] = static_cast<uint8_t>(v);
}

void put32(uint8_t *p, uint32_t v, bool big)
{
    for (int i = 0; i < 4; i++) {
        p[big ? i : 3 - i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
}

uint16_t get16(const uint8_t *p, bool big)
{
    return big ? static_cast<uint16_t>((p[0] << 8) | p[1])
               : static_cast<uint16_t>((p[1] << 8) | p[0]);
}

uint32_t get32(const uint8_t *p, bool big)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        v = (v << 8) | p[big ? i : 3 - i];
    }
    return v;
}

void uuid_enc(void *buf, const uuid *u, bool big)
{
    auto *p = static_cast<uint8_t *>(buf);
    put32(p, u->time_low, big);
    put16(p + 4, u->time_mid, big);
    put16(p + 6, u->time_hi_and_version, big);
    p[8] = u->clock_seq_hi_and_reserved;
    p[9] = u->clock_seq_low;
    for (int i = 0; i < 6; i++) {
        p[10 + i] = u->node[i];
    }
}

void uuid_dec(const void *buf, uuid *u, bool big)
{
    auto *p = static_cast<const uint8_t *>(buf);
    u->time_low = get32(p, big);
    u->time_mid = get16(p + 4, big);
    u->time_hi_and_version = get16(p + 6, big);
    u->clock_seq_hi_and_reserved = p[8];
    u->clock_seq_low = p[9];
    for (int i = 0; i < 6; i++) {
        u->node[i] = p[10 + i];
    }
}

} // namespace

constinit mtx uuid_mutex{};
MTX_SYSINIT(uuid_lock, &uuid_mutex, "UUID generator mutex lock", MTX_DEF);

int uuidgen(thread *, const uuidgen_args *uap)
{
    if (uap->count < 1 || uap->count > UUIDGEN_MAX) {
        return EINVAL;
    }
    uint32_t count = static_cast<uint32_t>(uap->count);

    mtx_lock(&uuid_mutex);
    // A random node, marked as such by the multicast bit.
    uint8_t node[6];
    for (int i = 0; i < 6; i += 2) {
        uint16_t r = static_cast<uint16_t>(arc4random());
        node[i] = static_cast<uint8_t>(r >> 8);
        node[i + 1] = static_cast<uint8_t>(r);
    }
    node[0] |= 0x01;
    uint64_t time = uuid_time();
    bool same_node = true;
    for (int i = 0; i < 6; i++) {
        same_node = same_node && node[i] == uuid_last.node[i];
    }
    uint16_t seq;
    if (uuid_last.time == 0 || !same_node) {
        seq = static_cast<uint16_t>(arc4random() & 0x3FFF);
    } else if (uuid_last.time >= time) {
        seq = static_cast<uint16_t>((uuid_last.seq + 1) & 0x3FFF);
    } else {
        seq = uuid_last.seq;
    }
    uuid_last.time = (time + count - 1) & TIME_MASK;
    uuid_last.seq = seq;
    for (int i = 0; i < 6; i++) {
        uuid_last.node[i] = node[i];
    }
    mtx_unlock(&uuid_mutex);

    // The variant: the two top bits of the clock sequence are 10.
    seq |= 0x8000;
    auto *store = static_cast<uint8_t *>(uap->store);
    for (uint32_t n = 0; n < count; n++) {
        uuid u;
        u.time_low = static_cast<uint32_t>(time);
        u.time_mid = static_cast<uint16_t>(time >> 32);
        u.time_hi_and_version = static_cast<uint16_t>(((time >> 48) & 0xFFF) | 0x1000);
        u.clock_seq_hi_and_reserved = static_cast<uint8_t>(seq >> 8);
        u.clock_seq_low = static_cast<uint8_t>(seq);
        for (int i = 0; i < 6; i++) {
            u.node[i] = node[i];
        }
        uint8_t out[UUID_BYTES];
        be_uuid_enc(out, &u);
        int error = copyout(out, store + n * UUID_BYTES, UUID_BYTES);
        if (error != 0) {
            return error;
        }
        time = (time + 1) & TIME_MASK;
    }
    return 0;
}

int snprintf_uuid(char *buf, size_t sz, const uuid *u)
{
    return snprintf(buf, sz, "%08x-%04x-%04x-%04x-%04x%04x%04x", u->time_low,
                    static_cast<unsigned>(u->time_mid),
                    static_cast<unsigned>(u->time_hi_and_version),
                    static_cast<unsigned>((u->clock_seq_hi_and_reserved << 8) | u->clock_seq_low),
                    static_cast<unsigned>((u->node[0] << 8) | u->node[1]),
                    static_cast<unsigned>((u->node[2] << 8) | u->node[3]),
                    static_cast<unsigned>((u->node[4] << 8) | u->node[5]));
}

int printf_uuid(const uuid *u)
{
    char buf[UUID_TEXT];
    snprintf_uuid(buf, sizeof(buf), u);
    return printf("%s", buf);
}

int sbuf_printf_uuid(sbuf *sb, const uuid *u)
{
    char buf[UUID_TEXT];
    snprintf_uuid(buf, sizeof(buf), u);
    return sbuf_printf(sb, "%s", buf);
}

void le_uuid_enc(void *buf, const uuid *u)
{
    uuid_enc(buf, u, false);
}

void be_uuid_enc(void *buf, const uuid *u)
{
    uuid_enc(buf, u, true);
}

void le_uuid_dec(const void *buf, uuid *u)
{
    uuid_dec(buf, u, false);
}

void be_uuid_dec(const void *buf, uuid *u)
{
    uuid_dec(buf, u, true);
}

} // namespace torva
