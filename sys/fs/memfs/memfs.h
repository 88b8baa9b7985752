// The in-memory file system ("memfs"): a read-write tree of directories, regular files and
// symbolic links kept in kernel memory, filled at mount time from a ustar archive that the boot
// loader preloaded, or, in the block-mapped mode, an empty tree whose files keep their bytes in
// blocks of a disk (memfs_bmap.cc). The tree half (this header's node calls and the archive reader) knows nothing
// of vnodes; the vnode and mount halves sit on top of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/sys/malloc.h"
#include "sys/sys/time.h"

namespace torva {

struct vnode;
struct mount;
struct cdev;

MALLOC_DECLARE(M_MEMFS);

// The file-system type's name, as mount and "vfs.root.mountfrom" give it.
inline constexpr const char *MEMFS_NAME = "memfs";

// The longest name of a directory entry.
inline constexpr size_t MEMFS_NAME_MAX = 255;
// The longest symbolic-link text.
inline constexpr size_t MEMFS_LINK_MAX = 1023;
// The largest regular file.
inline constexpr int64_t MEMFS_FILE_MAX = int64_t{1} << 30;
// The number of the root directory (0 and 1 are never used).
inline constexpr uint32_t MEMFS_ROOTINO = 2;

enum class memfs_type : uint8_t {
    reg,
    dir,
    lnk,
    chr, // a device node (devfs)
};

struct memfs_node;
struct lockf;

// One name in a directory.
struct memfs_dirent {
    memfs_dirent *md_next;
    memfs_node *md_node;
    uint32_t md_namelen;
    char *md_name; // md_namelen bytes and a NUL
};

struct memfs_mount;

struct memfs_node {
    memfs_node *mn_next; // every node of the mount
    memfs_node *mn_prev;
    memfs_mount *mn_mount;
    memfs_type mn_type;
    uint32_t mn_ino;
    uint32_t mn_gen;
    uint16_t mn_mode; // permission bits (07777)
    uint32_t mn_uid;
    uint32_t mn_gid;
    uint32_t mn_flags; // file flags (chflags)
    int32_t mn_nlink;  // names, and for a directory its "." and its subdirectories' ".."
    int64_t mn_size;   // bytes of a file, text of a link, entries of a directory
    uint8_t *mn_data;  // a file's bytes or a link's text
    size_t mn_alloc;   // bytes allocated at mn_data
    timespec mn_atime;
    timespec mn_mtime;
    timespec mn_ctime;
    memfs_dirent *mn_dir;   // a directory's entries, newest first
    memfs_node *mn_parent;  // a directory's parent (the root's is itself); a device's directory
    vnode *mn_vnode;        // the node's vnode while it has one
    cdev *mn_rdev;          // a device node's device (one reference, dropped when the node goes)
    // Block-mapped mode: a regular file's disk block of each logical block (0: a hole), for
    // mn_nblocks logical blocks.
    int64_t *mn_blocks;
    int64_t mn_nblocks;
    lockf *mn_lockf; // the advisory locks on the file (sys/sys/lockf.h)
};

struct memfs_disk;
struct vnodeops;

struct memfs_mount {
    memfs_node *mm_root;
    memfs_node *mm_nodes; // every node
    uint32_t mm_nnodes;
    uint32_t mm_next_ino;
    uint32_t mm_gen;
    mount *mm_mp;
    const char *mm_tag; // the vnodes' tag: the file-system type's name
    // Brings the tree up to date before a lookup or a directory read (devfs: the device
    // nodes), or null; mm_sync_gen is its own mark.
    void (*mm_sync)(memfs_mount *mm);
    uint32_t mm_sync_gen;
    memfs_disk *mm_disk; // block-mapped mode: the disk that holds the files' bytes (null: none)
    const vnodeops *mm_chrops; // the operations of device nodes' vnodes (null: memfs_vnodeops)
};

// A tree with only its root directory (mode 0755, owner 0). Never fails (may sleep).
memfs_mount *memfs_tree_new();
// Frees every node of the tree and the record.
void memfs_tree_free(memfs_mount *mm);

// A new node with no names yet (nlink 0; a directory has its ".." set to parent).
memfs_node *memfs_node_alloc(memfs_mount *mm, memfs_type type, uint16_t mode, uint32_t uid,
                             uint32_t gid, memfs_node *parent);
// Frees a node that has no names left and no vnode; otherwise does nothing.
void memfs_node_release(memfs_node *n);

// The entry of the name in dir, or null.
memfs_dirent *memfs_dir_lookup(memfs_node *dir, const char *name, size_t len);
// Enters node under the name: EEXIST when taken, ENAMETOOLONG above MEMFS_NAME_MAX, EINVAL for
// an empty name, "." or "..", or one holding '/'. Counts the new link (and a directory's "..").
int memfs_dir_enter(memfs_node *dir, const char *name, size_t len, memfs_node *node);
// Removes the name (ENOENT when absent) and uncounts its link; the node is returned (not freed).
int memfs_dir_remove(memfs_node *dir, const char *name, size_t len, memfs_node **nodep);
// True when dir is an ancestor of n or n itself.
bool memfs_is_ancestor(const memfs_node *dir, const memfs_node *n);

// Sets a regular file's size, zero-filling growth: EFBIG above MEMFS_FILE_MAX.
int memfs_reg_resize(memfs_node *n, int64_t size);
// Sets a link's text: ENAMETOOLONG above MEMFS_LINK_MAX, EINVAL when empty.
int memfs_link_set(memfs_node *n, const char *text, size_t len);

// Fills the tree from a ustar archive of len bytes: 0, or EFTYPE for a damaged or unsupported
// archive (the tree is then left as the archive had built it up to the fault: the caller frees it).
int memfs_ustar_load(memfs_mount *mm, const uint8_t *image, size_t len);

} // namespace torva
