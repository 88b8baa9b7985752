// Protocol domains: start-up and the header-room figures, the row look-ups, spare rows, the
// defaults of the user-request tables, control events and the protocol timers on a callout wheel
// stepped tick by tick. The domains are the tests' own.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sys/kern/subr_param.h"
#include "sys/sys/bus.h"
#include "sys/sys/callout.h"
#include "sys/sys/domain.h"
#include "sys/sys/errno.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/mutex.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "tests/sys/console_capture.h"
#include "tests/sys/kern/kern_sysctl_test.h"

namespace {

using namespace torva;

alignas(16) unsigned char wheel_mem[1 << 16];

// No domain added, nothing initialised, and a fresh callout wheel.
void reset()
{
    if (!mtx_initialized(&dom_mtx)) {
        mtx_init(&dom_mtx, "domain list", nullptr, MTX_DEF);
    }
    domains = nullptr;
    domain_init_status = 0;
    max_linkhdr = max_protohdr = max_hdr = max_datalen = 0;
    nousrreqs = {};
    ncallout = 16;
    uintptr_t base = reinterpret_cast<uintptr_t>(wheel_mem);
    ASSERT_LE(kern_timeout_callwheel_alloc(base) - base, sizeof(wheel_mem));
    kern_timeout_callwheel_init();
}

// Runs body on a booted machine, from the state of reset().
void run(const std::function<void()> &body)
{
    sctest::run([&] {
        reset();
        body();
    });
}

// What the rows' routines were called for, in order.
std::vector<std::string> events;
void note(const std::string &what)
{
    events.push_back(what);
}

// ---- start-up ----

struct hdr_case {
    int32_t linkhdr, protohdr; // before domaininit / set by the domain's init
    int32_t want_linkhdr, want_hdr, want_datalen;
};

int32_t next_protohdr;

TEST(DomainStartup, HeaderRoomFromLinkAndProtocolHeaders)
{
    static const hdr_case cases[] = {
        {0, 60, 16, 76, 120},   // the link header is raised to 16
        {40, 100, 40, 140, 56}, // a larger link header stays
        {16, 179, 16, 195, 1},  // one byte left is enough
    };
    run([] {
        for (const hdr_case &c : cases) {
            SCOPED_TRACE(c.protohdr);
            reset();
            max_linkhdr = c.linkhdr;
            domaininit();
            EXPECT_EQ(domain_init_status, 1);
            EXPECT_EQ(max_linkhdr, c.want_linkhdr);

            events.clear();
            next_protohdr = c.protohdr;
            static pr_usrreqs ur;
            static protosw rows[] = {
                {.pr_type = 1,
                 .pr_protocol = 6,
                 .pr_init = +[] { note("row init"); },
                 .pr_usrreqs = &ur},
            };
            static domain d = {.dom_family = 90,
                               .dom_name = "test",
                               .dom_init =
                                   +[] {
                                       note("domain init");
                                       max_protohdr = next_protohdr;
                                   },
                               .dom_protosw = rows,
                               .dom_protoswNPROTOSW = rows + 1};
            rows[0].pr_domain = &d;
            net_add_domain(&d);
            EXPECT_EQ(events, (std::vector<std::string>{"domain init", "row init"}));
            EXPECT_EQ(domains, &d);
            EXPECT_EQ(max_hdr, c.want_hdr);
            EXPECT_EQ(max_datalen, c.want_datalen);
            EXPECT_EQ(sctest::kint("kern.ipc.max_linkhdr"), c.want_linkhdr);
            EXPECT_EQ(sctest::kint("kern.ipc.max_protohdr"), c.protohdr);
            EXPECT_EQ(sctest::kint("kern.ipc.max_hdr"), c.want_hdr);
            EXPECT_EQ(sctest::kint("kern.ipc.max_datalen"), c.want_datalen);
        }
    });
}

TEST(DomainStartup, AddingBeforeDomaininitWarnsAndAddsAllTheSame)
{
    run([] {
        static domain first = {.dom_family = 91, .dom_name = "early"};
        static domain second = {.dom_family = 92, .dom_name = "late"};
        {
            ktest::console_capture cap;
            net_add_domain(&first);
            EXPECT_EQ(cap.text, "WARNING: attempt to net_add_domain(early) before domaininit()\n");
        }
        domaininit();
        ktest::console_capture cap;
        net_add_domain(&second);
        EXPECT_EQ(cap.text, "");
        // Newest first.
        EXPECT_EQ(domains, &second);
        EXPECT_EQ(second.dom_next, &first);
        EXPECT_EQ(first.dom_next, nullptr);
    });
}

TEST(DomainStartupDeathTest, NoDataLeftAfterTheHeadersPanics)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run([] {
                     domaininit();
                     max_protohdr = 180; // 16 + 180 leaves nothing of 196
                     static domain d = {.dom_family = 90, .dom_name = "test"};
                     net_add_domain(&d);
                 }),
                 "net_init_domain: max_datalen < 1");
}

