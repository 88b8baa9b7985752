/*
 * sysarch from user mode, and the thread's TLS word as the rdhwr instruction reads it.
 */
#include <errno.h>
#include <machine/sysarch.h>
#include <stddef.h>

#include "../common/report.h"

static unsigned int tls_word(void)
{
    unsigned int v;

    __asm__ volatile(".set push\n\t.set mips32r2\n\trdhwr %0, $29\n\t.set pop" : "=r"(v));
    return v;
}

int main(void)
{
    report("tls word: 0x%08x\n", tls_word());
    report_call("sysarch 0", sysarch(0, NULL));
    report_call("sysarch -1", sysarch(-1, NULL));
    report("tls word after: 0x%08x\n", tls_word());
    return 0;
}
