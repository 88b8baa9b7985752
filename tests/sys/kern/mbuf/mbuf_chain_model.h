// The flat byte-array model of mbuf chains: random chains (plain mbufs, packet headers, clusters,
// clusters shared with a keeper mbuf, read-only clusters, page-size jumbo clusters; odd offsets
// and lengths) and random chain operations, each applied to the chain and to a byte vector. After
// every operation the harness checks the bytes, the packet header's place and length, the data
// bounds, who holds each piece of external storage against its reference count, that shared
// storage was never written, and that the mbufs and clusters in use are exactly those the harness
// holds (nothing leaked, nothing freed twice). Allocation failures are injected by filling the
// zones to their limits and giving back a few items just before an operation.
//
// The same driver runs from a seeded generator (the unit tests) and from fuzz input.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sys/sys/mbuf.h"
#include "sys/sys/uio.h"
#include "sys/vm/uma.h"

namespace mbmodel {

using namespace torva;

// Where the choices come from: fuzz input (zeros once it runs out) or a seeded generator.
class source {
public:
    source(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    explicit source(uint64_t seed) : state_(seed * 0x9e3779b97f4a7c15ull + 1), random_(true) {}

    bool exhausted() const { return !random_ && pos_ >= size_; }

    uint32_t byte()
    {
        if (random_) {
            state_ ^= state_ << 13;
            state_ ^= state_ >> 7;
            state_ ^= state_ << 17;
            return static_cast<uint32_t>(state_ >> 24) & 0xff;
        }
        return pos_ < size_ ? data_[pos_++] : 0;
    }

    // 0 .. n-1 (n >= 1).
    int below(int n)
    {
        uint32_t v = byte() | byte() << 8;
        return static_cast<int>(v % static_cast<uint32_t>(n));
    }

    // lo .. hi inclusive.
    int range(int lo, int hi) { return lo + below(hi - lo + 1); }

    bool chance(int one_in) { return below(one_in) == 0; }

private:
    const uint8_t *data_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
    uint64_t state_ = 0;
    bool random_ = false;
};

inline int32_t load_counter(const uint32_t &c)
{
    return static_cast<int32_t>(std::atomic_ref<const uint32_t>(c).load());
}

// What a chain should hold.
struct model {
    std::vector<uint8_t> bytes;
    bool pkt = false;
    int32_t pktlen = 0;
};

// The first byte of m's buffer and the byte after it.
inline char *buf_start(mbuf *m)
{
    if ((m->m_flags & M_EXT) != 0) {
        return m->m_ext.ext_buf;
    }
    return (m->m_flags & M_PKTHDR) != 0 ? m->m_pktdat : m->m_dat;
}

inline char *buf_end(mbuf *m)
{
    if ((m->m_flags & M_EXT) != 0) {
        return m->m_ext.ext_buf + m->m_ext.ext_size;
    }
    return m_end(m);
}

inline std::vector<uint8_t> chain_bytes(const mbuf *m)
{
    std::vector<uint8_t> out;
    for (; m != nullptr; m = m->m_next) {
        out.insert(out.end(), m->m_data, m->m_data + (m->m_len > 0 ? m->m_len : 0));
    }
    return out;
}

inline int chain_count(const mbuf *m)
{
    int n = 0;
    for (; m != nullptr; m = m->m_next) {
        n++;
    }
    return n;
}

inline bool zone_kind(int32_t kind)
{
    return kind == EXT_CLUSTER || kind == EXT_PACKET || kind == EXT_JUMBOP || kind == EXT_JUMBO9 ||
           kind == EXT_JUMBO16;
}

class harness {
public:
    explicit harness(source &s, int inject_one_in = 5) : s_(s), inject_one_in_(inject_one_in)
    {
        base_mbufs_ = load_counter(mbstat.m_mbufs);
        base_clusters_ = load_counter(mbstat.m_mclusts);
    }

    ~harness() { release_all(); }

    std::string failure;

    bool failed() const { return !failure.empty(); }

    // Runs count operations, or fewer when the source (fuzz input) runs out first.
    void run(int count)
    {
        for (int i = 0; i < count && !failed() && !s_.exhausted(); i++) {
            step();
        }
        release_all();
        if (!failed()) {
            check_accounting("end");
        }
    }

