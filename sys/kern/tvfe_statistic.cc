// tvfe statistics: the atomic count, the per-backtrace records and flight recorder kept under
// tvfe_statistic_mtx, and the shared handlers of the statistics' sysctl leaves.
#include "sys/sys/tvfe_statistic.h"

#include <atomic>

#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

namespace torva {

MALLOC_DEFINE(M_TVFE_STATISTIC, "TVFE statistics", "TVFE statistics");

constinit mtx tvfe_statistic_mtx{};

namespace {

constexpr uint8_t TVFE_STAT_ALL_FLAGS = TVFE_STAT_PANIC_ON_INCR | TVFE_STAT_DISABLED |
                                        TVFE_STAT_NO_BACKTRACE_DISPLAY | TVFE_STAT_RAISE_PR;

// A flight-recorder entry; the text (ts_rec_text_len bytes) follows it.
struct recorder_entry {
    uint32_t re_sec;
    uint32_t re_usec;
    tvfe_stat_record *re_record;
};

size_t entry_size(const tvfe_statistic *stat)
{
    size_t sz = sizeof(recorder_entry) + stat->ts_rec_text_len;
    return (sz + alignof(recorder_entry) - 1) & ~(alignof(recorder_entry) - 1);
}

recorder_entry *entry_at(const tvfe_statistic *stat, uint32_t slot)
{
    return reinterpret_cast<recorder_entry *>(static_cast<uint8_t *>(stat->ts_recorder) +
                                              slot * entry_size(stat));
}

char *entry_text(recorder_entry *e)
{
    return reinterpret_cast<char *>(e + 1);
}

uint8_t flags_of(const tvfe_statistic *stat)
{
    return std::atomic_ref<const uint8_t>(stat->ts_flags).load(std::memory_order_relaxed);
}

void set_flag(tvfe_statistic *stat, uint8_t flag, bool on)
{
    std::atomic_ref<uint8_t> f(stat->ts_flags);
    if (on) {
        f.fetch_or(flag, std::memory_order_relaxed);
    } else {
        f.fetch_and(static_cast<uint8_t>(~flag), std::memory_order_relaxed);
    }
}

// The longest text the details handler can produce for r records.
size_t details_bound(const tvfe_statistic *stat, size_t r)
{
    size_t b = 134 + 461 * r;
    if (stat->ts_rec_entries != 0) {
        size_t e = (stat->ts_rec_text_len != 0 ? stat->ts_rec_text_len + 47 : 45) + 1;
        if ((flags_of(stat) & TVFE_STAT_NO_BACKTRACE_DISPLAY) == 0) {
            e += 420;
        }
        b += 25 + stat->ts_rec_entries * e;
    }
    return b;
}

// Appends a record's return addresses, up to the first zero.
char *put_backtrace(char *p, const tvfe_stat_record *rec)
{
    for (int i = 0; i < TVFE_STAT_BT_DEPTH && rec->tr_key[i] != 0; i++) {
        p += sprintf(p, "\t\t0x%lx\n", rec->tr_key[i]);
    }
    return p;
}

} // namespace

void tvfe_statistic_sysinit()
{
    mtx_init(&tvfe_statistic_mtx, "TVFE statistics mtx", nullptr, MTX_DEF);
}
SYSINIT(tvfe_statistic_sysinit, SI_SUB_TVFE, SI_ORDER_FIRST, tvfe_statistic_sysinit, nullptr);

void tvfe_statistic_init(tvfe_statistic *stat, sysctl_oid *cnt_oid, uint32_t recorder_entries,
                         uint32_t recorder_text_len, uint8_t flags)
{
    *stat = tvfe_statistic{};
    patricia_root_init(&stat->ts_tree, 0, TVFE_STAT_KEY_BYTES, 0);
    if ((flags & ~TVFE_STAT_ALL_FLAGS) != 0) {
        panic("%s(): Invalid flags 0x%x specified\n", "tvfe_statistic_init",
              static_cast<unsigned>(flags));
    }
    stat->ts_flags = flags;
    stat->ts_rec_entries = recorder_entries;
    stat->ts_rec_text_len = recorder_text_len;
    if (recorder_entries != 0) {
        stat->ts_recorder = malloc(recorder_entries * entry_size(stat), M_TVFE_STATISTIC,
                                   M_WAITOK | M_ZERO);
    }
    if ((flags & TVFE_STAT_RAISE_PR) != 0 && cnt_oid != nullptr) {
        cnt_oid->oid_descr = "Current statistic value. Raise PR on increment!";
    }
}

void tvfe_statistic_incr(tvfe_statistic *stat, const uint32_t *backtrace, const char *text)
{
    if ((flags_of(stat) & TVFE_STAT_DISABLED) != 0) {
        return;
    }
    std::atomic_ref<uint32_t>(stat->ts_count).fetch_add(1, std::memory_order_relaxed);
    // Nothing more in primary-interrupt context: the rest takes a sleep mutex.
    if (curthread->td_intr_nesting_level != 0) {
        return;
    }
    mtx_lock(&tvfe_statistic_mtx);
    uint32_t bt[TVFE_STAT_BT_DEPTH] = {};
    if (backtrace != nullptr) {
        __builtin_memcpy(bt, backtrace, sizeof(bt));
    } else {
        get_stack_trace(TVFE_STAT_BT_DEPTH, bt);
    }
    auto *rec = reinterpret_cast<tvfe_stat_record *>(
        patricia_get(&stat->ts_tree, TVFE_STAT_KEY_BYTES, bt));
    if (rec == nullptr) {
        rec = static_cast<tvfe_stat_record *>(
            malloc(sizeof(tvfe_stat_record), M_TVFE_STATISTIC, M_NOWAIT | M_ZERO));
        if (rec == nullptr) {
            mtx_unlock(&tvfe_statistic_mtx);
            return;
        }
        patricia_node_init_length(&rec->tr_node, 0);
        __builtin_memcpy(rec->tr_key, bt, sizeof(bt));
        patricia_add(&stat->ts_tree, &rec->tr_node);
        std::atomic_ref<uint32_t>(stat->ts_record_count).fetch_add(1, std::memory_order_relaxed);
    }
    uint8_t flags = flags_of(stat);
    if (stat->ts_recorder != nullptr && (flags & TVFE_STAT_DISABLED) == 0 &&
        (text != nullptr || (flags & TVFE_STAT_NO_BACKTRACE_DISPLAY) == 0)) {
        recorder_entry *e = entry_at(stat, stat->ts_rec_next);
        timeval tv;
        microtime(&tv);
        e->re_sec = static_cast<uint32_t>(tv.tv_sec);
        e->re_usec = static_cast<uint32_t>(tv.tv_usec);
        e->re_record = rec;
        if (stat->ts_rec_text_len != 0) {
            char *t = entry_text(e);
            uint32_t i = 0;
            for (; text != nullptr && i + 1 < stat->ts_rec_text_len && text[i] != '\0'; i++) {
                t[i] = text[i];
            }
            t[i] = '\0';
        }
        if (stat->ts_rec_next == stat->ts_rec_entries - 1) {
            stat->ts_rec_next = 0;
            stat->ts_rec_wrapped = 1;
        } else {
            stat->ts_rec_next++;
        }
    }
    rec->tr_occurrences++;
    mtx_unlock(&tvfe_statistic_mtx);
    if ((flags & TVFE_STAT_PANIC_ON_INCR) != 0) {
        panic("%s(): Statistic @ %p unexpectedly incremented\n", "tvfe_statistic_incr",
              static_cast<void *>(stat));
    }
}

int sysctl_tvfe_statistic_details(sysctl_oid *, sysctl_req *req, tvfe_statistic *stat)
{
    if (req->oldptr == nullptr) {
        // A size query: room for a quarter more records than there are now.
        uint32_t r = std::atomic_ref<uint32_t>(stat->ts_record_count).load();
        return SYSCTL_OUT(req, nullptr, details_bound(stat, r * 5 / 4));
    }
    int error = sysctl_wire_old_buffer(req, 0);
    if (error != 0) {
        return error;
    }
    mtx_lock(&tvfe_statistic_mtx);
    size_t bound = details_bound(stat, stat->ts_record_count);
    if (req->oldlen < bound) {
        mtx_unlock(&tvfe_statistic_mtx);
        return ENOMEM;
    }
    char *buf = static_cast<char *>(malloc(bound, M_TVFE_STATISTIC, M_NOWAIT));
    if (buf == nullptr) {
        mtx_unlock(&tvfe_statistic_mtx);
        return ENOMEM;
    }
    uint8_t flags = flags_of(stat);
    char *p = buf;
    p += sprintf(p, "\nFlags:\n%s%s%s%sTotal # occurrences: %u\n\n",
                 (flags & TVFE_STAT_PANIC_ON_INCR) != 0 ? "\tpanic on increment\n" : "",
                 (flags & TVFE_STAT_DISABLED) != 0 ? "\tstatistic disabled\n" : "",
                 (flags & TVFE_STAT_NO_BACKTRACE_DISPLAY) != 0 ? "\tbacktrace display disabled\n"
                                                                : "",
                 (flags & TVFE_STAT_RAISE_PR) != 0 ? "\traise PR on increment\n" : "",
                 std::atomic_ref<uint32_t>(stat->ts_count).load());
    for (patnode *n = patricia_find_next(&stat->ts_tree, nullptr); n != nullptr;
         n = patricia_find_next(&stat->ts_tree, n)) {
        auto *rec = reinterpret_cast<tvfe_stat_record *>(n);
        p += sprintf(p, "\t%u occurrences with backtrace:\n", rec->tr_occurrences);
        p = put_backtrace(p, rec);
        p += sprintf(p, "\n");
    }
    if (stat->ts_recorder != nullptr) {
        p += sprintf(p, "Flight recorder entries:\n");
        uint32_t count = stat->ts_rec_wrapped != 0 ? stat->ts_rec_entries : stat->ts_rec_next;
        uint32_t slot = stat->ts_rec_wrapped != 0 ? stat->ts_rec_next : 0;
        for (uint32_t k = 0; k < count; k++) {
            recorder_entry *e = entry_at(stat, slot);
            p += sprintf(p, "\t[%u] %lu.%lu\n", slot, e->re_sec, e->re_usec);
            if (stat->ts_rec_text_len != 0) {
                p += sprintf(p, "\t\t%s\n", entry_text(e));
            }
            if ((flags & TVFE_STAT_NO_BACKTRACE_DISPLAY) == 0) {
                p = put_backtrace(p, e->re_record);
            }
            slot = slot + 1 == stat->ts_rec_entries ? 0 : slot + 1;
        }
        p += sprintf(p, "\n");
    }
    mtx_unlock(&tvfe_statistic_mtx);
    error = SYSCTL_OUT(req, buf, static_cast<size_t>(p - buf));
    free(buf, M_TVFE_STATISTIC);
    return error;
}

int sysctl_tvfe_statistic_enable(sysctl_oid *oidp, sysctl_req *req, tvfe_statistic *stat)
{
    int32_t value = (flags_of(stat) & TVFE_STAT_DISABLED) != 0 ? 0 : 1;
    int error = sysctl_handle_int(oidp, &value, 0, req);
    if (error != 0 || req->newptr == nullptr) {
        return error;
    }
    set_flag(stat, TVFE_STAT_DISABLED, value == 0);
    return 0;
}

int sysctl_tvfe_statistic_panic_on_increment(sysctl_oid *oidp, sysctl_req *req,
                                             tvfe_statistic *stat)
{
    int32_t value = (flags_of(stat) & TVFE_STAT_PANIC_ON_INCR) != 0 ? 1 : 0;
    int error = sysctl_handle_int(oidp, &value, 0, req);
    if (error != 0 || req->newptr == nullptr) {
        return error;
    }
    set_flag(stat, TVFE_STAT_PANIC_ON_INCR, value != 0);
    return 0;
}

} // namespace torva