// ---- look-ups ----

pr_usrreqs inet_ur, route_ur;
// A family like IPv4: a family-wide row, datagram, stream and raw rows, a spare, the raw
// wildcard last.
protosw inet_rows[] = {
    {.pr_type = 0, .pr_protocol = 0, .pr_usrreqs = &nousrreqs},
    {.pr_type = 2, .pr_protocol = 17, .pr_usrreqs = &inet_ur},
    {.pr_type = 1, .pr_protocol = 6, .pr_usrreqs = &inet_ur},
    {.pr_type = 3, .pr_protocol = 1, .pr_usrreqs = &inet_ur},
    {.pr_type = 0, .pr_protocol = PROTO_SPACER, .pr_usrreqs = &nousrreqs},
    {.pr_type = 3, .pr_protocol = 0, .pr_usrreqs = &inet_ur},
};
domain inet_d = {.dom_family = 2,
                 .dom_name = "test inet",
                 .dom_protosw = inet_rows,
                 .dom_protoswNPROTOSW = inet_rows + 6};
// A family like the routing socket's: sequenced-packet rows of protocols 0, 2, 17 and 28.
protosw route_rows[] = {
    {.pr_type = 5, .pr_protocol = 0, .pr_usrreqs = &route_ur},
    {.pr_type = 5, .pr_protocol = 2, .pr_usrreqs = &route_ur},
    {.pr_type = 5, .pr_protocol = 17, .pr_usrreqs = &route_ur},
    {.pr_type = 5, .pr_protocol = 28, .pr_usrreqs = &route_ur},
};
domain route_d = {.dom_family = 17,
                  .dom_name = "test route",
                  .dom_protosw = route_rows,
                  .dom_protoswNPROTOSW = route_rows + 4};

void add_lookup_domains()
{
    domaininit();
    net_add_domain(&inet_d);
    net_add_domain(&route_d);
}

TEST(DomainLookup, FindProtoExactThenFallback)
{
    struct proto_case {
        const char *label;
        int family, protocol, type;
        protosw *want;
    };
    run([] {
        add_lookup_domains();
        const proto_case cases[] = {
            {"exact datagram row", 2, 17, 2, &inet_rows[1]},
            {"exact raw row before the wildcard", 2, 1, 3, &inet_rows[3]},
            {"raw socket, unknown protocol: the wildcard raw row", 2, 99, 3, &inet_rows[5]},
            {"datagram socket, unknown protocol", 2, 99, 2, nullptr},
            {"right protocol, wrong type", 2, 17, 1, nullptr},
            {"route: exact row", 17, 2, 5, &route_rows[1]},
            {"route: unknown protocol gets the protocol-0 row", 17, 30, 5, &route_rows[0]},
            {"route: ... whatever the type", 17, 30, 1, &route_rows[0]},
            {"family 0", 0, 0, 3, nullptr},
            {"family without domain", 93, 17, 2, nullptr},
        };
        for (const proto_case &c : cases) {
            EXPECT_EQ(pffindproto(c.family, c.protocol, c.type), c.want) << c.label;
        }
    });
}

TEST(DomainLookup, FindTypeTakesTheFirstRowOfTheType)
{
    struct type_case {
        int family, type;
        protosw *want;
    };
    run([] {
        add_lookup_domains();
        const type_case cases[] = {
            {2, 2, &inet_rows[1]}, {2, 3, &inet_rows[3]}, // the first raw row, not the wildcard
            {2, 0, nullptr},                              // type-0 rows never match
            {2, 5, nullptr},       {17, 5, &route_rows[0]}, {93, 1, nullptr},
        };
        for (const type_case &c : cases) {
            EXPECT_EQ(pffindtype(c.family, c.type), c.want) << c.family << "/" << c.type;
        }
    });
}

// ---- spare rows ----

constexpr int SPARES = 8;
pr_usrreqs spare_ur;
protosw spare_rows[SPARES + 2];
domain spare_d;
int registered_inits;

