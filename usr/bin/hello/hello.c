/*
 * /bin/hello: shows what a program receives from the kernel and reads its own file.
 *
 * Prints its arguments, its environment and its auxiliary vector (one "tag value" pair a line,
 * in decimal and hexadecimal), then the status record of /bin/hello and the first bytes of that
 * file, and exits with status 3.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "../../tests/common/report.h"

int open(const char *path, int flags, int mode);
ssize_t read(int fd, void *buf, size_t nbyte);
int close(int fd);

int main(int argc, char **argv, char **envp)
{
    for (int i = 0; i < argc; i++)
        report("hello: argv[%d] \"%s\"\n", i, argv[i]);
    char **e = envp;
    for (; *e != 0; e++)
        report("hello: env \"%s\"\n", *e);
    for (unsigned *aux = (unsigned *)(e + 1);; aux += 2) {
        report("hello: aux %u 0x%x\n", aux[0], aux[1]);
        if (aux[0] == 0)
            break;
    }

    struct stat sb;
    if (stat("/bin/hello", &sb) != 0) {
        report("hello: stat failed\n");
        return 1;
    }
    report("hello: /bin/hello mode 0x%x uid %u nlink %u size %lld\n", (unsigned)sb.st_mode,
           (unsigned)sb.st_uid, (unsigned)sb.st_nlink, (long long)sb.st_size);
    unsigned char head[4];
    int fd = open("/bin/hello", 0, 0);
    if (fd < 0 || read(fd, head, sizeof(head)) != (ssize_t)sizeof(head)) {
        report("hello: read failed\n");
        return 1;
    }
    close(fd);
    report("hello: starts with 0x%02x \"%c%c%c\"\n", head[0], head[1], head[2], head[3]);
    return 3;
}
