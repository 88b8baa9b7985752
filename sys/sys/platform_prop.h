// The platform properties object: what the platform can do and how big things may be, and the
// hooks through which board code plugs into generic code. Created at start-up with the defaults
// every platform starts from; the board's property set-up overrides them later in the same
// phase. A flag or hook left clear, zero or null means the feature is absent: readers check a
// hook for null before calling it.
#pragma once

#include <cstdint>

#include "sys/sys/time.h"

namespace torva {

// The reserved-next-hop family table: a family's position is its reserved next-hop offset.
inline constexpr uint32_t PLATF_RNH_FAMILY_COUNT = 10;
extern const int32_t platf_rnh_families[PLATF_RNH_FAMILY_COUNT];

// Feature block: flag words, limits and hooks.
struct platform_features {
    uint32_t feature_word1;
    uint32_t feature_word2;
    uint8_t arp_ttp_byte;      // ARP request and TTP transport output
    uint8_t ifscope[3];        // interface naming and family attachment
    uint32_t max_ifl_index;    // largest logical-interface index
    uint32_t max_nh_index;     // largest next-hop index
    uint32_t ifdev_table_size; // interface device table: initial size and growth step
    uint32_t ifdev_table_grow;
    uint32_t pvec_table_size; // platform vector table: size and second parameter
    uint32_t pvec_table_param;
    uint32_t nh_reserved_count; // next-hop id space
    uint32_t nh_private_range;
    const int32_t *rnh_families;
    uint32_t rnh_family_count;
    uint32_t reserved_rtt_ids; // reserved route-table ids
    uint32_t feature_word3;
    uint32_t feature_word4;
    uint32_t rts_attach_value; // routing-socket attach
    uint32_t feature_word5;
    uint32_t tnp_mode;
    void (*ipv4_ether_config)(); // IPv4 Ethernet family configuration
    void (*fe_peer_lookup)();    // forwarding-engine peer lookup
    uint32_t vpls_instances[2];  // VPLS instance numbers
    uint32_t board_values[130];  // board values and networking hooks' words, zero by default
};

// The routing-engine callback record.
struct re_callback {
    uint32_t word0;
    int (*get_re_id)();
};

// Callback block: flags and board hooks, null by default.
struct platform_callbacks {
    uint32_t cb_flags;
    uint32_t cb_words[2];
    re_callback *re_cb;
    void (*maker_syscall[2])();
    void (*fe_msg_handler)();
    void (*mastership_init)();
    void (*sysctl_mastership[4])();
    void (*master_alive_interval)();
    void (*relinquish_master)();
    void (*boot_mastership_relinquish)();
    void (*mastership_refresh)();
    void (*hostname_form)();
    // Per-CPU time accounting, called at every switch with the process's run time, the new
    // switch time and 1.
    void (*pcpu_time_accounting)(bintime *runtime, const bintime *now, int what);
    void (*fips_error_report)();
    void (*system_state_update)();
    void (*dump_output)();
    void (*unicast_nh)();
    void (*ifmsg)();
    uint32_t dump_watchdog; // non-zero: crash dumps re-arm the watchdog after each page
};

// Chassis block.
struct platform_chassis {
    void *ptr;
    uint32_t words[6];
};

struct platform_properties {
    uint32_t board_words[3];
    uint8_t ports_per_lc;
    uint8_t lcs_per_nic;
    uint8_t product_has_lc;
    uint8_t spare;
    uint16_t rt_name_req;       // 0
    uint16_t rt_name_req_limit; // name-table requests of the route-table code
    uint32_t board_word;
    void (*prop_init)(); // the board's property set-up, run by platf_prop_init
    platform_features *features;
    platform_callbacks *callbacks;
    platform_chassis *chassis;
};

// The object; null until platform_properties_init.
extern platform_properties *tvpf;
extern re_callback cb_default;

// Start-up, linker phase: the record and its blocks with the defaults.
int platform_properties_init();
void platform_properties_defaults();
// Runs the board's property set-up, when there is an object and a set-up hook.
void platf_prop_init();

int cb_get_re_id_default();

// Mastership hooks for boards that install nothing better.
void platform_mastership_init_default();
void mastership_ore_poll_timeout_default();
void platform_relinquish_master_default();
void platform_master_alive_interval_default();
void platform_boot_mastership_relinquish_default();
void platform_sysctl_mastership_default();
int platform_become_master_default();
int platform_become_backup_default();
void platform_mastership_refresh_work_default(const char *fmt, ...);

} // namespace torva