void add_spare_domain()
{
    spare_rows[0] = {.pr_type = 3, .pr_protocol = 0, .pr_usrreqs = &spare_ur};
    spare_rows[1] = {.pr_type = 2, .pr_protocol = 17, .pr_usrreqs = &spare_ur};
    for (int i = 2; i < SPARES + 2; i++) {
        spare_rows[i] = {.pr_type = 0, .pr_protocol = PROTO_SPACER, .pr_usrreqs = &nousrreqs};
    }
    spare_d = {.dom_family = 94,
               .dom_name = "spare",
               .dom_protosw = spare_rows,
               .dom_protoswNPROTOSW = spare_rows + SPARES + 2};
    domaininit();
    net_add_domain(&spare_d);
    registered_inits = 0;
}

protosw new_row(int16_t protocol, pr_usrreqs *ur)
{
    return {.pr_type = 2,
            .pr_protocol = protocol,
            .pr_flags = PR_ATOMIC | PR_ADDR,
            .pr_init = +[] { registered_inits++; },
            .pr_usrreqs = ur};
}

TEST(DomainSpareRows, RegisterUntilFullThenReuseAfterUnregister)
{
    run([] {
        add_spare_domain();
        static pr_usrreqs ur[SPARES + 1];
        for (int i = 0; i < SPARES; i++) {
            protosw pr = new_row(static_cast<int16_t>(100 + i), &ur[i]);
            ASSERT_EQ(pf_proto_register(94, &pr), 0) << i;
            // The copy lands in the first spare row, prepared.
            protosw *row = &spare_rows[2 + i];
            EXPECT_EQ(row->pr_protocol, 100 + i);
            EXPECT_EQ(row->pr_domain, &spare_d);
            EXPECT_EQ(row->pr_flags, PR_ATOMIC | PR_ADDR);
            EXPECT_EQ(row->pr_usrreqs->pru_sosend, &sosend);
            EXPECT_EQ(pffindproto(94, 100 + i, 2), row);
        }
        EXPECT_EQ(registered_inits, SPARES);

        protosw ninth = new_row(200, &ur[SPARES]);
        EXPECT_EQ(pf_proto_register(94, &ninth), ENOMEM);
        EXPECT_EQ(ur[SPARES].pru_sosend, nullptr); // nothing was prepared
        protosw again = new_row(103, &ur[3]);
        EXPECT_EQ(pf_proto_register(94, &again), EEXIST);
        protosw builtin = new_row(17, &ur[3]);
        EXPECT_EQ(pf_proto_register(94, &builtin), EEXIST);

        // Unregistering makes the row spare again ...
        ASSERT_EQ(pf_proto_unregister(94, 103, 2), 0);
        protosw *row = &spare_rows[5];
        EXPECT_EQ(row->pr_type, 0);
        EXPECT_EQ(row->pr_protocol, PROTO_SPACER);
        EXPECT_EQ(row->pr_flags, 0);
        EXPECT_EQ(row->pr_domain, &spare_d);
        EXPECT_EQ(row->pr_init, nullptr);
        EXPECT_EQ(row->pr_usrreqs, &nousrreqs);
        EXPECT_EQ(pffindproto(94, 103, 2), nullptr);
        EXPECT_EQ(pf_proto_unregister(94, 103, 2), EPROTONOSUPPORT);
        // ... and the ninth fits there now.
        EXPECT_EQ(pf_proto_register(94, &ninth), 0);
        EXPECT_EQ(pffindproto(94, 200, 2), row);
    });
}

TEST(DomainSpareRows, TwoRowsOfOneProtocolAndTypeAreNotUnregistered)
{
    run([] {
        add_spare_domain();
        spare_rows[2] = {.pr_type = 2, .pr_protocol = 17, .pr_usrreqs = &spare_ur};
        EXPECT_EQ(pf_proto_unregister(94, 17, 2), EMLINK);
        EXPECT_EQ(spare_rows[1].pr_protocol, 17);
        EXPECT_EQ(spare_rows[2].pr_protocol, 17);
    });
}

