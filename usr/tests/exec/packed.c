/*
 * A program whose initialised data starts in the file page where its text ends: prints the data,
 * changes it, and prints it again.
 */
#include "../common/report.h"

static volatile unsigned value = 0x12345678u;
static volatile char word[8] = "packed";

int main(void)
{
    report("data %x %s\n", value, (const char *)word);
    value++;
    word[0] = 'P';
    report("data %x %s\n", value, (const char *)word);
    return 0;
}
