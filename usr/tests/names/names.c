/*
 * Opening files and the calls on names in directories, from user mode, in the writable /tmp
 * (an empty file system mounted over the read-only root, with another on /tmp/mnt) and on the
 * root itself: each step is
 * reported as "what: result" ("ok" for a descriptor or 0, "errno N" for a refusal, a count
 * for the calls that answer one). The caller checks what the steps left in /tmp afterwards.
 */
#include <errno.h>
#include <string.h>

#include "../common/report.h"

#define O_RDONLY 0x0
#define O_WRONLY 0x1
#define O_RDWR 0x2
#define O_CREAT 0x200
#define O_EXCL 0x800

int open(const char *path, int flags, int mode);
int ocreat(const char *path, int mode);
int umask(int mask);
int link(const char *path, const char *newpath);
int unlink(const char *path);
int mknod(const char *path, int mode, int dev);
int symlink(const char *text, const char *path);
int readlink(const char *path, char *buf, int count);
int rename(const char *from, const char *to);
int mkfifo(const char *path, int mode);
int mkdir(const char *path, int mode);
int rmdir(const char *path);
int undelete(const char *path);

static void check(const char *what, int ret)
{
    if (ret >= 0)
        report("%s: ok\n", what);
    else
        report("%s: errno %d\n", what, errno);
}

static void count(const char *what, int ret)
{
    if (ret >= 0)
        report("%s: %d\n", what, ret);
    else
        report("%s: errno %d\n", what, errno);
}

static void link_text(const char *what, const char *path, int size)
{
    char buf[64];
    memset(buf, '#', sizeof(buf));
    int n = readlink(path, buf, size);
    if (n < 0) {
        report("%s: errno %d\n", what, errno);
        return;
    }
    buf[n] = '\0';
    report("%s: %d \"%s\"\n", what, n, buf);
}

int main(void)
{
    count("umask 022", umask(022));
    check("open access mode 3", open("/tmp/a", 3, 0));
    check("create /tmp/a", open("/tmp/a", O_WRONLY | O_CREAT | O_EXCL, 01666));
    check("create /tmp/a again, exclusive", open("/tmp/a", O_WRONLY | O_CREAT | O_EXCL, 0666));
    check("open /tmp/a for reading and writing", open("/tmp/a", O_RDWR, 0));
    check("ocreat the existing /tmp/data", ocreat("/tmp/data", 0600));
    check("open a missing name", open("/tmp/none", O_RDONLY, 0));
    check("open a bad address", open((const char *)8, O_RDONLY, 0));
    check("open a directory for writing", open("/tmp", O_WRONLY, 0));
    check("open a file of the read-only root for writing", open("/bin/hello", O_WRONLY, 0));
    check("create on the read-only root", open("/new", O_WRONLY | O_CREAT, 0644));

    check("mkdir /tmp/d", mkdir("/tmp/d", 0777));
    check("mkdir /tmp/d2/", mkdir("/tmp/d2/", 0700));
    check("mkfifo /tmp/f2/", mkfifo("/tmp/f2/", 0600));
    check("mkdir over /tmp/a", mkdir("/tmp/a", 0777));
    check("mknod of no known type", mknod("/tmp/n", 0644, 0));

    check("link /tmp/a /tmp/b", link("/tmp/a", "/tmp/b"));
    check("link a directory", link("/tmp/d", "/tmp/e"));
    check("link over a name", link("/tmp/a", "/tmp/d"));
    check("rename onto another name of the same file", rename("/tmp/a", "/tmp/b"));
    check("rename /tmp/b /tmp/c", rename("/tmp/b", "/tmp/c"));
    check("rename a directory over a file", rename("/tmp/d", "/tmp/c"));
    check("rename a file over a directory", rename("/tmp/c", "/tmp/d"));
    check("rename onto the read-only root", rename("/tmp/c", "/c"));
    check("rename onto another file system", rename("/tmp/c", "/tmp/mnt/c"));

    check("symlink /tmp/s", symlink("a", "/tmp/s"));
    check("symlink /tmp/s2", symlink("abcdef", "/tmp/s2"));
    check("symlink over a name", symlink("x", "/tmp/d"));
    link_text("readlink /tmp/s", "/tmp/s", 64);
    link_text("readlink /tmp/s2 into 3 bytes", "/tmp/s2", 3);
    link_text("readlink a file", "/tmp/a", 64);
    link_text("readlink with a negative size", "/tmp/s", -1);
    count("readlink into address 8", readlink("/tmp/s", (char *)8, 10));

    check("unlink /tmp/..", unlink("/tmp/.."));
    check("unlink a directory", unlink("/tmp/d"));
    check("unlink /tmp, on the read-only root", unlink("/tmp"));
    check("unlink the mounted /tmp/mnt", unlink("/tmp/mnt"));
    check("unlink /tmp/s", unlink("/tmp/s"));
    check("unlink /tmp/s again", unlink("/tmp/s"));
    check("rmdir a file", rmdir("/tmp/c"));
    check("rmdir /tmp/.", rmdir("/tmp/."));
    check("rmdir /tmp, on the read-only root", rmdir("/tmp"));
    check("rmdir the mounted /tmp/mnt", rmdir("/tmp/mnt"));
    check("rmdir /tmp/d2", rmdir("/tmp/d2"));
    check("undelete a real name", undelete("/tmp/c"));
    check("undelete a missing name", undelete("/tmp/none"));

    count("umask 0", umask(0));
    check("create /tmp/m", open("/tmp/m", O_WRONLY | O_CREAT, 0777));
    count("umask 022 again", umask(022));
    return 0;
}
