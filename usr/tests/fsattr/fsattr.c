/*
 * File attributes and file-system statistics from user mode, over the root image (/bin with the
 * programs) and an empty in-memory file system the program mounts on /tmp: the three status records of one program file, the statistics record
 * by path and the list of all mounts, the real and effective access checks, chdir and chroot,
 * pathconf, chmod and utimes on /tmp, and sync. One line per step; argument 1 is the program
 * whose file is looked at.
 */
#include <errno.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "../common/report.h"

static struct statfs fs[4];

/* Mounts an empty in-memory file system on /tmp. */
static int mount_tmp(void)
{
    struct iovec iov[4] = {
        {"fstype", sizeof("fstype")}, {"memfs", sizeof("memfs")},
        {"fspath", sizeof("fspath")}, {"/tmp", sizeof("/tmp")},
    };
    return nmount(iov, 4, 0);
}

int main(int argc, char **argv)
{
    const char *name = argc > 1 ? argv[1] : "hello";
    char path[64] = "/bin/";
    size_t len = strlen(name) < 40 ? strlen(name) : 40;
    memcpy(path + 5, name, len);
    path[5 + len] = '\0';

    report_call("mount /tmp", mount_tmp());

    struct stat sb;
    struct nstat nsb;
    struct ostat osb;
    report_call("stat", stat(path, &sb));
    report("type %x mode %x links %u size %lld blksize %u blocks %s\n", sb.st_mode & S_IFMT,
           sb.st_mode & 07777, sb.st_nlink, (long long)sb.st_size, sb.st_blksize,
           yes(sb.st_blocks * 512 >= sb.st_size));
    report_call("nstat", nstat(path, &nsb));
    report("same file %s size %lld mode %x\n", yes(nsb.st_ino == sb.st_ino && nsb.st_dev == sb.st_dev),
           (long long)nsb.st_size, nsb.st_mode);
    report_call("ostat", ostat(path, &osb));
    report("same file %s size %d mode %x mtime %s\n", yes(osb.st_ino == sb.st_ino), osb.st_size,
           osb.st_mode, yes(osb.st_mtim.tv_sec == sb.st_mtim.tv_sec && osb.st_mtim.tv_nsec == 0));
    report_call("stat missing", stat("/bin/none", &sb));
    report_call("lstat bad record", lstat(path, (struct stat *)8));

    struct statfs sf;
    memset(&sf, 0xee, sizeof(sf));
    report_call("statfs /bin", statfs("/bin", &sf));
    report("version %x type %s on %s namemax %u iosize %llu fsid %s owner %u\n", sf.f_version,
           sf.f_fstypename, sf.f_mntonname, sf.f_namemax, (unsigned long long)sf.f_iosize,
           yes(sf.f_fsid.val[0] != 0 || sf.f_fsid.val[1] != 0), sf.f_owner);
    int all = getfsstat(NULL, 0, MNT_NOWAIT);
    report("mounts %s\n", yes(all >= 2));
    report_call("getfsstat room for one", getfsstat(fs, sizeof(fs[0]), MNT_WAIT));
    int n = getfsstat(fs, sizeof(fs), MNT_WAIT);
    for (int i = 0; i < n && i < 4; i++)
        report("mount %s %s\n", fs[i].f_fstypename, fs[i].f_mntonname);

    report_call("access x", access(path, X_OK));
    report_call("access w", access(path, W_OK));
    report_call("access missing", access("/bin/none", F_OK));
    report("pathconf name max %d\n", (int)pathconf("/bin", _PC_NAME_MAX));

    struct stat tmp;
    stat("/tmp", &tmp);
    report_call("chmod /tmp", chmod("/tmp", 017700));
    stat("/tmp", &sb);
    report("mode %x\n", sb.st_mode & 07777);
    report_call("chmod read-only", chmod(path, 0700));
    struct timeval tv[2] = {{1000, 5}, {2000, 999999}};
    report_call("utimes /tmp", utimes("/tmp", tv));
    stat("/tmp", &sb);
    report("atime %d %d mtime %d %d\n", (int)sb.st_atim.tv_sec, (int)sb.st_atim.tv_nsec,
           (int)sb.st_mtim.tv_sec, (int)sb.st_mtim.tv_nsec);
    tv[1].tv_usec = 1000000;
    report_call("utimes bad microseconds", utimes("/tmp", tv));

    report_call("chdir /bin", chdir("/bin"));
    report_call("stat relative", stat(name, &sb));
    report_call("chdir to a file", chdir(path));
    report_call("chroot /tmp", chroot("/tmp"));
    report_call("stat / inside", stat("/", &sb));
    report("root is /tmp %s\n", yes(sb.st_ino == tmp.st_ino));
    report_call("stat /bin inside", stat("/bin", &sb));

    sync();
    report("sync\n");

    /* An unprivileged caller: no file-system id, no chroot, and the real-user check. */
    report_call("setuid 1000", setuid(1000));
    memset(&sf, 0, sizeof(sf));
    report_call("statfs unprivileged", statfs("/", &sf));
    report("fsid %s\n", yes(sf.f_fsid.val[0] != 0 || sf.f_fsid.val[1] != 0));
    report_call("chroot unprivileged", chroot("/"));
    report_call("chmod not owner", chmod("/", 0777));
    return 0;
}
