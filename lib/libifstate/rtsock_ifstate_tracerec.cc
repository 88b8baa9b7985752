// Trace records of the ifstate chain: building one per event, the main and dump lists, trimming
// to the limit around the reader's locked record, reader notification, the two locks, and the
// privileged copy-out read of the main list.
#include <cstddef>

#include "lib/libifstate/rtsock_ifstate.h"
#include "lib/libifstate/rtsock_ifstate_log.h"
#include "sys/netrtsock/rtsock_ifstrace.h"
#include "sys/netrtsock/rtsock_sender.h"
#include "sys/sys/errno.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"
#include "sys/sys/ucred.h"

namespace torva {

MALLOC_DEFINE(M_IFSTATE_TRACEREC, "ifstrace", "ifstate trace records");

constinit int rts_ifstate_tracerec_max = 20000;
constinit int rts_ifstate_tracerec_flags = 0;
constinit int rts_ifstate_tracerec_bt_depth = IFS_TRACEREC_MAX_DEPTH;
constinit uint32_t rts_ifstate_tracerec_notify_threshold = 100;

constinit rts_ifstate_tracerec_list rts_ifstate_tracerec_head = {
    nullptr, &rts_ifstate_tracerec_head.first, 0};
constinit rts_ifstate_tracerec_list rts_ifstate_tracerec_head_dump = {
    nullptr, &rts_ifstate_tracerec_head_dump.first, 0};
constinit uint32_t rts_ifstate_tracerec_seqno = 0;
constinit uint32_t rts_ifstate_tracerec_notify_count = 0;
constinit uint32_t record_drops = 0;
constinit uint32_t record_skips = 0;
constinit uint32_t add_to_dump = 0;
constinit uint32_t concat_dump = 0;
constinit int rts_ifs_trec_lock_chain = 0;
constinit rts_ifstate_tracerec *rts_ifs_trec_lock_record = nullptr;

namespace {

void list_init(rts_ifstate_tracerec_list *l)
{
    l->first = nullptr;
    l->last = &l->first;
    l->count = 0;
}

void list_append(rts_ifstate_tracerec_list *l, rts_ifstate_tracerec *rec)
{
    rec->next = nullptr;
    *l->last = rec;
    l->last = &rec->next;
    l->count++;
}

// Takes rec (found behind *link) out of the list and frees it.
void list_free_at(rts_ifstate_tracerec_list *l, rts_ifstate_tracerec **link)
{
    rts_ifstate_tracerec *rec = *link;
    *link = rec->next;
    if (l->last == &rec->next) {
        l->last = link;
    }
    l->count--;
    free(rec, M_IFSTATE_TRACEREC);
}

bool in_interrupt()
{
    thread *td = curthread;
    return td != nullptr && (td->td_intr_nesting_level > 0 || (td->td_pflags & TDP_ITHREAD) != 0);
}

uint32_t data_length(uint8_t kind, const void *info)
{
    if (kind == IFS_LOG_TEXT) {
        return static_cast<uint32_t>(__builtin_strlen(static_cast<const char *>(info)) + 1);
    }
    auto *p = const_cast<char *>(static_cast<const char *>(info));
    return rts_ifstate_info(reinterpret_cast<rts_ifstate *>(p - offsetof(rts_ifstate, rts_ifs_ident)),
                            nullptr);
}

// Trims the list appended to until both lists together are within the limit, keeping the
// reader's locked record.
void trim(rts_ifstate_tracerec_list *l)
{
    const int64_t max = rts_ifstate_tracerec_max;
    while (static_cast<int64_t>(rts_ifstate_tracerec_head.count) +
                   rts_ifstate_tracerec_head_dump.count >
               max &&
           l->first != nullptr) {
        rts_ifstate_tracerec **link = &l->first;
        if (*link == rts_ifs_trec_lock_record) {
            record_skips++;
            link = &(*link)->next;
            if (*link == nullptr) {
                break;
            }
        }
        list_free_at(l, link);
        record_drops++;
    }
}

// The copy-out of the main list: the list header, then each record in order.
size_t wire_size()
{
    size_t n = sizeof(rts_ifstate_tracerec_list_wire);
    for (rts_ifstate_tracerec *r = rts_ifstate_tracerec_head.first; r != nullptr; r = r->next) {
        n += sizeof(rts_ifstate_tracerec_wire) + r->len + 4u * r->depth;
    }
    return n;
}

void wire_fill(uint8_t *out)
{
    rts_ifstate_tracerec_list_wire head{};
    rts_ifstate_tracerec *first = rts_ifstate_tracerec_head.first;
    head.first = first != nullptr ? first->seqno : 0;
    head.last = 0;
    head.count = rts_ifstate_tracerec_head.count;
    size_t off = sizeof(head);
    for (rts_ifstate_tracerec *r = first; r != nullptr; r = r->next) {
        rts_ifstate_tracerec_wire w{};
        w.next = r->next != nullptr ? r->next->seqno : 0;
        w.tv_sec = static_cast<uint32_t>(r->tv_sec);
        w.tv_usec = static_cast<uint32_t>(r->tv_usec);
        w.sender_global = r->sender_global;
        w.seqno = r->seq16;
        w.type = r->type;
        w.rtsid = r->rtsid;
        w.kind = r->kind;
        w.req_type1 = r->req_type1;
        w.req_type2 = r->req_type2;
        w.context = r->context;
        w.len = r->len;
        w.has_stack = r->has_stack;
        w.depth = r->depth;
        w.arg = r->arg;
        __builtin_memcpy(out + off, &w, sizeof(w));
        off += sizeof(w);
        const uint8_t *data = rts_ifstate_tracerec_data(r);
        __builtin_memcpy(out + off, data, r->len);
        off += r->len;
        for (uint32_t i = 0; i < r->depth; i++) {
            uint32_t word;
            __builtin_memcpy(&word, data + r->len + 4u * i, 4);
            ube32 be;
            be = word;
            __builtin_memcpy(out + off, &be, 4);
            off += 4;
        }
        if (r->next == nullptr) {
            head.last = r->seqno;
        }
    }
    __builtin_memcpy(out, &head, sizeof(head));
}

// "net.rts_ifstate_tracerec": the main list as the reader sees it; super-user only.
int sysctl_tracerec(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    if (req->td != nullptr) {
        if (int error = suser(req->td); error != 0) {
            return error;
        }
    }
    mtx_lock(&Giant);
    size_t size = wire_size();
    if (req->oldptr == nullptr) {
        mtx_unlock(&Giant);
        return SYSCTL_OUT(req, nullptr, size);
    }
    auto *buf = static_cast<uint8_t *>(malloc(size, M_TEMP, M_NOWAIT));
    if (buf == nullptr) {
        mtx_unlock(&Giant);
        return ENOMEM;
    }
    wire_fill(buf);
    mtx_unlock(&Giant);
    int error = SYSCTL_OUT(req, buf, size);
    free(buf, M_TEMP);
    return error;
}

int sysctl_bt_depth(sysctl_oid *oidp, void *, int32_t, sysctl_req *req)
{
    int32_t depth = rts_ifstate_tracerec_bt_depth;
    int error = sysctl_handle_int(oidp, &depth, 0, req);
    if (error != 0 || req->newptr == nullptr) {
        return error;
    }
    if (depth < 1 || depth > IFS_TRACEREC_MAX_DEPTH) {
        return EINVAL;
    }
    rts_ifstate_tracerec_bt_depth = depth;
    return 0;
}

} // namespace

void rts_ifstate_tracerec_init()
{
    for (rts_ifstate_tracerec_list *l : {&rts_ifstate_tracerec_head, &rts_ifstate_tracerec_head_dump}) {
        while (l->first != nullptr) {
            list_free_at(l, &l->first);
        }
        list_init(l);
    }
    rts_ifs_trec_lock_chain = 0;
    rts_ifs_trec_lock_record = nullptr;
    rts_ifstate_tracerec_notify_count = 0;
}

void rts_ifstate_tracerec_add(uint8_t kind, const void *info, uint32_t arg)
{
    uint32_t len = data_length(kind, info);
    uint32_t depth = 0;
    if ((rts_ifstate_tracerec_flags & IFS_TRACEREC_STACK) != 0 && rts_ifstate_tracerec_bt_depth > 0) {
        depth = static_cast<uint32_t>(rts_ifstate_tracerec_bt_depth);
        if (depth > IFS_TRACEREC_MAX_DEPTH) {
            depth = IFS_TRACEREC_MAX_DEPTH;
        }
    }
    if (len > 0xffff) {
        return; // no room for its length in the record
    }
    auto *rec = static_cast<rts_ifstate_tracerec *>(
        malloc(sizeof(rts_ifstate_tracerec) + len + 4u * depth, M_IFSTATE_TRACEREC,
               M_NOWAIT | M_ZERO));
    if (rec == nullptr) {
        return;
    }
    timeval tv{};
    microtime(&tv);
    rec->tv_sec = tv.tv_sec;
    rec->tv_usec = tv.tv_usec;
    rec->sender_global = rts_ifstate_sender_global();
    rec->rtsid = rts_ifstate_sender_rtsid();
    rec->kind = kind;
    uint8_t t1 = 0, t2 = 0;
    bool request = rts_current_request_types(&t1, &t2);
    if (in_interrupt()) {
        rec->context = 1;
    } else if (request) {
        rec->req_type1 = t1;
        rec->req_type2 = t2;
        rec->context = rec->rtsid != 1 ? 2 : 0;
    }
    rec->len = static_cast<uint16_t>(len);
    rec->arg = kind <= IFS_LOG_SEL_DEL ? arg : 0;
    uint8_t *data = rts_ifstate_tracerec_data(rec);
    if (kind == IFS_LOG_TEXT) {
        __builtin_memcpy(data, info, len - 1);
        data[len - 1] = '\0';
    } else {
        const auto *ident = static_cast<const rts_ifstate_ident *>(info);
        rec->type = ident->rts_ifs_type;
        if (len != 0) {
            auto *p = const_cast<char *>(static_cast<const char *>(info));
            auto *ifs = reinterpret_cast<rts_ifstate *>(p - offsetof(rts_ifstate, rts_ifs_ident));
            if (rts_ifstate_info(ifs, reinterpret_cast<char *>(data)) != len) {
                panic("%s: info length mismatch\n", "rts_ifstate_tracerec_add");
            }
        }
    }
    if (depth != 0) {
        uint32_t trace[IFS_TRACEREC_MAX_DEPTH];
        get_stack_trace(static_cast<int>(depth), trace);
        __builtin_memcpy(data + len, trace, 4u * depth);
        rec->has_stack = 1;
        rec->depth = static_cast<uint8_t>(depth);
    }
    if (++rts_ifstate_tracerec_seqno == 0) {
        rts_ifstate_tracerec_seqno = 1; // 0 names no record
    }
    rec->seqno = rts_ifstate_tracerec_seqno;
    rec->seq16 = static_cast<uint16_t>(rec->seqno);

    rts_ifstate_tracerec_list *l;
    if (rts_ifstate_dump_in_progress != 0 || rts_ifs_trec_lock_chain != 0) {
        l = &rts_ifstate_tracerec_head_dump;
        add_to_dump++;
    } else {
        l = &rts_ifstate_tracerec_head;
        rts_ifstate_tracerec_list *d = &rts_ifstate_tracerec_head_dump;
        if (d->first != nullptr) {
            *l->last = d->first;
            l->last = d->last;
            l->count += d->count;
            rts_ifstate_tracerec_notify_count += d->count;
            concat_dump++;
            list_init(d);
        }
    }
    list_append(l, rec);
    rts_ifstate_tracerec_notify_count++;
    trim(l);
    if (rts_ifstate_tracerec_notify_count >= rts_ifstate_tracerec_notify_threshold &&
        rts_ifs_trec_lock_chain == 0) {
        rts_ifstrace_notify();
        rts_ifstate_tracerec_notify_count = 0;
    }
}

int rts_ifstate_set_ifstate_trace_throttle_lim(uint32_t limit)
{
    if (static_cast<int64_t>(limit) > rts_ifstate_tracerec_max) {
        return EINVAL;
    }
    rts_ifstate_tracerec_notify_threshold = limit;
    return 0;
}

void rts_ifstate_tracerec_lock_chain(uint32_t value)
{
    rts_ifs_trec_lock_chain = value != 0 ? 1 : 0;
    if (value != 0) {
        rts_ifs_trec_lock_record = nullptr;
    }
}

int rts_ifstate_tracerec_lock_record(uint32_t seqno)
{
    if (seqno == 0) {
        rts_ifs_trec_lock_record = nullptr;
        return 0;
    }
    for (rts_ifstate_tracerec *r = rts_ifstate_tracerec_head.first; r != nullptr; r = r->next) {
        if (r->seqno == seqno) {
            rts_ifs_trec_lock_record = r;
            rts_ifs_trec_lock_chain = 0;
            return 0;
        }
    }
    return EINVAL;
}

SYSCTL_INT(_net, OID_AUTO, rts_ifstate_log_level, CTLFLAG_RW, &rts_ifstate_log_level, 0,
           "ifstate logging: 0x1 producer lines, 0x2 consumer lines, 0x4 trace records");
SYSCTL_INT(_net, OID_AUTO, rts_ifstate_log_producer_id, CTLFLAG_RW, &rts_ifstate_log_producer_id,
           0, "ifstate logging: only this producer process (-1 all)");
SYSCTL_INT(_net, OID_AUTO, rts_ifstate_log_consumer_id, CTLFLAG_RW, &rts_ifstate_log_consumer_id,
           0, "ifstate logging: only this consumer (-1 all)");
SYSCTL_INT(_net, OID_AUTO, rts_ifstate_log_suppress_type, CTLFLAG_RW,
           &rts_ifstate_log_suppress_type, 0, "ifstate logging: object types without text lines");
SYSCTL_INT(_net, OID_AUTO, rts_ifstate_tracerec_max, CTLFLAG_RW, &rts_ifstate_tracerec_max, 0,
           "most ifstate trace records kept");
SYSCTL_INT(_net, OID_AUTO, rts_ifstate_tracerec_flags, CTLFLAG_RW, &rts_ifstate_tracerec_flags, 0,
           "ifstate trace record flags: 0x1 stack traces");
SYSCTL_PROC(_net, OID_AUTO, rts_ifstate_tracerec_bt_depth, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
            sysctl_bt_depth, "I", "ifstate trace record bt depth");
SYSCTL_PROC(_net, OID_AUTO, rts_ifstate_tracerec, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
            sysctl_tracerec, "S,rts_ifstate_tracerec_list_wire", "ifstate trace records");

} // namespace torva
