// The platform layer: FIPS state, crypto-mode query, locations and built-in trust data.
#include "lib/libattest/attest_internal.h"
#include "lib/libattest/attest_platform.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::atomic<int> g_fips_level{0};
std::atomic<int> g_fips_optest{0};
std::atomic<attest_fips_error_handler> g_fips_handler{nullptr};
std::atomic<attest_crypto_mode_fn> g_crypto_mode{nullptr};
std::atomic<const attest_builtin_trust *> g_builtin{nullptr};

// Locations are set at start-up and read afterwards; the strings live as long as the process.
std::mutex g_paths_lock;
std::string &cert_dir_store()
{
    static std::string dir = "/etc/certs";
    return dir;
}
std::vector<std::string> &crl_dirs_store()
{
    static std::vector<std::string> dirs = {"/etc/certs", "/etc/db/certs", "/var/db/certs"};
    return dirs;
}
std::string &tool_store()
{
    static std::string tool = "/sbin/verify-sig";
    return tool;
}

} // namespace

extern "C" {

int fips_level(void)
{
    return g_fips_level.load();
}

int is_fips_optest(void)
{
    return g_fips_optest.load();
}

void fips_error(int code, const char *format, ...)
{
    char message[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(message, sizeof(message), format, ap);
    va_end(ap);
    if (attest_fips_error_handler handler = g_fips_handler.load()) {
        handler(code, message);
        return;
    }
    std::fprintf(stderr, "FIPS error %d: %s\n", code, message);
    std::abort();
}

int tvcs_crypto_mode(int a, int b, int c, int d)
{
    attest_crypto_mode_fn fn = g_crypto_mode.load();
    return fn ? fn(a, b, c, d) : 0;
}

void attest_set_fips_level(int level)
{
    g_fips_level.store(level);
}
void attest_set_fips_optest(int on)
{
    g_fips_optest.store(on);
}
void attest_set_fips_error_handler(attest_fips_error_handler handler)
{
    g_fips_handler.store(handler);
}
void attest_set_crypto_mode(attest_crypto_mode_fn fn)
{
    g_crypto_mode.store(fn);
}

const char *attest_cert_dir(void)
{
    return attest::no_throw<const char *>("/etc/certs", [&]() -> const char * {
        std::lock_guard<std::mutex> guard(g_paths_lock);
        return cert_dir_store().c_str();
    });
}

void attest_set_cert_dir(const char *dir)
{
    attest::no_throw([&] {
        std::lock_guard<std::mutex> guard(g_paths_lock);
        cert_dir_store() = dir ? dir : "/etc/certs";
    });
}

void attest_set_crl_dirs(const char *const *dirs, int count)
{
    attest::no_throw([&] {
        std::lock_guard<std::mutex> guard(g_paths_lock);
        std::vector<std::string> &list = crl_dirs_store();
        if (!dirs) {
            list = {"/etc/certs", "/etc/db/certs", "/var/db/certs"};
            return;
        }
        list.clear();
        for (int i = 0; i < count && i < ATTEST_MAX_CRL_DIRS; i++) {
            if (dirs[i])
                list.emplace_back(dirs[i]);
        }
    });
}

int attest_crl_dir_count(void)
{
    return attest::no_throw<int>(0, [&]() -> int {
        std::lock_guard<std::mutex> guard(g_paths_lock);
        return static_cast<int>(crl_dirs_store().size());
    });
}

const char *attest_crl_dir(int index)
{
    return attest::no_throw<const char *>(nullptr, [&]() -> const char * {
        std::lock_guard<std::mutex> guard(g_paths_lock);
        std::vector<std::string> &list = crl_dirs_store();
        if (index < 0 || static_cast<size_t>(index) >= list.size())
            return nullptr;
        return list[static_cast<size_t>(index)].c_str();
    });
}

const char *attest_verify_sig_tool(void)
{
    return attest::no_throw<const char *>("/sbin/verify-sig", [&]() -> const char * {
        std::lock_guard<std::mutex> guard(g_paths_lock);
        return tool_store().c_str();
    });
}

void attest_set_verify_sig_tool(const char *path)
{
    attest::no_throw([&] {
        std::lock_guard<std::mutex> guard(g_paths_lock);
        tool_store() = path ? path : "/sbin/verify-sig";
    });
}

void attest_set_builtin_trust(const attest_builtin_trust *trust)
{
    g_builtin.store(trust);
}
const attest_builtin_trust *attest_get_builtin_trust(void)
{
    return g_builtin.load();
}

} // extern "C"
