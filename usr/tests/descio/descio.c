/*
 * The generic I/O and descriptor calls from a program, on files the test's probe call (number
 * 210) puts into the descriptor table: a "stream" (not seekable, counting its reads, writes and
 * ioctls, keeping a SIGIO owner), a "vnode file" (seekable, whose lock and pathconf requests the
 * probe records) and a file of another kind. One line per case; the probe's records are printed
 * beside the call's answer.
 */
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../common/report.h"
#include "../common/sys.h"

struct iovec {
    void *iov_base;
    size_t iov_len;
};

struct flock {
    long long l_start;
    long long l_len;
    int l_pid;
    short l_type;
    short l_whence;
};

ssize_t read(int fd, void *buf, size_t n);
ssize_t pread(int fd, void *buf, size_t n, long long off);
ssize_t pwrite(int fd, const void *buf, size_t n, long long off);
ssize_t readv(int fd, const struct iovec *iov, int cnt);
ssize_t writev(int fd, const struct iovec *iov, int cnt);
ssize_t preadv(int fd, const struct iovec *iov, int cnt, long long off);
int close(int fd);
int dup(int fd);
int dup2(int from, int to);
int fcntl(int fd, int cmd, long arg);
int ioctl(int fd, unsigned long com, long arg);
int flock(int fd, int how);
int fpathconf(int fd, int name);
int getdtablesize(void);
int fstat(int fd, void *sb);

#define PROBE 210
/* Probe requests. */
#define P_STREAM 1  /* a stream; arg bit 0: writes fail with EPIPE, bit 1: FIOASYNC refused */
#define P_VNODE 2   /* a vnode file open with the access bits of arg (1 read, 2 write) */
#define P_OTHER 3   /* a file of another kind */
#define P_OFFSET 4  /* a vnode file's offset becomes arg (-2: the largest offset) */
#define P_SIGIO 5   /* the last stream sends signal arg to its SIGIO owner */
#define P_OWNER 6   /* a SIGIO owner the test keeps (arg the owner id; the fd word picks one of two) */
#define P_DUPFD 7   /* opens "fd/<fd word>" with the access bits of arg */
#define P_READS 10  /* the last stream's counts */
#define P_WRITES 11
#define P_IOCTLS 12
#define P_CLOSES 13
#define P_IOCTL_COM 14  /* the last ioctl the stream got: command, argument value */
#define P_IOCTL_ARG 15
#define P_RW_OFFSET 16  /* the last vnode-file transfer: offset, flags */
#define P_RW_FLAGS 17
#define P_LK_OP 18      /* the last lock request: operation | flags << 8, type, start, length */
#define P_LK_TYPE 19
#define P_LK_START 20
#define P_LK_LEN 21
#define P_LK_OWNER 22   /* 1: the process, 2: the file */

static int probe(int what, int arg)
{
    return sys(PROBE, what, arg, 0, 0, 0);
}

static int probe_fd(int what, int arg, int fd)
{
    return sys(PROBE, what, arg, fd, 0, 0);
}

static int err(int ret)
{
    return ret < 0 ? errno : 0;
}

static volatile int caught;

static void on_signal(int sig)
{
    caught = sig;
}

static void catch(int sig)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    sigaction(sig, &sa, 0);
}

static char buf[256];

