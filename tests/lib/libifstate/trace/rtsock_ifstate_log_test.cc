// Ifstate producer and consumer logging: the filters and text lines, the trace records and their
// fields, the dump list while the chain is locked, trimming around the locked record, the
// notification threshold, and the privileged copy-out read in the records' big-endian format.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "lib/libifstate/rtsock_ifstate.h"
#include "lib/libifstate/rtsock_ifstate_log.h"
#include "sys/netrtsock/rtsock_sender.h"
#include "sys/sys/msgbuf.h"
#include "sys/sys/mutex.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/ucred.h"
#include "tests/sys/vm/vm_test_util.h"
#include "tests/sys/kern/cred_test_util.h"

namespace {

using namespace torva;
using ktest::console_capture;

constexpr int K_EPERM = 1, K_EINVAL = 22;
constexpr uint8_t TYPE = 54; // a free object type for the test's objects

// An object: its record, then its name, which is the trace summary.
struct object {
    rts_ifstate ifs;
    char name[16];
};

uint32_t object_info(rts_ifstate **, rts_ifstate_ident *, char *buf, rts_ifstate *ifs)
{
    const char *name = reinterpret_cast<object *>(ifs)->name;
    uint32_t len = static_cast<uint32_t>(std::strlen(name));
    if (buf != nullptr) {
        std::memcpy(buf, name, len);
    }
    return len;
}

void object_log(rts_ifstate *ifs, const char *tag, char *buf, uint32_t len, int)
{
    snprintf(buf, len, "%s object %s\n", tag, reinterpret_cast<object *>(ifs)->name);
}

const rts_ifstate_methods object_methods = {
    nullptr, nullptr, nullptr, nullptr, object_info, nullptr, nullptr, object_log, nullptr,
};

void run(const std::function<void()> &body)
{
    vmtest::run_booted(1, [&] {
        mtx_init(&Giant, "Giant", nullptr, MTX_RECURSE);
        malloc_init(M_SYSCTL);
        malloc_init(M_SYSCTLOID);
        malloc_init(M_SYSCTLTMP);
        malloc_init(M_TEMP);
        malloc_init(M_IFSTATE);
        malloc_init(M_IFSTATE_TRACEREC);
        sysctl_register_all();
        configured_log_level = LOG_DEBUG; // the text lines are debug messages
        mtx_lock(&Giant); // the chain's callers hold it
        rts_ifstate_init(IFSTATE_NUM_TYPES, IFSTATE_MAX_CLIENT_TYPES);
        ASSERT_EQ(rts_ifstate_register(TYPE, &object_methods, 0), 0);
        rts_ifstate_tracerec_init();
        body();
        rts_current_sender = nullptr;
        mtx_unlock(&Giant);
    });
}

std::deque<object> objects;

// An object of the given type named name, with the add mark of slots 3 and 70 set.
object *make_object(uint8_t type, const char *name)
{
    object *o = &objects.emplace_back();
    o->ifs.rts_ifs_ident.rts_ifs_type = type;
    std::strncpy(o->name, name, sizeof(o->name) - 1);
    for (ifs_mask_cell &c : o->ifs.rts_ifs_op_mask) {
        EXPECT_EQ(ifs_mask_create(&c, type, M_WAITOK), 0);
    }
    EXPECT_EQ(ifs_mask_create(&o->ifs.rts_ifs_interested, type, M_WAITOK), 0);
    EXPECT_EQ(ifs_mask_set(&o->ifs.rts_ifs_op_mask[IFS_OP_ADD], type, 3), 0);
    EXPECT_EQ(ifs_mask_set(&o->ifs.rts_ifs_op_mask[IFS_OP_ADD], type, 70), 0);
    return o;
}

const void *info(object *o)
{
    return &o->ifs.rts_ifs_ident;
}

std::string hexptr(const void *p)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%p", p);
    return buf;
}

std::vector<uint32_t> seqnos(const rts_ifstate_tracerec_list &l)
{
    std::vector<uint32_t> out;
    for (rts_ifstate_tracerec *r = l.first; r != nullptr; r = r->next) {
        out.push_back(r->seqno);
    }
    EXPECT_EQ(out.size(), l.count);
    return out;
}

void event(object *o)
{
    rts_ifstate_log_producer(IFS_LOG_DEQUEUE, info(o), "Dequeue");
}

