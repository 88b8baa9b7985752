// UUIDs (generated ones checked by python3's uuid module through uuid_check.py: version,
// variant, one clock sequence, consecutive timestamps) and their conversions; the host identity
// calls with user buffers mapped in the TLB.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

#include "sys/kern/kern_host.h"
#include "sys/kern/kern_mib.h"
#include "sys/kern/version.h"
#include "sys/libkern/arc4random.h"
#include "sys/sys/errno.h"
#include "sys/sys/sbuf.h"
#include "sys/sys/uuid.h"
#include "tests/sys/console_capture.h"
#include "tests/sys/kern/clock/clock_test_util.h"
#include "tests/sys/kern/cred_test_util.h"

namespace {

using namespace torva;
using namespace clocktest;
using namespace sctest;

// 32 KB of user memory for uuidgen's largest request, beside the sysctl tests' pages.
constexpr uint32_t VA_BIG = 0x00500000;
constexpr uint32_t PA_BIG = 0x01000000; // outside the memory the kernel manages
constexpr uint32_t BIG = 0x8000;

uint8_t *big(uint32_t off)
{
    return torva::test::phys(PA_BIG + off);
}

constexpr int32_t WALL = 1797493333; // the wall clock the tests run at

void run(const std::function<void()> &body)
{
    sctest::run_mapped([&] {
        using torva::test::lo;
        for (uint32_t k = 0; k < BIG / 0x2000; k++) {
            tlb_record e{0, VA_BIG + k * 0x2000, lo(PA_BIG + k * 0x2000, torva::test::PTE_DV),
                         lo(PA_BIG + k * 0x2000 + 0x1000, torva::test::PTE_DV)};
            R4K_TLBWriteIndexed(13 + k, &e);
        }
        std::memset(big(0), 0, BIG);
        static struct timecounter ctr = make_counter("usec", 1000000, 0xFFFFFFFF, 1000);
        tc_init(&ctr);
        fake_count = 0;
        tc_windup();
        torva::timespec ts{WALL, 0};
        tc_setclock(&ts);
        arc4_init();
        mtx_init(&uuid_mutex, "UUID generator mutex lock", nullptr, MTX_DEF);
        body();
    });
}

std::string text_of(const uint8_t *bytes)
{
    uuid u;
    be_uuid_dec(bytes, &u);
    char buf[UUID_TEXT];
    snprintf_uuid(buf, sizeof(buf), &u);
    return buf;
}

// python3's verdict on n UUIDs at va.
std::string python_check(uint32_t off, int n)
{
    char path[] = "/tmp/uuid_check_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        return "no temporary file";
    }
    close(fd);
    {
        std::ofstream f(path);
        for (int i = 0; i < n; i++) {
            f << text_of(big(off + static_cast<uint32_t>(i) * 16)) << "\n";
        }
    }
    std::string cmd =
        std::string("python3 ") + UUID_CHECK_SCRIPT + " " + path + " " + std::to_string(WALL);
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p != nullptr && fgets(buf, sizeof(buf), p) != nullptr) {
        out += buf;
    }
    if (p != nullptr) {
        pclose(p);
    }
    unlink(path);
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

TEST(Uuidgen, BatchesCheckedByPythonsUuidModule)
{
    run([] {
        uuidgen_args a{uptr(VA_BIG), 2048};
        ASSERT_EQ(uuidgen(td(), &a), 0);
        EXPECT_EQ(python_check(0, 2048), "ok");
        // A later batch at the same clock: still valid, a time range of its own start.
        uuidgen_args b{uptr(VA_BIG), 3};
        ASSERT_EQ(uuidgen(td(), &b), 0);
        EXPECT_EQ(python_check(0, 3), "ok");
        // Each batch draws a fresh random node.
        uint8_t first[16];
        std::memcpy(first, big(0), 16);
        ASSERT_EQ(uuidgen(td(), &b), 0);
        EXPECT_NE(std::memcmp(first + 10, big(10), 6), 0);

        for (int32_t n : {0, 2049, -1}) {
            uuidgen_args c{uptr(VA_BIG), n};
            EXPECT_EQ(uuidgen(td(), &c), EINVAL) << n;
        }
        // A copy that faults stops the loop with its error.
        uuidgen_args f{uptr(VA_BIG + BIG - 16), 2};
        EXPECT_EQ(uuidgen(td(), &f), EFAULT);
    });
}

