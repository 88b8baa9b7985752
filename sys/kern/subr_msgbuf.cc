// The kernel message buffer: a ring of characters with a checksum, written by any CPU without a
// lock and read by one reader at a time.
#include <atomic>
#include <cstdint>

#include "hw/image.h"
#include "sys/ddb/ddb.h"
#include "sys/sys/msgbuf.h"
#include "sys/sys/systm.h"

namespace torva {

constinit msgbuf *msgbufp = nullptr;
constinit int msgbufmapped = 0;

namespace {

// The header keeps the character area as a 32-bit kernel address. The areas are kernel data in
// the image; a ring in mapped kernel memory would translate through the kernel's address window
// here instead.
uint32_t area_kva(void *ptr)
{
    return hw::kernel_kva(ptr);
}

uint8_t *area_ptr(const msgbuf *mbp)
{
    return static_cast<uint8_t *>(hw::kernel_ptr(mbp->msg_ptr.get()));
}

// The header's words are shared between CPUs: every access is atomic on the raw big-endian
// storage, with the byte swap on each side.
uint32_t load(be32 &f)
{
    return be32::from_raw(std::atomic_ref<uint32_t>(f.raw).load(std::memory_order_acquire));
}

void store(be32 &f, uint32_t v)
{
    std::atomic_ref<uint32_t>(f.raw).store(be32::to_raw(v), std::memory_order_release);
}

bool compare_exchange(be32 &f, uint32_t expected, uint32_t desired)
{
    uint32_t raw = be32::to_raw(expected);
    return std::atomic_ref<uint32_t>(f.raw).compare_exchange_strong(
        raw, be32::to_raw(desired), std::memory_order_acq_rel, std::memory_order_acquire);
}

void add(be32 &f, uint32_t delta)
{
    std::atomic_ref<uint32_t> a(f.raw);
    uint32_t raw = a.load(std::memory_order_relaxed);
    while (!a.compare_exchange_weak(raw, be32::to_raw(be32::from_raw(raw) + delta),
                                    std::memory_order_acq_rel, std::memory_order_relaxed)) {
    }
}

// Sequence arithmetic modulo the ring's modulus. Sequence numbers are kept below the modulus;
// the sums are formed in 64 bits so that no 32-bit wrap can occur before the reduction.
uint32_t seq_norm(uint32_t mod, uint32_t seq)
{
    return seq % mod;
}

uint32_t seq_add(uint32_t mod, uint32_t seq, uint32_t n)
{
    return static_cast<uint32_t>((uint64_t{seq % mod} + n % mod) % mod);
}

// (a - b) modulo the modulus.
uint32_t seq_sub(uint32_t mod, uint32_t a, uint32_t b)
{
    a %= mod;
    b %= mod;
    return a >= b ? a - b : mod - (b - a);
}

// A reader at rseq: when the writer is more than size ahead, the oldest characters are gone and
// the reader moves to write - size. Returns the reader's sequence; *avail is the unread count.
uint32_t reader_seq(uint32_t mod, uint32_t size, uint32_t wseq, uint32_t rseq, uint32_t *avail)
{
    uint32_t len = seq_sub(mod, wseq, rseq);
    if (len > size) {
        rseq = seq_sub(mod, wseq, size);
        len = size;
    }
    *avail = len;
    return seq_norm(mod, rseq);
}

// Copies up to len characters from the reader's sequence, never across the end of the area, and
// returns the count; *seqp advances past them.
int read_at(msgbuf *mbp, char *buf, int len, uint32_t *seqp)
{
    uint32_t size = mbp->msg_size.get();
    uint32_t mod = mbp->msg_seqmod.get();
    uint32_t avail;
    uint32_t r = reader_seq(mod, size, load(mbp->msg_wseq), *seqp, &avail);
    if (len <= 0) {
        *seqp = r;
        return 0;
    }
    uint32_t pos = r % size;
    uint32_t n = avail;
    if (n > size - pos) {
        n = size - pos;
    }
    if (n > static_cast<uint32_t>(len)) {
        n = static_cast<uint32_t>(len);
    }
    __builtin_memcpy(buf, area_ptr(mbp) + pos, n);
    *seqp = seq_add(mod, r, n);
    return static_cast<int>(n);
}

} // namespace

void msgbuf_clear(msgbuf *mbp)
{
    __builtin_memset(area_ptr(mbp), 0, mbp->msg_size.get());
    store(mbp->msg_wseq, 0);
    store(mbp->msg_rseq, 0);
    store(mbp->msg_cksum, 0);
}

void msgbuf_init(msgbuf *mbp, void *ptr, int size)
{
    // The modulus, 16 x size, must fit in 32 bits.
    KASSERT(size > 0 && static_cast<uint32_t>(size) <= UINT32_MAX / 16);
    mbp->msg_ptr = area_kva(ptr);
    mbp->msg_size = static_cast<uint32_t>(size);
    mbp->msg_seqmod = 16 * static_cast<uint32_t>(size);
    msgbuf_clear(mbp);
    mbp->msg_magic = MSG_MAGIC;
}

void msgbuf_reinit(msgbuf *mbp, void *ptr, int size)
{
    if (mbp->msg_magic.get() != MSG_MAGIC || mbp->msg_size.get() != static_cast<uint32_t>(size)) {
        msgbuf_init(mbp, ptr, size);
        return;
    }
    uint32_t mod = 16 * static_cast<uint32_t>(size);
    mbp->msg_seqmod = mod;
    store(mbp->msg_wseq, seq_norm(mod, load(mbp->msg_wseq)));
    store(mbp->msg_rseq, seq_norm(mod, load(mbp->msg_rseq)));
    mbp->msg_ptr = area_kva(ptr);
    // What an earlier run left behind is not kept.
    msgbuf_clear(mbp);
}

int msgbuf_getcount(msgbuf *mbp)
{
    uint32_t size = mbp->msg_size.get();
    uint32_t len = seq_sub(mbp->msg_seqmod.get(), load(mbp->msg_wseq), load(mbp->msg_rseq));
    return static_cast<int>(len > size ? size : len);
}

void msgbuf_addchar(msgbuf *mbp, int c)
{
    uint32_t mod = mbp->msg_seqmod.get();
    uint32_t seq;
    do {
        seq = load(mbp->msg_wseq);
    } while (!compare_exchange(mbp->msg_wseq, seq, seq_add(mod, seq, 1)));

    uint8_t *p = area_ptr(mbp) + seq % mbp->msg_size.get();
    uint8_t ch = static_cast<uint8_t>(c);
    add(mbp->msg_cksum, static_cast<uint32_t>(ch) - static_cast<uint32_t>(*p));
    *p = ch;
}

int msgbuf_getchar(msgbuf *mbp)
{
    uint32_t size = mbp->msg_size.get();
    uint32_t mod = mbp->msg_seqmod.get();
    uint32_t avail;
    uint32_t r = reader_seq(mod, size, load(mbp->msg_wseq), load(mbp->msg_rseq), &avail);
    if (avail == 0) {
        return -1;
    }
    int c = area_ptr(mbp)[r % size];
    store(mbp->msg_rseq, seq_add(mod, r, 1));
    return c;
}

int msgbuf_getbytes(msgbuf *mbp, char *buf, int len)
{
    uint32_t seq = load(mbp->msg_rseq);
    int n = read_at(mbp, buf, len, &seq);
    store(mbp->msg_rseq, seq);
    return n;
}

int msgbuf_peekbytes(msgbuf *mbp, char *buf, int len, uint32_t *seqp)
{
    if (buf == nullptr) {
        // A new reader starts at the oldest character still held.
        *seqp = seq_sub(mbp->msg_seqmod.get(), load(mbp->msg_wseq), mbp->msg_size.get());
        return 0;
    }
    return read_at(mbp, buf, len, seqp);
}

void msgbuf_copy(msgbuf *src, msgbuf *dst)
{
    int c;
    while ((c = msgbuf_getchar(src)) != -1) {
        msgbuf_addchar(dst, c);
    }
}

void msgbufinit(void *ptr, int size)
{
    char *cp = static_cast<char *>(ptr);
    KASSERT(size > static_cast<int>(sizeof(msgbuf)));
    size -= static_cast<int>(sizeof(msgbuf));
    auto *mbp = reinterpret_cast<msgbuf *>(cp + size);
    // The header's words are reached atomically and must be aligned.
    KASSERT(reinterpret_cast<uintptr_t>(mbp) % alignof(msgbuf) == 0);

    msgbuf *oldp = msgbufp;
    msgbuf_reinit(mbp, cp, size);
    if (msgbufmapped && oldp != nullptr && oldp != mbp) {
        msgbuf_copy(oldp, mbp);
    }
    msgbufp = mbp;
    msgbufmapped = 1;
}

// "show msgbuf": the header, then the whole area from the read position round to it again.
DB_SHOW_COMMAND(msgbuf, db_show_msgbuf)
{
    if (!msgbufmapped || msgbufp == nullptr) {
        db_printf("msgbuf not mapped yet\n");
        return;
    }
    msgbuf *mbp = msgbufp;
    uint8_t *area = area_ptr(mbp);
    uint32_t size = load(mbp->msg_size);
    uint32_t rseq = load(mbp->msg_rseq);
    db_printf("msgbufp = %p\n", static_cast<void *>(mbp));
    db_printf("magic = %x, size = %d, r= %u, w = %u, ptr = %p, cksum= %u\n", load(mbp->msg_magic),
              static_cast<int>(size), rseq, load(mbp->msg_wseq), static_cast<void *>(area),
              load(mbp->msg_cksum));
    int quit = 0;
    db_setup_paging(db_simple_pager, &quit, db_lines_per_page);
    uint32_t start = size != 0 ? rseq % size : 0;
    for (uint32_t i = 0; i < size && quit == 0; i++) {
        db_printf("%c", area[(start + i) % size]);
    }
    db_setup_paging(nullptr, nullptr, -1);
    db_printf("\n");
}

} // namespace torva