TEST(IfstateLog, DefaultsRecordAndPrintNothing)
{
    run([] {
        object *o = make_object(TYPE, "eth0");
        console_capture cap;
        rts_ifstate_log_producer(IFS_LOG_SEL_ADD, info(o), "Sel Add %x", 3u);
        rts_ifstate_log_consumer(4, info(o), "Sent");
        rts_ifstate_trace_event_cstring("text %d", 1);
        EXPECT_EQ(cap.text, "");
        EXPECT_EQ(rts_ifstate_tracerec_seqno, 0u);
        EXPECT_EQ(rts_ifstate_tracerec_head.count, 0u);
    });
}

TEST(IfstateLog, TextLinesFollowTheFilters)
{
    run([] {
        object *o = make_object(TYPE, "eth0");
        object *t32 = make_object(32, "t32");
        rts_sender_standin sender{5, 0x1234, 77, 0, 0};
        rts_current_sender = &sender;
        const std::string add_line = "IFS_P:77:Sel Add 3:" + hexptr(&o->ifs) + "\n";
        struct line_case {
            const char *what;
            int level, producer_id, consumer_id, suppress, dump;
            object *obj;
            bool producer_line, consumer_line;
        };
        const line_case cases[] = {
            {"producer lines", 1, -1, -1, 0, 0, o, true, false},
            {"trace records only", 4, -1, -1, 0, 0, o, false, false},
            {"other producer", 1, 78, -1, 0, 0, o, false, false},
            {"this producer", 1, 77, -1, 0, 0, o, true, false},
            {"a dump prints", 0, -1, -1, 0, 1, o, true, false},
            {"consumer lines", 2, -1, -1, 0, 0, o, false, true},
            {"other consumer", 2, -1, 5, 0, 0, o, false, false},
            {"this consumer", 2, -1, 4, 0, 0, o, false, true},
            {"type 54 suppressed by bit 22", 3, -1, -1, 1 << 22, 0, o, false, false},
            {"type 32 suppressed by bit 0", 3, -1, -1, 1, 0, t32, false, false},
            {"bit 0 leaves type 54", 3, -1, -1, 1, 0, o, true, true},
        };
        for (const line_case &c : cases) {
            SCOPED_TRACE(c.what);
            rts_ifstate_log_level = c.level;
            rts_ifstate_log_producer_id = c.producer_id;
            rts_ifstate_log_consumer_id = c.consumer_id;
            rts_ifstate_log_suppress_type = c.suppress;
            rts_ifstate_dump_in_progress = c.dump;
            console_capture cap;
            rts_ifstate_log_producer(IFS_LOG_SEL_ADD, info(c.obj), "Sel Add %x", 3u);
            rts_ifstate_log_consumer(4, info(c.obj), "Sent %s", "eth0");
            std::string want;
            if (c.producer_line) {
                want += add_line;
            }
            if (c.consumer_line) {
                want += "IFS_C:4:Sent eth0\nIFS_C object eth0\nIFS_C " + hexptr(&o->ifs) +
                        " add 0x8 0x40 \n";
            }
            EXPECT_EQ(cap.text, want);
        }
        rts_ifstate_dump_in_progress = 0;
    });
}

TEST(IfstateLog, ConsumerMarkLineNamesEveryPendingMask)
{
    run([] {
        object *o = make_object(TYPE, "ge-0/0/0");
        ASSERT_EQ(ifs_mask_set(&o->ifs.rts_ifs_op_mask[IFS_OP_DELETE], TYPE, 126), 0);
        rts_ifstate_log_level = IFS_LOG_CONSUMER;
        console_capture cap;
        rts_ifstate_log_consumer(9, info(o), "%s", "x");
        EXPECT_EQ(cap.text, "IFS_C:9:x\nIFS_C object ge-0/0/0\nIFS_C " + hexptr(&o->ifs) +
                                " add 0x8 0x40 del 0 0x4000000000000000 \n");
    });
}

