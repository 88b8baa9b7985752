/* The architecture-specific system call. */
#ifndef _MACHINE_SYSARCH_H_
#define _MACHINE_SYSARCH_H_

#ifdef __cplusplus
extern "C" {
#endif

int sysarch(int op, void *parms);

#ifdef __cplusplus
}
#endif

#endif
