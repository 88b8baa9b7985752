// The device-tree tests' machine: memory booted, the sysctl tree registered, Giant, the "cdev"
// mutex and kobj ready, and the root bus loaded (with the devctl node). Also a kernel read from
// a character device and the sysctl requests of the tree's exports.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sys/fs/devfs/devfs.h"
#include "sys/sys/bus.h"
#include "sys/sys/conf.h"
#include "sys/sys/mutex.h"
#include "sys/sys/rman.h"
#include "sys/sys/synch.h"
#include "sys/sys/uio.h"
#include "tests/sys/kern/kern_sysctl_test.h"

namespace torva {
MALLOC_DECLARE(M_SIGIO);
}

namespace bustest {

using namespace torva;

inline void init_types()
{
    kobj_init_mutex();
    for (malloc_type *t : {M_KOBJ, M_BUS, M_BUS_SC, M_RMAN, M_DEVT, M_CDEVP, M_SIGIO, M_DEVBUF,
                           M_IOV}) {
        malloc_init(t);
    }
    mtx_init(&devmtx, "cdev", nullptr, MTX_DEF);
    sleepinit();
}

// Runs body with the tree's root loaded.
inline void run(const std::function<void()> &body)
{
    sctest::run([&] {
        init_types();
        root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
        body();
    });
}

// Reads at most cap bytes from dev through its switch.
inline std::string cdev_read(cdev *dev, size_t cap, int flag, int *error)
{
    std::string buf(cap, '\0');
    iovec iov{buf.data(), cap};
    uio u{&iov, 1, 0, static_cast<int32_t>(cap), UIO_SYSSPACE, UIO_READ, nullptr};
    *error = dev->si_devsw->d_read(dev, &u, flag);
    buf.resize(cap - static_cast<size_t>(u.uio_resid));
    return buf;
}

// A kernel request on name (text) with extra numeric components.
inline int export_get(const std::string &name, std::vector<int32_t> extra, std::string *out)
{
    std::vector<int32_t> oid = sctest::oid_of(name);
    oid.insert(oid.end(), extra.begin(), extra.end());
    return sctest::kget(oid, out);
}

inline uint32_t be32(const std::string &s, size_t off)
{
    return sctest::be32_at(reinterpret_cast<const uint8_t *>(s.data()) + off);
}

} // namespace bustest
