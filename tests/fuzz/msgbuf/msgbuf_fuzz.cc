// Random sequences of message-buffer operations on two small rings, checked against a model of
// every character written: the unread count never exceeds the size, the checksum is the sum of
// the area's bytes, and readers (the ring's own and a peek reader) return exactly the characters
// the model says, never one older than write - size.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sys/sys/msgbuf.h"

namespace {

constexpr int MAX_SIZE = 64;
alignas(8) char area_a[MAX_SIZE];
alignas(8) char area_b[MAX_SIZE];

void check(bool ok, int line = __builtin_LINE())
{
    if (!ok) {
        std::fprintf(stderr, "msgbuf_fuzz.cc:%d: check failed\n", line);
        std::abort();
    }
}

struct ring {
    torva::msgbuf mb;
    char *area;
    int size;
    std::vector<uint8_t> written; // every character since the last clear
    int64_t rpos = 0;             // the read sequence, as an index into written
    int64_t ppos = 0;             // the peek reader's position (may lie before the first write)
    bool peeking = false;

    int64_t wpos() const { return static_cast<int64_t>(written.size()); }

    // The byte the area holds for position p, which is at least write - size.
    uint8_t at(int64_t p) const { return p < 0 ? 0 : written[static_cast<size_t>(p)]; }

    // The unread distance from p to the writer, as the ring sees it: sequence numbers run modulo
    // 16 x size, so a reader lapped by a whole modulus cannot tell.
    int64_t lag(int64_t p) const
    {
        int64_t mod = 16 * int64_t{size};
        return ((wpos() - p) % mod + mod) % mod;
    }

    // A reader more than size behind moves up to write - size.
    void catch_up(int64_t &p) const
    {
        int64_t d = lag(p);
        p = wpos() - (d > size ? size : d);
    }

    void init(char *a, int s)
    {
        area = a;
        size = s;
        torva::msgbuf_init(&mb, area, size);
        written.clear();
        rpos = 0;
        peeking = false;
    }

    void add(uint8_t c)
    {
        torva::msgbuf_addchar(&mb, c);
        written.push_back(c);
    }

    void getchar()
    {
        int c = torva::msgbuf_getchar(&mb);
        catch_up(rpos);
        if (rpos == wpos()) {
            check(c == -1);
            return;
        }
        check(c == at(rpos));
        rpos++;
    }

    // Checks one chunk read at position p and advances p.
    void chunk(const char *buf, int n, int len, int64_t &p)
    {
        catch_up(p);
        int64_t avail = wpos() - p;
        int64_t pos = ((p % size) + size) % size;
        int64_t want = avail;
        if (want > size - pos) {
            want = size - pos;
        }
        if (want > len) {
            want = len;
        }
        if (len <= 0) {
            want = 0;
        }
        check(n == want);
        for (int i = 0; i < n; i++) {
            check(static_cast<uint8_t>(buf[i]) == at(p + i));
        }
        p += n;
    }

    void getbytes(int len)
    {
        char buf[MAX_SIZE + 16];
        int n = torva::msgbuf_getbytes(&mb, buf, len);
        chunk(buf, n, len, rpos);
    }

    void peek_start()
    {
        uint32_t seq;
        check(torva::msgbuf_peekbytes(&mb, nullptr, 0, &seq) == 0);
        seqp = seq;
        ppos = wpos() - size;
        peeking = true;
    }

    void peek(int len)
    {
        if (!peeking) {
            return;
        }
        char buf[MAX_SIZE + 16];
        int64_t before = torva::msgbuf_getcount(&mb);
        int n = torva::msgbuf_peekbytes(&mb, buf, len, &seqp);
        chunk(buf, n, len, ppos);
        check(torva::msgbuf_getcount(&mb) == before);
    }

    void clear()
    {
        torva::msgbuf_clear(&mb);
        written.clear();
        rpos = 0;
        peeking = false;
    }

    void invariants() const
    {
        int count = torva::msgbuf_getcount(const_cast<torva::msgbuf *>(&mb));
        int64_t unread = lag(rpos);
        check(count >= 0 && count <= size);
        check(count == (unread > size ? size : unread));
        uint32_t sum = 0;
        for (int i = 0; i < size; i++) {
            sum += static_cast<uint8_t>(area[i]);
        }
        check(mb.msg_cksum.get() == sum);
        check(mb.msg_wseq.get() < mb.msg_seqmod.get());
        check(mb.msg_rseq.get() < mb.msg_seqmod.get());
    }

    uint32_t seqp = 0;
};

ring rings[2];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    rings[0].init(area_a, 1 + data[0] % MAX_SIZE);
    rings[1].init(area_b, 1 + data[1] % MAX_SIZE);
    size_t i = 2;
    auto next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
    while (i < size) {
        uint8_t op = next();
        ring &r = rings[op >> 7];
        ring &other = rings[1 - (op >> 7)];
        switch (op & 7) {
        case 0:
            r.add(next());
            break;
        case 1:
            r.getchar();
            break;
        case 2:
            r.getbytes(next() % (MAX_SIZE + 16));
            break;
        case 3:
            r.peek_start();
            break;
        case 4:
            r.peek(next() % (MAX_SIZE + 16));
            break;
        case 5:
            r.clear();
            break;
        case 6: {
            // Copy every unread character into the other ring.
            r.catch_up(r.rpos);
            std::vector<uint8_t> moved(r.written.begin() + r.rpos, r.written.end());
            torva::msgbuf_copy(&r.mb, &other.mb);
            for (uint8_t c : moved) {
                other.written.push_back(c);
            }
            r.rpos = r.wpos();
            break;
        }
        case 7: {
            // A burst of writes that may lap the ring several times.
            int n = next();
            uint8_t c = next();
            for (int k = 0; k < n; k++) {
                r.add(static_cast<uint8_t>(c + k));
            }
            break;
        }
        }
        rings[0].invariants();
        rings[1].invariants();
    }
    return 0;
}
