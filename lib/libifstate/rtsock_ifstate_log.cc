// Producer and consumer events of the ifstate chain: the filters, the text lines of the kernel
// log, and the hand-over to the trace records. With every setting at its default the producer
// returns after two tests, allocating and formatting nothing.
#include "lib/libifstate/rtsock_ifstate_log.h"

#include <cstddef>

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netrtsock/rtsock_sender.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace torva {

constinit int rts_ifstate_log_level = 0;
constinit int rts_ifstate_log_producer_id = -1;
constinit int rts_ifstate_log_consumer_id = -1;
constinit int rts_ifstate_log_suppress_type = 0;

namespace {

constexpr size_t MSG_LEN = 100;
constexpr size_t DETAIL_LEN = 200;
constexpr size_t CSTRING_LEN = 300;

rts_ifstate *record_of(const void *info)
{
    auto *p = const_cast<char *>(static_cast<const char *>(info));
    return reinterpret_cast<rts_ifstate *>(p - offsetof(rts_ifstate, rts_ifs_ident));
}

// Appends "%#llx " for each word that still fits; false once one did not.
bool append_words(char *buf, size_t size, size_t &used, const uint64_t *words, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        int len = snprintf(buf + used, size - used, "%#llx ", static_cast<unsigned long long>(words[i]));
        if (len < 0 || static_cast<size_t>(len) >= size - used) {
            buf[used] = '\0';
            return false;
        }
        used += static_cast<size_t>(len);
    }
    return true;
}

// "<tag> <record> " then, for each operation mask with a bit set, its name and its words.
void log_marks(const char *tag, rts_ifstate *ifs)
{
    static const char *const names[IFS_OP_COUNT] = {"add ", "chg ", "del "};
    char line[DETAIL_LEN];
    size_t used = 0;
    int len = snprintf(line, sizeof(line), "%s %p ", tag, static_cast<void *>(ifs));
    used = len < 0 ? 0 : static_cast<size_t>(len) < sizeof(line) ? static_cast<size_t>(len)
                                                                  : sizeof(line) - 1;
    uint32_t type = rts_ifs_type(ifs);
    uint32_t nwords = ifs_type_mask_form(type) == ifs_mask_form::inline_bits ? 1 : ifs_mask_words();
    bool room = true;
    for (int op = 0; op < IFS_OP_COUNT && room; op++) {
        if (ifs_mask_any(&ifs->rts_ifs_op_mask[op], type) == 0) {
            continue;
        }
        size_t name_len = __builtin_strlen(names[op]);
        if (used + name_len >= sizeof(line)) {
            break;
        }
        __builtin_memcpy(line + used, names[op], name_len + 1);
        used += name_len;
        uint64_t words[IFS_MASK_MAX_WORDS] = {};
        ifs_mask_read(&ifs->rts_ifs_op_mask[op], type, words);
        room = append_words(line, sizeof(line), used, words, nwords);
    }
    log(LOG_DEBUG, "%s\n", line);
}

} // namespace

void rts_ifstate_log_v(int id, const char *tag, const void *info, uint8_t detailed,
                       const char *fmt, va_list ap)
{
    rts_ifstate *ifs = record_of(info);
    uint32_t type = rts_ifs_type(ifs);
    if ((static_cast<uint32_t>(rts_ifstate_log_suppress_type) >> (type % 32)) & 1) {
        return;
    }
    char msg[MSG_LEN];
    vsnprintf(msg, sizeof(msg), fmt, ap);
    if (detailed == 0) {
        log(LOG_DEBUG, "%s:%d:%s:%p\n", tag, id, msg, static_cast<void *>(ifs));
        return;
    }
    log(LOG_DEBUG, "%s:%d:%s\n", tag, id, msg);
    const rts_ifstate_methods *m = rts_ifstate_type_methods(type);
    if (m != nullptr && m->log != nullptr) {
        char buf[DETAIL_LEN] = {};
        m->log(ifs, tag, buf, sizeof(buf), 1);
        buf[sizeof(buf) - 1] = '\0';
        log(LOG_DEBUG, "%s", buf);
    }
    log_marks(tag, ifs);
}

void rts_ifstate_log_producer_v(uint8_t kind, const void *info, const char *fmt, va_list ap)
{
    int32_t pid = rts_ifstate_sender_pid();
    if (rts_ifstate_dump_in_progress == 0 &&
        (rts_ifstate_log_level & (IFS_LOG_PRODUCER | IFS_LOG_TRACEREC)) == 0) {
        return;
    }
    if (rts_ifstate_log_producer_id != -1 && rts_ifstate_log_producer_id != pid) {
        return;
    }
    if ((rts_ifstate_log_level & IFS_LOG_TRACEREC) != 0) {
        uint32_t arg = 0;
        if (kind <= IFS_LOG_SEL_DEL) {
            va_list aq;
            va_copy(aq, ap);
            arg = va_arg(aq, unsigned int);
            va_end(aq);
        }
        rts_ifstate_tracerec_add(kind, info, arg);
    }
    if (kind != IFS_LOG_TEXT &&
        (rts_ifstate_dump_in_progress != 0 || (rts_ifstate_log_level & IFS_LOG_PRODUCER) != 0)) {
        rts_ifstate_log_v(pid, "IFS_P", info, 0, fmt, ap);
    }
}

void rts_ifstate_log_consumer_v(int consumer_id, const void *info, const char *fmt, va_list ap)
{
    if ((rts_ifstate_log_level & IFS_LOG_CONSUMER) == 0) {
        return;
    }
    if (rts_ifstate_log_consumer_id != -1 && rts_ifstate_log_consumer_id != consumer_id) {
        return;
    }
    rts_ifstate_log_v(consumer_id, "IFS_C", info, 1, fmt, ap);
}

namespace kfmt_detail {

void rts_ifstate_log_producer(uint8_t kind, const void *info, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    rts_ifstate_log_producer_v(kind, info, fmt, ap);
    va_end(ap);
}

void rts_ifstate_log_consumer(int consumer_id, const void *info, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    rts_ifstate_log_consumer_v(consumer_id, info, fmt, ap);
    va_end(ap);
}

void rts_ifstate_log(int id, const char *tag, const void *info, uint8_t detailed, const char *fmt,
                     ...)
{
    va_list ap;
    va_start(ap, fmt);
    rts_ifstate_log_v(id, tag, info, detailed, fmt, ap);
    va_end(ap);
}

void rts_ifstate_trace_event_cstring(const char *fmt, ...)
{
    char buf[CSTRING_LEN];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    ::torva::rts_ifstate_log_producer(IFS_LOG_TEXT, buf, "%s", static_cast<const char *>(buf));
}

} // namespace kfmt_detail

void rts_ifstate_log_set(int level)
{
    rts_ifstate_log_level = level & (IFS_LOG_PRODUCER | IFS_LOG_CONSUMER | IFS_LOG_TRACEREC);
}

} // namespace torva
