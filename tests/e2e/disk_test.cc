// The block disk through the storage framework: requests issued at the disk node reach the host
// file through the unit's own thread and complete on "g_up"; reads bring the host file's bytes,
// writes leave exactly their bytes in it; requests outside the medium, on a host file cut short
// under the machine, of an unknown command or with a buffer outside kernel memory end with an
// error and touch nothing they should not; writers on several CPUs at once each see every request
// complete once, with their bytes where they sent them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <iterator>
#include <cstring>
#include <vector>

#include "sys/geom/geom.h"
#include "sys/sys/errno.h"
#include "sys/sys/kthread.h"
#include "tests/e2e/disk_util.h"
#include "tests/sys/user_harness.h"

namespace {

using namespace torva;
using disktest::ending;
using disktest::issue;
using disktest::medium;
using disktest::pattern;

constexpr int64_t MEDIA = 65536;
constexpr uint8_t UNTOUCHED = 0xee;

struct transfer {
    const char *what;
    uint32_t cmd;
    int64_t offset;
    int64_t length;
    uint32_t buf_at; // where in a three-page kernel buffer the data starts
};

TEST(Disk, TransfersMoveTheHostFilesBytesAndCompleteOnGUp)
{
    medium disk(MEDIA, pattern);
    const transfer cases[] = {
        {"one sector", BIO_READ, 0, 512, 0},
        {"across pages of the buffer", BIO_READ, 4608, 6000, 3000},
        {"a block", BIO_WRITE, 8192, 4096, 100},
        {"across pages, unaligned buffer", BIO_WRITE, 20480, 7168, 4000},
        {"up to the medium's end", BIO_WRITE, MEDIA - 1024, 1024, 0},
        {"read back what was written", BIO_READ, 20480, 7168, 1},
        {"nothing at the end", BIO_READ, MEDIA, 0, 0},
    };
    std::vector<uint8_t> model = disk.bytes();
    ASSERT_EQ(model.size(), static_cast<size_t>(MEDIA));
    uint64_t want_read = 0, want_written = 0;
    usertest::in_kernel([&] {
        ASSERT_NE(vdisk_dev(), nullptr);
        g_provider *pp = g_dev_getprovider(vdisk_dev());
        ASSERT_NE(pp, nullptr);
        EXPECT_EQ(pp->mediasize, MEDIA);
        EXPECT_EQ(pp->sectorsize, 512u);
        devstat before = *pp->stat;
        auto *buf = static_cast<uint8_t *>(malloc(3 * 4096, M_TEMP, M_WAITOK));
        int n = 0;
        for (const transfer &t : cases) {
            disktest::note_case(t.what);
            std::memset(buf, UNTOUCHED, 3 * 4096);
            for (int64_t i = 0; i < t.length; i++) {
                buf[t.buf_at + i] = static_cast<uint8_t>(n * 37 + i * 3);
            }
            std::vector<uint8_t> sent(buf, buf + 3 * 4096);
            ending e = issue(t.cmd, t.offset, t.length, buf + t.buf_at);
            EXPECT_EQ(e.error, 0);
            EXPECT_EQ(e.resid, 0);
            EXPECT_EQ(e.completed, t.length);
            EXPECT_EQ(e.flags & (BIO_DONE | BIO_ERROR), BIO_DONE);
            EXPECT_EQ(e.completed_by, "g_up");
            if (t.cmd == BIO_WRITE) {
                std::memcpy(&model[t.offset], buf + t.buf_at, t.length);
                want_written += t.length;
                EXPECT_EQ(std::vector<uint8_t>(buf, buf + 3 * 4096), sent);
            } else {
                want_read += t.length;
                for (uint32_t i = 0; i < 3 * 4096; i++) {
                    bool inside = i >= t.buf_at && i < t.buf_at + t.length;
                    uint8_t want = inside ? model[t.offset + (i - t.buf_at)] : UNTOUCHED;
                    if (buf[i] != want) {
                        ADD_FAILURE() << "buffer byte " << i;
                        break;
                    }
                }
            }
            n++;
        }
        free(buf, M_TEMP);
        EXPECT_EQ(pp->stat->bytes_read - before.bytes_read, want_read);
        EXPECT_EQ(pp->stat->bytes_written - before.bytes_written, want_written);
        EXPECT_EQ(pp->stat->operations_written - before.operations_written, 3u);
        EXPECT_EQ(pp->stat->errors, before.errors);
        EXPECT_EQ(pp->stat->start_count - before.start_count, static_cast<int32_t>(std::size(cases)));
        EXPECT_EQ(pp->stat->start_count, pp->stat->end_count);
    });
    EXPECT_EQ(disk.bytes(), model);
}

struct failing {
    const char *what;
    uint32_t cmd;
    int64_t offset;
    int64_t length;
    int error;
    int64_t completed;
};

TEST(Disk, FailedRequestsEndWithAnErrorAndChangeNothingOutsideTheirBytes)
{
    medium disk(MEDIA, pattern);
    constexpr int64_t CUT = 16384; // the host file's length after the cut
    const failing before_cut[] = {
        {"read past the end", BIO_READ, MEDIA - 512, 1024, EIO, 0},
        {"write past the end", BIO_WRITE, MEDIA - 512, 1024, EIO, 0},
        {"write starting at the end", BIO_WRITE, MEDIA, 512, EIO, 0},
        {"negative offset", BIO_READ, -512, 512, EIO, 0},
        {"negative length", BIO_READ, 0, -512, EIO, 0},
        {"offset beyond the end with no bytes", BIO_READ, MEDIA + 512, 0, EIO, 0},
        {"delete is not supported", BIO_DELETE, 0, 512, EOPNOTSUPP, 0},
    };
    const failing after_cut[] = {
        {"read wholly beyond the cut", BIO_READ, 32768, 4096, EIO, 0},
        {"read across the cut", BIO_READ, CUT - 4096, 8192, EIO, 4096},
    };
    std::vector<uint8_t> original = disk.bytes();
    usertest::in_kernel([&] {
        ASSERT_NE(vdisk_dev(), nullptr);
        auto *buf = static_cast<uint8_t *>(malloc(3 * 4096, M_TEMP, M_WAITOK));
        auto run = [&](const failing &f) {
            disktest::note_case(f.what);
            std::memset(buf, UNTOUCHED, 3 * 4096);
            ending e = issue(f.cmd, f.offset, f.length, buf);
            EXPECT_EQ(e.error, f.error);
            EXPECT_EQ(e.completed, f.completed);
            EXPECT_EQ(e.resid, f.length - f.completed);
            EXPECT_EQ(e.flags & (BIO_DONE | BIO_ERROR), BIO_DONE | BIO_ERROR);
            EXPECT_EQ(e.completed_by, "g_up");
            for (int64_t i = 0; i < 3 * 4096; i++) {
                uint8_t want = f.cmd == BIO_READ && i < f.completed
                                   ? original[static_cast<size_t>(f.offset + i)]
                                   : UNTOUCHED;
                if (buf[i] != want) {
                    ADD_FAILURE() << "buffer byte " << i;
                    break;
                }
            }
        };
        for (const failing &f : before_cut) {
            run(f);
        }
        // A buffer outside kernel memory is refused, not followed.
        std::vector<uint8_t> host(512);
        ending e = issue(BIO_WRITE, 0, 512, host.data());
        EXPECT_EQ(e.error, EFAULT);
        EXPECT_EQ(e.completed, 0);

        ASSERT_EQ(truncate(disk.path.c_str(), CUT), 0);
        for (const failing &f : after_cut) {
            run(f);
        }
        free(buf, M_TEMP);
    });
    std::vector<uint8_t> left = disk.bytes();
    original.resize(CUT);
    EXPECT_EQ(left, original);
}

// Kernel processes on several CPUs write sectors of their own at once, each in pieces from its
// own kernel buffer; every request completes once, and the host file ends up with every writer's
// bytes where it put them.
struct writer {
    int id;
    int pieces;
    int done;      // requests completed
    int failures;  // requests that did not end cleanly
};

constexpr int WRITERS = 6;
constexpr int PIECES = 12;
constexpr int64_t SPAN = 1536; // bytes of one piece: three sectors

uint8_t writer_byte(int id, int64_t i)
{
    return static_cast<uint8_t>(id * 41 + i * 5 + (i >> 9));
}

constinit mtx writers_mtx = {};
constinit int writers_left = 0;

void writer_body(void *arg)
{
    auto *w = static_cast<writer *>(arg);
    auto *buf = static_cast<uint8_t *>(malloc(static_cast<unsigned long>(SPAN), M_TEMP, M_WAITOK));
    for (int k = 0; k < w->pieces; k++) {
        // Pieces of writers interleave on the disk: piece k of writer i is slot k * WRITERS + i.
        int64_t slot = k * WRITERS + w->id;
        for (int64_t i = 0; i < SPAN; i++) {
            buf[i] = writer_byte(w->id, slot * SPAN + i);
        }
        ending e = issue(BIO_WRITE, slot * SPAN, SPAN, buf);
        w->done++;
        if (e.error != 0 || e.resid != 0 || e.completed_by != "g_up") {
            w->failures++;
        }
    }
    free(buf, M_TEMP);
    mtx_lock(&writers_mtx);
    if (--writers_left == 0) {
        wakeup(&writers_left);
    }
    mtx_unlock(&writers_mtx);
    kthread_exit(0);
}

TEST(Disk, ConcurrentWritersEachCompleteOnceAndLandWhereTheyWereSent)
{
    constexpr int64_t WIDE = 4 * MEDIA; // room for every writer's pieces
    medium disk(WIDE);
    writer ws[WRITERS];
    usertest::in_kernel([&] {
        ASSERT_NE(vdisk_dev(), nullptr);
        mtx_init(&writers_mtx, "writers", nullptr, MTX_DEF);
        writers_left = WRITERS;
        for (int i = 0; i < WRITERS; i++) {
            ws[i] = {i, PIECES, 0, 0};
            proc *p = nullptr;
            ASSERT_EQ(kthread_create(writer_body, &ws[i], &p, 0, 0, "writer%d", i), 0);
        }
        mtx_lock(&writers_mtx);
        while (writers_left > 0) {
            msleep(&writers_left, &writers_mtx, PVM, "writers", 0);
        }
        mtx_unlock(&writers_mtx);
        mtx_destroy(&writers_mtx);
        g_provider *pp = g_dev_getprovider(vdisk_dev());
        EXPECT_EQ(pp->stat->start_count, pp->stat->end_count);
        EXPECT_EQ(pp->stat->operations_written, static_cast<uint64_t>(WRITERS * PIECES));
    });
    for (const writer &w : ws) {
        EXPECT_EQ(w.done, PIECES) << w.id;
        EXPECT_EQ(w.failures, 0) << w.id;
    }
    std::vector<uint8_t> got = disk.bytes();
    ASSERT_EQ(got.size(), static_cast<size_t>(WIDE));
    for (int64_t slot = 0; slot < WRITERS * PIECES; slot++) {
        int id = static_cast<int>(slot % WRITERS);
        for (int64_t i = slot * SPAN; i < (slot + 1) * SPAN; i++) {
            if (got[static_cast<size_t>(i)] != writer_byte(id, i)) {
                ADD_FAILURE() << "byte " << i << " of writer " << id;
                return;
            }
        }
    }
    // Past the writers' slots the disk is as it started: zeros.
    for (int64_t i = WRITERS * PIECES * SPAN; i < WIDE; i++) {
        if (got[static_cast<size_t>(i)] != 0) {
            ADD_FAILURE() << "byte " << i << " written";
            return;
        }
    }
}

} // namespace
