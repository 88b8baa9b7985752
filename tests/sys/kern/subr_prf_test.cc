// The kernel's formatter, its string and printing entries, the log's priority prefixes and the
// dump routines.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hw/console.h"
#include "hw/image.h"
#include "sys/sys/msgbuf.h"
#include "sys/sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "tests/sys/vm/vm_test_util.h"

namespace {

// The kernel's formatter with any format (the unchecked entry), in radix 10 or the given one.
std::string kern_format_radix(int radix, const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = torva::vsnrprintf(buf, sizeof(buf), radix, fmt, ap);
    va_end(ap);
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf)) << fmt;
    return buf;
}

std::string kern_format(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = torva::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf)) << fmt;
    return buf;
}

std::string host_format(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

// One row of the comparison with the host's snprintf. The kernel's l conversions take 32-bit
// values, so those rows give the host its own format for the same value.
struct host_row {
    enum kind { INT, UINT, I64, U64, I32, U32, SIZE, PTRDIFF, STR, CHR, STAR_INT, STAR_STR, NONE };
    const char *kern;
    const char *host; // null: the same as kern
    kind k;
    int64_t i = 0;
    uint64_t u = 0;
    const char *s = nullptr;
    int star = 0;
};

std::pair<std::string, std::string> run_both(const host_row &r)
{
    const char *h = r.host != nullptr ? r.host : r.kern;
    switch (r.k) {
    case host_row::INT:
        return {kern_format(r.kern, static_cast<int>(r.i)), host_format(h, static_cast<int>(r.i))};
    case host_row::UINT:
        return {kern_format(r.kern, static_cast<unsigned>(r.u)),
                host_format(h, static_cast<unsigned>(r.u))};
    case host_row::I64:
        return {kern_format(r.kern, static_cast<long long>(r.i)),
                host_format(h, static_cast<long long>(r.i))};
    case host_row::U64:
        return {kern_format(r.kern, static_cast<unsigned long long>(r.u)),
                host_format(h, static_cast<unsigned long long>(r.u))};
    case host_row::I32:
        return {kern_format(r.kern, static_cast<int32_t>(r.i)),
                host_format(h, static_cast<int32_t>(r.i))};
    case host_row::U32:
        return {kern_format(r.kern, static_cast<uint32_t>(r.u)),
                host_format(h, static_cast<uint32_t>(r.u))};
    case host_row::SIZE:
        return {kern_format(r.kern, static_cast<size_t>(r.u)),
                host_format(h, static_cast<size_t>(r.u))};
    case host_row::PTRDIFF:
        return {kern_format(r.kern, static_cast<ptrdiff_t>(r.i)),
                host_format(h, static_cast<ptrdiff_t>(r.i))};
    case host_row::STR:
        return {kern_format(r.kern, r.s), host_format(h, r.s)};
    case host_row::CHR:
        return {kern_format(r.kern, static_cast<int>(r.i)), host_format(h, static_cast<int>(r.i))};
    case host_row::STAR_INT:
        return {kern_format(r.kern, r.star, static_cast<int>(r.i)),
                host_format(h, r.star, static_cast<int>(r.i))};
    case host_row::STAR_STR:
        return {kern_format(r.kern, r.star, r.s), host_format(h, r.star, r.s)};
    case host_row::NONE:
        return {kern_format(r.kern), host_format(h)};
    }
    return {};
}

TEST(Kvprintf, StandardConversionsMatchTheHost)
{
    using R = host_row;
    const host_row rows[] = {
        {"%d", nullptr, R::INT, 0},
        {"%d", nullptr, R::INT, 42},
        {"%d", nullptr, R::INT, -42},
        {"%d", nullptr, R::INT, INT_MIN},
        {"%i", nullptr, R::INT, INT_MAX},
        {"%u", nullptr, R::UINT, 0, 0},
        {"%u", nullptr, R::UINT, 0, UINT_MAX},
        {"%o", nullptr, R::UINT, 0, 8},
        {"%#o", nullptr, R::UINT, 0, 8},
        {"%#o", nullptr, R::UINT, 0, 0},
        {"%x", nullptr, R::UINT, 0, 0xdeadbeef},
        {"%#x", nullptr, R::UINT, 0, 255},
        {"%#x", nullptr, R::UINT, 0, 0},
        {"[%8d]", nullptr, R::INT, -42},
        {"[%-8d]", nullptr, R::INT, -42},
        {"[%08d]", nullptr, R::INT, -42},
        {"[%-08d]", nullptr, R::INT, 42},
        {"[%1d]", nullptr, R::INT, 12345},
        {"[%#010x]", nullptr, R::UINT, 0, 255},
        {"[%#10x]", nullptr, R::UINT, 0, 255},
        {"[%-#10x]", nullptr, R::UINT, 0, 255},
        {"[%#5o]", nullptr, R::UINT, 0, 8},
        {"[%05o]", nullptr, R::UINT, 0, 8},
        {"%hd", nullptr, R::INT, 0x18000},
        {"%hu", nullptr, R::INT, -1},
        {"%hx", nullptr, R::INT, 0x12345},
        {"%hhd", nullptr, R::INT, 0x1ff},
        {"%hhu", nullptr, R::INT, -1},
        {"%lld", nullptr, R::I64, INT64_MIN},
        {"%lli", nullptr, R::I64, INT64_MAX},
        {"%llu", nullptr, R::U64, 0, UINT64_MAX},
        {"%llx", nullptr, R::U64, 0, 0x0123456789abcdefULL},
        {"%llo", nullptr, R::U64, 0, 0777777777777ULL},
        {"[%20lld]", nullptr, R::I64, -5},
        {"%jd", nullptr, R::I64, -1},
        {"%ju", nullptr, R::U64, 0, UINT64_MAX},
        {"%zu", nullptr, R::SIZE, 0, SIZE_MAX},
        {"%zx", nullptr, R::SIZE, 0, 0x1234},
        {"%td", nullptr, R::PTRDIFF, -7},
        {"%ld", "%d", R::I32, INT32_MIN},
        {"%li", "%i", R::I32, INT32_MAX},
        {"%lu", "%u", R::U32, 0, UINT32_MAX},
        {"%lx", "%x", R::U32, 0, 0xffffffff},
        {"[%08lx]", "[%08x]", R::U32, 0, 0xbeef},
        {"%s", nullptr, R::STR, 0, 0, "hello"},
        {"%s", nullptr, R::STR, 0, 0, ""},
        {"[%10s]", nullptr, R::STR, 0, 0, "hi"},
        {"[%-10s]", nullptr, R::STR, 0, 0, "hi"},
        {"[%1s]", nullptr, R::STR, 0, 0, "hello"},
        {"%.3s", nullptr, R::STR, 0, 0, "abcdef"},
        {"[%.0s]", nullptr, R::STR, 0, 0, "abc"},
        {"[%.s]", nullptr, R::STR, 0, 0, "abc"},
        {"%.10s", nullptr, R::STR, 0, 0, "abc"},
        {"[%5.2s]", nullptr, R::STR, 0, 0, "abc"},
        {"[%-5.2s]", nullptr, R::STR, 0, 0, "abc"},
        {"%c", nullptr, R::CHR, 'A'},
        {"[%c]", nullptr, R::CHR, '~'},
        {"[%*d]", nullptr, R::STAR_INT, 42, 0, nullptr, 6},
        {"[%*d]", nullptr, R::STAR_INT, 42, 0, nullptr, -6},
        {"[%-*d]", nullptr, R::STAR_INT, 42, 0, nullptr, 6},
        {"[%.*s]", nullptr, R::STAR_STR, 0, 0, "abcdef", 2},
        {"[%.*s]", nullptr, R::STAR_STR, 0, 0, "abcdef", 0},
        {"[%*s]", nullptr, R::STAR_STR, 0, 0, "ab", 5},
        {"100%%", nullptr, R::NONE},
        {"no conversion at all", nullptr, R::NONE},
    };
    for (const host_row &r : rows) {
        auto [kern, host] = run_both(r);
        EXPECT_EQ(kern, host) << "format " << r.kern;
    }
}

TEST(Kvprintf, KernelConversionRules)
{
    const char bits[] = "\010\2BITTWO\1BITONE";
    const unsigned char mac[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01};
    const char *null_string = nullptr;
    struct row {
        const char *what;
        std::string got;
        const char *want;
    };
    const row rows[] = {
        {"%b of 3", kern_format("%b", 3, bits), "3<BITTWO,BITONE>"},
        {"%b of 2", kern_format("%b", 2, bits), "2<BITTWO>"},
        {"%b of 0", kern_format("%b", 0, bits), "0"},
        {"%b of 8 in octal", kern_format("%b", 8, bits), "10"},
        {"%b hex base, bit 32", kern_format("%b", INT32_MIN, "\020\040TOP\1LOW"), "80000000<TOP>"},
        {"%b bit beyond 32", kern_format("%b", -1, "\020\041NONE\1LOW"), "ffffffff<LOW>"},
        {"%6D", kern_format("%6D", mac, ":"), "00:11:22:33:44:55"},
        {"%D", kern_format("%D", mac, ""), "00112233445566778899aabbccddeeff"},
        {"%*D", kern_format("%*D", 3, mac, "-"), "00-11-22"},
        {"%*D of 0", kern_format("[%*D]", 0, mac, "-"), "[]"},
        {"%#x of 0", kern_format("%#x", 0), "0"},
        {"%#x of 255", kern_format("%#x", 255), "0xff"},
        {"%X of 255", kern_format("%X", 255), "ff"},
        {"%#X of 255", kern_format("%#X", 255), "0xff"},
        {"%-5d of 42", kern_format("[%-5d]", 42), "[42   ]"},
        {"%05d of -42", kern_format("%05d", -42), "-0042"},
        {"%.3s", kern_format("%.3s", "abcdef"), "abc"},
        {"%s of null", kern_format("%s", null_string), "(null)"},
        {"%05s pads with zeros", kern_format("%05s", "ab"), "000ab"},
        {"%-05s pads zeros after", kern_format("[%-05s]", "ab"), "[ab000]"},
        {"%-5s pads blanks after", kern_format("[%-5s]", "ab"), "[ab   ]"},
        // A negative * precision flips left-adjust and counts by its magnitude.
        {"%5.*s with -2", kern_format("[%5.*s]", -2, "abcdef"), "[ab   ]"},
        {"%-5.*s with -2", kern_format("[%-5.*s]", -2, "abcdef"), "[   ab]"},
        {"%.*s with -1", kern_format("[%.*s]", -1, "abcdef"), "[a]"},
        {"%-05d pads blanks after", kern_format("[%-05d]", 42), "[42   ]"},
        {"%w then %d", kern_format("%w%d and 100%", 7), "%w%d and 100%"},
        {"%5w", kern_format("x%-5wy%s", "s"), "x%-5wy%s"},
        {"% d (no space flag)", kern_format("% d", 3), "% d"},
        {"%y", kern_format("%y %y", -255, 255), "-ff ff"},
        {"%#y", kern_format("%#y", -255), "-0xff"},
        {"%+d prints no plus", kern_format("%+d", 5), "5"},
        {"%.5d ignores precision", kern_format("%.5d", 42), "42"},
        {"%5c ignores width", kern_format("[%5c]", 'x'), "[x]"},
        {"%-*d with -5 flips back", kern_format("[%-*d]", -5, 42), "[   42]"},
        {"%5%", kern_format("[%5%]"), "[%]"},
        {"%zd is unsigned", kern_format("%zd", static_cast<size_t>(-1)), "18446744073709551615"},
        {"%tx sign-extends", kern_format("%tx", static_cast<ptrdiff_t>(-1)), "ffffffffffffffff"},
        {"%tu sign-extends", kern_format("%tu", static_cast<ptrdiff_t>(-2)),
         "18446744073709551614"},
        {"%ld takes 32 bits", kern_format("%ld %d", int32_t{-1}, 7), "-1 7"},
        {"%lx takes 32 bits", kern_format("%lx %d", uint32_t{0xffffffff}, 7), "ffffffff 7"},
        {"%qd", kern_format("%qd", int64_t{-3}), "-3"},
        {"%lld of 1<<40", kern_format("%lld", int64_t{1} << 40), "1099511627776"},
        {"%hhx", kern_format("%hhx", 0x1234), "34"},
        {"%p of null", kern_format("%p", nullptr), "0"},
        {"%p with width", kern_format("[%6p]", reinterpret_cast<void *>(0xab)), "[    ab]"},
        {"%p", kern_format("%p", reinterpret_cast<void *>(0x12345678abcd)), "0x12345678abcd"},
        {"%% at end", kern_format("50%%"), "50%"},
        {"% at end", kern_format("50%"), "50%"},
        {"%l at end", kern_format("50%l"), "50%l"},
        {"%o", kern_format("%o %#o", 8, 8), "10 010"},
    };
    for (const row &r : rows) {
        EXPECT_EQ(r.got, r.want) << r.what;
    }
}

TEST(Kvprintf, RadixConversion)
{
    EXPECT_EQ(kern_format_radix(2, "%+r", -5), "-101");
    EXPECT_EQ(kern_format_radix(2, "%r", 5), "101");
    EXPECT_EQ(kern_format_radix(2, "%r", -1), "11111111111111111111111111111111");
    EXPECT_EQ(kern_format_radix(36, "%r", 35), "z");
    EXPECT_EQ(kern_format_radix(16, "%#r", 255), "0xff");
    EXPECT_EQ(kern_format_radix(8, "%#r", 8), "010");
    // A radix outside 2..36 is taken as 10.
    EXPECT_EQ(kern_format_radix(1, "%r", 123), "123");
    EXPECT_EQ(kern_format_radix(37, "%r", 123), "123");
    EXPECT_EQ(kern_format_radix(0, "%r", 123), "123");
}

TEST(Kvprintf, CountConversionStoresTheCharactersSoFar)
{
    int n = -1;
    signed char hhn = -1;
    short hn = -1;
    int32_t ln = -1;
    int64_t lln = -1;
    size_t zn = 0;
    EXPECT_EQ(kern_format("abc%n%5d%hhn|%hn%ln%lln%zn", &n, 1, &hhn, &hn, &ln, &lln, &zn),
              "abc    1|");
    EXPECT_EQ(n, 3);
    EXPECT_EQ(hhn, 8);
    EXPECT_EQ(hn, 9);
    EXPECT_EQ(ln, 9);
    EXPECT_EQ(lln, 9);
    EXPECT_EQ(zn, 9u);
}

struct collected {
    std::string text;
    static void put(int c, void *arg)
    {
        static_cast<collected *>(arg)->text += static_cast<char>(c);
    }
};

int call_kvprintf(const char *fmt, torva::kvprintf_fn func, void *arg, int radix, ...)
{
    va_list ap;
    va_start(ap, radix);
    int n = torva::kvprintf(fmt, func, arg, radix, ap);
    va_end(ap);
    return n;
}

TEST(Kvprintf, SinksAndNullFormat)
{
    collected c;
    EXPECT_EQ(call_kvprintf("%s=%d\n", collected::put, &c, 10, "x", 5), 4);
    EXPECT_EQ(c.text, "x=5\n");

    c.text.clear();
    EXPECT_EQ(call_kvprintf(nullptr, collected::put, &c, 10), 11);
    EXPECT_EQ(c.text, "(fmt null)\n");

    // With no sink function the characters are stored at arg, without a terminator.
    char buf[16];
    std::memset(buf, 'X', sizeof(buf));
    EXPECT_EQ(call_kvprintf("%x", nullptr, buf, 10, 0xabc), 3);
    EXPECT_EQ(std::string(buf, 4), "abcX");
}

TEST(StringEntries, BoundedAndUnbounded)
{
    char buf[8];
    std::memset(buf, 'X', sizeof(buf));
    EXPECT_EQ(torva::snprintf(buf, 4, "%s", "hello"), 5);
    EXPECT_EQ(std::string(buf, 5), std::string("hel\0X", 5));

    std::memset(buf, 'X', sizeof(buf));
    EXPECT_EQ(torva::snprintf(buf, 0, "%s", "hello"), 5);
    EXPECT_EQ(std::string(buf, 8), "XXXXXXXX");

    EXPECT_EQ(torva::snprintf(buf, 1, "%s", "hello"), 5);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'X');

    EXPECT_EQ(torva::snprintf(buf, 6, "%s", "hello"), 5);
    EXPECT_STREQ(buf, "hello");

    std::memset(buf, 'X', sizeof(buf));
    EXPECT_EQ(torva::sprintf(buf, "%d-%s", 12, "ab"), 5);
    EXPECT_EQ(std::string(buf, 7), std::string("12-ab\0X", 7));
}