    // Operations done and failures injected, for the callers' sanity checks.
    int ops = 0;
    int injected = 0;
    int injected_failures = 0;

private:
    source &s_;
    int inject_one_in_;
    mbuf *main_ = nullptr;
    model md_;
    std::vector<mbuf *> keepers_;
    std::vector<std::vector<uint8_t>> keeper_bytes_;
    std::vector<mbuf *> ballast_plain_;
    std::vector<mbuf *> ballast_packet_;
    std::vector<void *> ballast_cluster_;
    bool inject_ = false;
    int32_t base_mbufs_ = 0;
    int32_t base_clusters_ = 0;
    const char *op_ = "";

    void check(bool ok, const char *what, int line = __builtin_LINE())
    {
        if (!ok && failure.empty()) {
            failure = std::string(op_) + ": " + what + " (line " + std::to_string(line) + ")";
        }
    }

    int how() { return inject_ || s_.chance(2) ? M_NOWAIT : M_WAITOK; }

    // ---- Building chains ----

    uint8_t pattern_ = 1;

    void fill(char *p, int n, std::vector<uint8_t> *out)
    {
        for (int i = 0; i < n; i++) {
            pattern_ = static_cast<uint8_t>(pattern_ * 31 + 7);
            p[i] = static_cast<char>(pattern_);
            if (out != nullptr) {
                out->push_back(pattern_);
            }
        }
    }

    std::vector<uint8_t> random_bytes(int n)
    {
        std::vector<uint8_t> v;
        v.reserve(static_cast<size_t>(n));
        std::vector<char> tmp(static_cast<size_t>(n));
        fill(tmp.data(), n, &v);
        return v;
    }

    // Offset and length of the data in a buffer of room bytes: often at the start or filling it,
    // often odd.
    void place(int room, int *off, int *len)
    {
        switch (s_.below(4)) {
        case 0:
            *off = 0;
            *len = s_.below(room + 1);
            break;
        case 1:
            *off = s_.below(8);
            *len = room - *off;
            break;
        default:
            *off = s_.below(room + 1);
            *len = s_.below(room - *off + 1);
            if (*len > 300 && s_.chance(2)) {
                *len = s_.below(40);
            }
            break;
        }
    }

    mbuf *make_one(bool hdr, std::vector<uint8_t> &bytes)
    {
        uint32_t flags = hdr ? uint32_t{M_PKTHDR} : 0u;
        mbuf *m = nullptr;
        int kind = s_.below(6);
        bool shared = false;
        bool rdonly = false;
        switch (kind) {
        case 0:
        case 1:
            m = hdr ? m_gethdr(M_NOWAIT, MT_DATA) : m_get(M_NOWAIT, MT_DATA);
            break;
        case 2:
        case 3:
        case 4:
            m = m_getcl(M_NOWAIT, MT_DATA, flags);
            shared = kind == 3;
            rdonly = kind == 4 && s_.chance(2);
            break;
        default:
            m = hdr ? m_gethdr(M_NOWAIT, MT_DATA) : m_get(M_NOWAIT, MT_DATA);
            if (m != nullptr) {
                uma_zalloc_arg(zone_jumbop, m, M_NOWAIT);
                shared = s_.chance(3);
            }
            break;
        }
        check(m != nullptr, "no mbuf for a new chain");
        if (m == nullptr) {
            return nullptr;
        }
        int room = static_cast<int>(buf_end(m) - buf_start(m));
        int off, len;
        place(room, &off, &len);
        m->m_data = buf_start(m) + off;
        fill(m->m_data, len, &bytes);
        m->m_len = len;
        if (rdonly) {
            m->m_flags |= M_RDONLY;
        }
        if (shared && (m->m_flags & M_EXT) != 0) {
            mbuf *keeper = m_get(M_NOWAIT, MT_DATA);
            check(keeper != nullptr, "no keeper mbuf");
            if (keeper != nullptr) {
                mb_share_ext(keeper, m);
                keeper->m_len = 0;
                keepers_.push_back(keeper);
                keeper_bytes_.emplace_back(keeper->m_ext.ext_buf,
                                           keeper->m_ext.ext_buf + keeper->m_ext.ext_size);
            }
        }
        return m;
    }

    mbuf *build(bool pkt, model &out, int max_mbufs = 8)
    {
        out = model{};
        out.pkt = pkt;
        int n = 1 + s_.below(s_.chance(6) ? 32 : max_mbufs);
        mbuf *top = nullptr;
        mbuf **np = &top;
        for (int i = 0; i < n; i++) {
            mbuf *m = make_one(pkt && i == 0, out.bytes);
            if (m == nullptr) {
                break;
            }
            *np = m;
            np = &m->m_next;
        }
        if (pkt && top != nullptr) {
            out.pktlen = m_fixhdr(top);
        }
        return top;
    }

