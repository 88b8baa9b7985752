// Helpers of the disk tests: a host file that is the block disk of the kernel the harness boots,
// kernel buffers, and storage requests issued through the disk node and waited for in kernel
// context.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "hw/block_disk.h"
#include "sys/dev/vdisk/vdisk.h"
#include "sys/sys/bio.h"
#include "sys/sys/conf.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/synch.h"

namespace disktest {

using namespace torva;

// Names the case that follows in the test's output. Cases run in kernel threads, which may resume
// on another CPU's host thread, and gtest keeps SCOPED_TRACE's stack per host thread: a failure
// belongs to the last case named before it.
inline void note_case(const std::string &what)
{
    std::fprintf(stderr, "[ case     ] %s\n", what.c_str());
}

// A host file of the given size (filled by fill) that is the block disk of the kernel booted
// while it lives. The harness boots once per test process, so one per test.
struct medium {
    std::string path;

    explicit medium(uint64_t bytes, uint8_t (*fill)(uint64_t) = nullptr)
    {
        char name[] = "/tmp/torva-disk-XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        path = name;
        if (fill != nullptr) {
            std::vector<uint8_t> b(bytes);
            for (uint64_t i = 0; i < bytes; i++) {
                b[i] = fill(i);
            }
            EXPECT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
        }
        close(fd);
        EXPECT_TRUE(hw::block_disk_attach(name, bytes));
    }
    ~medium()
    {
        hw::block_disk_detach();
        unlink(path.c_str());
    }
    medium(const medium &) = delete;
    medium &operator=(const medium &) = delete;

    std::vector<uint8_t> bytes() const
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

// A byte pattern of the disk's positions, not repeating within a sector.
inline uint8_t pattern(uint64_t i)
{
    return static_cast<uint8_t>((i * 131 + (i >> 9) * 7 + 1) & 0xff);
}

// How a request ended.
struct ending {
    int error = -1;
    int64_t resid = -1;
    int64_t completed = -1;
    uint32_t flags = 0;
    std::string completed_by; // the command name of the thread that ran the completion routine
};

// Issues a request through the disk node's strategy routine and waits for its completion
// (kernel context).
inline ending issue(uint32_t cmd, int64_t offset, int64_t length, uint8_t *data)
{
    struct waiter {
        mtx m;
        bool done;
        char comm[20];
    } w{};
    mtx_init(&w.m, "disk test", nullptr, MTX_DEF);
    bio *bp = static_cast<bio *>(malloc(sizeof(bio), M_TEMP, M_WAITOK | M_ZERO));
    bp->bio_cmd = cmd;
    bp->bio_offset = offset;
    bp->bio_length = length;
    bp->bio_data = data;
    bp->bio_dev = vdisk_dev();
    bp->bio_caller1 = &w;
    bp->bio_done = [](bio *b) {
        auto *wp = static_cast<waiter *>(b->bio_caller1);
        mtx_lock(&wp->m);
        std::memcpy(wp->comm, curthread->td_proc->p_comm, sizeof(wp->comm) - 1);
        wp->done = true;
        wakeup(wp);
        mtx_unlock(&wp->m);
    };
    bp->bio_dev->si_devsw->d_strategy(bp);
    mtx_lock(&w.m);
    while (!w.done) {
        msleep(&w, &w.m, PVM, "disktest", 0);
    }
    mtx_unlock(&w.m);
    mtx_destroy(&w.m);
    ending e;
    e.error = bp->bio_error;
    e.resid = bp->bio_resid;
    e.completed = bp->bio_completed;
    e.flags = bp->bio_flags;
    e.completed_by = w.comm;
    free(bp, M_TEMP);
    return e;
}

} // namespace disktest
