// The tree of the in-memory file system: nodes, directory entries, file contents and link texts.
#include "sys/fs/memfs/memfs.h"
#include "sys/fs/memfs/memfs_bmap.h"
#include "sys/sys/conf.h"
#include "sys/sys/errno.h"
#include "sys/sys/lockf.h"

namespace torva {

MALLOC_DEFINE(M_MEMFS, "memfs", "in-memory file system");

namespace {

void node_link(memfs_mount *mm, memfs_node *n)
{
    n->mn_prev = nullptr;
    n->mn_next = mm->mm_nodes;
    if (mm->mm_nodes != nullptr) {
        mm->mm_nodes->mn_prev = n;
    }
    mm->mm_nodes = n;
    mm->mm_nnodes++;
}

void node_free(memfs_node *n)
{
    memfs_mount *mm = n->mn_mount;
    if (n->mn_prev != nullptr) {
        n->mn_prev->mn_next = n->mn_next;
    } else {
        mm->mm_nodes = n->mn_next;
    }
    if (n->mn_next != nullptr) {
        n->mn_next->mn_prev = n->mn_prev;
    }
    mm->mm_nnodes--;
    lf_purge(&n->mn_lockf);
    for (memfs_dirent *de = n->mn_dir; de != nullptr;) {
        memfs_dirent *next = de->md_next;
        free(de->md_name, M_MEMFS);
        free(de, M_MEMFS);
        de = next;
    }
    free(n->mn_data, M_MEMFS);
    if (n->mn_blocks != nullptr) {
        memfs_bfree_from(n, 0);
        free(n->mn_blocks, M_MEMFS);
    }
    cdev *dev = n->mn_rdev;
    free(n, M_MEMFS);
    if (dev != nullptr) {
        dev_rel(dev);
    }
}

bool name_ok(const char *name, size_t len)
{
    if (len == 0 || (len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.')) {
        return false;
    }
    for (size_t i = 0; i < len; i++) {
        if (name[i] == '/' || name[i] == '\0') {
            return false;
        }
    }
    return true;
}

// Makes room for at least size bytes at n->mn_data, keeping what is there.
void reserve(memfs_node *n, size_t size)
{
    if (size <= n->mn_alloc) {
        return;
    }
    size_t room = n->mn_alloc < 64 ? 64 : n->mn_alloc;
    while (room < size) {
        room *= 2;
    }
    auto *data = static_cast<uint8_t *>(malloc(room, M_MEMFS, M_WAITOK | M_ZERO));
    if (n->mn_data != nullptr) {
        __builtin_memcpy(data, n->mn_data, n->mn_alloc);
        free(n->mn_data, M_MEMFS);
    }
    n->mn_data = data;
    n->mn_alloc = room;
}

} // namespace

memfs_mount *memfs_tree_new()
{
    auto *mm = static_cast<memfs_mount *>(malloc(sizeof(memfs_mount), M_MEMFS, M_WAITOK | M_ZERO));
    mm->mm_next_ino = MEMFS_ROOTINO;
    mm->mm_tag = MEMFS_NAME;
    mm->mm_gen = 1;
    memfs_node *root = memfs_node_alloc(mm, memfs_type::dir, 0755, 0, 0, nullptr);
    root->mn_nlink = 2;
    mm->mm_root = root;
    return mm;
}

void memfs_tree_free(memfs_mount *mm)
{
    while (mm->mm_nodes != nullptr) {
        node_free(mm->mm_nodes);
    }
    free(mm, M_MEMFS);
}

memfs_node *memfs_node_alloc(memfs_mount *mm, memfs_type type, uint16_t mode, uint32_t uid,
                             uint32_t gid, memfs_node *parent)
{
    auto *n = static_cast<memfs_node *>(malloc(sizeof(memfs_node), M_MEMFS, M_WAITOK | M_ZERO));
    n->mn_mount = mm;
    n->mn_type = type;
    n->mn_ino = mm->mm_next_ino++;
    n->mn_gen = mm->mm_gen++;
    n->mn_mode = mode & 07777;
    n->mn_uid = uid;
    n->mn_gid = gid;
    n->mn_parent = type == memfs_type::dir ? (parent != nullptr ? parent : n)
                  : type == memfs_type::chr ? parent
                                            : nullptr;
    getnanotime(&n->mn_ctime);
    n->mn_atime = n->mn_ctime;
    n->mn_mtime = n->mn_ctime;
    node_link(mm, n);
    return n;
}

void memfs_node_release(memfs_node *n)
{
    if (n->mn_nlink <= 0 && n->mn_vnode == nullptr) {
        node_free(n);
    }
}

memfs_dirent *memfs_dir_lookup(memfs_node *dir, const char *name, size_t len)
{
    for (memfs_dirent *de = dir->mn_dir; de != nullptr; de = de->md_next) {
        if (de->md_namelen == len && __builtin_memcmp(de->md_name, name, len) == 0) {
            return de;
        }
    }
    return nullptr;
}

int memfs_dir_enter(memfs_node *dir, const char *name, size_t len, memfs_node *node)
{
    if (len > MEMFS_NAME_MAX) {
        return ENAMETOOLONG;
    }
    if (!name_ok(name, len)) {
        return EINVAL;
    }
    if (memfs_dir_lookup(dir, name, len) != nullptr) {
        return EEXIST;
    }
    auto *de = static_cast<memfs_dirent *>(malloc(sizeof(memfs_dirent), M_MEMFS, M_WAITOK | M_ZERO));
    de->md_name = static_cast<char *>(malloc(len + 1, M_MEMFS, M_WAITOK | M_ZERO));
    __builtin_memcpy(de->md_name, name, len);
    de->md_namelen = static_cast<uint32_t>(len);
    de->md_node = node;
    de->md_next = dir->mn_dir;
    dir->mn_dir = de;
    dir->mn_size++;
    node->mn_nlink++;
    if (node->mn_type == memfs_type::dir) {
        // Its "." and its ".." in dir.
        node->mn_nlink++;
        node->mn_parent = dir;
        dir->mn_nlink++;
    }
    getnanotime(&dir->mn_mtime);
    dir->mn_ctime = dir->mn_mtime;
    node->mn_ctime = dir->mn_mtime;
    return 0;
}

int memfs_dir_remove(memfs_node *dir, const char *name, size_t len, memfs_node **nodep)
{
    memfs_dirent **pp = &dir->mn_dir;
    for (; *pp != nullptr; pp = &(*pp)->md_next) {
        if ((*pp)->md_namelen == len && __builtin_memcmp((*pp)->md_name, name, len) == 0) {
            break;
        }
    }
    memfs_dirent *de = *pp;
    if (de == nullptr) {
        return ENOENT;
    }
    *pp = de->md_next;
    memfs_node *node = de->md_node;
    free(de->md_name, M_MEMFS);
    free(de, M_MEMFS);
    dir->mn_size--;
    node->mn_nlink--;
    if (node->mn_type == memfs_type::dir) {
        node->mn_nlink--;
        dir->mn_nlink--;
        // Out of the tree: nothing above it any more.
        node->mn_parent = node;
    }
    getnanotime(&dir->mn_mtime);
    dir->mn_ctime = dir->mn_mtime;
    node->mn_ctime = dir->mn_mtime;
    if (nodep != nullptr) {
        *nodep = node;
    }
    return 0;
}

bool memfs_is_ancestor(const memfs_node *dir, const memfs_node *n)
{
    for (;;) {
        if (n == dir) {
            return true;
        }
        if (n->mn_parent == nullptr || n->mn_parent == n) {
            return false;
        }
        n = n->mn_parent;
    }
}

int memfs_reg_resize(memfs_node *n, int64_t size)
{
    if (size < 0 || size > MEMFS_FILE_MAX) {
        return EFBIG;
    }
    if (size > n->mn_size) {
        reserve(n, static_cast<size_t>(size));
    } else if (n->mn_data != nullptr) {
        // What lies beyond the end reads as zeros when the file grows again.
        __builtin_memset(n->mn_data + size, 0, static_cast<size_t>(n->mn_size - size));
    }
    n->mn_size = size;
    return 0;
}

int memfs_link_set(memfs_node *n, const char *text, size_t len)
{
    if (len == 0) {
        return EINVAL;
    }
    if (len > MEMFS_LINK_MAX) {
        return ENAMETOOLONG;
    }
    reserve(n, len + 1);
    __builtin_memcpy(n->mn_data, text, len);
    n->mn_data[len] = 0;
    n->mn_size = static_cast<int64_t>(len);
    return 0;
}

} // namespace torva