    void rebuild()
    {
        m_freem(main_);
        main_ = build(s_.chance(4) ? false : true, md_);
    }

    // ---- Allocation failures ----

    // Fills the zones to their limits and gives a few items back, so that the operation's
    // allocations fail somewhere along the way.
    void begin()
    {
        if (!inject_) {
            return;
        }
        mbuf *m;
        void *c;
        while ((m = m_getcl(M_NOWAIT, MT_DATA, 0)) != nullptr) {
            ballast_packet_.push_back(m);
        }
        while ((m = m_get(M_NOWAIT, MT_DATA)) != nullptr) {
            ballast_plain_.push_back(m);
        }
        while ((c = uma_zalloc_arg(zone_clust, nullptr, M_NOWAIT)) != nullptr) {
            ballast_cluster_.push_back(c);
        }
        give_back(s_.below(4), s_.below(3), s_.below(2));
    }

    void give_back(int plain, int packet, int cluster)
    {
        for (; plain > 0 && !ballast_plain_.empty(); plain--) {
            m_free(ballast_plain_.back());
            ballast_plain_.pop_back();
        }
        for (; packet > 0 && !ballast_packet_.empty(); packet--) {
            m_free(ballast_packet_.back());
            ballast_packet_.pop_back();
        }
        for (; cluster > 0 && !ballast_cluster_.empty(); cluster--) {
            uma_zfree(zone_clust, ballast_cluster_.back());
            ballast_cluster_.pop_back();
        }
    }

    void end() { give_back(1 << 30, 1 << 30, 1 << 30); }

    // A null result is a failure the harness may have caused.
    bool allowed_failure(bool failed)
    {
        if (failed && inject_) {
            injected_failures++;
            return true;
        }
        return !failed;
    }

    // ---- Checks ----

    void check_chain(mbuf *m, const model &want, bool check_len = true)
    {
        check(m != nullptr, "chain missing");
        if (m == nullptr) {
            return;
        }
        check(chain_bytes(m) == want.bytes, "bytes differ from the model");
        check(((m->m_flags & M_PKTHDR) != 0) == want.pkt, "packet header on the first mbuf");
        if (want.pkt && check_len) {
            check(m->m_pkthdr.len == want.pktlen, "packet length");
        }
        for (mbuf *x = m; x != nullptr; x = x->m_next) {
            check(x == m || (x->m_flags & M_PKTHDR) == 0, "packet header past the first mbuf");
            check(x->m_len >= 0, "negative length");
            check(x->m_data >= buf_start(x) && x->m_data + x->m_len <= buf_end(x),
                  "data outside its buffer");
        }
    }

    // Every mbuf the harness holds: each once; each piece of external storage held by as many
    // mbufs as its reference count says; in-use counts equal to what is held; shared storage
    // unchanged.
    void check_accounting(const char *when)
    {
        std::map<const mbuf *, int> seen;
        std::map<const char *, std::pair<int, mbuf *>> holders;
        auto walk = [&](mbuf *m) {
            for (; m != nullptr; m = m->m_next) {
                check(++seen[m] == 1, "an mbuf held twice");
                if ((m->m_flags & M_EXT) != 0) {
                    auto &h = holders[m->m_ext.ext_buf];
                    h.first++;
                    h.second = m;
                }
            }
        };
        walk(main_);
        for (mbuf *k : keepers_) {
            walk(k);
        }
        int clusters = 0;
        for (auto &[buf, h] : holders) {
            const m_ext_storage &ext = h.second->m_ext;
            int want = ext.ref_cnt != nullptr ? static_cast<int>(*ext.ref_cnt) : 1;
            check(h.first == want, "holders differ from the reference count");
            if (zone_kind(ext.ext_type)) {
                clusters++;
            }
        }
        check(load_counter(mbstat.m_mbufs) - base_mbufs_ == static_cast<int32_t>(seen.size()),
              "mbufs in use differ from those held (leak or double free)");
        check(load_counter(mbstat.m_mclusts) - base_clusters_ == clusters,
              "clusters in use differ from those held");
        for (size_t i = 0; i < keepers_.size(); i++) {
            mbuf *k = keepers_[i];
            check(std::memcmp(k->m_ext.ext_buf, keeper_bytes_[i].data(), keeper_bytes_[i].size()) ==
                      0,
                  "shared storage was written");
        }
        (void)when;
    }

    void release_all()
    {
        end();
        m_freem(main_);
        main_ = nullptr;
        for (mbuf *k : keepers_) {
            m_free(k);
        }
        keepers_.clear();
        keeper_bytes_.clear();
    }

