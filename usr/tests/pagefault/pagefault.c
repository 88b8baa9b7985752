/*
 * Page faults from user mode: every page of a zero-filled region is touched once, as the first
 * touch of a page makes the kernel find (or make) a page for it.
 *
 *   pagefault zero PAGES   writes one word into each of PAGES pages of the program's
 *                          zero-filled data (at most 4096), after checking that the page reads
 *                          as zeros, then reads every word back; says so and exits 0, or names
 *                          the first page that did not hold what it should and exits 1
 *   pagefault stack PAGES  the same on the stack, PAGES pages (at most 256) below the frame
 *                          of the call that touches them (without the zero check: earlier
 *                          calls' frames were there)
 */
#include "../common/report.h"

#define PAGE 4096u
#define ZERO_PAGES_MAX 4096u
#define STACK_PAGES_MAX 256u

static unsigned char zero_region[ZERO_PAGES_MAX * PAGE];

static int same(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

/* Writes a word of its own into each page (with zeros: after checking that the page still reads
 * as zeros where it looks), then reads the words back. Returns the first bad page plus one, or 0. */
static unsigned touch(unsigned char *base, unsigned pages, int zeros)
{
    for (unsigned i = 0; i < pages; i++) {
        volatile unsigned *w = (volatile unsigned *)(void *)(base + i * PAGE);
        if (zeros && (w[0] != 0 || w[PAGE / sizeof(unsigned) - 1] != 0))
            return i + 1;
        w[1] = 0x5a000000u | i;
    }
    for (unsigned i = 0; i < pages; i++) {
        volatile unsigned *w = (volatile unsigned *)(void *)(base + i * PAGE);
        if (w[1] != (0x5a000000u | i))
            return i + 1;
    }
    return 0;
}

/* The stack's pages below this frame, through an array of the frame itself. */
static unsigned __attribute__((noinline)) touch_stack(unsigned pages)
{
    unsigned char below[STACK_PAGES_MAX * PAGE];
    unsigned bad;

    /* The top of the array held the frames of earlier calls: no zero check here. */
    bad = touch(below, pages, 0);
    __asm__ volatile("" : : "r"(below) : "memory");
    return bad;
}

int main(int argc, char **argv)
{
    const char *what = argc > 1 ? argv[1] : "";
    unsigned pages = argc > 2 ? (unsigned)decimal(argv[2]) : 0;
    unsigned bad;

    if (same(what, "zero") && pages <= ZERO_PAGES_MAX) {
        bad = touch(zero_region, pages, 1);
    } else if (same(what, "stack") && pages <= STACK_PAGES_MAX) {
        bad = touch_stack(pages);
    } else {
        report("usage: pagefault zero|stack PAGES\n");
        return 2;
    }
    if (bad != 0) {
        report("%s %u pages: page %u did not hold what was written\n", what, pages, bad - 1);
        return 1;
    }
    report("%s %u pages: each held what was written: yes\n", what, pages);
    return 0;
}
