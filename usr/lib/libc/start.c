/* The C side of the program start: unpacks the argument block and runs main. */
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv, char **envp);
__attribute__((noreturn)) void __libc_start(unsigned int *block);

char **environ;

void __libc_start(unsigned int *block)
{
    int argc = (int)block[0];
    char **argv = (char **)(block + 1);

    environ = argv + argc + 1;
    exit(main(argc, argv, environ));
}

void exit(int status)
{
    _exit(status);
}