    bool all_writable(mbuf *m)
    {
        for (; m != nullptr; m = m->m_next) {
            if (!M_WRITABLE(m)) {
                return false;
            }
        }
        return true;
    }

    // A chain joined behind another one is no packet of its own.
    static void demote(mbuf *m)
    {
        if ((m->m_flags & M_PKTHDR) != 0) {
            m_tag_delete_chain(m, nullptr);
            m->m_flags &= ~M_PKTHDR;
        }
    }

    // A second chain for the checks, then freed.
    void drop(mbuf *m) { m_freem(m); }

    // ---- Operations ----

    void step()
    {
        if (main_ == nullptr) {
            rebuild();
            if (main_ == nullptr) {
                return;
            }
        }
        inject_ = s_.chance(inject_one_in_);
        if (inject_) {
            injected++;
        }
        ops++;
        int total = static_cast<int>(md_.bytes.size());
        switch (s_.below(21)) {
        case 0:
            op_copydata(total);
            break;
        case 1:
            op_copydata_nopanic(total);
            break;
        case 2:
            op_getptr(total);
            break;
        case 3:
            op_apply(total);
            break;
        case 4:
            op_copym(total);
            break;
        case 5:
            op_copypacket();
            break;
        case 6:
            op_dup();
            break;
        case 7:
            op_split(total);
            break;
        case 8:
            op_adj(total);
            break;
        case 9:
            op_append();
            break;
        case 10:
            op_cat();
            break;
        case 11:
            op_copyback(total);
            break;
        case 12:
            op_pullup(total);
            break;
        case 13:
            op_copyup(total);
            break;
        case 14:
            op_prepend();
            break;
        case 15:
            op_defrag(total);
            break;
        case 16:
            op_collapse();
            break;
        case 17:
            op_unshare();
            break;
        case 18:
            op_devget();
            break;
        case 19:
            op_uiotombuf();
            break;
        default:
            op_getm();
            break;
        }
        end();
        inject_ = false;
        if (failed()) {
            return;
        }
        if (main_ != nullptr) {
            check_chain(main_, md_);
            if (md_.pkt) {
                md_.pktlen = m_fixhdr(main_);
            }
        }
        check_accounting("after");
        if (main_ != nullptr && (md_.bytes.size() > 8000 || chain_count(main_) > 64)) {
            m_freem(main_);
            main_ = nullptr;
        }
    }

    void op_copydata(int total)
    {
        op_ = "m_copydata";
        int off = s_.below(total + 1);
        int len = s_.below(total - off + 1);
        std::vector<uint8_t> out(static_cast<size_t>(len) + 1, 0xee);
        m_copydata(main_, off, len, out.data());
        check(std::equal(out.begin(), out.begin() + len, md_.bytes.begin() + off), "bytes");
        check(out[static_cast<size_t>(len)] == 0xee, "wrote past the length");
    }

    void op_copydata_nopanic(int total)
    {
        op_ = "m_copydata_nopanic";
        int off = s_.range(-2, total + 3);
        int len = s_.range(-2, total + 3);
        std::vector<uint8_t> out(static_cast<size_t>(len > 0 ? len : 0) + 1, 0xee);
        int r = m_copydata_nopanic(main_, off, len, out.data());
        bool bad = off < 0 || len < 0 || off > total || off + len > total;
        check(r == (bad ? 1 : 0), "result");
        if (off >= 0 && len >= 0 && off <= total) {
            int got = len < total - off ? len : total - off;
            check(std::equal(out.begin(), out.begin() + got, md_.bytes.begin() + off), "bytes");
        }
    }

    void op_getptr(int total)
    {
        op_ = "m_getptr";
        int loc = s_.range(-1, total + 1);
        int off = -1;
        mbuf *got = m_getptr(main_, loc, &off);
        if (loc < 0 || loc > total) {
            check(got == nullptr, "a position outside the chain");
            return;
        }
        mbuf *want = main_;
        int rest = loc;
        while (want->m_len <= rest && want->m_next != nullptr) {
            rest -= want->m_len;
            want = want->m_next;
        }
        check(got == want && off == rest, "mbuf and offset");
        if (loc < total && got != nullptr) {
            check(static_cast<uint8_t>(got->m_data[off]) == md_.bytes[static_cast<size_t>(loc)],
                  "byte");
        }
    }

    struct apply_state {
        std::vector<uint8_t> got;
        int calls = 0;
        int stop_after = -1;
    };