static void generic_io(void)
{
    int s = probe(P_STREAM, 0);
    int r = read(s, buf, 0);
    report("read 0: %d, reads %d\n", r, probe(P_READS, 0));
    r = write(s, buf, 0);
    report("write 0: %d, writes %d\n", r, probe(P_WRITES, 0));
    r = read(s, buf, 100);
    report("read 100 interrupted after 10: %d errno %d\n", r, err(r));
    r = read(s, buf, 0x80000000u);
    report("read 2^31: errno %d, reads %d\n", err(r), probe(P_READS, 0));
    r = pread(s, buf, 4, 0);
    int w = pwrite(s, buf, 4, 0);
    report("stream pread: errno %d, pwrite: errno %d\n", err(r), err(w));

    int v = probe(P_VNODE, 3);
    r = pread(v, buf, 4, -1);
    report("vnode file pread at -1: errno %d\n", err(r));
    r = pread(v, buf, 4, 0x100000007ll);
    report("vnode file pread at 2^32+7: %d, offset %x+2^32, flags %d\n", r,
           probe(P_RW_OFFSET, 0), probe(P_RW_FLAGS, 0));
    r = pwrite(1, "<at -1>\n", 8, -1);
    report("console pwrite at -1: %d\n", r);

    static struct iovec many[1025];
    for (int i = 0; i < 1025; i++) {
        many[i].iov_base = buf;
        many[i].iov_len = 0;
    }
    r = readv(s, many, 1025);
    int r2 = readv(s, many, 1024);
    report("readv 1025 segments: errno %d, 1024 empty segments: %d\n", err(r), r2);
    struct iovec big[2] = {{buf, 0x7fffffff}, {buf, 1}};
    r = writev(s, big, 2);
    r2 = preadv(v, big, 1, 0);
    report("writev 2^31-1 + 1: errno %d; preadv 2^31-1: %d\n", err(r), r2);
    struct iovec two[2] = {{"ab", 2}, {"cde", 3}};
    int before = probe(P_WRITES, 0);
    r = writev(s, two, 2);
    report("writev 2 + 3: %d, writes %d\n", r, probe(P_WRITES, 0) - before);

    int ro = probe(P_VNODE, 1);
    int wo = probe(P_VNODE, 2);
    r = write(ro, "x", 1);
    r2 = read(wo, buf, 1);
    int r3 = write(99, "x", 1);
    report("write read-only: errno %d, read write-only: errno %d, write fd 99: errno %d\n",
           err(r), err(r2), err(r3));

    int p = probe(P_STREAM, 1);
    catch(SIGPIPE);
    caught = 0;
    r = write(p, "x", 1);
    report("write without readers: errno %d, signal %d\n", err(r), caught);
}

#define IOC(dir, size, num) ((unsigned long)(dir) | ((unsigned long)(size) << 16) | ('t' << 8) | (num))
#define IN 0x80000000u
#define OUT 0x40000000u
#define VOID 0x20000000u
#define FIOCLEX 0x20006601u
#define FIONCLEX 0x20006602u
#define FIONBIO 0x8004667eu

static void ioctls(void)
{
    int s = probe(P_STREAM, 0);
    static const struct {
        const char *what;
        unsigned long com;
    } refused[] = {
        {"size 4097", IOC(IN, 4097, 1)},
        {"void with a size", IOC(VOID, 4, 2)},
        {"no direction", IOC(0, 4, 3)},
        {"out of size 0", IOC(OUT, 0, 4)},
    };
    for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
        int r = ioctl(s, refused[i].com, (long)buf);
        report("ioctl %s: errno %d, reached the file: %s\n", refused[i].what, err(r),
               yes(probe(P_IOCTLS, 0) != 0));
    }
    int r = ioctl(s, IOC(IN, 0, 5), 0x1234);
    report("ioctl in of size 0: %d, the file saw %x\n", r, probe(P_IOCTL_ARG, 0));
    r = ioctl(s, IOC(VOID, 0, 6), 0x4321);
    report("ioctl void: %d, the file saw %x\n", r, probe(P_IOCTL_ARG, 0));
    int word = 0x55667788;
    r = ioctl(s, IOC(IN, 4, 7), (long)&word);
    report("ioctl in of an int: %d, the file saw %x\n", r, probe(P_IOCTL_ARG, 0));
    word = 0;
    r = ioctl(s, IOC(OUT, 4, 8), (long)&word);
    report("ioctl out of an int: %d, the program got %x\n", r, word);
    r = ioctl(s, IOC(IN, 4, 7), 1);
    report("ioctl in from a bad address: errno %d\n", err(r));

    int ro = probe(P_VNODE, 1);
    r = ioctl(ro, FIOCLEX, 0);
    int set = fcntl(ro, 1, 0);
    int r2 = ioctl(ro, FIONCLEX, 0);
    report("FIOCLEX on a read-only file: %d, F_GETFD %d; FIONCLEX: %d, F_GETFD %d\n", r,
           set, r2, fcntl(ro, 1, 0));
    int none = probe(P_VNODE, 0);
    r = ioctl(none, FIOCLEX, 0);
    report("ioctl on a file open for neither: errno %d\n", err(r));
    word = 1;
    r = ioctl(s, FIONBIO, (long)&word);
    int fl = fcntl(s, 3, 0);
    report("FIONBIO 1: %d, F_GETFL %x, the file saw %x with %d\n", r, fl, probe(P_IOCTL_COM, 0),
           probe(P_IOCTL_ARG, 0));
}

