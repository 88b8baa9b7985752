/*
 * Loads, lists, looks into and unloads a kernel module through the kld calls, printing one line
 * per step:
 *
 *   kld FILE MODULE SYMBOL
 *
 * loads FILE, expects it to provide MODULE and to define SYMBOL. Numbers are printed in
 * hexadecimal; a failing call prints "error N" with its errno value.
 */
#include <errno.h>
#include <string.h>
#include <sys/linker.h>
#include <sys/module.h>
#include <unistd.h>

#include "../common/report.h"

/* "NAME VALUE" for a call that succeeded, "NAME error N" for one that failed. */
static void result(const char *name, int value)
{
    if (value == -1)
        report("%s error %08x\n", name, (unsigned)errno);
    else
        report("%s %08x\n", name, (unsigned)value);
}

static struct kld_file_stat st;

static void stat_line(int id)
{
    memset(&st, 0, sizeof(st));
    st.version = sizeof(st);
    if (kldstat(id, &st) == -1) {
        result("kldstat", -1);
        return;
    }
    report("kldstat name=%s refs=%08x id=%08x address=%08x size=%08x path=%s\n", st.name,
           (unsigned)st.refs, (unsigned)st.id, (unsigned)st.address, (unsigned)st.size,
           st.pathname);
}

int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    const char *file = argv[1];
    const char *module = argv[2];
    const char *symbol = argv[3];

    int kernel = kldnext(0);
    result("kldnext(0)", kernel);
    stat_line(kernel);

    int id = kldload(file);
    result("kldload", id);
    if (id == -1)
        return 1;
    result("kldload again", kldload(file));
    result("kldfind", kldfind(file));
    result("kldnext(kernel) is the module", kldnext(kernel) == id);
    stat_line(id);

    struct kld_sym_lookup look = {.version = sizeof(look), .symname = symbol};
    if (kldsym(0, KLDSYM_LOOKUP, &look) == -1) {
        result("kldsym", -1);
    } else {
        report("kldsym value=%08x size=%08x\n", (unsigned)look.symvalue,
               (unsigned)look.symsize);
    }
    look.symname = "no_such_symbol_anywhere";
    result("kldsym missing", kldsym(0, KLDSYM_LOOKUP, &look));

    int modid = modfind(module);
    result("modfind", modid > 0);
    result("kldfirstmod is the module", kldfirstmod(id) == modid);

    result("kldunload kernel", kldunload(kernel));
    result("kldunload", kldunload(id));
    result("modfind after", modfind(module));
    result("kldstat after", kldstat(id, &st));
    return 0;
}
