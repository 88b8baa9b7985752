// The global extension table through which the platform changes how secrets are cleared and where
// the time comes from, the crypto-mode forwarder and the processor-capability hook.
#include "lib/libattest/attest_internal.h"
#include "lib/libattest/attest_platform.h"
#include "lib/libattest/libattest.h"

#include <atomic>

#include <openssl/crypto.h>

namespace {
std::atomic<const tvsf_ssl_global_extension *> g_table{nullptr};
}

namespace attest {

time_t now()
{
    return tvsf_ssl_time(nullptr, 0, 0, 0);
}

bool time_hook_registered()
{
    const tvsf_ssl_global_extension *table = g_table.load();
    return table && table->time;
}

void cleanse(void *p, size_t n)
{
    if (!p || !n)
        return;
    if (tvsf_ssl_check_global_condition(TVSF_COND_PLAIN_CLEAR, 0)) {
        volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
        for (size_t i = 0; i < n; i++)
            v[i] = 0;
        return;
    }
    OPENSSL_cleanse(p, n);
}

} // namespace attest

extern "C" {

void tvsf_ssl_set_global_extension(const tvsf_ssl_global_extension *table)
{
    g_table.store(table);
}

int tvsf_ssl_check_global_condition(int condition, int argument)
{
    const tvsf_ssl_global_extension *table = g_table.load();
    if (!table)
        return 0;
    if (condition == TVSF_COND_PLAIN_CLEAR)
        return 1;
    return table->condition ? table->condition(condition, argument) : 0;
}

time_t tvsf_ssl_time(time_t *out, int a, int b, int c)
{
    const tvsf_ssl_global_extension *table = g_table.load();
    if (table && table->time)
        return table->time(out, a, b, c);
    time_t t = time(nullptr);
    if (out)
        *out = t;
    return t;
}

int tvcs_support_is(int a, int b, int c, int d)
{
    return tvcs_crypto_mode(a, b, c, d);
}

void libcrypto_fix_ia32cap(void) {}

} // extern "C"
