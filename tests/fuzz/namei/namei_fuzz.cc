// Any path name through namei, with an operation and flags from the input's first two bytes, on a
// small tree: a mounted file system, links up, down, absolute, to themselves and empty, a process
// root and a jail top. A lookup ends with an error or with the vnodes its flags ask for; either
// way, once they are released, no reference, lock, path buffer or Giant hold is left over.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_machine.h"
#include "sys/sys/errno.h"
#include "sys/sys/mutex.h"
#include "sys/sys/namei.h"
#include "sys/vm/uma.h"
#include "tests/sys/kern/vfs/tfs.h"
#include "tests/sys/vm/vm_test_util.h"

namespace {

using namespace torva;

void check(bool ok, int line = __builtin_LINE())
{
    if (!ok) {
        std::fprintf(stderr, "namei_fuzz.cc:%d: check failed\n", line);
        std::abort();
    }
}

struct tree {
    std::unique_ptr<tfs::fs> a, b;
    std::vector<tfs::node *> nodes;

    tfs::node *add(tfs::node *dir, const char *name, vtype type, const char *link = "")
    {
        tfs::node *n = tfs::add(dir, name, type, link);
        nodes.push_back(n);
        return n;
    }

    void build()
    {
        a = tfs::make_fs(nullptr);
        tfs::node *r = &a->root;
        nodes.push_back(r);
        tfs::node *d = add(r, "d", VDIR);
        add(d, "f", VREG);
        add(d, "up", VLNK, "../d/f");
        add(d, "abs", VLNK, "/d/e");
        add(d, "e", VDIR);
        add(r, "f", VREG);
        add(r, "self", VLNK, "self");
        add(r, "empty", VLNK, "");
        add(r, "dl", VLNK, "d/");
        add(r, "slash", VLNK, "/");
        tfs::node *m = add(r, "m", VDIR);
        add(r, "j", VDIR);
        check(tfs::node_vget(r, 0, &rootvnode) == 0);
        vnode *mvp = nullptr;
        check(tfs::node_vget(m, 0, &mvp) == 0);
        b = tfs::make_fs(mvp);
        vrele(mvp);
        nodes.push_back(&b->root);
        add(&b->root, "x", VDIR);
        add(&b->root, "back", VLNK, "../d");
    }

    std::vector<int> counts()
    {
        std::vector<int> c;
        for (tfs::node *n : nodes) {
            c.push_back(n->vp != nullptr ? vrefcnt(n->vp) : 0);
            c.push_back(n->vp != nullptr ? VOP_ISLOCKED(n->vp, nullptr) : 0);
        }
        c.push_back(uma_zone_get_cur(namei_zone));
        c.push_back(mtx_owned(&Giant) ? 1 : 0);
        return c;
    }
};

void run_one(tree &t, const uint8_t *data, size_t size)
{
    if (size < 2) {
        return;
    }
    static constexpr uint32_t ops[] = {NAMEOP_LOOKUP, NAMEOP_CREATE, NAMEOP_DELETE, NAMEOP_RENAME};
    uint32_t op = ops[data[0] & 3];
    uint32_t flags = 0;
    static constexpr uint32_t bits[] = {NAMEF_LOCK_LEAF,      NAMEF_LOCK_PARENT, NAMEF_WANT_PARENT,
                                        NAMEF_NO_CACHE,       NAMEF_FOLLOW,      NAMEF_WILL_BE_DIR,
                                        NAMEF_NO_CROSS_MOUNT, NAMEF_READ_ONLY};
    for (int i = 0; i < 8; i++) {
        if ((data[1] >> i & 1) != 0) {
            flags |= bits[i];
        }
    }
    // The process root or jail top moved into the tree now and then.
    filedesc *fdp = curthread->td_proc->p_fd;
    vnode *old_root = fdp->fd_root;
    vnode *jail = nullptr;
    if ((data[0] & 0x10) != 0) {
        check(tfs::node_vget(t.nodes[1], 0, &fdp->fd_root) == 0); // /d
    }
    if ((data[0] & 0x20) != 0) {
        check(tfs::node_vget(t.nodes[12], 0, &jail) == 0); // /j
        fdp->fd_jailroot = jail;
    }
    auto before = t.counts();
    std::string path(reinterpret_cast<const char *>(data + 2), size - 2);
    nameidata nd;
    NDINIT(&nd, op, flags, UIO_SYSSPACE, path.c_str(), curthread);
    int error = namei(&nd);
    if (error == 0) {
        bool leaf_optional = op == NAMEOP_CREATE || op == NAMEOP_RENAME;
        check(nd.vp != nullptr || leaf_optional);
        if ((flags & (NAMEF_LOCK_PARENT | NAMEF_WANT_PARENT)) != 0) {
            check(nd.dvp != nullptr);
        }
        NDFREE(&nd, 0);
    } else {
        check(nd.vp == nullptr);
    }
    check(t.counts() == before);
    if (fdp->fd_root != old_root) {
        vrele(fdp->fd_root);
        fdp->fd_root = old_root;
    }
    if (jail != nullptr) {
        fdp->fd_jailroot = nullptr;
        vrele(jail);
    }
}

// Boots the machine on its CPU thread and serves the inputs there.
void boot()
{
    vmtest::run_booted(1, [] {
        ktest::console_capture quiet;
        mtx_init(&Giant, "Giant", nullptr, MTX_RECURSE);
        malloc_init(M_TEMP);
        tfs::start_vfs();
        tree t;
        t.build();
        filedesc *fdp = curthread->td_proc->p_fd;
        vref(rootvnode);
        fdp->fd_root = rootvnode;
        vref(rootvnode);
        fdp->fd_cwd = rootvnode;
        fuzzmachine::serve([&](const uint8_t *data, size_t size) {
            run_one(t, data, size);
            quiet.text.clear();
        });
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzmachine::run_input(data, size, boot);
    return 0;
}
