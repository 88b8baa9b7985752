// The kernel message buffer: a ring of characters that keeps the newest kernel output for the
// system logger, the debugger and kern.msgbuf.
//
// The ring's header is a record of the target's layout that lies in the last 28 bytes of the
// memory area the ring manages (so it can be found again in memory that survived a reset); the
// characters fill the rest. Sequence numbers run modulo 16 x size; a sequence number's position
// in the area is the number modulo the size. Writers on any CPU claim positions with a
// compare-and-swap on the write sequence; readers take no lock. A writer that overtakes the
// reader overwrites the oldest characters, and the reader skips to the oldest one still held.
#pragma once

#include <cstdint>

#include "sys/sys/edge.h"

namespace torva {

inline constexpr uint32_t MSG_MAGIC = 0x063062;

struct msgbuf {
    be32 msg_ptr;    // kernel address of the character area
    be32 msg_magic;  // MSG_MAGIC
    be32 msg_size;   // size of the character area in bytes
    be32 msg_wseq;   // write sequence number
    be32 msg_rseq;   // read sequence number
    be32 msg_cksum;  // sum of all bytes of the character area
    be32 msg_seqmod; // sequence modulus, 16 x size
};
EDGE_RECORD(msgbuf, 28);
EDGE_OFFSET(msgbuf, msg_ptr, 0);
EDGE_OFFSET(msgbuf, msg_magic, 4);
EDGE_OFFSET(msgbuf, msg_size, 8);
EDGE_OFFSET(msgbuf, msg_wseq, 12);
EDGE_OFFSET(msgbuf, msg_rseq, 16);
EDGE_OFFSET(msgbuf, msg_cksum, 20);
EDGE_OFFSET(msgbuf, msg_seqmod, 24);

// Operations on one ring. ptr is the character area, size its length in bytes.
void msgbuf_init(msgbuf *mbp, void *ptr, int size);
void msgbuf_reinit(msgbuf *mbp, void *ptr, int size);
void msgbuf_clear(msgbuf *mbp);
int msgbuf_getcount(msgbuf *mbp);
void msgbuf_addchar(msgbuf *mbp, int c);
int msgbuf_getchar(msgbuf *mbp);
int msgbuf_getbytes(msgbuf *mbp, char *buf, int len);
int msgbuf_peekbytes(msgbuf *mbp, char *buf, int len, uint32_t *seqp);
void msgbuf_copy(msgbuf *src, msgbuf *dst);

// Sets up the kernel's ring in the area [ptr, ptr + size): the header in the last 28 bytes, the
// characters before it. The ring starts empty; unread characters of a ring set up earlier at
// another place move into the new one.
void msgbufinit(void *ptr, int size);

// The kernel's ring, and whether it exists yet.
extern msgbuf *msgbufp;
extern int msgbufmapped;
// Set after output so that the log device wakes its readers.
extern int msgbuftrigger;
// Nonzero while the log device is open.
extern int log_open;

// Settings of the kernel log.
extern int32_t log_wakeups_per_second;   // runs of the log device's timer per second
extern int32_t configured_log_level;     // with no log reader, less urgent log messages are dropped
extern int32_t log_console_output;       // copy console output into the ring
extern int32_t always_console_output;    // with console output redirected, print on the console too
extern int32_t unprivileged_read_msgbuf; // unprivileged processes may read the ring

// Puts one character of priority pri (-1: none) into the kernel's ring, starting a line with the
// "<pri>" prefix where the priority changes. Does nothing before the ring exists.
void msglogchar(int c, int pri);

} // namespace torva