// Captures the console while it lives; carriage returns are left out, so the tests read lines
// the same whether or not the console adds them.
class console_capture {
public:
    console_capture() { hw::console_set_capture(put, this); }
    ~console_capture() { hw::console_set_capture(nullptr, nullptr); }
    std::string text;
    std::vector<int> consintr_seen;

private:
    static void put(const char *s, size_t n, void *arg)
    {
        auto *self = static_cast<console_capture *>(arg);
        for (size_t i = 0; i < n; i++) {
            if (s[i] != '\r') {
                self->text += s[i];
            }
        }
        self->consintr_seen.push_back(torva::consintr);
    }
};

alignas(8) char log_area[4096];

// A fresh kernel log: the ring set up and empty, the log device closed, the settings at their
// defaults.
class KernelLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        torva::panicstr = nullptr;
        torva::kdb_active = 0;
        torva::consintr = 1;
        torva::log_open = 0;
        torva::msgbuftrigger = 0;
        torva::configured_log_level = 3;
        torva::msgbufp = nullptr;
        torva::msgbufmapped = 0;
        torva::msgbufinit(log_area, sizeof(log_area));
        // Close a line an earlier test may have left open, then start empty.
        torva::msglogchar('\n', -1);
        torva::msgbuf_clear(torva::msgbufp);
    }
    void TearDown() override
    {
        torva::panicstr = nullptr;
        torva::kdb_active = 0;
        torva::log_open = 0;
        torva::msgbufmapped = 0;
        torva::msgbufp = nullptr;
    }

    static std::string ring()
    {
        std::string s;
        char buf[64];
        int n;
        while ((n = torva::msgbuf_getbytes(torva::msgbufp, buf, sizeof(buf))) > 0) {
            s.append(buf, static_cast<size_t>(n));
        }
        return s;
    }

    console_capture console;
};

