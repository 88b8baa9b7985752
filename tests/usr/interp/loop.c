/*
 * A long integer loop for measuring instruction rates: a linear-congruential mix over a small
 * table, printing its result. The first argument is the number of rounds (default 10000000).
 */
#include <string.h>
#include <unistd.h>

static unsigned table[64];

int main(int argc, char **argv)
{
    unsigned rounds = 10000000, x = 12345;
    if (argc > 1) {
        rounds = 0;
        for (const char *p = argv[1]; *p >= '0' && *p <= '9'; p++)
            rounds = rounds * 10 + (unsigned)(*p - '0');
    }
    for (unsigned i = 0; i < rounds; i++) {
        x = x * 1103515245u + 12345u;
        table[i & 63] ^= x >> 7;
    }
    unsigned sum = 0;
    for (int i = 0; i < 64; i++)
        sum += table[i];
    char out[9];
    for (int i = 0; i < 8; i++)
        out[i] = "0123456789abcdef"[(sum >> (28 - 4 * i)) & 15];
    out[8] = '\n';
    write(1, out, 9);
    return 0;
}
