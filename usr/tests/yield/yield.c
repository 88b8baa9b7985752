/* yield from user mode: it lets others run and always succeeds. */
#include <unistd.h>

#include "../common/report.h"

int main(void)
{
    for (int i = 0; i < 3; ++i)
        report_call("yield", yield());
    return 0;
}
