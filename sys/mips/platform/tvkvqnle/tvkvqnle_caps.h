// The platform profile as the routing engine's kernel reads it: the kernel capability block, the
// in-service software upgrade state and the number of ifstate clients the platform allows.
#pragma once

#include <cstdint>

namespace torva {

// The kernel capability block.
struct tvq_cap {
    uint32_t tvq_vc;                 // virtual chassis
    uint32_t tvq_vc_slot;            // virtual-chassis slot separation
    uint32_t tvq_pmaster;            // PMaster role word
    uint32_t tvq_pbackup;            // PBackup role word
    uint32_t tvq_replicated;         // this routing engine mirrors the master
    uint32_t tvq_kernel_caps[32];    // capability words (4: markers counted, 5: peers not
                                     // counted per object, 31: VKS separation)
};
extern tvq_cap *tvq_cap_p;

inline constexpr int TVQ_CAP_MARKERS = 4;
inline constexpr int TVQ_CAP_NO_PEER_COUNT = 5;
inline constexpr int TVQ_CAP_VKS = 31;

inline uint32_t tvq_kernel_cap(int word)
{
    return tvq_cap_p->tvq_kernel_caps[word];
}

// The in-service upgrade state ("hw.re.issu_state"); 49 to 191 while an upgrade is under way.
extern int sysctl_issu_state;
inline bool tvq_issu_in_progress()
{
    return sysctl_issu_state >= 49 && sysctl_issu_state <= 191;
}

// The number of ifstate clients this platform allows.
extern int tvq_platform_ifstate_clients;
// Recomputes the maximum number of ifstate clients (ifs_max_clients) from the platform.
void tvq_update_max_ifstate_clients();

} // namespace torva
