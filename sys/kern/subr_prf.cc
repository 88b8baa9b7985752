// The kernel's formatted output: the formatter kvprintf, the string entries, the printing entries
// that route characters to the console and the message buffer, the kernel log's priority
// prefixes, and the dump routines.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "hw/image.h"
#include "sys/sys/cons.h"
#include "sys/sys/kernel.h"
#include "sys/sys/msgbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/systm.h"
#include "sys/sys/tty.h"
#include "sys/sys/ucred.h"
#include "sys/sys/uio.h"

namespace torva {

constinit int consintr = 1;
constinit int msgbuftrigger = 0;
constinit int log_open = 0;

constinit int32_t log_wakeups_per_second = 5;
constinit int32_t configured_log_level = 3;
constinit int32_t log_console_output = 1;
constinit int32_t always_console_output = 0;
constinit int32_t unprivileged_read_msgbuf = 1;

// Loader tunables.
TUNABLE_INT("kern.log_console_output", &log_console_output);
TUNABLE_INT("kern.always_console_output", &always_console_output);


namespace {

constexpr char hex2ascii_data[] = "0123456789abcdefghijklmnopqrstuvwxyz";

constexpr char hex2ascii(unsigned v)
{
    return hex2ascii_data[v];
}

size_t string_length(const char *s)
{
    size_t n = 0;
    while (s[n] != '\0') {
        n++;
    }
    return n;
}

// At most max characters of s.
size_t string_length_max(const char *s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n] != '\0') {
        n++;
    }
    return n;
}

// Writes the digits of num in base (2..36) into buf backwards, the last digit first; returns the
// number of digits. buf holds at least 64 characters.
int number_digits(char *buf, uint64_t num, unsigned base)
{
    int n = 0;
    do {
        buf[n++] = hex2ascii(static_cast<unsigned>(num % base));
        num /= base;
    } while (num != 0);
    return n;
}

// The output of one kvprintf call.
struct sink {
    kvprintf_fn func;
    void *arg;
    char *dest; // with func null
    int count = 0;

    void put(int c)
    {
        if (func != nullptr) {
            func(c, arg);
        } else {
            *dest++ = static_cast<char>(c);
        }
        count++;
    }
    void repeat(int c, int n)
    {
        while (n-- > 0) {
            put(c);
        }
    }
    void digits(const char *buf, int n)
    {
        while (n > 0) {
            put(buf[--n]);
        }
    }
};

// Accumulates a decimal number of the format, saturating far beyond any useful width.
int add_digit(int n, char c)
{
    return n < 100000000 ? n * 10 + (c - '0') : n;
}

int64_t fetch_signed(kfmt_length len, va_list ap)
{
    switch (len) {
    case kfmt_length::intmax:
    case kfmt_length::quad:
        return va_arg(ap, int64_t);
    case kfmt_length::ptrdiff:
        return va_arg(ap, ptrdiff_t);
    case kfmt_length::long32:
        return va_arg(ap, int32_t);
    case kfmt_length::size:
        break; // taken as unsigned by the caller
    case kfmt_length::short_:
        return static_cast<int16_t>(va_arg(ap, int));
    case kfmt_length::char_:
        return static_cast<int8_t>(va_arg(ap, int));
    case kfmt_length::int_:
        return va_arg(ap, int);
    }
    return 0;
}

uint64_t fetch_unsigned(kfmt_length len, va_list ap)
{
    switch (len) {
    case kfmt_length::intmax:
    case kfmt_length::quad:
        return va_arg(ap, uint64_t);
    case kfmt_length::ptrdiff:
        // A pointer difference is always sign-extended.
        return static_cast<uint64_t>(static_cast<int64_t>(va_arg(ap, ptrdiff_t)));
    case kfmt_length::long32:
        return va_arg(ap, uint32_t);
    case kfmt_length::size:
        return va_arg(ap, size_t);
    case kfmt_length::short_:
        return static_cast<uint16_t>(va_arg(ap, unsigned int));
    case kfmt_length::char_:
        return static_cast<uint8_t>(va_arg(ap, unsigned int));
    case kfmt_length::int_:
        return va_arg(ap, unsigned int);
    }
    return 0;
}

