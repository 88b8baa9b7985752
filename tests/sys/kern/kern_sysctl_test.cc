// The sysctl tree: registration (duplicates, automatic numbers), lookup errors, the name services
// and a walk of the whole tree, the string handler's bound, short old buffers, contexts, the access
// rules (secure level, anybody, jails), and bad user input that must change nothing.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "sys/kern/kern_mib.h"
#include "sys/kern/kern_timeout.h"
#include "sys/kern/version.h"
#include "sys/sys/msgbuf.h"
#include "tests/sys/console_capture.h"
#include "tests/sys/kern/kern_sysctl_test.h"
#include "tests/sys/kern/cred_test_util.h"

namespace torva {
// Records of the test's own, registered by hand (they are not in the set).
constinit int32_t dup_leaf_value = 1;
constinit sysctl_oid_list dup_node_children = {nullptr};
constinit sysctl_oid dup_node = {&sysctl__children,
                                 nullptr,
                                 77,
                                 CTLTYPE_NODE | CTLFLAG_RW,
                                 &dup_node_children,
                                 0,
                                 "kern",
                                 nullptr,
                                 "N",
                                 0,
                                 "second kern"};
constinit sysctl_oid dup_leaf = {
    SYSCTL_CHILDREN_OF(_kern), nullptr, 78, CTLTYPE_INT | CTLFLAG_RD, &dup_leaf_value, 0, "ostype",
    sysctl_handle_int,         "I",     0,  "second ostype"};
} // namespace torva

SET_DECLARE(sysctl_set, torva::sysctl_oid);

