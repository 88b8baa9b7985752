/*
 * Grows and shrinks the program's heap with the break call: requests below the data segment and
 * at its end, growth (new pages read zero and keep what is written), shrinking (pages given back
 * come back zeroed when the heap grows again), and the data-size limit, which stops growth but
 * not shrinking. The test's probe call at slot 212 tells where the data segment starts (0) and
 * where the break is (1).
 */
#include <errno.h>
#include <sys/resource.h>
#include <unistd.h>

#include "../common/report.h"
#include "../common/sys.h"

#define PG 4096
#define PROBE_SLOT 212

static unsigned long data_start(void)
{
    return (unsigned long)sys(PROBE_SLOT, 0, 0, 0, 0, 0);
}

static unsigned long current_break(void)
{
    return (unsigned long)sys(PROBE_SLOT, 1, 0, 0, 0, 0);
}

static void move_break(const char *what, unsigned long end)
{
    report_call(what, obreak((void *)end));
}

/* Whether pages [from, to) after base hold their marks (the page number in the first and last
 * byte), or zeros when zero is set. */
static int pages_hold(unsigned long base, int from, int to, int zero)
{
    for (int i = from; i < to; i++) {
        volatile unsigned char *p = (volatile unsigned char *)(base + (unsigned long)i * PG);
        unsigned char want = zero ? 0 : (unsigned char)(i + 1);
        if (p[0] != want || p[PG - 1] != want)
            return 0;
    }
    return 1;
}

static void mark_pages(unsigned long base, int from, int to)
{
    for (int i = from; i < to; i++) {
        volatile unsigned char *p = (volatile unsigned char *)(base + (unsigned long)i * PG);
        p[0] = (unsigned char)(i + 1);
        p[PG - 1] = (unsigned char)(i + 1);
    }
}

int main(void)
{
    unsigned long base = data_start();
    unsigned long cur = current_break();
    report("the break lies after the data start: %s\n", yes(cur > base));

    move_break("below the data start", base - PG);
    move_break("at the end", cur);
    report("break moved: %s\n", yes(current_break() != cur));

    move_break("grow by 16 pages", cur + 16 * PG);
    report("break now +%d pages\n", (int)((current_break() - cur) / PG));
    report("new pages read zero: %s\n", yes(pages_hold(cur, 0, 16, 1)));
    mark_pages(cur, 0, 16);
    report("and keep what is written: %s\n", yes(pages_hold(cur, 0, 16, 0)));

    move_break("shrink to 8 pages and a byte", cur + 8 * PG + 1);
    report("break now +%d pages\n", (int)((current_break() - cur) / PG));
    move_break("grow back to 16 pages", cur + 16 * PG);
    report("kept pages keep their data: %s\n", yes(pages_hold(cur, 0, 9, 0)));
    report("pages given back come back zeroed: %s\n", yes(pages_hold(cur, 9, 16, 1)));

    /* A data limit of 4 pages past the current break: the heap is over it now. */
    struct rlimit rl = {cur + 4 * PG - base, RLIM_INFINITY};
    report_call("setrlimit data", setrlimit(RLIMIT_DATA, &rl));
    move_break("grow over the limit", cur + 17 * PG);
    move_break("shrink while over the limit", cur + 2 * PG);
    move_break("grow past the limit", cur + 5 * PG);
    move_break("grow up to the limit", cur + 4 * PG);
    report("break now +%d pages\n", (int)((current_break() - cur) / PG));
    report("first pages still hold their data: %s\n", yes(pages_hold(cur, 0, 2, 0)));
    return 0;
}