static void duplicates(void)
{
    int s = probe(P_STREAM, 0);
    fcntl(s, 2, 1);
    int r = dup2(s, s);
    report("dup2 to itself: %d, close-on-exec %d\n", r, fcntl(s, 1, 0));
    r = dup2(50, 50);
    report("dup2 of a closed one to itself: errno %d\n", err(r));
    r = dup2(s, 40);
    report("dup2 beyond the table: %d, close-on-exec %d\n", r, fcntl(40, 1, 0));
    int lim = getdtablesize();
    r = dup2(s, lim);
    int r2 = dup2(s, lim - 1);
    report("dup2 to the limit: errno %d, below it: %s\n", err(r), yes(r2 == lim - 1));
    close(lim - 1);
    r = dup(s);
    report("dup: close-on-exec %d\n", fcntl((int)r, 1, 0));
    int t = probe(P_STREAM, 0);
    r = dup2(s, t);
    report("dup2 over an open stream: %d, its closes %d\n", r - t, probe(P_CLOSES, 0));
    r = fcntl(s, 0, -1);
    r2 = fcntl(s, 0, 30);
    int r3 = fcntl(s, 0, lim);
    report("F_DUPFD -1: errno %d, 30: %d, the limit: errno %d\n", err(r), r2, err(r3));
    r = close(30);
    r2 = close(30);
    report("close: %d, again: errno %d\n", r, err(r2));

    catch(SIGUSR1);
    int v = probe(P_VNODE, 3);
    fcntl(v, 4, 0x44);
    r = fcntl(v, 4, 0x8);
    report("F_SETFL append: %d, F_GETFL %x\n", r, fcntl(v, 3, 0));
    int ro = probe(P_VNODE, 1);
    fcntl(ro, 4, 3);
    report("F_SETFL access bits on a read-only file: F_GETFL %x\n", fcntl(ro, 3, 0));
    int refusing = probe(P_STREAM, 2);
    r = fcntl(refusing, 4, 0x44);
    report("F_SETFL where FIOASYNC is refused: errno %d, F_GETFL %x\n", err(r),
           fcntl(refusing, 3, 0));
    r = fcntl(s, 11, 0);
    report("fcntl command 11: errno %d\n", err(r));
}

static void locks(void)
{
    int v = probe(P_VNODE, 3);
    int ro = probe(P_VNODE, 1);
    int wo = probe(P_VNODE, 2);
    int s = probe(P_STREAM, 0);
    static const struct {
        const char *what;
        int fd; /* 0 v, 1 ro, 2 wo, 3 stream */
        int cmd;
        short type;
        short whence;
        long long start;
        int offset; /* the file offset first (-2: the largest) */
    } cases[] = {
        {"write lock on a read-only file", 1, 8, 3, 0, 0, 0},
        {"read lock on a write-only file", 2, 8, 1, 0, 0, 0},
        {"lock type 7", 0, 8, 7, 0, 0, 0},
        {"F_GETLK type 0", 0, 7, 0, 0, 0, 0},
        {"F_GETLK on a stream", 3, 7, 1, 0, 0, 0},
        {"F_SETLK start 1 at the largest offset", 0, 8, 3, 1, 1, -2},
        {"F_SETLK at offset -5", 0, 8, 3, 1, 0, -5},
        {"F_GETLK start -200 at offset 100", 0, 7, 3, 1, -200, 100},
        {"F_SETLK start 10 at offset 100", 0, 8, 3, 1, 10, 100},
        {"F_SETLKW read lock", 0, 9, 1, 0, 10, 0},
        {"F_SETLK unlock", 0, 8, 2, 0, 10, 0},
    };
    int fds[4] = {v, ro, wo, s};
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        probe_fd(P_OFFSET, cases[i].offset, fds[cases[i].fd]);
        struct flock fl;
        memset(&fl, 0, sizeof(fl));
        fl.l_type = cases[i].type;
        fl.l_whence = cases[i].whence;
        fl.l_start = cases[i].start;
        fl.l_len = 5;
        probe(P_LK_OP, -1);
        int r = fcntl(fds[cases[i].fd], cases[i].cmd, (long)&fl);
        if (r < 0) {
            report("%s: errno %d\n", cases[i].what, err(r));
        } else {
            report("%s: 0, asked op %d flags %x type %d start %d len %d owner %d; record type %d "
                   "pid %d\n",
                   cases[i].what, probe(P_LK_OP, 0) & 0xff, probe(P_LK_OP, 0) >> 8,
                   probe(P_LK_TYPE, 0), probe(P_LK_START, 0), probe(P_LK_LEN, 0),
                   probe(P_LK_OWNER, 0), fl.l_type, fl.l_pid);
        }
    }
    int r = fcntl(v, 8, 1);
    report("F_SETLK from a bad address: errno %d\n", err(r));

    static const struct {
        const char *what;
        int how;
    } flocks[] = {
        {"LOCK_EX|LOCK_NB", 2 | 4}, {"LOCK_SH", 1}, {"LOCK_UN|LOCK_EX", 8 | 2}, {"none", 0},
    };
    for (unsigned i = 0; i < sizeof(flocks) / sizeof(flocks[0]); i++) {
        probe(P_LK_OP, -1);
        r = flock(v, flocks[i].how);
        if (r < 0) {
            report("flock %s: errno %d\n", flocks[i].what, err(r));
        } else {
            report("flock %s: 0, asked op %d flags %x type %d owner %d\n", flocks[i].what,
                   probe(P_LK_OP, 0) & 0xff, probe(P_LK_OP, 0) >> 8, probe(P_LK_TYPE, 0),
                   probe(P_LK_OWNER, 0));
        }
    }
    r = flock(s, 2);
    report("flock on a stream: errno %d\n", err(r));

    int o = probe(P_OTHER, 0);
    report("fpathconf stream pipe size: %d, name 1: errno %d; vnode file name 4: %d; name 53: "
           "%d; other file: errno %d\n",
           fpathconf(s, 6), err(fpathconf(s, 1)), fpathconf(v, 4), fpathconf(v, 53),
           err(fpathconf(o, 4)));
}