    static int apply_fn(void *arg, void *data, unsigned len)
    {
        auto *st = static_cast<apply_state *>(arg);
        auto *p = static_cast<uint8_t *>(data);
        st->got.insert(st->got.end(), p, p + len);
        return ++st->calls == st->stop_after ? 7 : 0;
    }

    void op_apply(int total)
    {
        op_ = "m_apply";
        int off = s_.below(total + 1);
        int len = s_.range(-1, total - off);
        apply_state st;
        st.stop_after = s_.chance(3) ? 1 : -1;
        int r = m_apply(main_, off, len, apply_fn, &st);
        if (len <= 0) {
            check(r == 0 && st.calls == 0, "an empty range");
            return;
        }
        if (st.stop_after == 1) {
            check(r == 7 && st.calls == 1, "the first nonzero result ends the walk");
            check(st.got.size() <= static_cast<size_t>(len) &&
                      std::equal(st.got.begin(), st.got.end(), md_.bytes.begin() + off),
                  "bytes of the first piece");
            return;
        }
        check(r == 0, "result");
        check(st.got ==
                  std::vector<uint8_t>(md_.bytes.begin() + off, md_.bytes.begin() + off + len),
              "bytes");
    }

    // Keeps a copy by appending it to the chain, or drops it.
    void keep_or_drop(mbuf *copy, const model &cm)
    {
        if (s_.chance(2)) {
            demote(copy);
            m_cat(main_, copy);
            md_.bytes.insert(md_.bytes.end(), cm.bytes.begin(), cm.bytes.end());
        } else {
            drop(copy);
        }
    }

    void op_copym(int total)
    {
        op_ = "m_copym";
        int off = s_.chance(3) ? 0 : s_.below(total + 1);
        int len = s_.chance(3) ? M_COPYALL : s_.below(total - off + 1);
        int32_t fails = load_counter(mbstat.m_mcfail);
        int h = how();
        begin();
        mbuf *copy = m_copym(main_, off, len, h);
        end();
        bool empty = off >= total || len == 0;
        check(load_counter(mbstat.m_mcfail) - fails == (copy == nullptr ? 1 : 0), "copy failures");
        check_chain(main_, md_);
        if (empty) {
            check(copy == nullptr, "an empty range gives null");
            return;
        }
        check(allowed_failure(copy == nullptr), "failed");
        if (copy == nullptr) {
            return;
        }
        model cm;
        int end_at = len == M_COPYALL ? total : off + len;
        cm.bytes.assign(md_.bytes.begin() + off, md_.bytes.begin() + end_at);
        cm.pkt = off == 0 && md_.pkt;
        cm.pktlen = len == M_COPYALL ? md_.pktlen : len;
        check_chain(copy, cm);
        keep_or_drop(copy, cm);
    }

    void op_copypacket()
    {
        op_ = "m_copypacket";
        if (!md_.pkt) {
            return;
        }
        int32_t fails = load_counter(mbstat.m_mcfail);
        int h = how();
        begin();
        mbuf *copy = m_copypacket(main_, h);
        end();
        check(load_counter(mbstat.m_mcfail) - fails == (copy == nullptr ? 1 : 0), "copy failures");
        check_chain(main_, md_);
        check(allowed_failure(copy == nullptr), "failed");
        if (copy == nullptr) {
            return;
        }
        check_chain(copy, md_);
        check(chain_count(copy) == chain_count(main_), "one copy per mbuf");
        check(copy->m_data - buf_start(copy) == main_->m_data - buf_start(main_),
              "the first mbuf keeps its offset");
        keep_or_drop(copy, md_);
    }

    void op_dup()
    {
        op_ = "m_dup";
        if (!md_.pkt) {
            return;
        }
        int32_t fails = load_counter(mbstat.m_mcfail);
        int h = how();
        begin();
        mbuf *copy = m_dup(main_, h);
        end();
        check(load_counter(mbstat.m_mcfail) - fails == (copy == nullptr ? 1 : 0), "copy failures");
        check_chain(main_, md_);
        check(allowed_failure(copy == nullptr), "failed");
        if (copy == nullptr) {
            return;
        }
        check_chain(copy, md_);
        for (mbuf *x = copy; x != nullptr; x = x->m_next) {
            check(M_WRITABLE(x) && ((x->m_flags & M_EXT) == 0 || x->m_ext.ref_cnt == nullptr),
                  "a deep copy owns its storage");
        }
        if (s_.chance(2)) {
            m_freem(main_);
            main_ = copy;
        } else {
            drop(copy);
        }
    }

