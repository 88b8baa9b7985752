/*
 * A loop of program round trips, for timing fork, exec, exit and wait together:
 *
 *   execrate                       exits with status 0 at once (the program the loop executes)
 *   execrate ROUNDS PATH ARG...    forks a child that executes PATH with the arguments PATH ARG...
 *                                  and an empty environment, and waits for it, ROUNDS times;
 *                                  exits with status 0, or 1 as soon as a fork or a wait fails or
 *                                  a child's status is not its exit(0)
 */
#include <sys/wait.h>
#include <unistd.h>

int execve(const char *path, char *const argv[], char *const envp[]);

int main(int argc, char **argv)
{
    if (argc < 3)
        return 0;
    unsigned rounds = 0;
    for (const char *p = argv[1]; *p >= '0' && *p <= '9'; p++)
        rounds = rounds * 10 + (unsigned)(*p - '0');
    char *envp[1] = {0};
    for (unsigned i = 0; i < rounds; i++) {
        int status = -1;
        int pid = fork();
        if (pid == 0) {
            execve(argv[2], &argv[2], envp);
            _exit(127);
        }
        if (pid < 0 || wait4(pid, &status, 0, 0) != pid || status != 0)
            return 1;
    }
    return 0;
}