TEST_F(KernelLog, PrintfGoesToConsoleAndRingWithPriorityTwo)
{
    EXPECT_EQ(torva::printf("hello %d\n", 5), 8);
    EXPECT_EQ(torva::printf("two\nlines\n"), 10);
    EXPECT_EQ(console.text, "hello 5\ntwo\nlines\n");
    EXPECT_EQ(ring(), "<2>hello 5\n<2>two\n<2>lines\n");
    EXPECT_EQ(torva::msgbuftrigger, 1);
}

TEST_F(KernelLog, OpenLogDeviceTakesLogMessagesIntoTheRingOnly)
{
    torva::log_open = 1;
    torva::printf("a\n");
    torva::log(6, "b\n");
    EXPECT_EQ(ring(), "<2>a\n<6>b\n");
    EXPECT_EQ(console.text, "a\n");

    // Even less urgent messages than the configured level are kept while a reader is there.
    torva::log(7, "debug\n");
    EXPECT_EQ(ring(), "<7>debug\n");
}

TEST_F(KernelLog, ClosedLogDeviceSendsLogToTheConsoleOrDropsIt)
{
    torva::log(7, "dropped\n");
    EXPECT_EQ(console.text, "");
    EXPECT_EQ(torva::msgbuftrigger, 0);
    torva::log(3, "shown %s\n", "now");
    EXPECT_EQ(console.text, "shown now\n");
    EXPECT_EQ(ring(), "");
    EXPECT_EQ(torva::msgbuftrigger, 1);

    torva::configured_log_level = 7;
    torva::log(7, "debug\n");
    EXPECT_EQ(console.text, "shown now\ndebug\n");
}