void store_count(kfmt_length len, va_list ap, int count)
{
    switch (len) {
    case kfmt_length::intmax:
    case kfmt_length::quad:
        *va_arg(ap, int64_t *) = count;
        break;
    case kfmt_length::ptrdiff:
        *va_arg(ap, ptrdiff_t *) = count;
        break;
    case kfmt_length::long32:
        *va_arg(ap, int32_t *) = count;
        break;
    case kfmt_length::size:
        *va_arg(ap, size_t *) = static_cast<size_t>(count);
        break;
    case kfmt_length::short_:
        *va_arg(ap, int16_t *) = static_cast<int16_t>(count);
        break;
    case kfmt_length::char_:
        *va_arg(ap, int8_t *) = static_cast<int8_t>(count);
        break;
    case kfmt_length::int_:
        *va_arg(ap, int *) = count;
        break;
    }
}

} // namespace

int kvprintf(const char *fmt, kvprintf_fn func, void *arg, int radix, va_list ap)
{
    sink out{func, arg, func == nullptr ? static_cast<char *>(arg) : nullptr};
    char nbuf[65];
    bool stop = false; // after an unknown conversion every '%' is copied literally

    if (fmt == nullptr) {
        fmt = "(fmt null)\n";
    }
    if (radix < 2 || radix > 36) {
        radix = 10;
    }

    for (;;) {
        char ch;
        while ((ch = *fmt++) != '%' || stop) {
            if (ch == '\0') {
                return out.count;
            }
            out.put(static_cast<unsigned char>(ch));
        }
        const char *percent = fmt - 1;
        char padc = ' ';
        bool ladjust = false;
        bool sharpflag = false;
        bool sign = false;
        bool dot = false;
        bool width_given = false;
        int width = 0;
        int dwidth = 0; // the precision, when dot is set
        kfmt_mods mods{};

        bool again = true;
        while (again) {
            again = false;
            switch (ch = *fmt++) {
            case '.':
                dot = true;
                again = true;
                break;
            case '#':
                sharpflag = true;
                again = true;
                break;
            case '+':
                sign = true;
                again = true;
                break;
            case '-':
                ladjust = true;
                again = true;
                break;
            case '%':
                out.put('%');
                break;
            case '*':
                if (!dot) {
                    int w = va_arg(ap, int);
                    if (w < 0) {
                        ladjust = !ladjust;
                        w = w == INT32_MIN ? INT32_MAX : -w;
                    }
                    width = w;
                    width_given = true;
                } else {
                    // A negative precision flips left-adjust and counts by its magnitude, as a
                    // negative width does.
                    int d = va_arg(ap, int);
                    if (d < 0) {
                        ladjust = !ladjust;
                        d = d == INT32_MIN ? INT32_MAX : -d;
                    }
                    dwidth = d;
                }
                again = true;
                break;
            case '0':
                if (!dot) {
                    padc = '0';
                    again = true;
                    break;
                }
                [[fallthrough]];
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9': {
                int n = ch - '0';
                while (*fmt >= '0' && *fmt <= '9') {
                    n = add_digit(n, *fmt++);
                }
                if (dot) {
                    dwidth = n;
                } else {
                    width = n;
                    width_given = true;
                }
                again = true;
                break;
            }
            case 'h':
            case 'l':
            case 'q':
            case 'j':
            case 't':
            case 'z':
                mods.apply(ch);
                again = true;
                break;
            case 'b': {
                uint32_t num = static_cast<uint32_t>(va_arg(ap, int));
                const auto *p = reinterpret_cast<const unsigned char *>(va_arg(ap, const char *));
                unsigned base = *p++;
                if (base < 2 || base > 36) {
                    base = 10;
                }
                out.digits(nbuf, number_digits(nbuf, num, base));
                if (num == 0) {
                    break;
                }
                bool any = false;
                unsigned bit;
                while ((bit = *p++) != 0) {
                    if (bit <= 32 && (num & (uint32_t{1} << (bit - 1))) != 0) {
                        out.put(any ? ',' : '<');
                        for (; *p > ' '; p++) {
                            out.put(*p);
                        }
                        any = true;
                    } else {
                        while (*p > ' ') {
                            p++;
                        }
                    }
                }
                if (any) {
                    out.put('>');
                }
                break;
            }
            case 'c':
                out.put(static_cast<unsigned char>(va_arg(ap, int)));
                break;
            case 'D': {
                const auto *up = va_arg(ap, const unsigned char *);
                const char *sep = va_arg(ap, const char *);
                // An explicit width of 0 prints no bytes; only a missing width means 16.
                if (!width_given) {
                    width = 16;
                }
                while (width-- > 0) {
                    out.put(hex2ascii(*up >> 4));
                    out.put(hex2ascii(*up & 0x0f));
                    up++;
                    if (width > 0) {
                        for (const char *q = sep; *q != '\0'; q++) {
                            out.put(static_cast<unsigned char>(*q));
                        }
                    }
                }
                break;
            }
            case 'n':
                store_count(kfmt_length_of(mods), ap, out.count);
                break;
            case 's': {
                const char *p = va_arg(ap, const char *);
                if (p == nullptr) {
                    p = "(null)";
                }
                size_t n =
                    dot ? string_length_max(p, static_cast<size_t>(dwidth)) : string_length(p);
                int pad = static_cast<uint64_t>(width) > n ? width - static_cast<int>(n) : 0;
                if (!ladjust) {
                    out.repeat(padc, pad);
                }
                for (size_t i = 0; i < n; i++) {
                    out.put(static_cast<unsigned char>(p[i]));
                }
                if (ladjust) {
                    out.repeat(padc, pad);
                }
                break;
            }
            case 'd':
            case 'i':
            case 'u':
            case 'o':
            case 'x':
            case 'X':
            case 'y':
            case 'r':
            case 'p': {
                unsigned base = 10;
                bool is_signed = false;
                switch (ch) {
                case 'd':
                case 'i':
                    is_signed = true;
                    break;
                case 'o':
                    base = 8;
                    break;
                case 'x':
                case 'X':
                    base = 16;
                    break;
                case 'y':
                    base = 16;
                    is_signed = true;
                    break;
                case 'r':
                    base = static_cast<unsigned>(radix);
                    is_signed = sign;
                    break;
                case 'p':
                    base = 16;
                    sharpflag = width == 0;
                    break;
                default:
                    break;
                }
                kfmt_length len = kfmt_length_of(mods);
                uint64_t num;
                bool neg = false;
                if (ch == 'p') {
                    num = reinterpret_cast<uintptr_t>(va_arg(ap, void *));
                } else if (is_signed && len != kfmt_length::size) {
                    int64_t v = fetch_signed(len, ap);
                    neg = v < 0;
                    num = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
                } else {
                    num = fetch_unsigned(len, ap);
                }

                int n = number_digits(nbuf, num, base);
                int field = n + (neg ? 1 : 0);
                bool prefix = sharpflag && num != 0 && (base == 8 || base == 16);
                if (prefix) {
                    field += base == 8 ? 1 : 2;
                }
                int pad = width > field ? width - field : 0;
                if (!ladjust && padc != '0') {
                    out.repeat(padc, pad);
                }
                if (neg) {
                    out.put('-');
                }
                if (prefix) {
                    out.put('0');
                    if (base == 16) {
                        out.put('x');
                    }
                }
                if (!ladjust && padc == '0') {
                    out.repeat('0', pad);
                }
                out.digits(nbuf, n);
                // Padding after a left-adjusted field is blank even with the zero flag, so the
                // field still reads as the same number.
                if (ladjust) {
                    out.repeat(' ', pad);
                }
                break;
            }
            case '\0':
                // The format ends inside a conversion: show what there is and stop.
                while (percent < fmt - 1) {
                    out.put(static_cast<unsigned char>(*percent++));
                }
                return out.count;
            default:
                while (percent < fmt) {
                    out.put(static_cast<unsigned char>(*percent++));
                }
                stop = true;
                break;
            }
        }
    }
}

