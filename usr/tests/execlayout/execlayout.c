/*
 * Prints what the kernel's exec left on the stack, one item a line, for a test to compare with
 * the layout it expects:
 *
 *   block HEX                   the address of the argument count (the start-up code's a0)
 *   argc N
 *   argv HEX envp HEX           the two vectors
 *   string HEX LEN              each argument string's address and length
 *   ps_strings HEX N HEX N      the process-strings record below the stack top
 *   auxv T=V ...                the auxiliary vector (the entry tag's value is shown as "start"
 *                               when it is the program's own entry point)
 */
#include <string.h>
#include <unistd.h>

extern char _start[];

struct line {
    char text[256];
    size_t len;
};

static void put(struct line *l, const char *s)
{
    size_t n = strlen(s);

    if (n > sizeof(l->text) - l->len)
        n = sizeof(l->text) - l->len;
    memcpy(l->text + l->len, s, n);
    l->len += n;
}

static void put_hex(struct line *l, unsigned v)
{
    char digits[11] = "0x";

    for (int i = 9; i >= 2; i--) {
        digits[i] = "0123456789abcdef"[v & 15];
        v >>= 4;
    }
    digits[10] = '\0';
    put(l, digits);
}

static void put_dec(struct line *l, unsigned v)
{
    char digits[11];
    char *p = digits + sizeof(digits);

    *--p = '\0';
    do {
        *--p = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    put(l, p);
}

static void emit(struct line *l)
{
    put(l, "\n");
    write(STDOUT_FILENO, l->text, l->len);
    l->len = 0;
}

int main(int argc, char **argv, char **envp)
{
    struct line l = {.len = 0};
    unsigned *block = (unsigned *)argv - 1;
    const volatile unsigned *ps = (const volatile unsigned *)0x3fffeff0u;
    unsigned *aux = (unsigned *)envp;

    put(&l, "block ");
    put_hex(&l, (unsigned)block);
    emit(&l);
    put(&l, "argc ");
    put_dec(&l, (unsigned)argc);
    emit(&l);
    put(&l, "argv ");
    put_hex(&l, (unsigned)argv);
    put(&l, " envp ");
    put_hex(&l, (unsigned)envp);
    emit(&l);
    for (int i = 0; i < argc; i++) {
        put(&l, "string ");
        put_hex(&l, (unsigned)argv[i]);
        put(&l, " ");
        put_dec(&l, strlen(argv[i]));
        emit(&l);
    }
    put(&l, "ps_strings ");
    put_hex(&l, ps[0]);
    put(&l, " ");
    put_dec(&l, ps[1]);
    put(&l, " ");
    put_hex(&l, ps[2]);
    put(&l, " ");
    put_dec(&l, ps[3]);
    emit(&l);

    while (*aux != 0)
        aux++;
    aux++;
    put(&l, "auxv");
    for (;; aux += 2) {
        put(&l, " ");
        put_dec(&l, aux[0]);
        put(&l, "=");
        if (aux[0] == 9 && aux[1] == (unsigned)_start)
            put(&l, "start");
        else
            put_hex(&l, aux[1]);
        if (aux[0] == 0)
            break;
    }
    emit(&l);
    return 0;
}