TEST(DomainSpareRows, ArgumentsAreCheckedInOrder)
{
    struct reg_case {
        const char *label;
        int family;
        int16_t type, protocol;
        bool usrreqs;
        int want;
    };
    struct unreg_case {
        const char *label;
        int family, protocol, type;
        int want;
    };
    run([] {
        add_spare_domain();
        const reg_case regs[] = {
            {"family 0 first", 0, 0, 0, false, EPFNOSUPPORT},
            {"type 0", 94, 0, 0, false, EPROTOTYPE},
            {"protocol 0", 94, 2, 0, false, EPROTONOSUPPORT},
            {"no user requests", 94, 2, 100, false, ENXIO},
            {"no such family", 95, 2, 100, true, EPFNOSUPPORT},
        };
        for (const reg_case &c : regs) {
            protosw pr = {.pr_type = c.type,
                          .pr_protocol = c.protocol,
                          .pr_usrreqs = c.usrreqs ? &spare_ur : nullptr};
            EXPECT_EQ(pf_proto_register(c.family, &pr), c.want) << c.label;
        }
        const unreg_case unregs[] = {
            {"family 0 first", 0, 0, 0, EPFNOSUPPORT},
            {"protocol 0", 94, 0, 0, EPROTONOSUPPORT},
            {"type 0", 94, 17, 0, EPROTOTYPE},
            {"no such family", 95, 17, 2, EPFNOSUPPORT},
            {"no such row", 94, 17, 1, EPROTONOSUPPORT},
        };
        for (const unreg_case &c : unregs) {
            EXPECT_EQ(pf_proto_unregister(c.family, c.protocol, c.type), c.want) << c.label;
        }
        // Nothing changed.
        EXPECT_EQ(spare_rows[1].pr_protocol, 17);
        for (int i = 2; i < SPARES + 2; i++) {
            EXPECT_EQ(spare_rows[i].pr_protocol, PROTO_SPACER);
        }
    });
}

// ---- user-request defaults ----

int sock_attach(socket *, int, thread *)
{
    return 0;
}
void sock_detach(socket *) {}
int sock_send(socket *, int, mbuf *, sockaddr *, mbuf *, thread *)
{
    return 0;
}
int sock_control(socket *, uint32_t, void *, void *, thread *)
{
    return 0;
}

TEST(DomainUsrreqs, EmptySlotsGetTheDefaultsOnce)
{
    run([] {
        static pr_usrreqs ur = {.pru_attach = sock_attach,
                                .pru_control = sock_control,
                                .pru_detach = sock_detach,
                                .pru_send = sock_send};
        // Two rows share the table; a third row has none of its own.
        static protosw rows[] = {
            {.pr_type = 1, .pr_protocol = 1, .pr_usrreqs = &ur},
            {.pr_type = 2, .pr_protocol = 1, .pr_usrreqs = &ur},
            {.pr_type = 0, .pr_protocol = 0, .pr_usrreqs = &nousrreqs},
        };
        static domain d = {.dom_family = 96,
                           .dom_name = "usrreqs",
                           .dom_protosw = rows,
                           .dom_protoswNPROTOSW = rows + 3};
        domaininit();
        net_add_domain(&d);

        for (const pr_usrreqs *pu : {&ur, &nousrreqs}) {
            EXPECT_EQ(pu->pru_accept, &pru_accept_notsupp);
            EXPECT_EQ(pu->pru_bind, &pru_bind_notsupp);
            EXPECT_EQ(pu->pru_connect, &pru_connect_notsupp);
            EXPECT_EQ(pu->pru_connect2, &pru_connect2_notsupp);
            EXPECT_EQ(pu->pru_disconnect, &pru_disconnect_notsupp);
            EXPECT_EQ(pu->pru_listen, &pru_listen_notsupp);
            EXPECT_EQ(pu->pru_peeraddr, &pru_peeraddr_notsupp);
            EXPECT_EQ(pu->pru_rcvd, &pru_rcvd_notsupp);
            EXPECT_EQ(pu->pru_rcvoob, &pru_rcvoob_notsupp);
            EXPECT_EQ(pu->pru_sense, &pru_sense_null);
            EXPECT_EQ(pu->pru_shutdown, &pru_shutdown_notsupp);
            EXPECT_EQ(pu->pru_sockaddr, &pru_sockaddr_notsupp);
            EXPECT_EQ(pu->pru_sosend, &sosend);
            EXPECT_EQ(pu->pru_soreceive, &soreceive);
            EXPECT_EQ(pu->pru_sopoll, &sopoll);
            // Left as they are.
            EXPECT_EQ(pu->pru_abort, nullptr);
            EXPECT_EQ(pu->pru_sosetlabel, nullptr);
            EXPECT_EQ(pu->pru_close, nullptr);
        }
        EXPECT_EQ(nousrreqs.pru_control, &pru_control_notsupp);
        EXPECT_EQ(nousrreqs.pru_attach, nullptr);
        EXPECT_EQ(nousrreqs.pru_detach, nullptr);
        EXPECT_EQ(nousrreqs.pru_send, nullptr);
        // The protocol's own entries stay.
        EXPECT_EQ(ur.pru_attach, &sock_attach);
        EXPECT_EQ(ur.pru_control, &sock_control);
        EXPECT_EQ(ur.pru_detach, &sock_detach);
        EXPECT_EQ(ur.pru_send, &sock_send);
    });
}