    void op_split(int total)
    {
        op_ = "m_split";
        int len0 = s_.below(total + 2);
        int h = how();
        begin();
        mbuf *tail = m_split(main_, len0, h);
        end();
        if (len0 > total) {
            check(tail == nullptr, "past the end gives null");
            return;
        }
        model tm;
        tm.bytes.assign(md_.bytes.begin() + len0, md_.bytes.end());
        tm.pkt = md_.pkt;
        tm.pktlen = md_.pktlen - len0;
        if (tail == nullptr) {
            // Nothing cut off: the chain is left as it was (its packet length too).
            check(inject_ || (!md_.pkt && tm.bytes.empty()), "failed");
            if (inject_) {
                injected_failures++;
            }
            return;
        }
        check_chain(tail, tm);
        md_.bytes.resize(static_cast<size_t>(len0));
        md_.pktlen = len0;
        check_chain(main_, md_);
        if (s_.chance(2)) {
            demote(tail);
            m_cat(main_, tail);
            md_.bytes.insert(md_.bytes.end(), tm.bytes.begin(), tm.bytes.end());
        } else {
            drop(tail);
        }
    }

    void op_adj(int total)
    {
        op_ = "m_adj";
        int req = s_.range(-(total + 3), total + 3);
        mbuf *last = nullptr;
        m_length(main_, &last);
        int last_len = last->m_len;
        m_adj(main_, req);
        if (req >= 0) {
            int removed = req < total ? req : total;
            md_.bytes.erase(md_.bytes.begin(), md_.bytes.begin() + removed);
            md_.pktlen -= removed;
        } else if (last_len >= -req) {
            md_.bytes.resize(md_.bytes.size() - static_cast<size_t>(-req));
            md_.pktlen += req;
        } else {
            int keep = total + req > 0 ? total + req : 0;
            md_.bytes.resize(static_cast<size_t>(keep));
            md_.pktlen = keep;
        }
        check_chain(main_, md_);
    }

    void op_append()
    {
        op_ = "m_append";
        int len = s_.below(s_.chance(4) ? 1200 : 100);
        std::vector<uint8_t> data = random_bytes(len);
        int before = static_cast<int>(md_.bytes.size());
        begin();
        int r = m_append(main_, len, data.data());
        end();
        int added = m_length(main_, nullptr) - before;
        check(added >= 0 && added <= len, "appended length");
        check(r == (added == len ? 1 : 0), "result");
        check(allowed_failure(r == 0), "failed");
        md_.bytes.insert(md_.bytes.end(), data.begin(), data.begin() + (added > 0 ? added : 0));
        md_.pktlen += added;
        check_chain(main_, md_);
    }

    void op_cat()
    {
        op_ = "m_cat";
        model nm;
        mbuf *n = build(s_.chance(2), nm, 4);
        if (n == nullptr) {
            return;
        }
        demote(n);
        m_cat(main_, n);
        md_.bytes.insert(md_.bytes.end(), nm.bytes.begin(), nm.bytes.end());
        check_chain(main_, md_);
    }

    void op_copyback(int total)
    {
        op_ = "m_copyback";
        // Writing goes wherever the bytes are: the caller makes the storage private first.
        if (!all_writable(main_)) {
            main_ = m_unshare(main_, M_NOWAIT);
            check(main_ != nullptr, "m_unshare before writing");
            if (main_ == nullptr) {
                return;
            }
            check_chain(main_, md_);
        }
        int off = s_.chance(3) ? total + s_.below(600) : s_.below(total + 1);
        int len = s_.below(s_.chance(3) ? 700 : 60);
        std::vector<uint8_t> data = random_bytes(len);
        model full = md_;
        if (static_cast<int>(full.bytes.size()) < off) {
            full.bytes.resize(static_cast<size_t>(off), 0);
        }
        if (full.bytes.size() < static_cast<size_t>(off + len)) {
            full.bytes.resize(static_cast<size_t>(off + len));
        }
        std::copy(data.begin(), data.end(), full.bytes.begin() + off);
        if (len > 0 && full.pktlen < off + len) {
            full.pktlen = off + len;
        }
        begin();
        m_copyback(main_, off, len, data.data());
        end();
        std::vector<uint8_t> got = chain_bytes(main_);
        bool complete = got == full.bytes;
        check(allowed_failure(!complete), "failed");
        if (!complete) {
            // What was done stays: a prefix of the full result, never shorter than before.
            check(got.size() >= static_cast<size_t>(total) && got.size() <= full.bytes.size() &&
                      std::equal(got.begin(), got.end(), full.bytes.begin()),
                  "partial work");
            md_.bytes = got;
            md_.pktlen = main_->m_pkthdr.len;
            return;
        }
        full.pktlen = len > 0 || !md_.pkt ? full.pktlen : main_->m_pkthdr.len;
        md_ = full;
        check_chain(main_, md_);
    }

