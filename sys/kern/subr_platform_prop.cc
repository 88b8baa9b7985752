// The platform properties object: its creation at start-up, the defaults, and the default
// hooks boards may leave in place.
#include "sys/sys/platform_prop.h"

#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"

namespace torva {

constinit const int32_t platf_rnh_families[PLATF_RNH_FAMILY_COUNT] = {2,  28, 37, 7,  55,
                                                                      56, 60, 57, 61, 50};
constinit platform_properties *tvpf = nullptr;

int cb_get_re_id_default()
{
    return -1;
}

constinit re_callback cb_default = {0, cb_get_re_id_default};

namespace {

void set_bits(uint32_t *word, uint32_t bits)
{
    *word |= bits;
}

void clear_bits(uint32_t *word, uint32_t bits)
{
    *word &= ~bits;
}

} // namespace

void platform_properties_defaults()
{
    platform_properties *pp = tvpf;
    pp->rt_name_req_limit = 15;

    platform_features *f = pp->features;
    set_bits(&f->feature_word1, 0x400 | 0x200 | 0x80000 | 0x40000);
    clear_bits(&f->feature_word1, 0x800 | 0x2);
    set_bits(&f->feature_word2, 0x2 | 0x20);
    clear_bits(&f->feature_word2, 0x40000000 | 0x2000000 | 0x1000000 | 0x800000 | 0x200000 |
                                      0x20000 | 0x10000 | 0x800 | 0x10 | 0x8);
    f->arp_ttp_byte = 48;
    f->ifscope[0] = 1;
    f->ifscope[1] = 1;
    f->ifscope[2] = 1;
    f->max_ifl_index = 16382;
    f->max_nh_index = 0x1FFFE;
    f->ifdev_table_size = 64;
    f->ifdev_table_grow = 64;
    f->pvec_table_size = 64;
    f->pvec_table_param = 0;
    f->nh_reserved_count = 192;
    f->rnh_families = platf_rnh_families;
    f->rnh_family_count = PLATF_RNH_FAMILY_COUNT;
    f->nh_private_range = ((27 * f->rnh_family_count + 9) / 64 + 1) * 64;
    f->reserved_rtt_ids = 3;
    clear_bits(&f->feature_word3, 0x800000);
    set_bits(&f->feature_word4, 0x80000000);
    clear_bits(&f->feature_word4, 0x40000000 | 0x20000000);
    f->rts_attach_value = 0;
    clear_bits(&f->feature_word5,
               0x80000000 | 0x40000000 | 0x10000000 | 0x4000000 | 0x2000000 | 0x4);
    clear_bits(&f->tnp_mode, 0x80000000 | 0x20000000);
    f->ipv4_ether_config = nullptr;
    f->fe_peer_lookup = nullptr;
    f->vpls_instances[0] = 96;
    f->vpls_instances[1] = 97;

    platform_callbacks *cb = pp->callbacks;
    set_bits(&cb->cb_flags, 0x80000000 | 0x40000000);
    cb->cb_words[0] = 0;
    cb->cb_words[1] = 0;
    cb->re_cb = &cb_default;
    cb->dump_watchdog = 0;
}

int platform_properties_init()
{
    auto *pp = static_cast<platform_properties *>(
        malloc(sizeof(platform_properties), M_TEMP, M_WAITOK | M_ZERO));
    pp->features = static_cast<platform_features *>(
        malloc(sizeof(platform_features), M_TEMP, M_WAITOK | M_ZERO));
    pp->callbacks = static_cast<platform_callbacks *>(
        malloc(sizeof(platform_callbacks), M_TEMP, M_WAITOK | M_ZERO));
    pp->chassis = static_cast<platform_chassis *>(
        malloc(sizeof(platform_chassis), M_TEMP, M_WAITOK | M_ZERO));
    tvpf = pp;
    platform_properties_defaults();
    return 0;
}

namespace {
void platform_properties_sysinit()
{
    platform_properties_init();
}
} // namespace
// After the module registry in the linker phase; the board's own set-up comes last in it.
SYSINIT(platform_properties, SI_SUB_KLD, SI_ORDER_MIDDLE, platform_properties_sysinit, nullptr);

void platf_prop_init()
{
    if (tvpf != nullptr && tvpf->prop_init != nullptr) {
        tvpf->prop_init();
    }
}

void platform_mastership_init_default() {}
void mastership_ore_poll_timeout_default() {}
void platform_relinquish_master_default() {}
void platform_master_alive_interval_default() {}
void platform_boot_mastership_relinquish_default() {}
void platform_sysctl_mastership_default() {}

int platform_become_master_default()
{
    return 0;
}

int platform_become_backup_default()
{
    return 0;
}

void platform_mastership_refresh_work_default(const char *, ...) {}

} // namespace torva
