/*
 * A loop of process round trips, for timing fork, exit and wait together:
 *
 *   forkrate ROUNDS            forks a child that exits at once and waits for it, ROUNDS times
 *                              (default 1000); exits with status 0, or 1 as soon as a fork or a
 *                              wait fails or a child's status is not its exit(0)
 */
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    unsigned rounds = 1000;

    if (argc > 1) {
        rounds = 0;
        for (const char *p = argv[1]; *p >= '0' && *p <= '9'; p++)
            rounds = rounds * 10 + (unsigned)(*p - '0');
    }
    for (unsigned i = 0; i < rounds; i++) {
        int status = -1;
        int pid = fork();
        if (pid == 0)
            _exit(0);
        if (pid < 0 || wait4(pid, &status, 0, 0) != pid || status != 0)
            return 1;
    }
    return 0;
}
