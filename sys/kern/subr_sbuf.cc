// String buffers. One byte of the storage is always kept for the terminating NUL, so a buffer
// holds at most size - 1 characters.
#include "sys/sys/sbuf.h"

#include "sys/sys/errno.h"
#include "sys/sys/systm.h"
#include "sys/sys/uio.h"

namespace torva {

MALLOC_DEFINE(M_SBUF, "sbuf", "string buffers");

namespace {

constexpr int MINEXTENDSIZE = 16;
constexpr int MAXEXTENDSIZE = 4096;
constexpr int MAXEXTENDINCR = 4096;

bool overflowed(const sbuf *s)
{
    return (s->s_flags & SBUF_OVERFLOWED) != 0;
}
bool full(const sbuf *s)
{
    return s->s_len >= s->s_size - 1;
}
int free_space(const sbuf *s)
{
    return s->s_size - s->s_len - 1;
}

int sbuf_extend(sbuf *s, int addlen)
{
    if (!(s->s_flags & SBUF_AUTOEXTEND))
        return -1;
    int newsize = sbuf_extendsize(s->s_size + addlen);
    auto *buf = static_cast<char *>(malloc(static_cast<unsigned long>(newsize), M_SBUF, M_WAITOK));
    if (buf == nullptr)
        return -1;
    if (s->s_size > 0)
        __builtin_memcpy(buf, s->s_buf, static_cast<size_t>(s->s_size));
    if (s->s_flags & SBUF_DYNAMIC) {
        free(s->s_buf, M_SBUF);
    } else {
        s->s_flags |= SBUF_DYNAMIC;
    }
    s->s_buf = buf;
    s->s_size = newsize;
    return 0;
}

// Appends bytes one at a time, extending by what is left whenever the buffer is full.
int append(sbuf *s, const char *p, size_t n)
{
    if (overflowed(s))
        return -1;
    for (size_t i = 0; i < n; i++) {
        if (full(s) && sbuf_extend(s, static_cast<int>(n - i)) < 0) {
            s->s_flags |= SBUF_OVERFLOWED;
            return -1;
        }
        s->s_buf[s->s_len++] = p[i];
    }
    return 0;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

int sbuf_extendsize(int size)
{
    int n = MINEXTENDSIZE;
    while (n < size) {
        n = n < MAXEXTENDSIZE ? n * 2 : n + MAXEXTENDINCR;
    }
    return n;
}

sbuf *sbuf_new(sbuf *s, char *buf, int length, int flags)
{
    flags &= SBUF_USRFLAGMSK;
    if (s == nullptr) {
        s = static_cast<sbuf *>(malloc(sizeof(sbuf), M_SBUF, M_WAITOK | M_ZERO));
        if (s == nullptr)
            return nullptr;
        s->s_flags = SBUF_DYNSTRUCT;
    } else {
        *s = {};
    }
    s->s_flags |= flags;
    s->s_size = length;
    if (buf != nullptr) {
        s->s_buf = buf;
        return s;
    }
    if (flags & SBUF_AUTOEXTEND)
        s->s_size = sbuf_extendsize(s->s_size);
    s->s_buf = static_cast<char *>(malloc(static_cast<unsigned long>(s->s_size), M_SBUF, M_WAITOK));
    if (s->s_buf == nullptr) {
        if (s->s_flags & SBUF_DYNSTRUCT)
            free(s, M_SBUF);
        return nullptr;
    }
    s->s_flags |= SBUF_DYNAMIC;
    return s;
}

sbuf *sbuf_uionew(sbuf *s, uio *uio, int *error)
{
    s = sbuf_new(s, nullptr, uio->uio_resid + 1, 0);
    if (s == nullptr) {
        *error = ENOMEM;
        return nullptr;
    }
    *error = uiomove(s->s_buf, uio->uio_resid, uio);
    if (*error != 0) {
        sbuf_delete(s);
        return nullptr;
    }
    s->s_len = s->s_size - 1;
    *error = 0;
    return s;
}

void sbuf_clear(sbuf *s)
{
    s->s_len = 0;
    s->s_flags &= ~(SBUF_FINISHED | SBUF_OVERFLOWED);
}

int sbuf_setpos(sbuf *s, int pos)
{
    if (pos < 0 || pos > s->s_len)
        return -1;
    s->s_len = pos;
    return 0;
}

int sbuf_putc(sbuf *s, int c)
{
    if (overflowed(s))
        return -1;
    if (c == '\0')
        return 0;
    char ch = static_cast<char>(c);
    return append(s, &ch, 1);
}

int sbuf_bcat(sbuf *s, const void *buf, size_t len)
{
    return append(s, static_cast<const char *>(buf), len);
}

int sbuf_bcpy(sbuf *s, const void *buf, size_t len)
{
    sbuf_clear(s);
    return sbuf_bcat(s, buf, len);
}

int sbuf_cat(sbuf *s, const char *str)
{
    return append(s, str, __builtin_strlen(str));
}

int sbuf_cpy(sbuf *s, const char *str)
{
    sbuf_clear(s);
    return sbuf_cat(s, str);
}

int sbuf_vprintf(sbuf *s, const char *fmt, va_list ap)
{
    if (overflowed(s))
        return -1;
    int len;
    for (;;) {
        int space = s->s_size - s->s_len; // the terminator included
        va_list aq;
        va_copy(aq, ap);
        len = vsnprintf(s->s_buf + s->s_len, static_cast<size_t>(space), fmt, aq);
        va_end(aq);
        if (len < space || sbuf_extend(s, len - space + 1) < 0)
            break;
    }
    // The text is cut where the buffer could not grow; the terminator's byte stays free.
    int room = s->s_size - s->s_len - 1;
    s->s_len += len < room ? len : room;
    if (full(s) && !(s->s_flags & SBUF_AUTOEXTEND))
        s->s_flags |= SBUF_OVERFLOWED;
    return overflowed(s) ? -1 : 0;
}

namespace kfmt_detail {
int sbuf_printf(sbuf *s, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = sbuf_vprintf(s, fmt, ap);
    va_end(ap);
    return r;
}
} // namespace kfmt_detail

int sbuf_bcopyin(sbuf *s, const void *uaddr, size_t len)
{
    if (overflowed(s))
        return -1;
    if (len == 0)
        return 0;
    if (len > static_cast<size_t>(free_space(s))) {
        sbuf_extend(s, static_cast<int>(len - static_cast<size_t>(free_space(s))));
        if (len > static_cast<size_t>(free_space(s)))
            len = static_cast<size_t>(free_space(s));
    }
    if (copyin(uaddr, s->s_buf + s->s_len, len) != 0)
        return -1;
    s->s_len += static_cast<int>(len);
    return 0;
}

int sbuf_copyin(sbuf *s, const void *uaddr, size_t len)
{
    if (overflowed(s))
        return -1;
    if (len == 0)
        len = static_cast<size_t>(free_space(s));
    if (len > static_cast<size_t>(free_space(s))) {
        sbuf_extend(s, static_cast<int>(len));
        if (len > static_cast<size_t>(free_space(s)))
            len = static_cast<size_t>(free_space(s));
    }
    size_t done = 0;
    switch (copyinstr(uaddr, s->s_buf + s->s_len, len + 1, &done)) {
    case ENAMETOOLONG:
        s->s_flags |= SBUF_OVERFLOWED;
        [[fallthrough]];
    case 0:
        // The last byte copied is the NUL, or the one that did not fit.
        if (done > 0)
            s->s_len += static_cast<int>(done - 1);
        return 0;
    default:
        return -1;
    }
}

int sbuf_trim(sbuf *s)
{
    if (overflowed(s))
        return -1;
    while (s->s_len > 0 && is_space(s->s_buf[s->s_len - 1])) {
        s->s_len--;
    }
    return 0;
}

void sbuf_finish(sbuf *s)
{
    s->s_buf[s->s_len] = '\0';
    s->s_flags &= ~SBUF_OVERFLOWED;
    s->s_flags |= SBUF_FINISHED;
}

char *sbuf_data(sbuf *s)
{
    return s->s_buf;
}

int sbuf_len(const sbuf *s)
{
    return overflowed(s) ? -1 : s->s_len;
}

int sbuf_overflowed(const sbuf *s)
{
    return overflowed(s) ? 1 : 0;
}

int sbuf_done(const sbuf *s)
{
    return (s->s_flags & SBUF_FINISHED) ? 1 : 0;
}

void sbuf_delete(sbuf *s)
{
    if (s->s_flags & SBUF_DYNAMIC)
        free(s->s_buf, M_SBUF);
    bool dynstruct = (s->s_flags & SBUF_DYNSTRUCT) != 0;
    *s = {};
    if (dynstruct)
        free(s, M_SBUF);
}

} // namespace torva