static void owners(void)
{
    /* A group of its own: signals to the group reach this process alone. */
    setsid();
    int s = probe(P_STREAM, 0);
    int me = getpid();
    int group = getpgrp();
    catch(SIGUSR1);
    int r = fcntl(s, 6, me);
    caught = 0;
    probe(P_SIGIO, SIGUSR1);
    report("F_SETOWN self: %d, F_GETOWN is self: %s, signal %d\n", r, yes(fcntl(s, 5, 0) == me),
           caught);
    r = fcntl(s, 6, -group);
    caught = 0;
    probe(P_SIGIO, SIGUSR1);
    report("F_SETOWN own group: %d, F_GETOWN is -group: %s, signal %d\n", r,
           yes(fcntl(s, 5, 0) == -group), caught);
    r = fcntl(s, 6, 99999);
    report("F_SETOWN absent process: errno %d, F_GETOWN still -group: %s\n", err(r),
           yes(fcntl(s, 5, 0) == -group));

    int child = fork();
    if (child == 0) {
        setsid();
        for (;;)
            yield();
    }
    /* Until the child is in its own session. */
    while (getsid(child) != child)
        yield();
    r = fcntl(s, 6, -child);
    int r2 = fcntl(s, 6, child);
    report("F_SETOWN group of another session: errno %d, its process: errno %d, F_GETOWN still "
           "-group: %s\n",
           err(r), err(r2), yes(fcntl(s, 5, 0) == -group));
    kill(child, SIGKILL);
    int status;
    wait4(child, &status, 0, 0);
    r = fcntl(s, 6, 0);
    report("F_SETOWN 0: %d, F_GETOWN %d\n", r, fcntl(s, 5, 0));
    /* Owners the test keeps: released when this process exits and its group goes. */
    report("owners kept by the test: %d %d\n", probe_fd(P_OWNER, me, 0),
           probe_fd(P_OWNER, -group, 1));
    /* Descriptor 1 read-only for a while (nothing is written meanwhile). */
    int out = dup(1);
    dup2(probe(P_VNODE, 1), 1);
    int wr = -probe_fd(P_DUPFD, 2, 1);
    int rd = probe_fd(P_DUPFD, 1, 1);
    dup2(out, 1);
    close(out);
    report("fd/1 of a read-only descriptor, for writing: errno %d; for reading: same file %d\n",
           wr, rd);
}

/* Descriptor 0 is the console: its status, and reads of what arrived at the receiver (one
 * line at a time). */
static void console(void)
{
    unsigned char sb[96];
    int r = fstat(0, sb);
    report("fstat 0: %d, mode %x\n", r, sb[8] << 8 | sb[9]);
    r = read(0, buf, sizeof(buf));
    report("read: %d \"%c%c\"\n", r, buf[0], buf[1]);
    r = read(0, buf, sizeof(buf));
    report("read: %d \"%c%c%c%c\"\n", r, buf[0], buf[1], buf[2], buf[3]);
}

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "console") == 0) {
        console();
        return 0;
    }
    generic_io();
    ioctls();
    duplicates();
    locks();
    owners();
    return 0;
}
