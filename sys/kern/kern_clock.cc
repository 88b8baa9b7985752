// The clock rates and kern.clockrate.
#include "sys/sys/edge.h"
#include "sys/sys/sysctl.h"
#include "sys/kern/kern_timeout.h"
#include "sys/kern/subr_param.h"

namespace torva {

constinit int stathz = 0;
constinit int profhz = 0;

namespace {

int sysctl_kern_clockrate(sysctl_oid *oidp, void *, int32_t, sysctl_req *req)
{
    struct {
        be32 hz, tick, tickadj, stathz, profhz;
    } rec;
    static_assert(sizeof(rec) == 20);
    rec.hz = static_cast<uint32_t>(hz);
    rec.tick = static_cast<uint32_t>(tick);
    rec.tickadj = 0;
    rec.stathz = static_cast<uint32_t>(stathz != 0 ? stathz : hz);
    rec.profhz = static_cast<uint32_t>(profhz);
    return sysctl_handle_opaque(oidp, &rec, sizeof(rec), req);
}

} // namespace

SYSCTL_PROC(_kern, 12, clockrate, CTLTYPE_STRUCT | CTLFLAG_RD, nullptr, 0, sysctl_kern_clockrate,
            "S,clockinfo", "Rate and period of various kernel clocks");

} // namespace torva
