/*
 * User-critical sections from user mode: the process registers an array of records, the thread
 * one record of it, and marks itself critical by the record's first word; the scheduler writes
 * its boost counters into the record while it is.
 *
 *   ucrit boost     critical across a few yields, then out of the section, then in again; ends
 *                   (exits) while still critical and registered
 *   ucrit deny      critical until the boost count starts again (overrun action "deny")
 *   ucrit overrun   critical for ever, yielding (the overrun action ends it)
 */
#include <string.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include "../common/report.h"

/* A record: 28 bytes; the scheduler writes the words at 4 (boosts), 12 (ticks critical),
 * 16 (last tick seen critical) and 20 (tick of the boost). */
struct record {
    volatile unsigned int critical;
    volatile unsigned int boosts;
    unsigned int lib0;
    volatile unsigned int ticks;
    volatile unsigned int last;
    volatile unsigned int now;
    unsigned int lib1;
};

static struct record records[2];

/* The number of a name through the tree's name-to-number question; its length, 0 on failure. */
static unsigned int oid_of(const char *name, int *oid)
{
    int query[2] = {0, 3};
    size_t len = CTL_MAXNAME * sizeof(int);

    if (__sysctl(query, 2, oid, &len, name, strlen(name)) != 0)
        return 0;
    return (unsigned int)(len / sizeof(int));
}

static int set_node(const char *name, const void *value, size_t len)
{
    int oid[CTL_MAXNAME];
    unsigned int n = oid_of(name, oid);

    return n == 0 ? -1 : __sysctl(oid, n, NULL, NULL, value, len);
}

static int get_node(const char *name, void *value, size_t len)
{
    int oid[CTL_MAXNAME];
    unsigned int n = oid_of(name, oid);

    return n == 0 ? -1 : __sysctl(oid, n, value, &len, NULL, 0);
}

/* Burns some instructions, so that ticks pass. */
static void spin(void)
{
    for (volatile int i = 0; i < 20000; ++i)
        ;
}

static int register_all(void)
{
    unsigned int reg[2] = {(unsigned int)records, 2};
    unsigned int mine = (unsigned int)&records[1];

    report_call("register the array", set_node("debug.ucrit_register_proc", reg, sizeof(reg)));
    report_call("register the thread", set_node("debug.ucrit_register_thread", &mine, 4));
    return 0;
}

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "boost";

    register_all();
    if (strcmp(mode, "boost") == 0) {
        unsigned int back[2] = {0, 0};
        unsigned int mine = 0;

        get_node("debug.ucrit_register_proc", back, sizeof(back));
        get_node("debug.ucrit_register_thread", &mine, sizeof(mine));
        report("array read back: %s\n",
               yes(back[0] == (unsigned int)records && back[1] == 2));
        report("record read back: %s\n", yes(mine == (unsigned int)&records[1]));

        records[1].critical = 1;
        for (int i = 0; i < 5; ++i) {
            yield();
            spin();
        }
        report("boosted while critical: %s\n", yes(records[1].boosts >= 5));
        report("tick of the boost written: %s\n", yes(records[1].now != 0));
        report("library words untouched: %s\n", yes(records[1].lib0 == 0 && records[1].lib1 == 0));
        report("other record untouched: %s\n", yes(records[0].boosts == 0));

        records[1].critical = 0;
        yield();
        unsigned int left = records[1].boosts;
        yield();
        report("no boost outside: %s\n", yes(records[1].boosts == left));

        records[1].critical = 1;
        yield();
        report("boosts counted again from the start: %s\n", yes(records[1].boosts < left));
        return 0;
    }
    if (strcmp(mode, "deny") == 0) {
        unsigned int most = 0;

        records[1].critical = 1;
        for (int i = 0; i < 100000; ++i) {
            yield();
            spin();
            if (records[1].boosts > most)
                most = records[1].boosts;
            if (most >= 2 && records[1].boosts < most)
                break;
        }
        report("boost count started again after an overrun: %s\n",
               yes(most >= 2 && records[1].boosts < most));
        return 0;
    }
    /* overrun */
    records[1].critical = 1;
    for (;;) {
        yield();
        spin();
    }
}
