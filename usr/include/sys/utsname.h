/* The system's identity. */
#ifndef _SYS_UTSNAME_H_
#define _SYS_UTSNAME_H_

#ifdef __cplusplus
extern "C" {
#endif

#define SYS_NMLN 32

/* 160 bytes: five NUL-terminated fields of 32 bytes each. */
struct utsname {
    char sysname[SYS_NMLN];   /* the system's name (kern.ostype) */
    char nodename[SYS_NMLN];  /* the host name (kern.hostname) */
    char release[SYS_NMLN];   /* the release (kern.osrelease) */
    char version[SYS_NMLN];   /* the version text from its '#' to the first ':' */
    char machine[SYS_NMLN];   /* the hardware type (hw.machine) */
};

int uname(struct utsname *name);

#ifdef __cplusplus
}
#endif

#endif
