// String buffers: text of any length built safely in a fixed buffer or one that grows on demand.
// Overflow is recorded once and is sticky: later appends are refused until the buffer is cleared.
// No lock: a buffer belongs to one thread at a time.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <type_traits>

#include "sys/sys/kformat.h"
#include "sys/sys/malloc.h"

namespace torva {

MALLOC_DECLARE(M_SBUF);

struct uio;

enum : int {
    SBUF_FIXEDLEN = 0x00000000,
    SBUF_AUTOEXTEND = 0x00000001,
    SBUF_USRFLAGMSK = 0x0000ffff,
    SBUF_DYNAMIC = 0x00010000,    // the storage was allocated here
    SBUF_FINISHED = 0x00020000,   // sbuf_finish has terminated the text
    SBUF_OVERFLOWED = 0x00040000, // an append did not fit
    SBUF_DYNSTRUCT = 0x00080000,  // the record was allocated by sbuf_new
};

struct sbuf {
    char *s_buf;
    int s_size; // capacity, the terminating NUL included
    int s_len;
    int s_flags;
};

sbuf *sbuf_new(sbuf *s, char *buf, int length, int flags);
sbuf *sbuf_uionew(sbuf *s, uio *uio, int *error);
void sbuf_clear(sbuf *s);
int sbuf_setpos(sbuf *s, int pos);
int sbuf_putc(sbuf *s, int c);
int sbuf_bcat(sbuf *s, const void *buf, size_t len);
int sbuf_bcpy(sbuf *s, const void *buf, size_t len);
int sbuf_cat(sbuf *s, const char *str);
int sbuf_cpy(sbuf *s, const char *str);
int sbuf_vprintf(sbuf *s, const char *fmt, va_list ap);
int sbuf_bcopyin(sbuf *s, const void *uaddr, size_t len);
int sbuf_copyin(sbuf *s, const void *uaddr, size_t len);
int sbuf_trim(sbuf *s);
void sbuf_finish(sbuf *s);
char *sbuf_data(sbuf *s);
int sbuf_len(const sbuf *s);
int sbuf_overflowed(const sbuf *s);
int sbuf_done(const sbuf *s);
void sbuf_delete(sbuf *s);

// The size the growth rule gives for a needed size.
int sbuf_extendsize(int size);

namespace kfmt_detail {
int sbuf_printf(sbuf *s, const char *fmt, ...);
} // namespace kfmt_detail

// Appends formatted text; the format is checked when the kernel is compiled.
template <class... A>
inline int sbuf_printf(sbuf *s, kfmt<std::type_identity_t<A>...> fmt, A... args)
{
    return kfmt_detail::sbuf_printf(s, fmt.get(), args...);
}

} // namespace torva