TEST(IfstateTrace, RecordsCarryTheEventAndItsRequester)
{
    run([] {
        object *o = make_object(TYPE, "eth0");
        rts_sender_standin sender{5, 0x1234, 77, 30, 2};
        rts_current_sender = &sender;
        rts_ifstate_log_set(0xff);
        EXPECT_EQ(rts_ifstate_log_level, 7);
        rts_ifstate_log_set(IFS_LOG_TRACEREC);
        rts_ifstate_log_producer(IFS_LOG_SEL_DEL, info(o), "Sel Del %x", 0xau);
        rts_ifstate_log_producer(IFS_LOG_ENQ_TAIL, info(o), "Enq otail=%p", static_cast<void *>(o));
        rts_current_sender = nullptr;
        std::string long_text(400, 'x');
        rts_ifstate_trace_event_cstring("%s", long_text.c_str());

        ASSERT_EQ(rts_ifstate_tracerec_head.count, 3u);
        rts_ifstate_tracerec *del = rts_ifstate_tracerec_head.first;
        rts_ifstate_tracerec *enq = del->next;
        rts_ifstate_tracerec *text = enq->next;
        struct field_case {
            rts_ifstate_tracerec *rec;
            uint8_t kind, type, rtsid, req1, req2, context;
            uint32_t global, arg, seq;
            std::string data;
        };
        const field_case cases[] = {
            {del, IFS_LOG_SEL_DEL, TYPE, 5, 30, 2, 2, 0x1234, 0xa, 1, "eth0"},
            {enq, IFS_LOG_ENQ_TAIL, TYPE, 5, 30, 2, 2, 0x1234, 0, 2, "eth0"},
            {text, IFS_LOG_TEXT, 0, 1, 0, 0, 0, 0, 0, 3, std::string(299, 'x') + '\0'},
        };
        for (const field_case &c : cases) {
            SCOPED_TRACE(c.seq);
            EXPECT_EQ(c.rec->kind, c.kind);
            EXPECT_EQ(c.rec->type, c.type);
            EXPECT_EQ(c.rec->rtsid, c.rtsid);
            EXPECT_EQ(c.rec->req_type1, c.req1);
            EXPECT_EQ(c.rec->req_type2, c.req2);
            EXPECT_EQ(c.rec->context, c.context);
            EXPECT_EQ(c.rec->sender_global, c.global);
            EXPECT_EQ(c.rec->arg, c.arg);
            EXPECT_EQ(c.rec->seqno, c.seq);
            EXPECT_EQ(c.rec->seq16, c.seq);
            EXPECT_EQ(c.rec->has_stack, 0);
            ASSERT_EQ(c.rec->len, c.data.size());
            EXPECT_EQ(std::string(reinterpret_cast<char *>(rts_ifstate_tracerec_data(c.rec)),
                                  c.rec->len),
                      c.data);
        }

        // Stack traces of the configured depth; the depth sysctl takes 1 to 16 only.
        rts_ifstate_tracerec_flags = IFS_TRACEREC_STACK;
        for (int32_t bad : {0, 17, -1}) {
            EXPECT_EQ(kernel_sysctlbyname(curthread, "net.rts_ifstate_tracerec_bt_depth", nullptr,
                                          nullptr, &bad, sizeof(bad), nullptr, 0),
                      K_EINVAL);
        }
        int32_t depth = 3;
        ASSERT_EQ(kernel_sysctlbyname(curthread, "net.rts_ifstate_tracerec_bt_depth", nullptr,
                                      nullptr, &depth, sizeof(depth), nullptr, 0),
                  0);
        event(o);
        rts_ifstate_tracerec *last = reinterpret_cast<rts_ifstate_tracerec *>(
            reinterpret_cast<char *>(rts_ifstate_tracerec_head.last) -
            offsetof(rts_ifstate_tracerec, next));
        EXPECT_EQ(last->has_stack, 1);
        EXPECT_EQ(last->depth, 3);
    });
}

TEST(IfstateTrace, TheSequenceNumberWrapsAt65536InTheRecord)
{
    run([] {
        object *o = make_object(TYPE, "eth0");
        rts_ifstate_log_level = IFS_LOG_TRACEREC;
        rts_ifstate_tracerec_seqno = 65535;
        event(o);
        event(o);
        rts_ifstate_tracerec *a = rts_ifstate_tracerec_head.first;
        EXPECT_EQ(a->seq16, 0);
        EXPECT_EQ(a->next->seq16, 1);
        EXPECT_EQ(a->seqno, 65536u);
    });
}

