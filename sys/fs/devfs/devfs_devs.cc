// The published device nodes and their names in mounted devfs trees. Publishing a node marks it
// active, gives it an inode number from a counter and takes a reference; withdrawing drops that
// reference. A mounted devfs catches up with the list before each lookup or directory read.
#include "sys/fs/devfs/devfs.h"
#include "sys/fs/memfs/memfs.h"

namespace torva {

MALLOC_DEFINE(M_CDEVP, "DEVFS1", "DEVFS cdev");

constinit uint32_t devfs_generation = 0;

namespace {
constinit uint32_t devfs_next_inode = 3;
// The published nodes (under the device lock).
constinit cdev *devfs_published = nullptr;
constinit int devfs_npublished = 0;
} // namespace

cdev *devfs_alloc()
{
    auto *dev = static_cast<cdev *>(malloc(sizeof(cdev), M_CDEVP, M_WAITOK | M_ZERO));
    dev->si_name = dev->__si_namebuf;
    return dev;
}

void devfs_create(cdev *dev)
{
    dev->si_active = 1;
    dev->si_inode = devfs_next_inode++;
    dev_refl(dev);
    dev->si_devfs_next = devfs_published;
    dev->si_devfs_prev = &devfs_published;
    if (devfs_published != nullptr) {
        devfs_published->si_devfs_prev = &dev->si_devfs_next;
    }
    devfs_published = dev;
    devfs_npublished++;
    devfs_generation++;
}

void devfs_destroy(cdev *dev)
{
    if (dev->si_devfs_prev != nullptr) {
        *dev->si_devfs_prev = dev->si_devfs_next;
        if (dev->si_devfs_next != nullptr) {
            dev->si_devfs_next->si_devfs_prev = dev->si_devfs_prev;
        }
        dev->si_devfs_next = nullptr;
        dev->si_devfs_prev = nullptr;
        devfs_npublished--;
    }
    dev->si_active = 0;
    dev->si_refcount--;
    devfs_generation++;
}

void devfs_free(cdev *dev)
{
    dev->si_cred = nullptr;
    free(dev, M_CDEVP);
}

namespace {

// The name of n in its directory, removed; true when it was there.
void unname(memfs_node *n)
{
    memfs_node *dir = n->mn_parent;
    for (memfs_dirent *de = dir->mn_dir; de != nullptr; de = de->md_next) {
        if (de->md_node == n) {
            memfs_dir_remove(dir, de->md_name, de->md_namelen, nullptr);
            return;
        }
    }
}

// Enters dev under its name, making the directories on the way; names that clash with what is
// there are left out.
void add_node(memfs_mount *mm, cdev *dev)
{
    memfs_node *dir = mm->mm_root;
    const char *name = dev->si_name;
    for (;;) {
        const char *slash = name;
        while (*slash != '\0' && *slash != '/') {
            slash++;
        }
        size_t len = static_cast<size_t>(slash - name);
        if (len == 0) {
            return;
        }
        memfs_dirent *de = memfs_dir_lookup(dir, name, len);
        if (*slash == '\0') {
            if (de != nullptr) {
                return;
            }
            memfs_node *n = memfs_node_alloc(mm, memfs_type::chr, dev->si_mode, dev->si_owner,
                                             dev->si_group, dir);
            dev_ref(dev);
            n->mn_rdev = dev;
            if (memfs_dir_enter(dir, name, len, n) != 0) {
                memfs_node_release(n);
            }
            return;
        }
        if (de == nullptr) {
            memfs_node *d = memfs_node_alloc(mm, memfs_type::dir, 0555, 0, 0, dir);
            if (memfs_dir_enter(dir, name, len, d) != 0) {
                memfs_node_release(d);
                return;
            }
            dir = d;
        } else if (de->md_node->mn_type != memfs_type::dir) {
            return;
        } else {
            dir = de->md_node;
        }
        name = slash + 1;
    }
}

} // namespace

void devfs_populate(memfs_mount *mm)
{
    if (mm->mm_sync_gen == __atomic_load_n(&devfs_generation, __ATOMIC_RELAXED) &&
        mm->mm_sync_gen != 0) {
        return;
    }
    // Take a referenced copy of the list, sized beforehand (no sleeping under the device lock).
    cdev **devs = nullptr;
    int n = 0;
    uint32_t gen;
    for (;;) {
        int room = __atomic_load_n(&devfs_npublished, __ATOMIC_RELAXED) + 8;
        devs = static_cast<cdev **>(malloc(sizeof(cdev *) * static_cast<size_t>(room), M_TEMP,
                                           M_WAITOK | M_ZERO));
        dev_lock();
        if (devfs_npublished <= room) {
            for (cdev *d = devfs_published; d != nullptr; d = d->si_devfs_next) {
                if ((d->si_flags & SI_ALIAS) == 0) {
                    dev_refl(d);
                    devs[n++] = d;
                }
            }
            gen = devfs_generation;
            dev_unlock();
            break;
        }
        dev_unlock();
        free(devs, M_TEMP);
    }
    // Withdrawn devices lose their names.
    for (memfs_node *node = mm->mm_nodes; node != nullptr;) {
        memfs_node *next = node->mn_next;
        if (node->mn_type == memfs_type::chr && node->mn_nlink > 0 && node->mn_rdev->si_active == 0) {
            unname(node);
            memfs_node_release(node);
        }
        node = next;
    }
    for (int i = 0; i < n; i++) {
        add_node(mm, devs[i]);
        dev_rel(devs[i]);
    }
    free(devs, M_TEMP);
    mm->mm_sync_gen = gen == 0 ? 1 : gen;
}

} // namespace torva