namespace sctest {
namespace {

using ktest::console_capture;

// Every entry the walk should see: leaves and nodes with a handler, none under a skipped entry.
void collect(sysctl_oid_list *list, std::vector<int32_t> prefix,
             std::map<std::vector<int32_t>, sysctl_oid *> *out)
{
    for (sysctl_oid *o = list->slh_first; o != nullptr; o = o->oid_link) {
        if ((o->oid_kind & CTLFLAG_SKIP) != 0) {
            continue;
        }
        std::vector<int32_t> n = prefix;
        n.push_back(o->oid_number);
        if ((o->oid_kind & CTLTYPE) == CTLTYPE_NODE && o->oid_handler == nullptr) {
            collect(static_cast<sysctl_oid_list *>(o->oid_arg1), n, out);
        } else {
            (*out)[n] = o;
        }
    }
}

std::vector<int32_t> with(std::vector<int32_t> a, const std::vector<int32_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<int32_t> decode_name(const std::string &bytes)
{
    std::vector<int32_t> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

TEST(SysctlRegistration, SecondNodeRaisesTheCountAndSecondLeafIsRefused)
{
    run_mapped([] {
        sysctl_oid *kern = sysctl_find_oidname("kern", &sysctl__children);
        ASSERT_NE(kern, nullptr);
        int before = kern->oid_refcnt;
        sysctl_register_oid(&dup_node);
        EXPECT_EQ(kern->oid_refcnt, before + 1);
        EXPECT_EQ(sysctl_find_oidname("kern", &sysctl__children), kern);

        console_capture cap;
        sysctl_register_oid(&dup_leaf);
        EXPECT_NE(cap.text.find("can't re-use a leaf (ostype)!\n"), std::string::npos);
        std::string v;
        ASSERT_EQ(kget({1, 1}, &v), 0);
        EXPECT_EQ(v, std::string("TORVA", 6));
        EXPECT_NE(kget({1, 78}, nullptr), 0);
    });
}

TEST(SysctlRegistration, AutomaticNumbersFollowTheSetOrderFrom256)
{
    run_mapped([] {
        std::vector<int32_t> autos;
        sysctl_oid **p;
        SET_FOREACH(p, sysctl_set)
        {
            if ((*p)->oid_number >= 256) {
                autos.push_back((*p)->oid_number);
            }
        }
        ASSERT_FALSE(autos.empty());
        for (size_t i = 0; i < autos.size(); i++) {
            EXPECT_EQ(autos[i], static_cast<int32_t>(256 + i));
        }
        EXPECT_EQ(newoid, static_cast<int32_t>(256 + autos.size()));
        // Dynamic entries continue the count; a moved entry gets a fresh number.
        int32_t next = newoid;
        sysctl_oid *a =
            sysctl_add_oid(nullptr, SYSCTL_CHILDREN_OF(_debug), OID_AUTO, "auto_a",
                           CTLTYPE_INT | CTLFLAG_RD, nullptr, 5, sysctl_handle_int, "I", nullptr);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->oid_number, next);
        EXPECT_EQ(sysctl_move_oid(a, SYSCTL_CHILDREN_OF(_hw)), 0);
        EXPECT_EQ(a->oid_number, next + 1);
        EXPECT_EQ(oid_of("hw.auto_a"), (std::vector<int32_t>{6, next + 1}));
        EXPECT_TRUE(oid_of("debug.auto_a").empty());
        EXPECT_EQ(sysctl_move_oid(a, SYSCTL_CHILDREN_OF(_hw)), 0);
        sysctl_oid *b =
            sysctl_add_oid(nullptr, SYSCTL_CHILDREN_OF(_kern), OID_AUTO, "auto_a",
                           CTLTYPE_INT | CTLFLAG_RD, nullptr, 6, sysctl_handle_int, "I", nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(sysctl_move_oid(a, SYSCTL_CHILDREN_OF(_kern)), K_EEXIST);

        // Equal numbers keep registration order; an entry not in its list is not unlinked.
        sysctl_oid *e1 =
            sysctl_add_oid(nullptr, SYSCTL_CHILDREN_OF(_debug), 9000, "eq1",
                           CTLTYPE_INT | CTLFLAG_RD, nullptr, 1, sysctl_handle_int, "I", nullptr);
        sysctl_oid *e2 =
            sysctl_add_oid(nullptr, SYSCTL_CHILDREN_OF(_debug), 9000, "eq2",
                           CTLTYPE_INT | CTLFLAG_RD, nullptr, 2, sysctl_handle_int, "I", nullptr);
        ASSERT_NE(e1, nullptr);
        EXPECT_EQ(e1->oid_link, e2);
        sysctl_unregister_oid(e2);
        console_capture cap;
        sysctl_unregister_oid(e2);
        EXPECT_EQ(cap.text, "sysctl_unregister_oid: failed to unregister sysctl\n");
        EXPECT_EQ(e1->oid_link, nullptr);
    });
}

TEST(SysctlLookup, NameLengthsAndKindsOfEntry)
{
    run_mapped([] {
        std::vector<int32_t> smp = oid_of("kern.smp");
        ASSERT_EQ(smp.size(), 2u);
        struct lookup_case {
            const char *what;
            std::vector<int32_t> name;
            uint32_t namelen; // 0: the name's own length
            int error;
        };
        std::vector<int32_t> long_name(25, 1);
        const lookup_case cases[] = {
            {"one component", {1}, 0, K_EINVAL},      {"25 components", long_name, 0, K_EINVAL},
            {"past a leaf", {1, 1, 5}, 0, K_ENOTDIR}, {"a node without handler", smp, 0, K_EISDIR},
            {"no such entry", {1, 999}, 0, K_ENOENT},
        };
        for (const lookup_case &c : cases) {
            user_call call;
            call.old_va = VA_RW + 0x400;
            call.oldlenp_va = VA_RW + 0x3fc;
            put_be32(user(call.oldlenp_va), 64);
            EXPECT_EQ(usysctl(c.name, call, c.namelen), c.error) << c.what;
        }
    });
}

TEST(SysctlNameServices, NextNameAndName2oid)
{
    run_mapped([] {
        // next from the empty name: the first entry in tree order ("sysctl.name", a node with a
        // handler, counts as an answer).
        std::string out;
        ASSERT_EQ(kget({0, 2}, &out), 0);
        EXPECT_EQ(decode_name(out), (std::vector<int32_t>{0, 1}));

        // The name of kern.999: the unknown component is shown as a number.
        ASSERT_EQ(kget({0, 1, 1, 999}, &out), 0);
        EXPECT_EQ(out, std::string("kern.999", 9));
        ASSERT_EQ(kget({0, 1}, &out), 0);
        EXPECT_EQ(out, std::string("", 1));
        ASSERT_EQ(kget({0, 1, 6, 3}, &out), 0);
        EXPECT_EQ(out, std::string("hw.ncpu", 8));

        struct n2o_case {
            std::string text;
            int error;
            std::vector<int32_t> oid;
        };
        const n2o_case cases[] = {
            {"kern.hostname", 0, {1, 10}},          {"kern.hostname.", 0, {1, 10}},
            {"kern.hostname.x", K_ENOENT, {}},      {"kern", 0, {1}},
            {"kern.nosuch", K_ENOENT, {}},          {".", K_ENOENT, {}},
            {std::string(1023, 'a'), K_ENOENT, {}}, {std::string(1024, 'a'), K_ENAMETOOLONG, {}},
        };
        for (const n2o_case &c : cases) {
            int32_t q[2] = {0, 3};
            int32_t res[CTL_MAXNAME] = {};
            size_t len = sizeof(res);
            size_t got = 0;
            int error = kernel_sysctl(td(), q, 2, res, &len, c.text.data(), c.text.size(), &got, 0);
            EXPECT_EQ(error, c.error) << c.text.substr(0, 20);
            if (error == 0) {
                EXPECT_EQ(std::vector<int32_t>(res, res + got / 4), c.oid) << c.text;
            }
        }
        // With no new value at all.
        int32_t q[2] = {0, 3};
        EXPECT_EQ(kernel_sysctl(td(), q, 2, nullptr, nullptr, "", 0, nullptr, 0), K_ENOENT);
    });
}

TEST(SysctlNameServices, WalkVisitsEveryEntryOnceAndEachHasFormatAndDescription)
{
    run_mapped([] {
        // A skipped entry must not appear.
        sysctl_oid *skip = sysctl_add_oid(nullptr, SYSCTL_CHILDREN_OF(_debug), OID_AUTO, "hidden",
                                          CTLTYPE_INT | CTLFLAG_RD | CTLFLAG_SKIP, nullptr, 1,
                                          sysctl_handle_int, "I", "hidden");
        ASSERT_NE(skip, nullptr);
        std::map<std::vector<int32_t>, sysctl_oid *> expected;
        collect(&sysctl__children, {}, &expected);

        std::set<std::vector<int32_t>> seen;
        std::vector<int32_t> cur;
        console_capture cap;
        for (;;) {
            std::string out;
            int error = kget(with({0, 2}, cur), &out);
            if (error == K_ENOENT) {
                break;
            }
            ASSERT_EQ(error, 0);
            cur = decode_name(out);
            ASSERT_TRUE(seen.insert(cur).second) << "visited twice";
            ASSERT_EQ(expected.count(cur), 1u);
            sysctl_oid *o = expected[cur];

            std::string fmt;
            ASSERT_EQ(kget(with({0, 4}, cur), &fmt), 0) << o->oid_name;
            uint32_t kind = 0;
            std::memcpy(&kind, fmt.data(), 4);
            EXPECT_EQ(kind, o->oid_kind);
            EXPECT_EQ(fmt.substr(4), std::string(o->oid_fmt) + '\0');

            std::string descr;
            int derr = kget(with({0, 5}, cur), &descr);
            if (o->oid_descr != nullptr) {
                EXPECT_EQ(derr, 0);
                EXPECT_EQ(descr, std::string(o->oid_descr) + '\0');
            } else {
                EXPECT_EQ(derr, K_ENOENT);
            }

            // The text name leads back to the number.
            std::string text;
            ASSERT_EQ(kget(with({0, 1}, cur), &text), 0);
            text.pop_back();
            EXPECT_EQ(oid_of(text), cur) << text;
        }
        EXPECT_EQ(seen.size(), expected.size());
        EXPECT_EQ(cap.text.find("Bad oid"), std::string::npos);
        EXPECT_EQ(seen.count({5, skip->oid_number}), 0u);
        // From the last entry nothing follows.
        EXPECT_EQ(kget(with({0, 2}, cur), nullptr), K_ENOENT);
    });
}

TEST(SysctlHandlers, StringBoundShortBufferAndByteAndMilliseconds)
{
    run_mapped([] {
        static char text[8] = "abc";
        sysctl_oid *s = sysctl_add_oid(nullptr, SYSCTL_CHILDREN_OF(_debug), OID_AUTO, "text",
                                       CTLTYPE_STRING | CTLFLAG_RW, text, sizeof(text),
                                       sysctl_handle_string, "A", nullptr);
        ASSERT_NE(s, nullptr);
        std::vector<int32_t> name = {5, s->oid_number};
        // A value as long as the buffer leaves no room for the NUL.
        EXPECT_EQ(kget(name, nullptr, 0, "12345678", 8), K_EINVAL);
        EXPECT_STREQ(text, "abc");
        EXPECT_EQ(kget(name, nullptr, 0, "1234567", 7), 0);
        EXPECT_STREQ(text, "1234567");

        // A short old buffer from user space: the truncated value, ENOMEM, the full length.
        user_call c;
        c.old_va = VA_RW + 0x100;
        c.oldlenp_va = VA_RW + 0x80;
        put_be32(user(c.oldlenp_va), 3);
        std::memset(user(c.old_va), 'z', 16);
        EXPECT_EQ(usysctl({1, 1}, c), K_ENOMEM);
        EXPECT_EQ(std::memcmp(user(c.old_va), "TORz", 4), 0);
        EXPECT_EQ(be32_at(user(c.oldlenp_va)), 6u);
        // No old buffer: only the length.
        c.old_va = 0;
        EXPECT_EQ(usysctl({1, 1}, c), 0);
        EXPECT_EQ(be32_at(user(c.oldlenp_va)), 6u);

        // A byte shown as an int, and milliseconds kept as ticks.
        static uint8_t byte = 200;
        static int32_t ticks = 2000; // 2 s at 1000 Hz
        sysctl_oid *b =
            sysctl_add_oid(nullptr, SYSCTL_CHILDREN_OF(_debug), OID_AUTO, "byte",
                           CTLTYPE_INT | CTLFLAG_RW, &byte, 0, sysctl_handle_char, "I", nullptr);
        sysctl_oid *m =
            sysctl_add_oid(nullptr, SYSCTL_CHILDREN_OF(_debug), OID_AUTO, "ms",
                           CTLTYPE_INT | CTLFLAG_RW, &ticks, 0, sysctl_msec_to_ticks, "I", nullptr);
        EXPECT_EQ(kint("debug.byte"), 200);
        EXPECT_EQ(kset_int("debug.byte", 0x1234), 0);
        EXPECT_EQ(byte, 0x34);
        EXPECT_EQ(kint("debug.ms"), 2000 * 1000 / hz);
        EXPECT_EQ(kset_int("debug.ms", 0), K_EINVAL);
        EXPECT_EQ(ticks, 2000);
        EXPECT_EQ(kset_int("debug.ms", 500), 0);
        EXPECT_EQ(ticks, 500 * hz / 1000);
        (void)b;
        (void)m;
        // An int with no variable is a constant.
        EXPECT_EQ(kset_int("kern.osrevision", 1), K_EPERM);
        EXPECT_EQ(kint("kern.osrevision"), 199506);
    });
}

// A handler that wires the old buffer (wire_len bytes, 0: all) and then copies out 8 bytes.
struct wire_seen {
    int lock_before = -1, lock_after = -1;
    size_t validlen = 0;
};
wire_seen seen_wire;
size_t wire_len = 0;

int wiring_handler(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    seen_wire.lock_before = req->lock;
    int error = sysctl_wire_old_buffer(req, wire_len);
    seen_wire.lock_after = req->lock;
    seen_wire.validlen = req->validlen;
    if (error != 0) {
        return error;
    }
    return SYSCTL_OUT(req, "12345678", 8);
}

TEST(SysctlHandlers, WiringTheOldBufferLimitsWhatMayBeWritten)
{
    run_mapped([] {
        sysctl_oid *w =
            sysctl_add_oid(nullptr, SYSCTL_CHILDREN_OF(_debug), OID_AUTO, "wire",
                           CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, wiring_handler, "S,x", nullptr);
        sysctl_oid *nl = sysctl_add_oid(nullptr, SYSCTL_CHILDREN_OF(_debug), OID_AUTO, "nolock",
                                        CTLTYPE_OPAQUE | CTLFLAG_RD | CTLFLAG_NOLOCK, nullptr, 0,
                                        wiring_handler, "S,x", nullptr);
        user_call c;
        c.old_va = VA_RW + 0x100;
        c.oldlenp_va = VA_RW + 0x80;

        // The whole buffer is wired.
        wire_len = 0;
        put_be32(user(c.oldlenp_va), 16);
        ASSERT_EQ(usysctl({5, w->oid_number}, c), 0);
        EXPECT_EQ(seen_wire.lock_before, REQ_LOCKED);
        EXPECT_EQ(seen_wire.lock_after, REQ_WIRED);
        EXPECT_EQ(seen_wire.validlen, 16u);
        EXPECT_EQ(std::memcmp(user(c.old_va), "12345678", 8), 0);

        // Only 4 bytes wired: the rest does not fit, the full length is still reported.
        wire_len = 4;
        std::memset(user(c.old_va), 0, 16);
        put_be32(user(c.oldlenp_va), 16);
        EXPECT_EQ(usysctl({5, w->oid_number}, c), K_ENOMEM);
        EXPECT_EQ(seen_wire.validlen, 4u);
        EXPECT_EQ(std::memcmp(user(c.old_va), "1234\0", 5), 0);
        EXPECT_EQ(be32_at(user(c.oldlenp_va)), 8u);

        // An entry found without the lock, and a kernel request, are left as they are.
        wire_len = 0;
        put_be32(user(c.oldlenp_va), 16);
        ASSERT_EQ(usysctl({5, nl->oid_number}, c), 0);
        EXPECT_EQ(seen_wire.lock_before, REQ_UNLOCKED);
        EXPECT_EQ(seen_wire.lock_after, REQ_UNLOCKED);
        std::string out;
        ASSERT_EQ(kget({5, w->oid_number}, &out, 16), 0);
        EXPECT_EQ(seen_wire.lock_after, REQ_LOCKED);
        EXPECT_EQ(out, "12345678");
    });
}

// An old-copy function during which the thread is switched away on the first `switches` calls.
int switches = 0;
int copy_calls = 0;
int switching_copy(sysctl_req *req, const void *p, size_t l)
{
    copy_calls++;
    if (switches > 0) {
        switches--;
        curthread->td_swtch_cnt++;
    }
    return sysctl_old_kernel(req, p, l);
}

TEST(SysctlHandlers, OpaqueCopyIsRetriedAfterASwitchAtMostThreeTimes)
{
    run_mapped([] {
        uint8_t value[6] = {1, 2, 3, 4, 5, 6};
        uint8_t out[6] = {};
        for (int sw : {0, 1, 2, 5}) {
            sysctl_req req{};
            req.td = td();
            req.oldptr = out;
            req.oldlen = sizeof(out);
            req.validlen = sizeof(out);
            req.oldfunc = switching_copy;
            req.newfunc = sysctl_new_kernel;
            req.lock = REQ_LOCKED;
            switches = sw;
            copy_calls = 0;
            EXPECT_EQ(sysctl_handle_opaque(nullptr, value, sizeof(value), &req), 0);
            EXPECT_EQ(copy_calls, sw < 3 ? sw + 1 : 3) << sw;
            // Each attempt starts from the saved request: the value is produced once.
            EXPECT_EQ(req.oldidx, sizeof(value)) << sw;
            EXPECT_EQ(std::memcmp(out, value, sizeof(value)), 0);
        }
    });
}

TEST(SysctlContexts, FreeRefusedWhileAForeignChildRemainsThenSucceeds)
{
    run_mapped([] {
        sysctl_ctx_list ctx;
        sysctl_ctx_init(&ctx);
        static int32_t v = 3, w = 4;
        sysctl_oid *node =
            sysctl_add_oid(&ctx, SYSCTL_CHILDREN_OF(_debug), OID_AUTO, "ctxnode",
                           CTLTYPE_NODE | CTLFLAG_RW, nullptr, 0, nullptr, "N", "a context node");
        ASSERT_NE(node, nullptr);
        auto *kids = static_cast<sysctl_oid_list *>(node->oid_arg1);
        ASSERT_NE(sysctl_add_oid(&ctx, kids, OID_AUTO, "mine", CTLTYPE_INT | CTLFLAG_RW, &v, 0,
                                 sysctl_handle_int, "I", nullptr),
                  nullptr);
        sysctl_oid *foreign =
            sysctl_add_oid(nullptr, kids, OID_AUTO, "foreign", CTLTYPE_INT | CTLFLAG_RW, &w, 0,
                           sysctl_handle_int, "I", nullptr);
        ASSERT_NE(foreign, nullptr);
        // A second leaf of the same name is refused.
        console_capture cap;
        EXPECT_EQ(sysctl_add_oid(nullptr, kids, OID_AUTO, "mine", CTLTYPE_INT | CTLFLAG_RW, &w, 0,
                                 sysctl_handle_int, "I", nullptr),
                  nullptr);
        EXPECT_NE(cap.text.find("can't re-use a leaf (mine)!"), std::string::npos);

        EXPECT_EQ(sysctl_ctx_free(&ctx), K_EBUSY);
        EXPECT_EQ(kint("debug.ctxnode.mine"), 3);
        EXPECT_EQ(kint("debug.ctxnode.foreign"), 4);
        EXPECT_NE(sysctl_ctx_entry_find(&ctx, node), nullptr);

        EXPECT_EQ(sysctl_remove_oid(node, 0, 0), K_ENOTEMPTY);
        EXPECT_EQ(sysctl_remove_oid(foreign, 1, 0), 0);
        EXPECT_EQ(sysctl_ctx_free(&ctx), 0);
        EXPECT_TRUE(oid_of("debug.ctxnode").empty());
        EXPECT_EQ(ctx.first, nullptr);

        // Static entries are never removed.
        EXPECT_EQ(sysctl_remove_oid(sysctl_find_oidname("kern", &sysctl__children), 1, 1),
                  K_EINVAL);
        EXPECT_NE(cap.text.find("can't remove non-dynamic nodes!"), std::string::npos);
    });
}

TEST(SysctlContexts, SharedNodeAndRecursiveRemoval)
{
    run_mapped([] {
        sysctl_ctx_list a, b;
        sysctl_ctx_init(&a);
        sysctl_ctx_init(&b);
        sysctl_oid *n1 =
            sysctl_add_oid(&a, SYSCTL_CHILDREN_OF(_debug), OID_AUTO, "shared",
                           CTLTYPE_NODE | CTLFLAG_RW, nullptr, 0, nullptr, "N", nullptr);
        sysctl_oid *n2 =
            sysctl_add_oid(&b, SYSCTL_CHILDREN_OF(_debug), OID_AUTO, "shared",
                           CTLTYPE_NODE | CTLFLAG_RW, nullptr, 0, nullptr, "N", nullptr);
        ASSERT_EQ(n1, n2);
        EXPECT_EQ(n1->oid_refcnt, 2);
        static int32_t v = 9;
        sysctl_add_oid(&b, static_cast<sysctl_oid_list *>(n1->oid_arg1), OID_AUTO, "leaf",
                       CTLTYPE_INT | CTLFLAG_RD, &v, 0, sysctl_handle_int, "I", nullptr);
        EXPECT_EQ(sysctl_ctx_free(&a), 0);
        EXPECT_EQ(kint("debug.shared.leaf"), 9);
        EXPECT_EQ(sysctl_ctx_entry_del(&b, nullptr), K_EINVAL);
        EXPECT_EQ(sysctl_ctx_entry_del(&a, n1), K_ENOENT);
        EXPECT_EQ(sysctl_remove_oid(n1, 1, 1), 0);
        EXPECT_TRUE(oid_of("debug.shared").empty());
    });
}

TEST(SysctlAccess, SecureLevelAnybodyAndJail)
{
    run_mapped([] {
        static int32_t guarded = 1, open_var = 1;
        uint32_t secure1 = CTLFLAG_SECURE | (1u << CTLSHIFT_SECURE);
        sysctl_add_oid(nullptr, SYSCTL_CHILDREN_OF(_debug), OID_AUTO, "guarded",
                       CTLTYPE_INT | CTLFLAG_RW | secure1, &guarded, 0, sysctl_handle_int, "I",
                       nullptr);
        sysctl_add_oid(nullptr, SYSCTL_CHILDREN_OF(_debug), OID_AUTO, "open",
                       CTLTYPE_INT | CTLFLAG_RW | CTLFLAG_ANYBODY, &open_var, 0, sysctl_handle_int,
                       "I", nullptr);

        ucred root = credtest::cred(0);
        ucred user = credtest::cred(1001);
        static prison jail{};
        mtx_init(&jail.pr_mtx, "jail", nullptr, MTX_DEF);
        std::strcpy(jail.pr_host, "inside");
        ucred jailed_root = credtest::cred(0, &jail);

        struct access_case {
            const char *what;
            ucred *cred;
            int level;
            const char *name;
            int error;
        };
        const access_case cases[] = {
            {"secure at its level", &root, 1, "debug.guarded", 0},
            {"secure above its level", &root, 2, "debug.guarded", K_EPERM},
            {"not super-user", &user, -1, "debug.guarded", K_EPERM},
            {"anybody", &user, -1, "debug.open", 0},
            {"jailed, no jail flag", &jailed_root, -1, "kern.domainname", K_EPERM},
            {"read-only entry", &root, -1, "kern.ostype", K_EPERM},
        };
        for (const access_case &c : cases) {
            securelevel = c.level;
            td()->td_ucred = c.cred;
            int error = kernel_sysctlbyname(td(), c.name, nullptr, nullptr, "7", 1, nullptr, 0);
            if (std::strcmp(c.name, "kern.domainname") != 0 &&
                std::strcmp(c.name, "kern.ostype") != 0) {
                int32_t v = 7;
                error = kernel_sysctlbyname(td(), c.name, nullptr, nullptr, &v, 4, nullptr, 0);
            }
            EXPECT_EQ(error, c.error) << c.what;
        }
        td()->td_ucred = &root;
        securelevel = -1;
        EXPECT_EQ(guarded, 7);

        // A jailed super-user sets the jail's host name, not the global one.
        std::strcpy(hostname, "global");
        td()->td_ucred = &jailed_root;
        char got[64] = {};
        size_t len = sizeof(got);
        ASSERT_EQ(kernel_sysctlbyname(td(), "kern.hostname", got, &len, nullptr, 0, nullptr, 0), 0);
        EXPECT_STREQ(got, "inside");
        ASSERT_EQ(
            kernel_sysctlbyname(td(), "kern.hostname", nullptr, nullptr, "cell", 4, nullptr, 0), 0);
        EXPECT_STREQ(jail.pr_host, "cell");
        EXPECT_STREQ(hostname, "global");
        jail_set_hostname_allowed = 0;
        EXPECT_EQ(kernel_sysctlbyname(td(), "kern.hostname", nullptr, nullptr, "x", 1, nullptr, 0),
                  K_EPERM);
        EXPECT_STREQ(jail.pr_host, "cell");
        jail_set_hostname_allowed = 1;

        // The security level of a jail only rises; it shows the larger of the two levels.
        securelevel = 1;
        jail.pr_securelevel = 0;
        EXPECT_EQ(kint("kern.securelevel"), 1);
        EXPECT_EQ(kset_int("kern.securelevel", 0), K_EPERM);
        EXPECT_EQ(kset_int("kern.securelevel", 3), 0);
        EXPECT_EQ(jail.pr_securelevel, 3);
        EXPECT_EQ(securelevel, 1);
        td()->td_ucred = &root;
        EXPECT_EQ(kset_int("kern.securelevel", 0), K_EPERM);
        EXPECT_EQ(kset_int("kern.securelevel", 2), 0);
        EXPECT_EQ(securelevel, 2);
    });
}

TEST(SysctlUser, BadBuffersGiveEfaultAndChangeNothing)
{
    run_mapped([] {
        static int32_t var = 11;
        sysctl_oid *o =
            sysctl_add_oid(nullptr, SYSCTL_CHILDREN_OF(_debug), OID_AUTO, "var",
                           CTLTYPE_INT | CTLFLAG_RW, &var, 0, sysctl_handle_int, "I", nullptr);
        std::vector<int32_t> name = {5, o->oid_number};
        // A good write and read first: the value crosses in big-endian.
        user_call good;
        good.old_va = VA_RW + 0x200;
        good.oldlenp_va = VA_RW + 0x1fc;
        good.new_va = VA_RW + 0x300;
        good.newlen = 4;
        put_be32(user(good.oldlenp_va), 4);
        put_be32(user(good.new_va), 0x01020304);
        ASSERT_EQ(usysctl(name, good), 0);
        EXPECT_EQ(be32_at(user(good.old_va)), 11u);
        EXPECT_EQ(var, 0x01020304);

        struct bad_case {
            const char *what;
            user_call call;
            uint32_t oldlen;
        };
        const bad_case cases[] = {
            {"name unmapped", {VA_BAD, VA_RW + 0x200, VA_RW + 0x1fc, VA_RW + 0x300, 4}, 4},
            {"name across the user limit",
             {0x7ffffffc, VA_RW + 0x200, VA_RW + 0x1fc, VA_RW + 0x300, 4},
             4},
            {"old buffer unmapped", {VA_RW, VA_BAD, VA_RW + 0x1fc, VA_RW + 0x300, 4}, 4},
            {"old buffer read-only", {VA_RW, VA_RO, VA_RW + 0x1fc, VA_RW + 0x300, 4}, 4},
            {"old buffer at the user limit",
             {VA_RW, 0x7ffffffe, VA_RW + 0x1fc, VA_RW + 0x300, 4},
             4},
            {"old length beyond the pages",
             {VA_RW, VA_RW + 0x200, VA_RW + 0x1fc, VA_RW + 0x300, 4},
             0x10000},
            {"length word unmapped", {VA_RW, VA_RW + 0x200, VA_BAD, VA_RW + 0x300, 4}, 4},
            {"new value unmapped", {VA_RW, VA_RW + 0x200, VA_RW + 0x1fc, VA_BAD, 4}, 4},
            {"new value at the user limit",
             {VA_RW, VA_RW + 0x200, VA_RW + 0x1fc, 0x7ffffffe, 4},
             4},
            {"oversized new length",
             {VA_RW, VA_RW + 0x200, VA_RW + 0x1fc, VA_RW + 0x300, 0x7fffffff},
             4},
        };
        for (const bad_case &c : cases) {
            var = 5;
            put_be32(user(VA_RW + 0x1fc), c.oldlen);
            put_be32(user(VA_RW + 0x300), 0x0a0b0c0d);
            std::memset(user(VA_RW + 0x200), 0xee, 4);
            std::vector<int32_t> n = name;
            if (c.call.name_va != VA_RW) {
                for (size_t i = 0; i < n.size(); i++) {
                    put_be32(user(VA_RW + static_cast<uint32_t>(i) * 4),
                             static_cast<uint32_t>(n[i]));
                }
            }
            EXPECT_EQ(usysctl(n, c.call), K_EFAULT) << c.what;
            EXPECT_EQ(var, 5) << c.what;
            EXPECT_EQ(be32_at(user(VA_RW + 0x200)), 0xeeeeeeeeu) << c.what;
        }
    });
}

TEST(SysctlUser, MessageBufferNeedsPrivilegeWhenTheSettingIsOff)
{
    run_mapped([] {
        alignas(8) static char area[1024];
        msgbufinit(area, sizeof(area));
        for (const char *p = "hello ring\n"; *p != '\0'; p++) {
            msgbuf_addchar(msgbufp, *p);
        }
        ucred user_cred = credtest::cred(1001);
        td()->td_ucred = &user_cred;
        std::vector<int32_t> name = oid_of("kern.msgbuf");
        ASSERT_EQ(name.size(), 2u);
        // The reply is the whole ring from its oldest character (unwritten places are NULs), and
        // other output may share it: look for ours.
        user_call c;
        c.old_va = VA_RW + 0x1000;
        c.oldlenp_va = VA_RW + 0x80;
        put_be32(user(c.oldlenp_va), 4095);
        std::memset(user(c.old_va), 0, 4096);
        ASSERT_EQ(usysctl(name, c), 0);
        size_t got = be32_at(user(c.oldlenp_va));
        EXPECT_EQ(got, static_cast<size_t>(msgbufp->msg_size.get()));
        std::string seen(reinterpret_cast<char *>(user(c.old_va)), got);
        EXPECT_NE(seen.find("hello ring\n"), std::string::npos);

        unprivileged_read_msgbuf = 0;
        std::memset(user(c.old_va), 0, 4096);
        put_be32(user(c.oldlenp_va), 4095);
        EXPECT_EQ(usysctl(name, c), K_EPERM);
        EXPECT_EQ(user(c.old_va)[0], 0);
        EXPECT_EQ(be32_at(user(c.oldlenp_va)), 4095u);

        // The super-user still reads it, and clearing empties the ring.
        ucred root = credtest::cred(0);
        td()->td_ucred = &root;
        std::string out;
        ASSERT_EQ(kget(name, &out), 0);
        EXPECT_EQ(out, seen);
        ASSERT_EQ(kset_int("kern.msgbuf_clear", 1), 0);
        EXPECT_EQ(kint("kern.msgbuf_clear"), 0);
        ASSERT_EQ(kget(name, &out), 0);
        EXPECT_EQ(out, std::string(msgbufp->msg_size.get(), '\0'));
    });
}

TEST(SysctlMaker, RebootingFlagReportsAFailedCopy)
{
    run_mapped([] {
        rebooting = 0;
        // A new value shorter than an int: the copy fails, the flag stays.
        EXPECT_EQ(kernel_sysctlbyname(td(), "hw.re.tvq_rebooting", nullptr, nullptr, "\1\1", 2,
                                      nullptr, 0),
                  K_EINVAL);
        EXPECT_EQ(rebooting, 0);
        // An old buffer too small for the value.
        int16_t small = 0;
        size_t len = sizeof(small);
        int32_t one = 1;
        EXPECT_EQ(
            kernel_sysctlbyname(td(), "hw.re.tvq_rebooting", &small, &len, &one, 4, nullptr, 0),
            K_ENOMEM);
        EXPECT_EQ(rebooting, 0);
        EXPECT_EQ(kset_int("hw.re.tvq_rebooting", 1), 0);
        EXPECT_EQ(rebooting, 1);
        EXPECT_EQ(kint("hw.re.tvq_rebooting"), 1);
        rebooting = 0;

        // The fixed texts of the maker's entries.
        std::string out;
        ASSERT_EQ(kget(oid_of("kern.invariants_witness"), &out), 0);
        EXPECT_EQ(out, "\nINVARIANTS: enabled\nWITNESS: disabled\n");
        EXPECT_EQ(kint("kern.iscompat32"), 0);
        ASSERT_EQ(kget(oid_of("hw.re.vosk.pkgs_installed"), &out), 0);
        EXPECT_EQ(out, std::string("--empty--", 10));
        EXPECT_EQ(kint("net.pfe.slave_cp_ack_timeout"), 1);
    });
}

TEST(SysctlMaker, TcpSocketInfoNeedsTwoRecordsOfExactly40Bytes)
{
    run_mapped([] {
        std::vector<int32_t> name = oid_of("net.tcp_socket_info");
        ASSERT_EQ(name.size(), 2u);
        std::string fmt;
        ASSERT_EQ(kget(with({0, 4}, name), &fmt), 0);
        EXPECT_EQ(fmt.substr(4), std::string("S,struct tcp_socket_info", 25));
        struct size_case {
            uint32_t oldlen, newlen;
            bool old_buf, new_buf;
        };
        const size_case cases[] = {
            {39, 40, true, true},  {40, 39, true, true},  {41, 40, true, true},
            {40, 40, false, true}, {40, 40, true, false},
        };
        for (const size_case &c : cases) {
            user_call call;
            call.old_va = c.old_buf ? VA_RW + 0x200 : 0;
            call.oldlenp_va = VA_RW + 0x1fc;
            call.new_va = c.new_buf ? VA_RW + 0x300 : 0;
            call.newlen = c.newlen;
            put_be32(user(call.oldlenp_va), c.oldlen);
            std::memset(user(VA_RW + 0x200), 0xee, 64);
            EXPECT_EQ(usysctl(name, call), K_EINVAL) << c.oldlen << " " << c.newlen;
            EXPECT_EQ(user(VA_RW + 0x200)[0], 0xee);
        }
    });
}

TEST(SysctlOldKernInfo, SystemInformationRecordByteForByte)
{
    run_mapped([] {
        // Header of 24 big-endian words, then "TORVA", the release and "mips".
        std::vector<uint8_t> want(96, 0);
        std::string strings = std::string("TORVA") + '\0' + osrelease + '\0' + "mips" + '\0';
        uint32_t type_off = 96;
        uint32_t rel_off = type_off + 6;
        uint32_t mach_off = rel_off + static_cast<uint32_t>(std::strlen(osrelease)) + 1;
        put_be32(&want[0], mach_off);
        put_be32(&want[32], type_off);
        put_be32(&want[36], rel_off);
        want.insert(want.end(), strings.begin(), strings.end());

        getkerninfo_args a{0x6500, uptr(VA_RW + 0x100), uptr(VA_RW + 0x80), 0};
        put_be32(user(VA_RW + 0x80), 4096);
        std::memset(user(VA_RW + 0x100), 0xee, 512);
        int32_t rv = 0;
        ASSERT_EQ(ogetkerninfo(td(), &a, &rv), 0);
        EXPECT_EQ(rv, static_cast<int32_t>(want.size()));
        EXPECT_EQ(be32_at(user(VA_RW + 0x80)), want.size());
        EXPECT_EQ(std::vector<uint8_t>(user(VA_RW + 0x100), user(VA_RW + 0x100) + want.size()),
                  want);
        EXPECT_EQ(user(VA_RW + 0x100)[want.size()], 0xee);

        // A short size: only that much of the header; no buffer: only the needed length.
        put_be32(user(VA_RW + 0x80), 40);
        std::memset(user(VA_RW + 0x100), 0xee, 512);
        ASSERT_EQ(ogetkerninfo(td(), &a, &rv), 0);
        EXPECT_EQ(rv, static_cast<int32_t>(want.size()));
        EXPECT_EQ(be32_at(user(VA_RW + 0x80)), 40u);
        EXPECT_EQ(std::memcmp(user(VA_RW + 0x100), want.data(), 40), 0);
        EXPECT_EQ(user(VA_RW + 0x100)[40], 0xee);
        getkerninfo_args none{0x6500, nullptr, nullptr, 0};
        ASSERT_EQ(ogetkerninfo(td(), &none, &rv), 0);
        EXPECT_EQ(rv, static_cast<int32_t>(want.size()));

        getkerninfo_args bad{0x0700, nullptr, nullptr, 0};
        EXPECT_EQ(ogetkerninfo(td(), &bad, &rv), K_EOPNOTSUPP);
        getkerninfo_args unmapped{0x6500, uptr(VA_RW), uptr(VA_BAD), 0};
        EXPECT_EQ(ogetkerninfo(td(), &unmapped, &rv), K_EFAULT);
    });
}

} // namespace
} // namespace sctest
