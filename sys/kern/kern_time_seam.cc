// Temporary body of itimerdecr until the time system calls land (counts down, reloads or clears).
#include "sys/sys/time.h"

namespace torva {

int itimerdecr(itimerval *itp, int usec)
{
    int64_t left = int64_t{itp->it_value.tv_sec} * 1000000 + itp->it_value.tv_usec - usec;
    if (left > 0) {
        itp->it_value.tv_sec = static_cast<int32_t>(left / 1000000);
        itp->it_value.tv_usec = static_cast<int32_t>(left % 1000000);
        return 1;
    }
    itp->it_value = itp->it_interval;
    return 0;
}

} // namespace torva
