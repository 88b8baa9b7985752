/*
 * The first user program: writes a greeting and exits.
 *
 *   hello                      prints "hello, world" and exits with status 0
 *   hello STATUS [A B]...      exits with STATUS instead; for each pair of 64-bit decimal
 *                              numbers also prints "A / B = Q rem R, unsigned UQ rem UR", the
 *                              signed and the unsigned quotient and remainder of the same bits
 *
 * The divisions of the arguments go through the library's 64-bit division helpers.
 */
#include <unistd.h>

#include "../common/report.h"

typedef unsigned long long uquad;
typedef long long quad;

int main(int argc, char **argv)
{
    static const char greeting[] = "hello, world\n";
    int status = argc > 1 ? (int)decimal(argv[1]) : 0;

    if (write(STDOUT_FILENO, greeting, sizeof(greeting) - 1) != (ssize_t)(sizeof(greeting) - 1))
        return 1;

    for (int i = 2; i + 1 < argc; i += 2) {
        uquad a = decimal(argv[i]);
        uquad b = decimal(argv[i + 1]);

        if (report("%s / %s = %lld rem %lld, unsigned %llu rem %llu\n", argv[i], argv[i + 1],
                   (quad)a / (quad)b, (quad)a % (quad)b, a / b, a % b) < 0)
            return 1;
    }
    return status;
}
