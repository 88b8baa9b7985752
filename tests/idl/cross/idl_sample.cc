// Freestanding on purpose: the MIPS build links no C or C++ library beyond memcpy and memset.
#include "idl_sample.h"

#include "idl/idl_records.h"

namespace
{

using namespace torva::idl;

// A bump arena: the sample never frees, and starts afresh for every record.
alignas(16) uint8_t pool[1 << 16];
uint32_t pool_used;

void *pool_alloc(uint32_t size, void *)
{
    uint32_t at = (pool_used + 15) & ~15u;
    if (size > sizeof pool - at) {
        return nullptr;
    }
    pool_used = at + size;
    return pool + at;
}

struct text {
    char *out;
    uint32_t cap;
    uint32_t len;

    void put(char c)
    {
        if (len < cap) {
            out[len] = c;
        }
        len++;
    }
    void str(const char *s)
    {
        while (*s != 0) {
            put(*s++);
        }
    }
    void num(int64_t v)
    {
        if (v < 0) {
            put('-');
            v = -v;
        }
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0) {
            put(digits[--n]);
        }
    }
    void hex(const uint8_t *p, uint32_t n)
    {
        static const char digits[] = "0123456789abcdef";
        for (uint32_t i = 0; i < n; i++) {
            put(digits[p[i] >> 4]);
            put(digits[p[i] & 15]);
        }
    }
};

uint8_t wire[4096];
uint8_t again[4096];

// Encodes rec in both forms, decodes each encoding (and every prefix of it) and encodes what
// came back; every result and every byte goes to the text.
template <typename R, typename M>
void sample(text &t, const char *name, const R &rec,
            uint32_t (*tlv_enc)(const R *, const M *, uint8_t *, uint32_t),
            int32_t (*tlv_dec)(R *, M *, const uint8_t *, uint32_t, idl_alloc_fn, void *),
            uint32_t (*idr_enc)(const R *, uint8_t *, uint32_t),
            int32_t (*idr_dec)(R *, const uint8_t *, uint32_t, idl_alloc_fn, void *))
{
    static R back;
    static M mask;
    for (int form = 0; form < 2; form++) {
        t.str(name);
        t.str(form == 0 ? " tlv " : " packed ");
        uint32_t n = form == 0 ? tlv_enc(&rec, nullptr, wire, sizeof wire)
                               : idr_enc(&rec, wire, sizeof wire);
        t.hex(wire, n);
        t.str("\n  prefixes");
        for (uint32_t len = 0; len <= n; len++) {
            pool_used = 0;
            int32_t r = form == 0 ? tlv_dec(&back, &mask, wire, len, pool_alloc, nullptr)
                                  : idr_dec(&back, wire, len, pool_alloc, nullptr);
            t.put(' ');
            t.num(r);
        }
        t.str("\n  again ");
        uint32_t m = form == 0 ? tlv_enc(&back, &mask, again, sizeof again)
                               : idr_enc(&back, again, sizeof again);
        t.hex(again, m);
        t.put('\n');
    }
}

#define SAMPLE(t, X, rec)                                                                          \
    sample<X, X##_mask>(t, #X, rec, tlv_encode_##X##_0, tlv_decode_##X##_0, idr_encode_##X##_0,    \
                        idr_decode_##X##_0)

} // namespace

uint32_t idl_sample_dump(char *out, uint32_t cap)
{
    text t{out, cap, 0};

    SAMPLE(t, timeval, (timeval{0x01020304, 0xfffffffe}));
    uint8_t addr[] = {0x20, 0x01, 0x0d, 0xb8, 0x7f};
    SAMPLE(t, prefix, (prefix{37, addr, 5}));
    SAMPLE(t, in6_addr_idl, (in6_addr_idl{0x20010db8, 0, 0xff00, 1}));

    iftlv_opcode codes[2] = {{1, 0x8002}, {0xfffe, 4}};
    SAMPLE(t, if_opcode, (if_opcode{codes, 2}));
    iftlv_type_id_idx_idl triples[2] = {{1, 2, 3}, {0xaabbccdd, 0, 7}};
    SAMPLE(t, iftlv_type_id_idx_seq, (iftlv_type_id_idx_seq{triples, 2}));

    uint8_t mac[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    sdl_info infos[2]{};
    infos[0].sdl_info_type = 5;
    infos[1].sdl_info_type = 0x7777;
    idl_sockaddr_dl dl{};
    dl.sdl_family = 18;
    dl.sdl_index.index = 0x01020304;
    dl.sdl_type = 6;
    dl.sdl_nlen = 1;
    dl.sdl_alen = 6;
    dl.sdl_data = mac;
    dl.sdl_data_len = 7;
    dl.sdl_info = infos;
    dl.sdl_info_count = 2;
    SAMPLE(t, idl_sockaddr_dl, dl);

    uint8_t generic[] = {1, 2, 3, 4, 5, 6};
    rts_msg_info info[3]{};
    info[0].ri_type = 279;
    info[0].ri_data.nh_idx_arm.nh_index = 0x0a0b0c0d;
    info[1].ri_type = 0x070000FF;
    info[1].ri_data.iftlv_generic_arm = {generic, 6, 0x5a};
    info[2].ri_type = 1;
    info[2].ri_data.if_opcode_arm = {codes, 2};
    rts_msg_info *list[3] = {&info[0], &info[1], &info[2]};
    rts_base base{};
    base.hdr = {0x11223344, 98, 0, 4, 0x25, 40, 0xdeadbeef, 7, 0x1234, 0x56, 0, list, 3};
    SAMPLE(t, rts_msg, (rts_msg{0, &base}));

    uint32_t pfes[3] = {1, 0x80000000, 3};
    rts_sysconf_msg conf{};
    conf.sc_hdr = {0, 99, 48, 2, 0, 112, 0, 0, 0, 0, 0, nullptr, 0};
    conf.sc_ifstate_id = 0x0102030405060708;
    conf.sc_sysconf.sysconf_value = 0xffffffffffffffff;
    conf.sc_redirect_control = 1;
    conf.sc_ttp_map = {{1, 2, 3, 4, 5, 6}};
    conf.sc_10g_ae_lb_knob = 0x13;
    conf.sc_protected_pfe_list = pfes;
    conf.sc_protected_pfe_list_count = 3;
    SAMPLE(t, rts_msg, (rts_msg{48, &conf}));

    sysstats_msg stats{};
    stats.ss_hdr = {0, 98, 101, 4, 0, 268, 9, 0, 0, 0, 0, nullptr, 0};
    stats.ss_request_id = 9;
    stats.ss_family = 1;
    stats.ss_counter5 = 0x1122334455667788;
    stats.ss_counter31 = 1;
    stats.ss_uptime = {100, 200};
    stats.ss_extra_count = 0x8000000000000000;
    SAMPLE(t, rts_msg, (rts_msg{101, &stats}));
    SAMPLE(t, rts_msg, (rts_msg{200, nullptr}));
    return t.len;
}