TEST(UuidConversions, TextAndByteOrders)
{
    run([] {
        uint8_t bytes[16];
        for (int i = 0; i < 16; i++) {
            bytes[i] = static_cast<uint8_t>(i);
        }
        uuid u;
        be_uuid_dec(bytes, &u);
        EXPECT_EQ(u.time_low, 0x00010203u);
        EXPECT_EQ(u.time_mid, 0x0405u);
        char buf[UUID_TEXT];
        EXPECT_EQ(snprintf_uuid(buf, sizeof(buf), &u), 36);
        EXPECT_STREQ(buf, "00010203-0405-0607-0809-0a0b0c0d0e0f");
        {
            ktest::console_capture cap;
            printf_uuid(&u);
            EXPECT_EQ(cap.text, "00010203-0405-0607-0809-0a0b0c0d0e0f");
        }
        sbuf *sb = sbuf_new(nullptr, nullptr, 64, 0);
        ASSERT_NE(sb, nullptr);
        sbuf_printf_uuid(sb, &u);
        sbuf_finish(sb);
        EXPECT_STREQ(sbuf_data(sb), "00010203-0405-0607-0809-0a0b0c0d0e0f");
        sbuf_delete(sb);

        // Both round trips, and the little-endian form's byte swaps.
        uint8_t out[16];
        be_uuid_enc(out, &u);
        EXPECT_EQ(std::memcmp(out, bytes, 16), 0);
        le_uuid_enc(out, &u);
        const uint8_t le[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
        EXPECT_EQ(std::memcmp(out, le, 16), 0);
        uuid back;
        le_uuid_dec(out, &back);
        EXPECT_EQ(std::memcmp(&back, &u, sizeof(u)), 0);
        be_uuid_enc(out, &back);
        be_uuid_dec(out, &back);
        EXPECT_EQ(std::memcmp(&back, &u, sizeof(u)), 0);
    });
}

TEST(HostIdentity, DomainNameLimits)
{
    run([] {
        std::memset(user(VA_RW), 'd', 300);
        setdomainname_args s{uptr(VA_RW), 255};
        ASSERT_EQ(setdomainname(td(), &s), 0);
        EXPECT_EQ(std::string(domainname), std::string(255, 'd'));
        setdomainname_args t{uptr(VA_RW), 256};
        EXPECT_EQ(setdomainname(td(), &t), EINVAL);
        setdomainname_args huge{uptr(VA_RW), 0xFFFFFFFFu};
        EXPECT_EQ(setdomainname(td(), &huge), EINVAL);
        // A faulting copy leaves the name as it was.
        setdomainname_args bad{uptr(VA_BAD), 4};
        EXPECT_EQ(setdomainname(td(), &bad), EFAULT);
        EXPECT_EQ(std::strlen(domainname), 255u);

        std::memcpy(user(VA_RW), "corp", 4);
        setdomainname_args c{uptr(VA_RW), 4};
        ASSERT_EQ(setdomainname(td(), &c), 0);
        EXPECT_STREQ(domainname, "corp");
        // One byte: the first character and no NUL.
        std::memset(user(VA_RW + 0x100), '#', 8);
        getdomainname_args g1{uptr(VA_RW + 0x100), 1};
        ASSERT_EQ(getdomainname(td(), &g1), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(user(VA_RW + 0x100)), 3), "c##");
        getdomainname_args g{uptr(VA_RW + 0x100), 100};
        ASSERT_EQ(getdomainname(td(), &g), 0);
        EXPECT_STREQ(reinterpret_cast<char *>(user(VA_RW + 0x100)), "corp");
        EXPECT_EQ(user(VA_RW + 0x105)[0], '#') << "strlen + 1 bytes only";

        static ucred user_cred = credtest::cred(1);
        td()->td_ucred = &user_cred;
        EXPECT_EQ(setdomainname(td(), &c), EPERM);
        osethostid_args h{7};
        EXPECT_EQ(osethostid(td(), &h), EPERM);
        td()->td_ucred = nullptr;
    });
}

TEST(HostIdentity, HostNameHostIdAndUname)
{
    run([] {
        std::memcpy(user(VA_RW), "gw-branch-7", 11);
        sethostname_args s{uptr(VA_RW), 11};
        ASSERT_EQ(osethostname(td(), &s), 0);
        EXPECT_STREQ(hostname, "gw-branch-7");
        gethostname_args g{uptr(VA_RW + 0x100), 64};
        ASSERT_EQ(ogethostname(td(), &g), 0);
        EXPECT_STREQ(reinterpret_cast<char *>(user(VA_RW + 0x100)), "gw-branch-7");

        osethostid_args h{static_cast<int32_t>(0xC0A80001u)};
        ASSERT_EQ(osethostid(td(), &h), 0);
        int32_t id = 0;
        ASSERT_EQ(ogethostid(td(), nullptr, &id), 0);
        EXPECT_EQ(static_cast<uint32_t>(id), 0xC0A80001u);
        EXPECT_EQ(static_cast<uint32_t>(kint("kern.hostid")), 0xC0A80001u);
        EXPECT_EQ(oquota(td(), nullptr), ENOSYS);

        std::memset(user(VA_RW + 0x200), 0x55, 160);
        uname_args u{uptr(VA_RW + 0x200)};
        ASSERT_EQ(uname(td(), &u), 0);
        auto field = [](int i) {
            return std::string(reinterpret_cast<char *>(user(VA_RW + 0x200 + 32 * i)));
        };
        EXPECT_EQ(field(0), "TORVA");
        EXPECT_EQ(field(1), "gw-branch-7");
        EXPECT_EQ(field(2), std::string(torva::osrelease));
        EXPECT_EQ(field(3), "#0");
        EXPECT_EQ(field(4), "mips");
        // A host name longer than the field: the sysctl layer's error comes back.
        std::memset(user(VA_RW), 'h', 40);
        sethostname_args l{uptr(VA_RW), 40};
        ASSERT_EQ(osethostname(td(), &l), 0);
        EXPECT_EQ(uname(td(), &u), ENOMEM);
        uname_args bad{uptr(VA_RO)};
        EXPECT_EQ(uname(td(), &bad), EFAULT);
    });
}

} // namespace
