// Reads seconds since 1970 (one number a line) and prints the real-time clock's calendar record
// of each and the seconds tod_to_time gives back for that record; tod_check.py compares them
// with Python's calendar.
#include <cinttypes>
#include <cstdio>

#include "sys/mips/mips/tick.h"

int main()
{
    int64_t s;
    while (std::scanf("%" SCNd64, &s) == 1) {
        torva::tod_record r{};
        torva::time_to_tod(s, &r);
        std::printf("%" PRId64 " %d %d %d %d %d %d %d %" PRId64 "\n", s, r.year, r.month, r.day,
                    r.hour, r.minute, r.second, r.wday, torva::tod_to_time(&r));
    }
    return 0;
}
