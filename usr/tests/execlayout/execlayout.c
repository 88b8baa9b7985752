/*
 * Prints what the kernel's exec left on the stack, one item a line, for a test to compare with
 * the layout it expects:
 *
 *   block HEX                   the address of the argument count (the start-up code's a0)
 *   argc N
 *   argv HEX envp HEX           the two vectors
 *   string HEX LEN              each argument string's address and length
 *   ps_strings HEX N HEX N      the process-strings record below the stack top
 *   auxv T=V ...                the auxiliary vector (the entry tag's value is shown as "start"
 *                               when it is the program's own entry point)
 */
#include <string.h>

#include "../common/report.h"

extern char _start[];

int main(int argc, char **argv, char **envp)
{
    unsigned *block = (unsigned *)argv - 1;
    const volatile unsigned *ps = (const volatile unsigned *)0x3fffeff0u;
    unsigned *aux = (unsigned *)envp;

    report("block 0x%08x\n", (unsigned)block);
    report("argc %u\n", (unsigned)argc);
    report("argv 0x%08x envp 0x%08x\n", (unsigned)argv, (unsigned)envp);
    for (int i = 0; i < argc; i++)
        report("string 0x%08x %u\n", (unsigned)argv[i], (unsigned)strlen(argv[i]));
    report("ps_strings 0x%08x %u 0x%08x %u\n", ps[0], ps[1], ps[2], ps[3]);

    while (*aux != 0)
        aux++;
    aux++;
    report("auxv");
    for (;; aux += 2) {
        if (aux[0] == 9 && aux[1] == (unsigned)_start)
            report(" %u=start", aux[0]);
        else
            report(" %u=0x%08x", aux[0], aux[1]);
        if (aux[0] == 0)
            break;
    }
    report("\n");
    return 0;
}
