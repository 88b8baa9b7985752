/*
 * A loop of cheap system calls, for timing the round trip into the kernel and back:
 *
 *   callrate ROUNDS            calls gettimeofday ROUNDS times (default 100000) and exits with
 *                              status 0, or 1 as soon as a call fails
 */
#include <sys/time.h>

int main(int argc, char **argv)
{
    unsigned rounds = 100000;
    struct timeval tv;

    if (argc > 1) {
        rounds = 0;
        for (const char *p = argv[1]; *p >= '0' && *p <= '9'; p++)
            rounds = rounds * 10 + (unsigned)(*p - '0');
    }
    for (unsigned i = 0; i < rounds; i++) {
        if (gettimeofday(&tv, 0) != 0)
            return 1;
    }
    return 0;
}
