/*
 * A known call chain for the kernel's stack walker: main -> outer -> middle -> inner, and inner
 * makes the test's system call (TRACE_CALL), during which the kernel walks this program's stack.
 * Exits 0 when every function got its call's result back.
 */
int sys(int number, int a, int b);

#define TRACE_CALL 212

/* The walker finds a function's start after the return of the function before it: the chain's
 * functions follow this one (main too, kept out of a section of its own by the build). */
__attribute__((noipa)) int before_chain(void)
{
    return 0;
}

__attribute__((noipa)) int inner(int x)
{
    return sys(TRACE_CALL, x, x + 1) + 1;
}

__attribute__((noipa)) int middle(int x)
{
    return inner(x * 2) + 2;
}

__attribute__((noipa)) int outer(int x)
{
    return middle(x + 3) + 3;
}

int main(void)
{
    return outer(1) == 6 ? 0 : 1;
}