namespace {

// The bounded writer: a character is stored only while at least 2 bytes of room remain, so the
// terminator always fits.
struct snprintf_arg {
    char *str;
    size_t remain;
};

void snprintf_func(int c, void *arg)
{
    auto *info = static_cast<snprintf_arg *>(arg);
    if (info->remain >= 2) {
        *info->str++ = static_cast<char>(c);
        info->remain--;
    }
}

} // namespace

int vsnrprintf(char *buf, size_t size, int radix, const char *fmt, va_list ap)
{
    snprintf_arg info{buf, size};
    int retval = kvprintf(fmt, snprintf_func, &info, radix, ap);
    if (info.remain >= 1) {
        *info.str = '\0';
    }
    return retval;
}

int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
    return vsnrprintf(buf, size, 10, fmt, ap);
}

int vsprintf(char *buf, const char *fmt, va_list ap)
{
    int retval = kvprintf(fmt, nullptr, buf, 10, ap);
    buf[retval] = '\0';
    return retval;
}

namespace {

// Where the characters of one printing call go.
enum : int {
    TOCONS = 0x1, // the console
    TOTTY = 0x2,  // a terminal
    TOLOG = 0x4,  // the message buffer
};

struct putchar_arg {
    int flags;
    int pri;
    tty *tp; // the terminal, with TOTTY
};

// The character sink of the printing entries.
void putchar(int c, void *arg)
{
    auto *ap = static_cast<putchar_arg *>(arg);
    int flags = ap->flags;

    if (kdb_active || panicstr != nullptr || ((flags & TOCONS) && constty == nullptr)) {
        if (c != '\0') {
            cnputc(c);
        }
    } else {
        if ((flags & TOTTY) && ap->tp != nullptr) {
            tputchar(c, ap->tp);
        }
        if ((flags & TOCONS) && constty != nullptr) {
            // The console code sets the redirection ring up before it redirects.
            if (consmsgbuf.msg_size.get() != 0) {
                msgbuf_addchar(&consmsgbuf, c);
            }
            if (always_console_output && c != '\0') {
                cnputc(c);
            }
        }
    }
    if (flags & TOLOG) {
        msglogchar(c, ap->pri);
    }
}

int print_routed(int flags, int pri, int radix, const char *fmt, va_list ap)
{
    putchar_arg pca{flags, pri, nullptr};
    return kvprintf(fmt, putchar, &pca, radix, ap);
}

// The kernel log's line state: the priority of the open line (-1: none) and whether a line is
// open (its newline not yet written).
constinit int msg_lastpri = -1;
constinit bool msg_dangling = false;

void msgaddchar(int c)
{
    msgbuf_addchar(msgbufp, c);
}

} // namespace