TEST_F(KernelLog, PriorityChangeInsideALineStartsANewLine)
{
    torva::log_open = 1;
    torva::printf("abc");
    torva::printf("def");
    torva::log(6, "x\n");
    torva::log(6, "y");
    torva::log(6, "z\n");
    torva::printf("\r\n");
    EXPECT_EQ(ring(), "<2>abcdef\n<6>x\n<6>yz\n<2>\n");
}

TEST_F(KernelLog, RingDropsNulAndCarriageReturn)
{
    torva::printf("a\rb%c\n", 0);
    EXPECT_EQ(ring(), "<2>ab\n");
}

TEST_F(KernelLog, BeforeTheRingExistsOutputReachesTheConsoleOnly)
{
    torva::msgbufmapped = 0;
    torva::printf("early\n");
    EXPECT_EQ(console.text, "early\n");
    torva::msgbufmapped = 1;
    EXPECT_EQ(ring(), "");
}

TEST_F(KernelLog, ConsintrIsClearedWhilePrinting)
{
    torva::printf("xy");
    ASSERT_EQ(console.consintr_seen.size(), 2u);
    EXPECT_EQ(console.consintr_seen[0], 0);
    EXPECT_EQ(console.consintr_seen[1], 0);
    EXPECT_EQ(torva::consintr, 1);
}

