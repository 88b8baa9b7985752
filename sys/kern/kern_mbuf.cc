// Mbuf zones: the six zones that packet buffers and their external storage come from, their
// constructors and destructors, the mbuf statistics and the limits computed from memory.
#include "sys/sys/mbuf.h"

namespace torva {

MALLOC_DEFINE(M_MBUF, "mbuf", "mbuf");

constinit uma_zone *zone_mbuf = nullptr;
constinit uma_zone *zone_clust = nullptr;
constinit uma_zone *zone_pack = nullptr;
constinit uma_zone *zone_jumbop = nullptr;
constinit uma_zone *zone_jumbo9 = nullptr;
constinit uma_zone *zone_jumbo16 = nullptr;

constinit int32_t nmbclusters = 0;
constinit int32_t nmbufs = 0;
constinit int32_t nmbjumbop = 0;
constinit int32_t nmbjumbo9 = 0;
constinit int32_t nmbjumbo16 = 0;
constinit int32_t mbuf_scale = 0;
constinit int32_t mbuf_scale_factor = 120;
constinit int32_t m_ncl_sys_thresh_low = 0;
constinit int32_t m_ncl_sys_thresh_medium = 0;
constinit int32_t m_ncl_sys_thresh_high = 0;

constinit struct mbstat mbstat = {};
constinit mtx mbuf_debug_lock = {};

} // namespace torva