void msglogchar(int c, int pri)
{
    if (!msgbufmapped || c == '\0' || c == '\r') {
        return;
    }
    if (pri != -1 && pri != msg_lastpri) {
        if (msg_dangling) {
            msgaddchar('\n');
            msg_dangling = false;
        }
        msgaddchar('<');
        char nbuf[12];
        uint32_t mag = pri < 0 ? 0 - static_cast<uint32_t>(pri) : static_cast<uint32_t>(pri);
        if (pri < 0) {
            msgaddchar('-');
        }
        for (int n = number_digits(nbuf, mag, 10); n > 0;) {
            msgaddchar(nbuf[--n]);
        }
        msgaddchar('>');
        msg_lastpri = pri;
    }
    msgaddchar(c);
    if (c == '\n') {
        msg_dangling = false;
        msg_lastpri = -1;
    } else {
        msg_dangling = true;
    }
}

int vprintf(const char *fmt, va_list ap)
{
    int savintr = consintr;
    consintr = 0;
    int retval = print_routed(TOCONS | TOLOG, 2, 10, fmt, ap);
    if (panicstr == nullptr) {
        msgbuftrigger = 1;
    }
    consintr = savintr;
    return retval;
}

void logv(int pri, int radix, const char *fmt, va_list ap)
{
    print_routed(log_open ? TOLOG : TOCONS, pri, radix, fmt, ap);
    msgbuftrigger = 1;
}

namespace {

// The process's terminal when it has one and its session has a terminal vnode (the session
// held), else null.
tty *session_tty(proc *p, session **sessp)
{
    *sessp = nullptr;
    if (p == nullptr || (p->p_flag & P_CONTROLT) == 0 || p->p_session == nullptr ||
        p->p_session->s_ttyvp == nullptr) {
        return nullptr;
    }
    *sessp = p->p_session;
    sesshold(*sessp);
    return (*sessp)->s_ttyp;
}

} // namespace