TEST_F(KernelLog, PanicAndDebuggerSendEverythingToTheConsole)
{
    torva::log_open = 1;
    torva::kdb_active = 1;
    torva::log(6, "in debugger\n");
    EXPECT_EQ(console.text, "in debugger\n");
    EXPECT_EQ(ring(), "<6>in debugger\n");
    torva::kdb_active = 0;

    torva::msgbuftrigger = 0;
    torva::panicstr = "test";
    torva::printf("panicking\n");
    EXPECT_EQ(console.text, "in debugger\npanicking\n");
    EXPECT_EQ(torva::msgbuftrigger, 0);
}

TEST_F(KernelLog, TablefullAndLogv)
{
    torva::log_open = 1;
    torva::tablefull("proc");
    EXPECT_EQ(ring(), "<3>proc: table is full\n");

    auto logv = [](int pri, int radix, const char *fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        torva::logv(pri, radix, fmt, ap);
        va_end(ap);
    };
    logv(5, 16, "%r\n", 255);
    EXPECT_EQ(ring(), "<5>ff\n");

    // logv has no level filter.
    torva::log_open = 0;
    logv(7, 10, "late %d\n", 1);
    EXPECT_EQ(console.text, "late 1\n");
}

TEST_F(KernelLog, HexdumpLayouts)
{
    torva::msgbufmapped = 0;
    const char data[] = "0123456789abcdefghij";
    const unsigned char odd[] = {0x00, 0x20, 0x7e, 0x7f, 0x41};
    struct row {
        const void *ptr;
        int length;
        const char *hdr;
        int flags;
        std::string want;
    };
    auto sp = [](size_t n) { return std::string(n, ' '); };
    const row rows[] = {
        {data, 20, nullptr, 0,
         "0000   30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
         "0010   67 68 69 6a" +
             sp(12 * 3) + "  |ghij" + sp(12) + "|\n"},
        {odd, 5, "hd: ", 4 | (':' << 8),
         "hd: 0000  :00:20:7e:7f  |. ~.|\n"
         "hd: 0004  :41" +
             sp(3 * 3) + "  |A" + sp(3) + "|\n"},
        {data, 3, nullptr, torva::HD_OMIT_COUNT,
         " 30 31 32" + sp(13 * 3) + "  |012" + sp(13) + "|\n"},
        {data, 3, nullptr, torva::HD_OMIT_HEX | 4, "0000    |012 |\n"},
        {data, 6, ">", 4 | torva::HD_OMIT_CHARS | torva::HD_OMIT_COUNT,
         "> 30 31 32 33> 34 35" + sp(6)},
        {data, 0, "never", 0, ""},
        {data, -1, "never", 0, ""},
    };
    for (const row &r : rows) {
        console.text.clear();
        torva::hexdump(r.ptr, r.length, r.hdr, r.flags);
        EXPECT_EQ(console.text, r.want) << "length " << r.length << " flags " << r.flags;
    }
}

