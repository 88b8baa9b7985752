// Mbufs: the kernel's packet buffers.
//
// Every packet, socket-buffer record and control message is a chain of mbufs linked through
// m_next; packets of a queue are linked through m_nextpkt. An mbuf holds its data in its own
// area (MLEN bytes, or MHLEN behind a packet header), or in external storage: a cluster or jumbo
// cluster from the mbuf zones, or a buffer the caller attaches with m_extadd. External storage
// may be shared by several mbufs through a reference count that is made only when the buffer is
// first shared.
//
//   mbuf *m = m_getcl(M_NOWAIT, MT_DATA, M_PKTHDR);   // mbuf and cluster in one zone step
//   ...
//   m_freem(m);
//
// Sizes: the data sizes below are those of the 256-byte mbuf of the target (32-bit pointers):
// every network component relies on them, and mbstat reports them. On this 64-bit host the header
// fields are wider, so the host record grows instead (sizeof(mbuf) > MSIZE) while the data areas
// keep MLEN and MHLEN bytes and end together at the same byte. The mbuf zone's items are the host
// record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/sys/callout.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"

namespace torva {

// ---- Sizes ------------------------------------------------------------------------------------

inline constexpr int MSIZE = 256;        // bytes of one mbuf on the target
inline constexpr int MLEN = 232;         // data bytes of an mbuf without packet header
inline constexpr int MHLEN = 196;        // data bytes of an mbuf with packet header
inline constexpr int MINCLSIZE = 197;    // data of this many bytes or more goes into a cluster
inline constexpr int MCLBYTES = 2048;    // bytes of a cluster
inline constexpr int MJUMPAGESIZE = 4096;
inline constexpr int MJUM9BYTES = 9216;
inline constexpr int MJUM16BYTES = 16384;
inline constexpr int M_COPYALL = 1000000000; // length meaning: to the end of the chain

// ---- Flags (m_flags) --------------------------------------------------------------------------

enum : uint32_t {
    M_EXT = 0x1,             // external storage in m_ext
    M_PKTHDR = 0x2,          // first mbuf of a packet, m_pkthdr valid
    M_EOR = 0x4,             // end of record
    M_RDONLY = 0x8,          // external storage must not be written
    M_PROTO1 = 0x10,         // private to the protocol holding the packet ...
    M_PROTO2 = 0x20,
    M_PROTO3 = 0x40,
    M_PROTO4 = 0x80,
    M_PROTO5 = 0x100,        // ... 0x100 also: the packet's flow id is valid
    M_SKIP_FIREWALL = 0x4000, // the firewall filters skip this packet
    M_FREELIST = 0x8000,
};
// Flags that travel with a packet header when it is moved or duplicated.
inline constexpr uint32_t M_COPYFLAGS = 0xfff0fe;
// The names m_print shows, "%b" style (bit numbers from 1).
inline constexpr const char *M_FLAG_BITS = "\20\1ext\2pkthdr\3eor\4rdonly\5proto1\6proto2\7proto3"
                                           "\10proto4\11proto5\17skipfw\20freelist";

// ---- Types (m_type) ---------------------------------------------------------------------------

enum : int16_t {
    MT_DATA = 1,     // ordinary data
    MT_HEADER = 2,   // packet header
    MT_SONAME = 8,   // a socket address
    MT_CONTROL = 14, // a control message
    MT_OOBDATA = 15, // out-of-band data
    MT_SOSEND = 24,  // built by the socket send path
    MT_OOBRCV = 27,  // built by the socket receive path
    MT_FREED = 99,   // parked by the free debugging
    MT_NOINIT = 255, // the zone constructor leaves the mbuf untouched
};
inline constexpr int16_t MT_NTYPES = 111;

// ---- External-storage kinds (ext_type) ----------------------------------------------------------

enum : int32_t {
    EXT_CLUSTER = 1,   // a cluster of the cluster zone
    EXT_SFBUF = 2,     // a file page lent to a sendfile packet
    EXT_PACKET = 3,    // mbuf and cluster from the packet zone, returned together
    EXT_JUMBOP = 4,    // page-size jumbo cluster
    EXT_JUMBO9 = 5,    // 9216-byte jumbo cluster
    EXT_JUMBO16 = 6,   // 16384-byte jumbo cluster
    EXT_EXTREF = 400,  // caller buffer whose reference count the caller owns
};

// ---- The record ---------------------------------------------------------------------------------

struct mbuf;
struct m_tag;

// Packet header, meaningful with M_PKTHDR.
struct pkthdr {
    uint32_t rcvif;      // index of the receiving logical interface (null_ifl_idx when none)
    uint32_t aux;        // the word after rcvif (the protocols' own)
    int32_t len;         // total data bytes of the packet
    uint32_t flowid;     // per-packet metadata: the flow id (valid with M_PROTO5) ...
    uint32_t meta[4];    // ... and four more words that protocols and drivers set and read
    m_tag *tags;         // head of the packet-tag list
};

// The release routine of caller-supplied external storage.
using m_ext_free_fn = void (*)(void *buf, void *args);

// External storage, meaningful with M_EXT.
struct m_ext_storage {
    char *ext_buf;          // start of the buffer
    m_ext_free_fn ext_free; // release routine for caller-supplied kinds
    void *ext_args;         // its argument
    uint32_t ext_size;      // buffer bytes
    uint32_t *ref_cnt;      // the shared reference count; null while never shared
    int32_t ext_type;       // kind (EXT_*)
};

struct mbuf {
    mbuf *m_next;    // next mbuf of the same packet
    mbuf *m_nextpkt; // next packet of a queue
    char *m_data;    // first data byte
    int32_t m_len;   // data bytes in this mbuf
    uint32_t m_flags;
    int16_t m_type;
    union {
        struct {
            pkthdr m_pkthdr;
            union {
                m_ext_storage m_ext;
                char m_pktdat[MHLEN];
            };
        };
        struct {
            // Host padding: the packet header is wider here than on the target, so both data
            // areas end at the same byte.
            char m_dat_pad_[sizeof(pkthdr) + MHLEN - MLEN];
            char m_dat[MLEN];
        };
    };
};
static_assert(offsetof(mbuf, m_dat) + MLEN == offsetof(mbuf, m_pktdat) + MHLEN);
static_assert(offsetof(mbuf, m_ext) + sizeof(m_ext_storage) <= offsetof(mbuf, m_pktdat) + MHLEN);

// The byte after the data areas (both end here).
inline char *m_end(mbuf *m)
{
    return m->m_dat + MLEN;
}

// Storage may be written: not read-only, and not shared.
inline bool M_WRITABLE(const mbuf *m)
{
    return (m->m_flags & M_RDONLY) == 0 &&
           ((m->m_flags & M_EXT) == 0 || m->m_ext.ref_cnt == nullptr || *m->m_ext.ref_cnt < 2);
}
// Bytes before m_data that may be filled.
int M_LEADINGSPACE(mbuf *m);
// Bytes after the data that may be filled.
int M_TRAILINGSPACE(mbuf *m);

// ---- Allocation and freeing ---------------------------------------------------------------------

// The constructor argument of the mbuf and packet zones.
struct mb_args {
    uint32_t flags; // 0 or M_PKTHDR
    int16_t type;
};
// "how" is M_NOWAIT (1) or M_WAITOK (2), as for malloc.

// An mbuf without (m_get) or with (m_gethdr) packet header; null when none can be had.
mbuf *m_get(int how, int16_t type);
mbuf *m_gethdr(int how, int16_t type);
// An mbuf with a 2048-byte cluster (EXT_PACKET) from the packet zone; flags 0 or M_PKTHDR.
mbuf *m_getcl(int how, int16_t type, uint32_t flags);
// Attaches a cluster to m; success shows as M_EXT on m.
void m_clget(mbuf *m, int how);
inline mbuf *MGET(int how, int16_t type)
{
    return m_get(how, type);
}
inline mbuf *MGETHDR(int how, int16_t type)
{
    return m_gethdr(how, type);
}
inline void MCLGET(mbuf *m, int how)
{
    m_clget(m, how);
}

// Frees one mbuf; returns its m_next.
mbuf *m_free(mbuf *m);
// Frees every mbuf of the chain; null is nothing.
void m_freem(mbuf *m);
// m_free without the free debugging and without poisoning.
mbuf *m_free_no_debug(mbuf *m);
// Drops m's reference to its external storage (the last releases it) and frees m.
void mb_free_ext(mbuf *m);
// Makes n share m's external storage (n gets M_EXT, m's m_ext and m_data); the count is made (2)
// on the first sharing, incremented atomically after that.
void mb_share_ext(mbuf *n, mbuf *m);

// Attaches caller storage; without memory for the reference count m stays without M_EXT.
void m_extadd(mbuf *m, char *buf, uint32_t size, m_ext_free_fn freef, void *args, uint32_t flags,
              int32_t type);
// Moves the packet header and its tags from `from` to `to`; `from` loses M_PKTHDR.
void m_move_pkthdr(mbuf *to, mbuf *from);
// Copies the packet header and duplicates the tags: 1, or 0 when a tag cannot be copied.
int m_dup_pkthdr(mbuf *to, mbuf *from, int how);

// ---- Chain operations ---------------------------------------------------------------------------
//
// Who owns a chain after a call: operations that take a chain over (m_pullup, m_copyup, m_prepend,
// m_unshare) free it when they fail; those that only read or copy it (m_copym, m_copypacket, m_dup,
// m_defrag, m_collapse, m_getm, m_split) leave it to the caller, changed at most in the reference
// counts of shared storage; m_append and m_copyback keep what they managed to do. m_pullup,
// m_copyup, m_append, m_copyback and m_devget never wait for memory.

// Header sizes the protocol domains settle at start-up (domaininit): the largest link-layer
// header, the largest protocol header, their sum and what a packet-header mbuf has left after it.
extern int32_t max_linkhdr;
extern int32_t max_protohdr;
extern int32_t max_hdr;
extern int32_t max_datalen;
// Failed m_copyup calls.
extern uint32_t MSFail;

// Bytes of the chain; last, when given, receives its last mbuf (null for a null chain).
int m_length(mbuf *m, mbuf **last);
// Sets the packet length to m_length(m) and returns it.
int m_fixhdr(mbuf *m);
// Places the data of a fresh mbuf so that an object of len bytes ends at the end of its buffer
// (start rounded down to 4 bytes).
void m_align(mbuf *m, int len);
// The mbuf holding byte loc, with the offset in it in *off; loc equal to the chain's length gives
// the last mbuf and its m_len; a negative loc or one beyond the end gives null.
mbuf *m_getptr(mbuf *m, int loc, int *off);
// Copies len bytes from byte off of the chain into buf; the chain must hold them.
void m_copydata(const mbuf *m, int off, int len, void *buf);
// The same; 1 (with what could be copied in buf) when off or len is negative or the chain is too
// short, else 0.
int m_copydata_nopanic(const mbuf *m, int off, int len, void *buf);
// Calls f(arg, data, count) on each contiguous piece of len bytes from byte off; the first
// nonzero result ends the walk and is returned.
using m_apply_fn = int (*)(void *arg, void *data, unsigned len);
int m_apply(mbuf *m, int off, int len, m_apply_fn f, void *arg);

// len bytes (M_COPYALL: to the end) from byte off, external storage shared; null on failure.
mbuf *m_copym(mbuf *m, int off, int len, int how);
// A whole packet, external storage shared; null on failure.
mbuf *m_copypacket(mbuf *m, int how);
// A deep copy of a packet; null on failure.
mbuf *m_dup(mbuf *m, int how);
// Cuts the chain at byte len0 and returns the tail (m0 keeps the head); null on failure.
mbuf *m_split(mbuf *m0, int len0, int how);
// The chain with its first len bytes in the first mbuf; null (chain freed) on failure.
mbuf *m_pullup(mbuf *n, int len);
// Like m_pullup, always into a new first mbuf with dstoff bytes of room before the data.
mbuf *m_copyup(mbuf *n, int len, int dstoff);
// A new first mbuf of len bytes in front of the chain; null (chain freed) on failure.
mbuf *m_prepend(mbuf *m, int len, int how);
// Trims req bytes from the head (req > 0) or -req bytes from the tail (req < 0).
void m_adj(mbuf *m, int req);
// Appends len bytes of cp: 1 when all went in, 0 when mbufs ran out (what went in stays).
int m_append(mbuf *m0, int len, const void *cp);
// Appends chain n to chain m (packet lengths unchanged; n's packet header is dropped).
void m_cat(mbuf *m, mbuf *n);
// Writes len bytes of cp at byte off, extending the chain (zero-filled) as needed.
void m_copyback(mbuf *m0, int off, int len, const void *cp);
// The packet rebuilt in as few buffers as possible, m0 freed; null (m0 left) on failure.
mbuf *m_defrag(mbuf *m0, int how);
// m0 compacted to at most maxfrags mbufs, or null (the chain stays valid and the caller's).
mbuf *m_collapse(mbuf *m0, int how, int maxfrags);
// An equivalent chain whose storage may all be written; null (chain freed) on failure.
mbuf *m_unshare(mbuf *m0, int how);
// The copy routine of m_devget: copy(from, to, count).
using m_devget_copy_fn = void (*)(const char *from, char *to, unsigned len);
// A packet of totlen bytes from device memory at buf, received on interface index rcvif, its
// data off bytes into the first mbuf; null on failure.
mbuf *m_devget(const char *buf, int totlen, int off, uint32_t rcvif, m_devget_copy_fn copy);
// A packet of the I/O description's data (at most len bytes when len > 0), its data align bytes
// into the first mbuf; null on failure.
struct uio;
mbuf *m_uiotombuf(uio *uio, int how, int len, int align);
// Empty mbufs and clusters able to hold len bytes, appended to m when given; null on failure.
mbuf *m_getm(mbuf *m, int len, int how, int16_t type);

// ---- Packet tags --------------------------------------------------------------------------------
//
// Typed metadata on a packet: a packet header's tags form a list (owners link new tags at its
// head) that travels with the header when it is moved (m_move_pkthdr) or duplicated
// (m_dup_pkthdr), and is deleted when the header's mbuf is freed. Tag types are one numbering for
// the whole kernel, each owned by the component that allocates it; every tag has cookie 0.
//
//   m_tag *t = m_tag_alloc(0, PACKET_TAG_NEXTHOP_IDX, 4, M_NOWAIT);
//   ...fill the 4 data bytes at t + 1...
//   t->m_tag_link = m->m_pkthdr.tags;
//   m->m_pkthdr.tags = t;

// A tag, followed directly by its m_tag_len bytes of data.
struct m_tag {
    m_tag *m_tag_link;
    uint16_t m_tag_id;
    uint16_t m_tag_len;
    uint32_t m_tag_cookie;
    void (*m_tag_free)(m_tag *tag);
};

// A type with this bit survives m_tag_delete_nonpersistent.
inline constexpr uint16_t MTAG_PERSISTENT = 0x800;

// The tag types whose names the system prints.
enum : uint16_t {
    PACKET_TAG_IRB_DATA = 32,           // 12 bytes: logical interfaces of an IRB packet
    PACKET_TAG_ND6_SND_PARAMS = 55,     // 56 bytes: IPv6 neighbour-discovery send parameters
    PACKET_TAG_ND6_SND_IFINDEX = 56,    // 4 bytes: interface index of such a send
    PACKET_TAG_NEXTHOP_IDX = 65,        // 4 bytes: next-hop index chosen by a raw sender
    PACKET_TAG_BYPASS_STP = 66,         // no data: bypasses spanning-tree blocking
    PACKET_TAG_PATH_PROTECTION = 80,    // 2 bytes
    PACKET_TAG_CFM_NEEDS_HW_LOOP = 81,  // no data: a CFM frame that needs the hardware loop
    PACKET_TAG_VBF = 111,               // 20 or 28 bytes: VBF forwarding data
    PACKET_TAG_L2_DHCP = 117,           // 4 bytes: layer-2 DHCP snooping data
    PACKET_TAG_MACLABEL = 0x813,        // 20 bytes, persistent: the security label
};

// A new tag with len bytes of data (not cleared), on no list yet; null when len is negative or
// above 65535, or memory is short (how: M_NOWAIT or M_WAITOK).
m_tag *m_tag_alloc(uint32_t cookie, int type, int len, int how);
// The usual m_tag_free: destroys a label tag's label, then frees the tag.
void m_tag_free_default(m_tag *t);
// The first tag of m of that cookie and type, after `after` when given, else from the head.
m_tag *m_tag_locate(mbuf *m, uint32_t cookie, int type, m_tag *after);
// Unlinks t (which must be on m's list) and releases it through its m_tag_free.
void m_tag_delete(mbuf *m, m_tag *t);
// Deletes `from` and every tag after it, or every tag of m when from is null.
void m_tag_delete_chain(mbuf *m, m_tag *from);
// Deletes every tag of m whose type is not persistent.
void m_tag_delete_nonpersistent(mbuf *m);
// A copy of t (a label tag gets a fresh copy of the label), on no list; null when memory is short.
m_tag *m_tag_copy(const m_tag *t, int how);
// Deletes every tag of `to`, then copies those of `from` in order: 1, or 0 (with `to` left
// without tags) when a copy fails.
int m_tag_copy_chain(mbuf *to, const mbuf *from, int how);

// The mbuf in which the len bytes at byte off of chain m are contiguous. With offp, their offset in
// it is stored there; without, they start at its first data byte. Null when it cannot be done
// (len above 2048, the chain too short, no memory), the chain then freed.
mbuf *m_pulldown(mbuf *m, int off, int len, int *offp);

// ---- Free debugging (kern.ipc.mbufdbg) ----------------------------------------------------------

struct mbuf_debug {
    uint32_t pend_free;   // park freed mbufs
    uint32_t info_enable; // stamp them with the type, data and a stack trace
    uint32_t trace_depth; // return addresses kept (at most MBUF_MAX_TRACE_DEPTH)
    uint32_t max_pending; // parked mbufs kept before the oldest is really freed
    uint32_t num_pending;
    mbuf *head; // oldest parked
    mbuf *tail; // newest parked
};
inline constexpr uint32_t MBUF_MAX_TRACE_DEPTH = 30;
extern mbuf_debug m_mbuf_debug;
extern mtx mbuf_debug_lock;

// Parks m (see kern.ipc.mbufdbg); returns its former m_next.
mbuf *m_free_debug(mbuf *m);
// Prints the chain; maxlen limits the data bytes shown per mbuf (-1: all).
void m_print(const mbuf *m, int maxlen);

// ---- Zones and limits --------------------------------------------------------------------------

struct uma_zone;
extern uma_zone *zone_mbuf;
extern uma_zone *zone_clust;
extern uma_zone *zone_pack;
extern uma_zone *zone_jumbop;
extern uma_zone *zone_jumbo9;
extern uma_zone *zone_jumbo16;

extern int32_t nmbclusters;
extern int32_t nmbufs;
extern int32_t nmbjumbop;
extern int32_t nmbjumbo9;
extern int32_t nmbjumbo16;
extern int32_t mbuf_scale;
extern int32_t mbuf_scale_factor;
extern int32_t m_ncl_sys_thresh_low;
extern int32_t m_ncl_sys_thresh_medium;
extern int32_t m_ncl_sys_thresh_high;

// The memory-scaled limits.
int32_t tvq_get_nmbclusters();
int32_t tvq_get_nmbufs();

// The zones' callbacks (mbuf and packet zones: the argument is an mb_args; cluster zones: the
// mbuf to attach the cluster to, or null).
int mb_ctor_mbuf(void *mem, int size, void *arg, int how);
void mb_dtor_mbuf(void *mem, int size, void *arg);
int mb_ctor_clust(void *mem, int size, void *arg, int how);
void mb_dtor_clust(void *mem, int size, void *arg);
int mb_ctor_pack(void *mem, int size, void *arg, int how);
void mb_dtor_pack(void *mem, int size, void *arg);
int mb_zinit_pack(void *mem, int size, int how);
void mb_zfini_pack(void *mem, int size);
// The "vm_lowmem" handler: counts a drain and calls every protocol's drain routine.
void mb_reclaim(void *);

// The mbuf statistics. Inside the kernel a native record whose fields lie at the offsets of
// kern.ipc.mbstat's 72-byte big-endian record; the sysctl converts on the way out. Counters change
// by atomic additions only.
struct mbstat {
    uint32_t m_mbufs;         // 0: mbufs in use
    uint32_t m_mclusts;       // 4: clusters in use (a packet's cluster counted once)
    uint32_t m_drain;         // 8: drain requests
    uint32_t m_mcfail;        // 12: failed chain copies (m_copym, m_copypacket, m_dup)
    uint32_t m_mpfail;        // 16: failed pull-ups (m_pullup)
    uint32_t m_msize;         // 20: 256
    uint32_t m_mclbytes;      // 24: 2048
    uint32_t m_minclsize;     // 28: 197
    uint32_t m_mlen;          // 32: 232
    uint32_t m_mhlen;         // 36: 196
    uint32_t m_spare40;       // 40
    uint32_t m_spare44;       // 44
    int16_t m_numtypes;       // 48: 111
    uint16_t m_pad50;         // 50
    uint32_t m_spare52;       // 52
    uint32_t m_spare56;       // 56
    uint32_t sf_allocwait;    // 60: sendfile-buffer allocation waits
    uint32_t m_mbuf_throttled; // 64: throttled mbuf requests
    uint32_t m_mcl_throttled;  // 68: throttled cluster requests
};
static_assert(sizeof(mbstat) == 72);
static_assert(offsetof(mbstat, m_numtypes) == 48);
static_assert(offsetof(mbstat, sf_allocwait) == 60);
static_assert(offsetof(mbstat, m_mbuf_throttled) == 64);
static_assert(offsetof(mbstat, m_mcl_throttled) == 68);
extern mbstat mbstat;

// ---- The allocation throttle (built with the kernel-memory limits) -----------------------------

// Utilisation levels of mbufs or clusters in use.
struct mb_load_levels {
    const char *name; // "Mbuf" or "Cluster"
    uint32_t low;     // level 1 from here
    uint32_t medium;  // level 2
    uint32_t high;    // level 3
    int32_t level;    // current level, 0 to 3
    int32_t last_level; // last level reported
    callout monitor;  // re-runs the monitor while the level is above 0
};
extern mb_load_levels mbuf_load_levels;
extern mb_load_levels mcl_load_levels;
// Nonzero: waiting allocations by user processes are throttled near the limits.
extern int32_t mbuf_throttle_enable;

// Asked before taking an mbuf (cluster, or mbuf with cluster) when throttling is on and the
// in-use count has reached the record's low threshold: 0 allows the allocation.
int mbuf_throttle(int how, int16_t type);
int mcl_throttle(int how, int16_t type);
// Reports an allocation that one of the mbuf zones refused (rate-limited log).
void mb_uma_zalloc_fail(uma_zone *zone);

// ---- Start-up -----------------------------------------------------------------------------------

void tunable_mbinit(const void *);
void torva_tunable_mbinit(const void *);
void mbuf_init(const void *);
void torva_mbuf_init(const void *);

MALLOC_DECLARE(M_MBUF);
MALLOC_DECLARE(M_PACKET_TAGS);

} // namespace torva