void log_console(uio *uio)
{
    if (log_console_output == 0) {
        return;
    }
    struct uio *muio = cloneuio(uio);
    auto *consbuffer = static_cast<char *>(malloc(128, M_TEMP, M_WAITOK));
    int nl = 0;
    while (muio->uio_resid > 0) {
        int c = muio->uio_resid < 128 ? muio->uio_resid : 128;
        if (uiomove(consbuffer, c, muio) != 0) {
            break;
        }
        for (int i = 0; i < c; i++) {
            msglogchar(consbuffer[i], 118);
            nl = consbuffer[i] == '\n';
        }
    }
    if (!nl) {
        msglogchar('\n', 118);
    }
    msgbuftrigger = 1;
    free(muio, M_IOV);
    free(consbuffer, M_TEMP);
}

namespace kfmt_detail {

int ttyprintf(tty *tp, const char *fmt, ...)
{
    putchar_arg pca{TOTTY, -1, tp};
    va_list ap;
    va_start(ap, fmt);
    int retval = kvprintf(fmt, putchar, &pca, 10, ap);
    va_end(ap);
    return retval;
}

int tprintf(proc *p, int pri, const char *fmt, ...)
{
    mtx_lock(&Giant);
    int flags = pri != -1 ? TOLOG : 0;
    session *sess;
    tty *tp = session_tty(p, &sess);
    if (tp != nullptr) {
        if (ttycheckoutq(tp, 0)) {
            flags |= TOTTY;
        } else {
            tp = nullptr;
        }
    }
    putchar_arg pca{flags, pri, tp};
    va_list ap;
    va_start(ap, fmt);
    int retval = kvprintf(fmt, putchar, &pca, 10, ap);
    va_end(ap);
    if (sess != nullptr) {
        sessrele(sess);
    }
    msgbuftrigger = 1;
    mtx_unlock(&Giant);
    return retval;
}

int uprintf(const char *fmt, ...)
{
    thread *td = curthread;
    if (td == nullptr || (td->td_flags & TDF_IDLETD) != 0) {
        return 0;
    }
    mtx_lock(&Giant);
    session *sess;
    tty *tp = session_tty(td->td_proc, &sess);
    int retval = 0;
    if (tp != nullptr) {
        putchar_arg pca{TOTTY, -1, tp};
        va_list ap;
        va_start(ap, fmt);
        retval = kvprintf(fmt, putchar, &pca, 10, ap);
        va_end(ap);
    }
    if (sess != nullptr) {
        sessrele(sess);
    }
    mtx_unlock(&Giant);
    return retval;
}

} // namespace kfmt_detail

void tablefull(const char *tab)
{
    log(3, "%s: table is full\n", tab);
}

namespace kfmt_detail {

int printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int retval = vprintf(fmt, ap);
    va_end(ap);
    return retval;
}

void log(int pri, const char *fmt, ...)
{
    // With nobody reading the log, less urgent messages are dropped unless console output is
    // redirected.
    if (!log_open && pri > configured_log_level && constty == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    logv(pri, 10, fmt, ap);
    va_end(ap);
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int retval = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return retval;
}

int sprintf(char *buf, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int retval = vsprintf(buf, fmt, ap);
    va_end(ap);
    return retval;
}

} // namespace kfmt_detail

void hexdump(const void *ptr, int length, const char *hdr, int flags)
{
    const auto *cp = static_cast<const unsigned char *>(ptr);
    int cols = flags & HD_COLUMN_MASK;
    if (cols == 0) {
        cols = 16;
    }
    int delim = (flags & HD_DELIM_MASK) >> 8;
    if (delim == 0) {
        delim = ' ';
    }

    for (int i = 0; i < length; i += cols) {
        if (hdr != nullptr) {
            printf("%s", hdr);
        }
        if ((flags & HD_OMIT_COUNT) == 0) {
            printf("%04x  ", i);
        }
        if ((flags & HD_OMIT_HEX) == 0) {
            for (int j = 0; j < cols; j++) {
                int k = i + j;
                if (k < length) {
                    printf("%c%02x", delim, cp[k]);
                } else {
                    printf("   ");
                }
            }
        }
        if ((flags & HD_OMIT_CHARS) == 0) {
            printf("  |");
            for (int j = 0; j < cols; j++) {
                int k = i + j;
                if (k >= length) {
                    printf(" ");
                } else if (cp[k] >= 0x20 && cp[k] <= 0x7e) {
                    printf("%c", cp[k]);
                } else {
                    printf(".");
                }
            }
            printf("|\n");
        }
    }
}

