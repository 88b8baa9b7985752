/* The kernel's tree of named values. A name is a list of numbers from the root; the internal
 * node 0 answers questions about the tree itself. */
#ifndef _SYS_SYSCTL_H_
#define _SYS_SYSCTL_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CTL_MAXNAME 24 /* the most numbers in a name */

/* The kind word: the type in its low 4 bits, then the access flags. */
#define CTLTYPE 0xf
#define CTLTYPE_NODE 1
#define CTLTYPE_INT 2
#define CTLTYPE_STRING 3
#define CTLTYPE_QUAD 4
#define CTLTYPE_OPAQUE 5
#define CTLTYPE_UINT 6
#define CTLTYPE_LONG 7
#define CTLTYPE_ULONG 8

#define CTLFLAG_RD 0x80000000u
#define CTLFLAG_WR 0x40000000u
#define CTLFLAG_ANYBODY 0x10000000u
#define CTLFLAG_SECURE 0x08000000u
#define CTLFLAG_PRISON 0x04000000u
#define CTLFLAG_DYN 0x02000000u
#define CTLFLAG_SKIP 0x01000000u

/* The top-level nodes. */
#define CTL_UNSPEC 0 /* the tree itself: {0, 1, name...} gives a name's text, {0, 2, name...}
                        the next name in the walk ({0, 2} the first), {0, 3} with the text as
                        new value the numbers of a text, {0, 4, name...} the kind word and the
                        format text, {0, 5, name...} the description */
#define CTL_KERN 1
#define CTL_VM 2
#define CTL_VFS 3
#define CTL_NET 4
#define CTL_DEBUG 5
#define CTL_HW 6
#define CTL_MACHDEP 7
#define CTL_USER 8

#define KERN_OSTYPE 1
#define KERN_OSRELEASE 2
#define KERN_HOSTNAME 10
#define KERN_HOSTID 11
#define KERN_DOMAINNAME 22
#define HW_MACHINE 1

/* Reads the value of the name into old (*oldlenp bytes at most; *oldlenp becomes the length
 * produced, or with a null old the length needed) and, when new is not null, sets it. */
int __sysctl(const int *name, unsigned int namelen, void *old, size_t *oldlenp, const void *new,
             size_t newlen);

/* The old kernel-information call: op picks the record; *size is the room at where on entry and
 * the length produced on return; the call's value is the length the whole record needs. */
int ogetkerninfo(int op, void *where, int *size, int arg);
#define KINFO_SYSINFO 0x6500 /* the system-information record */

#ifdef __cplusplus
}
#endif

#endif