// Words as the kernel keeps them in memory.
alignas(16) const uint32_t dump_data[6] = {0x00010203, 0x04050607, 0x08090a0b,
                                           0x0c0d0e0f, 0x10111213, 0xdeadbeef};

// Addresses as the kernel sees them, in the header and on every line; words in the kernel's own
// order.
TEST_F(KernelLog, DumpMemoryWidensToWords)
{
    torva::msgbufmapped = 0;
    const auto *bytes = reinterpret_cast<const unsigned char *>(dump_data);
    unsigned kva = hw::kernel_kva(dump_data);
    const void *header = reinterpret_cast<const void *>(uintptr_t{kva});

    torva::dump_memory(bytes + 3, 5, torva::vprintf);
    EXPECT_EQ(console.text, kern_format("Memory dump of 2 words starting at %p\n"
                                        "0x%08x: 00010203 04050607 \n",
                                        header, kva));

    console.text.clear();
    torva::dump_memory(dump_data, 20, torva::vprintf);
    EXPECT_EQ(console.text, kern_format("Memory dump of 5 words starting at %p\n"
                                        "0x%08x: 00010203 04050607 08090a0b 0c0d0e0f \n"
                                        "0x%08x: 10111213 \n",
                                        header, kva, kva + 16));

    // Memory of the window: its own 32-bit addresses.
    vmtest::run_booted(1, [this] {
        console.text.clear();
        uint32_t va = torva::kmem_malloc(torva::kmem_map, 4096, torva::M_WAITOK);
        ASSERT_NE(va, 0u);
        auto *w = static_cast<uint32_t *>(torva::kva_ptr(va));
        w[0] = 0xcafef00d;
        torva::dump_memory(w, 4, torva::vprintf);
        EXPECT_EQ(console.text, kern_format("Memory dump of 1 words starting at %p\n"
                                            "0x%08x: cafef00d \n",
                                            reinterpret_cast<const void *>(uintptr_t{va}), va));
        torva::kmem_free(torva::kmem_map, va, 4096);
    });

    console.text.clear();
    torva::dump_memory(dump_data, 20, nullptr);
    EXPECT_EQ(console.text, "");
}

TEST(KassertDeathTest, PanicsWithTheConditionFileAndLine)
{
    int x = 1;
    EXPECT_DEATH(KASSERT(x == 2),
                 "panic: Assertion x == 2 \\(file .*subr_prf_test\\.cc, line [0-9]+\\) failed!");
    KASSERT(x == 1);
}

} // namespace