// ---- control events ----

struct ctl_call {
    int row, cmd;
    sockaddr *sa;
    void *arg;
    bool operator==(const ctl_call &) const = default;
};
std::vector<ctl_call> ctl_calls;
template <int Row> void ctl(int cmd, sockaddr *sa, void *arg)
{
    ctl_calls.push_back({Row, cmd, sa, arg});
}

protosw v4_rows[] = {
    {.pr_type = 2, .pr_protocol = 17, .pr_ctlinput = ctl<1>, .pr_usrreqs = &inet_ur},
    {.pr_type = 1, .pr_protocol = 6, .pr_usrreqs = &inet_ur}, // no control input
    {.pr_type = 1, .pr_protocol = 132, .pr_ctlinput = ctl<2>, .pr_usrreqs = &inet_ur},
};
protosw v6_rows[] = {
    {.pr_type = 2, .pr_protocol = 17, .pr_ctlinput = ctl<3>, .pr_usrreqs = &inet_ur},
    {.pr_type = 1, .pr_protocol = 6, .pr_ctlinput = ctl<4>, .pr_usrreqs = &inet_ur},
};

TEST(DomainCtlinput, EveryRowOrTheAddressFamilysRows)
{
    run([] {
        static domain v4 = {.dom_family = 2,
                            .dom_name = "v4",
                            .dom_protosw = v4_rows,
                            .dom_protoswNPROTOSW = v4_rows + 3};
        static domain v6 = {.dom_family = 28,
                            .dom_name = "v6",
                            .dom_protosw = v6_rows,
                            .dom_protoswNPROTOSW = v6_rows + 2};
        domaininit();
        net_add_domain(&v4);
        net_add_domain(&v6);
        sockaddr sa6 = {.sa_len = 28, .sa_family = 28};
        int extra = 0;

        ctl_calls.clear();
        pfctlinput(5, &sa6);
        EXPECT_EQ(ctl_calls, (std::vector<ctl_call>{{3, 5, &sa6, nullptr},
                                                    {4, 5, &sa6, nullptr},
                                                    {1, 5, &sa6, nullptr},
                                                    {2, 5, &sa6, nullptr}}));
        ctl_calls.clear();
        pfctlinput2(5, nullptr, &extra);
        EXPECT_TRUE(ctl_calls.empty());
        pfctlinput2(7, &sa6, &extra);
        EXPECT_EQ(ctl_calls, (std::vector<ctl_call>{{3, 7, &sa6, &extra}, {4, 7, &sa6, &extra}}));
        ctl_calls.clear();
        sockaddr other = {.sa_len = 16, .sa_family = 99};
        pfctlinput2(7, &other, &extra);
        EXPECT_TRUE(ctl_calls.empty());
    });
}

// ---- timers ----

std::vector<int> fast_ticks, slow_ticks;

TEST(DomainTimers, FastEvery200msSlowEvery500ms)
{
    run([] {
        for (int rate : {100, 1000}) {
            SCOPED_TRACE(rate);
            reset();
            hz = rate;
            ticks = softticks = 0;
            fast_ticks.clear();
            slow_ticks.clear();
            static pr_usrreqs ur;
            static protosw rows[] = {
                {.pr_type = 1,
                 .pr_protocol = 1,
                 .pr_fasttimo = +[] { fast_ticks.push_back(ticks); },
                 .pr_slowtimo = +[] { slow_ticks.push_back(ticks); },
                 .pr_usrreqs = &ur},
                {.pr_type = 2, .pr_protocol = 1, .pr_usrreqs = &ur}, // no timers
            };
            static domain d = {.dom_family = 97,
                               .dom_name = "timers",
                               .dom_protosw = rows,
                               .dom_protoswNPROTOSW = rows + 2};
            domaininit();
            net_add_domain(&d);
            softclock(nullptr);
            EXPECT_TRUE(fast_ticks.empty()); // nothing runs before domainfinalize

            domainfinalize();
            EXPECT_EQ(domain_init_status, 2);
            // Two seconds of ticks.
            for (int i = 0; i < 2 * rate; i++) {
                ticks++;
                softclock(nullptr);
            }
            std::vector<int> want_fast, want_slow;
            for (int t = 1; t <= 2 * rate; t += rate / 5) {
                want_fast.push_back(t);
            }
            for (int t = 1; t <= 2 * rate; t += rate / 2) {
                want_slow.push_back(t);
            }
            EXPECT_EQ(fast_ticks, want_fast);
            EXPECT_EQ(slow_ticks, want_slow);
        }
    });
}

} // namespace