TEST(IfstateTrace, ALockedChainCollectsIntoTheDumpListWithoutNotices)
{
    run([] {
        object *o = make_object(TYPE, "eth0");
        rts_ifstate_log_level = IFS_LOG_TRACEREC;
        ASSERT_EQ(rts_ifstate_set_ifstate_trace_throttle_lim(3), 0);
        event(o);
        event(o);
        event(o); // the third reaches the threshold: the reader is told, the count restarts
        EXPECT_EQ(rts_ifstate_tracerec_notify_count, 0u);

        rts_ifstate_tracerec_lock_chain(1);
        for (int i = 0; i < 5; i++) {
            event(o);
        }
        EXPECT_EQ(seqnos(rts_ifstate_tracerec_head), (std::vector<uint32_t>{1, 2, 3}));
        EXPECT_EQ(seqnos(rts_ifstate_tracerec_head_dump), (std::vector<uint32_t>{4, 5, 6, 7, 8}));
        EXPECT_EQ(add_to_dump, 5u);
        EXPECT_EQ(rts_ifstate_tracerec_notify_count, 5u); // past the threshold, nobody told

        rts_ifstate_tracerec_lock_chain(0);
        event(o);
        EXPECT_EQ(seqnos(rts_ifstate_tracerec_head),
                  (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
        EXPECT_EQ(rts_ifstate_tracerec_head_dump.count, 0u);
        EXPECT_EQ(rts_ifstate_tracerec_head_dump.first, nullptr);
        EXPECT_EQ(concat_dump, 1u);
        EXPECT_EQ(rts_ifstate_tracerec_notify_count, 0u);

        // A running dump also sends records to the dump list.
        rts_ifstate_dump_in_progress = 1;
        console_capture cap;
        event(o);
        rts_ifstate_dump_in_progress = 0;
        EXPECT_EQ(seqnos(rts_ifstate_tracerec_head_dump), (std::vector<uint32_t>{10}));
        EXPECT_NE(cap.text.find("IFS_P:0:Dequeue:"), std::string::npos);
    });
}

TEST(IfstateTrace, TrimmingNeverFreesTheLockedRecord)
{
    run([] {
        object *o = make_object(TYPE, "eth0");
        rts_ifstate_log_level = IFS_LOG_TRACEREC;
        rts_ifstate_tracerec_max = 3;
        for (int i = 0; i < 3; i++) {
            event(o);
        }
        ASSERT_EQ(rts_ifstate_tracerec_lock_record(1), 0);
        event(o);
        event(o);
        EXPECT_EQ(seqnos(rts_ifstate_tracerec_head), (std::vector<uint32_t>{1, 4, 5}));
        EXPECT_EQ(record_skips, 2u);
        EXPECT_EQ(record_drops, 2u);

        // Unlocked, the oldest goes first.
        ASSERT_EQ(rts_ifstate_tracerec_lock_record(0), 0);
        event(o);
        EXPECT_EQ(seqnos(rts_ifstate_tracerec_head), (std::vector<uint32_t>{4, 5, 6}));

        // With nothing after the locked record, trimming stops short of the limit.
        ASSERT_EQ(rts_ifstate_tracerec_lock_record(6), 0);
        rts_ifstate_tracerec_max = 0;
        event(o);
        EXPECT_EQ(seqnos(rts_ifstate_tracerec_head), (std::vector<uint32_t>{6}));
        EXPECT_EQ(rts_ifs_trec_lock_record, rts_ifstate_tracerec_head.first);
    });
}

TEST(IfstateTrace, LocksAndTheThrottleLimit)
{
    run([] {
        object *o = make_object(TYPE, "eth0");
        rts_ifstate_log_level = IFS_LOG_TRACEREC;
        event(o);
        event(o);
        // A record lock names a record of the main list and clears the chain lock; a chain lock
        // clears the record lock.
        rts_ifstate_tracerec_lock_chain(1);
        EXPECT_EQ(rts_ifstate_tracerec_lock_record(99), K_EINVAL);
        EXPECT_EQ(rts_ifs_trec_lock_chain, 1);
        ASSERT_EQ(rts_ifstate_tracerec_lock_record(2), 0);
        EXPECT_EQ(rts_ifs_trec_lock_record, rts_ifstate_tracerec_head.first->next);
        EXPECT_EQ(rts_ifs_trec_lock_chain, 0);
        rts_ifstate_tracerec_lock_chain(0);
        EXPECT_NE(rts_ifs_trec_lock_record, nullptr);
        rts_ifstate_tracerec_lock_chain(7);
        EXPECT_EQ(rts_ifs_trec_lock_record, nullptr);
        EXPECT_EQ(rts_ifs_trec_lock_chain, 1);

        struct limit_case {
            uint32_t limit;
            int rc;
            uint32_t threshold;
        };
        const limit_case cases[] = {{20001, K_EINVAL, 100}, {20000, 0, 20000}, {5, 0, 5}};
        for (const limit_case &c : cases) {
            EXPECT_EQ(rts_ifstate_set_ifstate_trace_throttle_lim(c.limit), c.rc);
            EXPECT_EQ(rts_ifstate_tracerec_notify_threshold, c.threshold);
        }
    });
}

uint32_t be32_at(const std::string &b, size_t off)
{
    return (uint32_t(uint8_t(b[off])) << 24) | (uint32_t(uint8_t(b[off + 1])) << 16) |
           (uint32_t(uint8_t(b[off + 2])) << 8) | uint32_t(uint8_t(b[off + 3]));
}

TEST(IfstateTrace, TheReaderCopiesTheMainListOut)
{
    run([] {
        object *o = make_object(TYPE, "eth0");
        object *p = make_object(TYPE, "ge-1");
        rts_ifstate_log_level = IFS_LOG_TRACEREC;
        rts_ifstate_log_producer(IFS_LOG_SEL_CHG, info(o), "Sel Chg %x", 0x5u);
        rts_ifstate_tracerec_flags = IFS_TRACEREC_STACK;
        rts_ifstate_tracerec_bt_depth = 2;
        event(p);
        rts_ifstate_tracerec_lock_chain(1);
        event(o); // in the dump list: not read

        size_t need = 0;
        ASSERT_EQ(kernel_sysctlbyname(curthread, "net.rts_ifstate_tracerec", nullptr, nullptr,
                                      nullptr, 0, &need, 0),
                  0);
        const size_t rec1 = 32 + 4, rec2 = 32 + 4 + 8;
        ASSERT_EQ(need, 12 + rec1 + rec2);
        std::string buf(need, '\0');
        size_t len = need, got = 0;
        ASSERT_EQ(kernel_sysctlbyname(curthread, "net.rts_ifstate_tracerec", buf.data(), &len,
                                      nullptr, 0, &got, 0),
                  0);
        ASSERT_EQ(got, need);
        EXPECT_EQ(be32_at(buf, 0), 1u); // first
        EXPECT_EQ(be32_at(buf, 4), 2u); // last
        EXPECT_EQ(be32_at(buf, 8), 2u); // count
        // Record 1: its link is record 2's sequence number.
        const size_t r1 = 12, r2 = 12 + rec1;
        EXPECT_EQ(be32_at(buf, r1 + 0), 2u);
        EXPECT_EQ(uint8_t(buf[r1 + 16]), 0);
        EXPECT_EQ(uint8_t(buf[r1 + 17]), 1); // sequence number, big-endian
        EXPECT_EQ(uint8_t(buf[r1 + 18]), TYPE);
        EXPECT_EQ(uint8_t(buf[r1 + 19]), 1); // no requester
        EXPECT_EQ(uint8_t(buf[r1 + 20]), IFS_LOG_SEL_CHG);
        EXPECT_EQ(uint8_t(buf[r1 + 24]), 0);
        EXPECT_EQ(uint8_t(buf[r1 + 25]), 4); // length, big-endian
        EXPECT_EQ(uint8_t(buf[r1 + 26]), 0);
        EXPECT_EQ(be32_at(buf, r1 + 28), 5u);
        EXPECT_EQ(buf.substr(r1 + 32, 4), "eth0");
        // Record 2: the last (link 0), with two stack words after its data.
        EXPECT_EQ(be32_at(buf, r2 + 0), 0u);
        EXPECT_EQ(uint8_t(buf[r2 + 17]), 2);
        EXPECT_EQ(uint8_t(buf[r2 + 26]), 1);
        EXPECT_EQ(uint8_t(buf[r2 + 27]), 2);
        EXPECT_EQ(buf.substr(r2 + 32, 4), "ge-1");
        rts_ifstate_tracerec *k2 = rts_ifstate_tracerec_head.first->next;
        uint32_t word0;
        std::memcpy(&word0, rts_ifstate_tracerec_data(k2) + 4, 4);
        EXPECT_EQ(be32_at(buf, r2 + 36), word0);
        EXPECT_NE(word0, 0u);

        // Only the super-user reads it.
        ucred user = credtest::cred(1000), root = credtest::cred(0);
        curthread->td_ucred = &user;
        len = need;
        EXPECT_EQ(kernel_sysctlbyname(curthread, "net.rts_ifstate_tracerec", buf.data(), &len,
                                      nullptr, 0, nullptr, 0),
                  K_EPERM);
        curthread->td_ucred = &root;
        len = need;
        EXPECT_EQ(kernel_sysctlbyname(curthread, "net.rts_ifstate_tracerec", buf.data(), &len,
                                      nullptr, 0, nullptr, 0),
                  0);
        curthread->td_ucred = nullptr;
    });
}

} // namespace
