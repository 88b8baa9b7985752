// Writes the seed corpora of the IDL fuzz targets (or, with --check, compares them with what is
// committed): the worked byte examples, and the cross-check's sample messages and their info
// records in both forms, and kernel socket addresses with their encodings.
//
//   idl_seed_writer [--check] <corpus folder>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cross/idl_sample.h"
#include "idl/idl_records.h"
#include "idl/sockaddr/sockaddr_idl.h"

namespace {

using namespace torva::idl;
using bytes = std::vector<uint8_t>;

bytes hex(const char *text)
{
    bytes out;
    std::string digits;
    for (const char *p = text; *p != 0; p++) {
        if (isxdigit(static_cast<unsigned char>(*p))) {
            digits += *p;
            if (digits.size() == 2) {
                out.push_back(static_cast<uint8_t>(std::stoul(digits, nullptr, 16)));
                digits.clear();
            }
        }
    }
    return out;
}

template <typename Encode> bytes encode(Encode &&enc)
{
    uint32_t n = enc(nullptr, 0);
    bytes out(n);
    enc(out.data(), n);
    return out;
}

struct corpus {
    std::string root;
    bool check;
    int bad = 0;

    void seed(const std::string &target, const std::string &name, const bytes &b)
    {
        std::string path = root + "/" + target + "/" + name;
        if (check) {
            std::ifstream in(path, std::ios::binary);
            bytes have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!in.good() && have.empty() && !b.empty()) {
                fprintf(stderr, "missing seed %s\n", path.c_str());
                bad++;
            } else if (have != b) {
                fprintf(stderr, "seed %s differs from what the writer makes\n", path.c_str());
                bad++;
            }
            return;
        }
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
        if (!out) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
            bad++;
        }
    }
};

bytes link_address(uint8_t kind, uint8_t type, const bytes &data, uint32_t block)
{
    bytes sa(sdl_header_len, 0);
    sa[sdl_off_family] = af_link;
    sa[sdl_off_info_type] = kind;
    sa[sdl_off_index] = 5;
    sa[sdl_off_type] = type;
    sa[sdl_off_nlen] = static_cast<uint8_t>(data.size() / 2);
    sa[sdl_off_alen] = static_cast<uint8_t>(data.size() - data.size() / 2);
    sa.insert(sa.end(), data.begin(), data.end());
    for (uint32_t i = 0; i < block; i++) {
        sa.push_back(static_cast<uint8_t>(i % 7 == 0 ? i : 0));
    }
    sa[sdl_off_len] = static_cast<uint8_t>(sa.size());
    return sa;
}

} // namespace

int main(int argc, char **argv)
{
    bool check = argc == 3 && strcmp(argv[1], "--check") == 0;
    if (argc != 2 && !check) {
        fprintf(stderr, "usage: idl_seed_writer [--check] <corpus folder>\n");
        return 2;
    }
    corpus c{argv[argc - 1], check};

    // The envelope: the worked example of type 0 and the sample messages, in both forms.
    c.seed("idl", "example_type0_packed",
           hex("22 50 00 00 1c 00 00 00 00 00 00 00 00 00 00 00 62 00 04 00"
               "28 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
    c.seed("idl", "example_type200_skipped",
           hex("11 50 00 00 08 00 00 00 c8 00 00 00 01 02 03 04 05 06 07 08"));
    const rts_msg *msgs;
    uint32_t n = idl_sample_messages(&msgs);
    for (uint32_t i = 0; i < n; i++) {
        const rts_msg &m = msgs[i];
        std::string name = "type" + std::to_string(m.type);
        c.seed("idl", name + "_tlv", encode([&](uint8_t *b, uint32_t l) {
                   return tlv_encode_rts_msg_0(&m, nullptr, b, l);
               }));
        c.seed("idl", name + "_packed",
               encode([&](uint8_t *b, uint32_t l) { return idr_encode_rts_msg_0(&m, b, l); }));
    }

    // The info union: the worked next-hop index example and the sample's info records.
    c.seed("idl_info", "nh_idx_tlv",
           hex("00 00 00 00 0c 00 00 00 17 01 00 00 01 00 00 00 04 00 00 00 05 00 00 00"));
    c.seed("idl_info", "nh_idx_packed", hex("00 00 00 00 04 00 00 00 17 01 00 00 05 00 00 00"));
    c.seed("idl_info", "group3_skipped",
           hex("00 00 00 00 08 00 00 00 01 00 00 03 aa aa aa aa bb bb bb bb"));
    const rts_hdr &hdr = static_cast<const rts_base *>(msgs[0].body)->hdr;
    for (uint32_t i = 0; i < hdr.rh_info_count; i++) {
        const rts_msg_info &info = *hdr.rh_info[i];
        char name[32];
        snprintf(name, sizeof name, "info%08x", info.ri_type);
        c.seed("idl_info", std::string(name) + "_tlv", encode([&](uint8_t *b, uint32_t l) {
                   return tlv_encode_rts_msg_info_0(&info, nullptr, b, l);
               }));
        c.seed("idl_info", std::string(name) + "_packed", encode([&](uint8_t *b, uint32_t l) {
                   return idr_encode_rts_msg_info_0(&info, b, l);
               }));
    }

    // Socket addresses: each kernel address itself (the encoders' input) and its encodings.
    bytes name_mac = hex("65 74 68 30 2e 31 00 11 22 33 44 55");
    struct {
        const char *name;
        bytes sa;
    } addresses[] = {
        {"inet", hex("10 02 00 50 c0 00 02 01 00 00 00 00 00 00 00 00")},
        {"link", link_address(0, 6, name_mac, 0)},
        {"link_type135", link_address(0, 135, hex("01 02 03 04"), 0)},
        {"link_tcc", link_address(2, 6, name_mac, 16)},
        {"link_ppp", link_address(3, 23, name_mac, 6)},
        {"link_aggregate", link_address(10, 6, {}, 88)},
        {"link_circuit", link_address(11, 37, name_mac, 160)},
        {"link_replication", link_address(18, 37, name_mac, 184)},
        {"link_tunnel_as_bytes", link_address(1, 131, name_mac, 4)},
    };
    for (auto &a : addresses) {
        c.seed("idl_sockaddr", std::string(a.name) + "_kernel", a.sa);
        sockaddr_idl s{};
        s.sa = a.sa.data();
        c.seed("idl_sockaddr", std::string(a.name) + "_tlv", encode([&](uint8_t *b, uint32_t l) {
                   return tlv_encode_sockaddr_idl_0(&s, nullptr, b, l);
               }));
        c.seed("idl_sockaddr", std::string(a.name) + "_packed",
               encode([&](uint8_t *b, uint32_t l) { return idr_encode_sockaddr_idl_0(&s, b, l); }));
    }
    if (c.bad != 0) {
        if (check) {
            fprintf(stderr, "rewrite the corpus with: idl_seed_writer %s\n", c.root.c_str());
        }
        return 1;
    }
    return 0;
}