    void op_pullup(int total)
    {
        op_ = "m_pullup";
        int len = 1 + s_.below(s_.chance(3) ? 260 : 64);
        mbuf *first = main_;
        bool inplace = (first->m_flags & M_EXT) == 0 && first->m_data + len < m_end(first) &&
                       first->m_next != nullptr;
        bool untouched = inplace && first->m_len >= len;
        bool ok = len <= total && (inplace || len <= MHLEN);
        int32_t fails = load_counter(mbstat.m_mpfail);
        begin();
        mbuf *r = m_pullup(main_, len);
        end();
        main_ = r;
        check(load_counter(mbstat.m_mpfail) - fails == (r == nullptr ? 1 : 0), "pull-up failures");
        if (!ok) {
            check(r == nullptr, "should fail");
            return;
        }
        check(allowed_failure(r == nullptr), "failed");
        if (r == nullptr) {
            return;
        }
        check(r->m_len >= len && (r->m_flags & M_EXT) == 0, "the first bytes are contiguous");
        check(!untouched || r == first, "a first mbuf that holds them is returned as it is");
        check_chain(main_, md_);
    }

    void op_copyup(int total)
    {
        op_ = "m_copyup";
        int len = 1 + s_.below(200);
        int dstoff = s_.below(64);
        bool ok = len <= MHLEN - dstoff && len <= total;
        uint32_t fails = std::atomic_ref<uint32_t>(MSFail).load();
        begin();
        mbuf *r = m_copyup(main_, len, dstoff);
        end();
        main_ = r;
        check(std::atomic_ref<uint32_t>(MSFail).load() - fails == (r == nullptr ? 1u : 0u),
              "MSFail");
        if (!ok) {
            check(r == nullptr, "should fail");
            return;
        }
        check(allowed_failure(r == nullptr), "failed");
        if (r == nullptr) {
            return;
        }
        check(r->m_len >= len && (r->m_flags & M_EXT) == 0 && r->m_data == buf_start(r) + dstoff,
              "a new first mbuf with room in front");
        check_chain(main_, md_);
    }

    void op_prepend()
    {
        op_ = "m_prepend";
        int len = s_.below((md_.pkt ? MHLEN : MLEN) + 1);
        int h = how();
        begin();
        mbuf *r = m_prepend(main_, len, h);
        end();
        main_ = r;
        check(allowed_failure(r == nullptr), "failed");
        if (r == nullptr) {
            return;
        }
        if (len < MHLEN) {
            check(r->m_data - buf_start(r) == ((MHLEN - len) & ~3), "data placed at the end");
        }
        check(r->m_len == len, "length");
        std::vector<uint8_t> head;
        fill(r->m_data, len, &head);
        md_.bytes.insert(md_.bytes.begin(), head.begin(), head.end());
        check_chain(main_, md_);
    }

    void op_defrag(int total)
    {
        op_ = "m_defrag";
        int h = how();
        begin();
        mbuf *r = m_defrag(main_, h);
        end();
        if (!md_.pkt) {
            check(r == main_, "a chain without packet header is returned as it is");
            return;
        }
        md_.pktlen = total;
        check(allowed_failure(r == nullptr), "failed");
        if (r == nullptr) {
            return;
        }
        main_ = r;
        int most = total <= MCLBYTES ? 1 : (total + MCLBYTES - 1) / MCLBYTES;
        check(chain_count(r) <= most, "as few buffers as possible");
        check_chain(main_, md_);
    }

    void op_collapse()
    {
        op_ = "m_collapse";
        int maxfrags = 1 + s_.below(6);
        mbuf *first = main_;
        int h = how();
        begin();
        mbuf *r = m_collapse(main_, h, maxfrags);
        end();
        check(r == nullptr || (r == first && chain_count(r) <= maxfrags), "result");
        check_chain(main_, md_);
    }

    void op_unshare()
    {
        op_ = "m_unshare";
        int h = how();
        begin();
        mbuf *r = m_unshare(main_, h);
        end();
        main_ = r;
        check(allowed_failure(r == nullptr), "failed");
        if (r == nullptr) {
            return;
        }
        check(all_writable(r), "all storage writable");
        check_chain(main_, md_);
    }

