/* DCE version-1 UUIDs as the kernel hands them out. */
#ifndef _SYS_UUID_H_
#define _SYS_UUID_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 16 bytes, fields in the system's (big-endian) order. */
struct uuid {
    uint32_t time_low;
    uint16_t time_mid;
    uint16_t time_hi_and_version;
    uint8_t clock_seq_hi_and_reserved;
    uint8_t clock_seq_low;
    uint8_t node[6];
};

#define UUIDGEN_MAX 2048 /* the most UUIDs one call makes */

/* count (1 to UUIDGEN_MAX) new UUIDs into store, each later than the one before. */
int uuidgen(struct uuid *store, int count);

#ifdef __cplusplus
}
#endif

#endif
