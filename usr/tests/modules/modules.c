/*
 * The module calls from user mode: every module the kernel knows, found again by name, and the
 * requests the calls refuse.
 *
 *   modules        "ID NAME refs REFS" for each module in the list's order (modnext from 0),
 *                  "modfind: yes/no" (every name found again at its id), then the errors
 */
#include <errno.h>
#include <string.h>
#include <sys/module.h>

#include "../common/report.h"

#define BAD_POINTER ((void *)16)

int main(void)
{
    int found_again = 1;
    int count = 0;
    int first = -1;

    for (int id = modnext(0); id > 0; id = modnext(id)) {
        struct module_stat st;

        memset(&st, 0, sizeof(st));
        st.version = sizeof(st);
        if (modstat(id, &st) != 0) {
            report("%d: modstat -1 errno %d\n", id, errno);
            continue;
        }
        report("%d %s refs %d\n", st.id, st.name, st.refs);
        found_again &= st.id == id && modfind(st.name) == id;
        if (first < 0)
            first = id;
        ++count;
    }
    report("modules: %d\n", count);
    report("modfind: %s\n", yes(found_again));

    if (first > 0) {
        struct module_stat st;

        memset(&st, 0, sizeof(st));
        st.version = 44;
        st.data = 0x5a5a5a5a;
        report_call("modstat without data word", modstat(first, &st));
        report("modstat without data word, data untouched: %s\n", yes(st.data == 0x5a5a5a5a));
        st.version = 40;
        report_call("modstat bad version", modstat(first, &st));
        report_call("modstat bad pointer", modstat(first, BAD_POINTER));
        int f = modfnext(first);
        report("modfnext of the first: %s\n", yes(f >= 0));
    }
    report_call("modnext unknown id", modnext(0x7fffffff));
    report_call("modfnext unknown id", modfnext(0x7fffffff));
    report_call("modstat unknown id", modstat(0x7fffffff, NULL));
    report_call("modfind unknown name", modfind("no-such-module"));
    report_call("modfind bad pointer", modfind(BAD_POINTER));
    return 0;
}
