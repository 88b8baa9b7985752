// The root mount: holds that make it wait, the root sources and the operator's prompt.
#pragma once

#include <cstdint>

namespace torva {

// Boot flags the root mount reads: ask the operator first; try the CD-ROM sources first.
inline constexpr uint32_t BOOT_ASK_NAME = 0x1;
inline constexpr uint32_t BOOT_CDROM = 0x2000;

struct thread;

// A driver's or module's hold on the root mount.
struct root_hold_token {
    const char *who;
    root_hold_token *next;
    root_hold_token **prevp;
};
struct root_hold_list {
    root_hold_token *first;
};
// The holds (under mountlist_mtx).
extern root_hold_list root_holds;
// The CD-ROM sources, ended by a null entry.
extern const char *const cdrom_rootdevnames[3];
// Two more sources, both empty at start-up.
extern const char *rootdevnames[2];
// The boot device's source, filled by the board.
extern char tvq_rootstr[32];

// Mounts the root or panics (called once, by init's first thread).
void vfs_mountroot();
// Mounts one source "type:device" read-only as the root and moves devfs under it: 0 or an error.
int vfs_mountroot_try(const char *source);
// Asks the operator on the console: 0 when the answer mounted, 1 when the operator gave up.
int vfs_mountroot_ask();
// Makes the first mount's root the global root and the caller's current and root directory.
void set_rootvnode(thread *td);
// Holds the root mount until released.
root_hold_token *root_mount_hold(const char *identifier);
void root_mount_rel(root_hold_token *h);
// Waits until the storage framework is idle and no hold is left.
void root_mount_wait();
// Splits a source into its type (16 bytes) and device (88 bytes): EINVAL when no type; an absent
// device is left empty.
int vfs_mountroot_split(const char *source, char *type, char *dev);

} // namespace torva