    static void counting_copy(const char *from, char *to, unsigned len)
    {
        std::memcpy(to, from, len);
        copy_calls++;
    }
    static inline int copy_calls = 0;

    void op_devget()
    {
        op_ = "m_devget";
        int totlen = s_.below(s_.chance(3) ? 5000 : 300);
        int off = s_.chance(8) ? s_.range(190, 200) : s_.below(20);
        std::vector<uint8_t> data = random_bytes(totlen);
        bool with_copy = s_.chance(2);
        copy_calls = 0;
        begin();
        mbuf *r = m_devget(reinterpret_cast<const char *>(data.data()), totlen, off, 77,
                           with_copy ? counting_copy : nullptr);
        end();
        if (off > MHLEN || totlen == 0) {
            check(r == nullptr, "should fail");
            return;
        }
        check(allowed_failure(r == nullptr), "failed");
        if (r == nullptr) {
            return;
        }
        model want;
        want.bytes = data;
        want.pkt = true;
        want.pktlen = totlen;
        check_chain(r, want);
        check(r->m_pkthdr.rcvif == 77u, "receiving interface");
        check(!with_copy || copy_calls == chain_count(r), "copy routine per mbuf");
        int lead = off;
        if (totlen + off < MINCLSIZE && totlen + off + max_linkhdr <= MLEN &&
            off + max_linkhdr <= MHLEN) {
            lead += max_linkhdr;
        }
        check(r->m_data - buf_start(r) == lead, "data offset in the first mbuf");
        std::swap(r, main_);
        m_freem(r);
        md_ = want;
    }

    void op_uiotombuf()
    {
        op_ = "m_uiotombuf";
        int nseg = 1 + s_.below(3);
        std::vector<std::vector<uint8_t>> segs;
        std::vector<iovec> iov;
        std::vector<uint8_t> all;
        for (int i = 0; i < nseg; i++) {
            segs.push_back(random_bytes(s_.below(s_.chance(3) ? 3000 : 200)));
            all.insert(all.end(), segs.back().begin(), segs.back().end());
        }
        for (auto &sg : segs) {
            iov.push_back(iovec{sg.data(), sg.size()});
        }
        int resid = static_cast<int>(all.size());
        uio u{iov.data(), nseg, 0, resid, UIO_SYSSPACE, UIO_WRITE, nullptr};
        int len = s_.chance(3) ? 0 : s_.range(-1, resid + 10);
        int align = s_.chance(8) ? s_.range(190, 200) : s_.below(64);
        int h = how();
        begin();
        mbuf *r = m_uiotombuf(&u, h, len, align);
        end();
        if (align >= MHLEN) {
            check(r == nullptr, "should fail");
            return;
        }
        check(allowed_failure(r == nullptr), "failed");
        if (r == nullptr) {
            return;
        }
        int total = len > 0 && len < resid ? len : resid;
        model want;
        want.bytes.assign(all.begin(), all.begin() + total);
        want.pkt = true;
        want.pktlen = total;
        check_chain(r, want);
        check(u.uio_resid == resid - total, "what is left to move");
        check(r->m_data - buf_start(r) == align, "alignment");
        std::swap(r, main_);
        m_freem(r);
        md_ = want;
    }

    void op_getm()
    {
        op_ = "m_getm";
        int len = s_.chance(5) ? 0 : s_.below(6000);
        bool append = s_.chance(2);
        mbuf *last = nullptr;
        m_length(main_, &last);
        int h = how();
        begin();
        mbuf *r = m_getm(append ? main_ : nullptr, len, h, MT_DATA);
        end();
        if (len == 0) {
            check(r == nullptr, "nothing asked");
            return;
        }
        check(allowed_failure(r == nullptr), "failed");
        if (r == nullptr) {
            check(last->m_next == nullptr, "the chain is left as it was");
            return;
        }
        int rem = len % MCLBYTES;
        int clusters = len / MCLBYTES + (rem >= MINCLSIZE + 1 ? 1 : 0);
        int plain = rem >= 1 && rem <= MINCLSIZE ? 1 : 0;
        int got_clusters = 0, got_plain = 0;
        for (mbuf *x = r; x != nullptr; x = x->m_next) {
            check(x->m_len == 0 && x->m_type == MT_DATA, "empty mbufs of the type");
            ((x->m_flags & M_EXT) != 0 ? got_clusters : got_plain)++;
        }
        check(got_clusters == clusters && got_plain == plain, "buffers for the length");
        if (append) {
            check(last->m_next == r, "appended to the chain");
        } else {
            drop(r);
        }
    }
};

} // namespace mbmodel