namespace {

int call_print(dump_print_fn print, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int retval = print(fmt, ap);
    va_end(ap);
    return retval;
}

} // namespace

void dump_memory(const void *addr, int length, dump_print_fn print)
{
    if (print == nullptr) {
        return;
    }
    uintptr_t start = reinterpret_cast<uintptr_t>(addr) & ~uintptr_t{3};
    uintptr_t end =
        (reinterpret_cast<uintptr_t>(addr) + static_cast<uintptr_t>(length > 0 ? length : 0) + 3) &
        ~uintptr_t{3};
    int words = static_cast<int>((end - start) / 4);
    // Addresses as the kernel sees them: its 32-bit kernel addresses, in the header and on
    // every line.
    uint32_t kva = hw::kernel_kva(reinterpret_cast<const void *>(start));
    call_print(print, "Memory dump of %d words starting at %p\n", words,
               reinterpret_cast<const void *>(uintptr_t{kva}));
    for (int i = 0; i < words; i++) {
        uintptr_t a = start + 4 * static_cast<uintptr_t>(i);
        if (i % 4 == 0) {
            call_print(print, "0x%08x: ", kva + 4 * static_cast<uint32_t>(i));
        }
        // A word as the kernel keeps it in memory.
        uint32_t w;
        __builtin_memcpy(&w, reinterpret_cast<const void *>(a), 4);
        call_print(print, "%08x ", w);
        if (i % 4 == 3 || i == words - 1) {
            call_print(print, "\n");
        }
    }
}

// ---- The message buffer and the log settings through the sysctl tree ----

constinit int32_t msgbuf_clear_request = 0;

namespace {

int sysctl_kern_msgbuf(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    if (unprivileged_read_msgbuf == 0) {
        int error = suser_cred(req->td != nullptr ? req->td->td_ucred : nullptr, 0);
        if (error != 0) {
            return error;
        }
    }
    if (msgbufp == nullptr) {
        return 0;
    }
    uint32_t seq = 0;
    msgbuf_peekbytes(msgbufp, nullptr, 0, &seq);
    char buf[128];
    int len;
    while ((len = msgbuf_peekbytes(msgbufp, buf, sizeof(buf), &seq)) > 0) {
        int error = SYSCTL_OUT(req, buf, static_cast<size_t>(len));
        if (error != 0) {
            return error;
        }
    }
    return 0;
}

int sysctl_kern_msgbuf_clear(sysctl_oid *oidp, void *arg1, int32_t arg2, sysctl_req *req)
{
    int error = sysctl_handle_int(oidp, arg1, arg2, req);
    if (error == 0 && req->newptr != nullptr) {
        if (msgbufp != nullptr) {
            msgbuf_clear(msgbufp);
        }
        msgbuf_clear_request = 0;
    }
    return error;
}

} // namespace

SYSCTL_INT(_kern, OID_AUTO, log_wakeups_per_second, CTLFLAG_RW, &log_wakeups_per_second, 0,
           nullptr);
SYSCTL_INT(_kern, OID_AUTO, configured_log_level, CTLFLAG_RW, &configured_log_level, 0,
           "Level configured in sysconf");
SYSCTL_INT(_kern, OID_AUTO, log_console_output, CTLFLAG_RW, &log_console_output, 0,
           "Duplicate console output to the syslog.");
SYSCTL_INT(_kern, OID_AUTO, always_console_output, CTLFLAG_RW, &always_console_output, 0,
           "Always output to console despite TIOCCONS.");
SYSCTL_INT(_security_bsd, OID_AUTO, unprivileged_read_msgbuf, CTLFLAG_RW, &unprivileged_read_msgbuf,
           0, "Unprivileged processes may read the kernel message buffer");
SYSCTL_PROC(_kern, OID_AUTO, msgbuf, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_kern_msgbuf,
            "A", "Contents of kernel message buffer");
SYSCTL_PROC(_kern, OID_AUTO, msgbuf_clear, CTLTYPE_INT | CTLFLAG_RW, &msgbuf_clear_request, 0,
            sysctl_kern_msgbuf_clear, "I", "Clear kernel message buffer");

} // namespace torva
